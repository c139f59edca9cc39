// SPDX-License-Identifier: MIT
// A camera program that reads the hardware profile through the store: the
// profile built into the library, or the one named on its command line. Given
// an LED code after the path, it first changes that one value, keeping every
// other, even one that another writer changes meanwhile.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "param_store/cpld_param.h"

#if CPLD_PARAM_VERSION_MAJOR != 2
#error "needs the store 2.x: C linkage, a profile updated by path"
#endif

namespace {

// Runs under the writers' lock, on the profile as it is now.
std::int32_t SetLed(CPLDParam* table, std::int32_t* /*serialNum*/, void* context) {
  (*table)[ARG_MODULE_LED] = *static_cast<const std::uint32_t*>(context);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    char* end = nullptr;
    const std::uint32_t led = static_cast<std::uint32_t>(std::strtoul(argv[2], &end, 0));
    if (*argv[2] == '\0' || *end != '\0') {
      std::fprintf(stderr, "profile_reader: \"%s\" is not an LED code\n", argv[2]);
      return 2;
    }
    if (UpdateCPLDParamFile(argv[1], SetLed, const_cast<std::uint32_t*>(&led)) != 0) return 1;
  }
  CPLDParam table{};  // slots the profile does not name stay 0
  if (argc > 1) {
    std::int32_t serialNum = 0;
    if (ReadCPLDParamFile(argv[1], &table, &serialNum) != 0) return 1;  // the store said why
    std::printf("serialNum %d\n", static_cast<int>(serialNum));
  } else if (ReadCPLDParam(&table) != 0) {
    return 1;
  }
  std::printf("platform %u\nlens 0x%08x\nled %u\n", static_cast<unsigned>(table[ARG_MODULE_PLATFORM]),
              static_cast<unsigned>(table[ARG_MODULE_CAMERA]),
              static_cast<unsigned>(table[ARG_MODULE_LED]));
  return 0;
}
