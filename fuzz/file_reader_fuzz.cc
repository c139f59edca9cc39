// Arbitrary bytes as the profile file, read into a table. The read must stay
// inside the table (ASan), close its descriptor, and return 0 (nothing on
// stderr) or -1 (exactly one line on stderr).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "param_store/cpld_param.h"

namespace {

const char kPath[] = CPLD_PARAM_FILE;

void PutScratchFile(const std::uint8_t* data, std::size_t size) {
  const int fd = open(kPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Check(fd >= 0, "cannot create the scratch file");
  Check(write(fd, data, size) == static_cast<ssize_t>(size), "cannot write the scratch file");
  Check(close(fd) == 0, "cannot close the scratch file");
}

// The lowest free descriptor: it moves up when one is left open.
int LowestFreeFd() {
  const int fd = dup(0);
  close(fd);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir = kPath;
  dir.resize(dir.rfind('/'));
  for (std::size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    mkdir(dir.substr(0, at).c_str(), 0755);
    if (at == std::string::npos) break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PutScratchFile(data, size);
  CPLDParam table{};
  const int free_fd = LowestFreeFd();
  CheckOneLineOnFailure([&] { return ReadCPLDParam(&table); });
  Check(LowestFreeFd() == free_fd, "descriptor left open");
  return 0;
}
