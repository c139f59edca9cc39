// SPDX-License-Identifier: MIT
// A camera program that reads the hardware profile through the store: the
// profile built into the library, or the one named on its command line.
#include <cstdint>
#include <cstdio>

#include "param_store/cpld_param.h"

#if CPLD_PARAM_VERSION_MAJOR != 1 || CPLD_PARAM_VERSION_MINOR < 1
#error "needs the store 1.1 or a later 1.x: it reads a profile by path"
#endif

int main(int argc, char** argv) {
  CPLDParam table{};  // slots the profile does not name stay 0
  if (argc > 1) {
    std::int32_t serialNum = 0;
    if (ReadCPLDParamFile(argv[1], &table, &serialNum) != 0) return 1;  // the store said why
    std::printf("serialNum %d\n", static_cast<int>(serialNum));
  } else if (ReadCPLDParam(&table) != 0) {
    return 1;
  }
  std::printf("platform %u\nlens 0x%08x\n", static_cast<unsigned>(table[ARG_MODULE_PLATFORM]),
              static_cast<unsigned>(table[ARG_MODULE_CAMERA]));
  return 0;
}
