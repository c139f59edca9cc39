// Arbitrary bytes as the operator's answers. The reader must take eleven
// answers or report one bad answer in one line, touch only the asked slots,
// and never read past its input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "param_store/cpld_param.h"
#include "setup/setup_dialogue.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "answer reader: %s\n", what);
    std::abort();
  }
}

std::FILE* g_prompts = nullptr;

bool IsAskedSlot(std::size_t slot) {
  return slot == ARG_MODULE_PLATFORM || (slot >= ARG_MODULE_CAMERA && slot <= ARG_MODULE_RESOLUTION) ||
         slot == ARG_MODULE_APP;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_prompts = std::fopen("/dev/null", "w");
  Check(g_prompts != nullptr, "cannot open /dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is copied into a buffer of exactly its size, so ASan sees any
  // read past it; an empty input is a stream at its end.
  char* buffer = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  Check(buffer != nullptr, "out of memory");
  for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<char>(data[i]);
  std::FILE* in = size == 0 ? std::fopen("/dev/null", "r") : fmemopen(buffer, size, "r");
  Check(in != nullptr, "cannot open the input stream");

  CPLDParam table{};
  std::int32_t serialNum = 0;
  char* captured = nullptr;
  std::size_t captured_size = 0;
  std::FILE* real_stderr = stderr;
  stderr = open_memstream(&captured, &captured_size);
  Check(stderr != nullptr, "open_memstream failed");
  const std::int32_t rc = AskQuestions(in, g_prompts, &table, &serialNum);
  std::fclose(stderr);
  stderr = real_stderr;
  std::fclose(in);
  std::free(buffer);

  int lines = 0;
  for (std::size_t i = 0; i < captured_size; ++i) lines += captured[i] == '\n';
  const bool one_line_at_end = lines == 1 && captured[captured_size - 1] == '\n';
  std::free(captured);

  Check(rc == 0 || rc == -1, "status is neither 0 nor -1");
  Check(rc == 0 ? captured_size == 0 : one_line_at_end, "not exactly one line on a bad answer");
  for (std::size_t slot = 0; slot < table.size(); ++slot)
    Check(IsAskedSlot(slot) || table[slot] == 0, "a slot no question fills was changed");
  return 0;
}
