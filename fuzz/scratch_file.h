// SPDX-License-Identifier: MIT
#ifndef FUZZ_SCRATCH_FILE_H_
#define FUZZ_SCRATCH_FILE_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_checks.h"

// The fuzz input as the profile file that a store copy is bound to.

inline void MakeParentDirs(const std::string& path) {
  const std::string dir = path.substr(0, path.rfind('/'));
  for (std::size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    mkdir(dir.substr(0, at).c_str(), 0755);
    if (at == std::string::npos) break;
  }
}

// The store's profile path, made on the first call.
inline void PutScratchFile(const char* path, const std::uint8_t* data, std::size_t size) {
  static bool made = false;
  if (!made) {
    MakeParentDirs(path);
    made = true;
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Check(fd >= 0, "cannot create the scratch file");
  Check(write(fd, data, size) == static_cast<ssize_t>(size), "cannot write the scratch file");
  Check(close(fd) == 0, "cannot close the scratch file");
}

#endif  // FUZZ_SCRATCH_FILE_H_
