// SPDX-License-Identifier: MIT
#include "program_start/usage_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

int UsageError(const char* program, const char* problem, ...) {
  std::fprintf(stderr, "%s: ", program);
  va_list args;
  va_start(args, problem);
  std::vfprintf(stderr, problem, args);
  va_end(args);
  std::fprintf(stderr, " (see %s --help)\n", program);
  return 2;
}

namespace {

// The long option whose value getopt reports as optopt, or null.
const option* OptionOf(const option* options, int value) {
  for (const option* o = options; o->name != nullptr; ++o) {
    if (o->val == value) return o;
  }
  return nullptr;
}

}  // namespace

int RefusedOption(const char* program, char** argv, const option* options,
                  const char* missing_operand) {
  // A long option is refused as a whole word, and getopt has moved past it.
  // A short one may sit in a group (-Vx) whose word getopt has not left yet,
  // so only optopt names it.
  const char* word = argv[optind - 1];
  const bool is_long = std::strncmp(word, "--", 2) == 0 && word[2] != '\0';
  const char* equals = std::strchr(word, '=');
  const std::size_t name_length =
      equals != nullptr ? static_cast<std::size_t>(equals - word) : std::strlen(word);
  const option* known = OptionOf(options, optopt);
  const bool long_refused =
      is_long && (optopt == 0 || (known != nullptr &&
                                  std::strncmp(known->name, word + 2, name_length - 2) == 0));
  const char short_form[3] = {'-', static_cast<char>(optopt), '\0'};
  if (missing_operand != nullptr) {
    return UsageError(program, "%s needs %s", long_refused ? word : short_form, missing_operand);
  }
  if (!long_refused) return UsageError(program, "unknown option \"%s\"", short_form);
  if (optopt != 0) {
    return UsageError(program, "%.*s takes no value", static_cast<int>(name_length), word);
  }
  // Unknown, or an abbreviation of more than one option.
  char candidates[128] = "";
  int matches = 0;
  for (const option* o = options; o->name != nullptr; ++o) {
    if (std::strncmp(o->name, word + 2, name_length - 2) != 0) continue;
    const std::size_t used = std::strlen(candidates);
    std::snprintf(candidates + used, sizeof candidates - used, "%s--%s", matches++ ? ", " : "",
                  o->name);
  }
  if (matches > 1) {
    return UsageError(program, "\"%.*s\" is ambiguous: %s", static_cast<int>(name_length), word,
                      candidates);
  }
  return UsageError(program, "unknown option \"%s\"", word);
}
