// A camera program that reads the hardware profile through the store.
#include <cstdio>

#include "param_store/cpld_param.h"

int main() {
  CPLDParam table{};                         // slots the profile does not name stay 0
  if (ReadCPLDParam(&table) != 0) return 1;  // the store has printed why
  std::printf("platform %u\nlens 0x%08x\n", static_cast<unsigned>(table[ARG_MODULE_PLATFORM]),
              static_cast<unsigned>(table[ARG_MODULE_CAMERA]));
  return 0;
}
