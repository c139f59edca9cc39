// SPDX-License-Identifier: MIT
#include "program_start/usage_error.h"

#include <getopt.h>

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

int RefusedOption(const char* program, char** argv, const char* missing_operand) {
  // A long option is the whole word; a short one may sit in a group (-Vx),
  // so getopt's optopt names it.
  const char* word = argv[optind - 1];
  const bool is_long = std::strncmp(word, "--", 2) == 0;
  const char short_form[3] = {'-', static_cast<char>(optopt), '\0'};
  const char* named = is_long ? word : short_form;
  if (missing_operand != nullptr) return UsageError(program, "%s needs %s", named, missing_operand);
  // A known long option given a value it does not take: getopt names it.
  if (is_long && optopt != 0) {
    const char* equals = std::strchr(word, '=');
    const int length = static_cast<int>(equals != nullptr ? equals - word : std::strlen(word));
    return UsageError(program, "%.*s takes no value", length, word);
  }
  return UsageError(program, "unknown option \"%s\"", named);
}
