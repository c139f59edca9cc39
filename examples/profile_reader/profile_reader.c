/* SPDX-License-Identifier: MIT */
/* The same camera program in C: reads the hardware profile through the
 * store, the profile built into the library or the one named on its command
 * line; given an LED code after the path, it first changes that one value,
 * keeping every other, even one that another writer changes meanwhile. The
 * store's lines go to the system log, as a daemon's would, and to stderr. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "param_store/cpld_param.h"

#if CPLD_PARAM_VERSION_MAJOR != 2 || CPLD_PARAM_VERSION_MINOR < 1
#error "needs the store 2.1 or later: C linkage, a log handler"
#endif

/* Each line of the store's, with syslog's level, as it happens. */
static void LogStoreLine(void* context, int level, const char* line) {
  (void)context;
  syslog(level, "%s", line);
  fprintf(stderr, "profile_reader: %s\n", line);
}

/* Runs under the writers' lock, on the profile as it is now. */
static int32_t SetLed(CPLDParam* table, int32_t* serialNum, void* context) {
  (void)serialNum;
  (*table)[ARG_MODULE_LED] = *(const uint32_t*)context;
  return 0;
}

int main(int argc, char** argv) {
  CPLDParam table = {0}; /* slots the profile does not name stay 0 */
  openlog("profile_reader", LOG_PID, LOG_USER);
  CPLDParamSetLogHandler(LogStoreLine, NULL);
  if (argc > 2) {
    char* end = NULL;
    uint32_t led = (uint32_t)strtoul(argv[2], &end, 0);
    if (*argv[2] == '\0' || *end != '\0') {
      fprintf(stderr, "profile_reader: \"%s\" is not an LED code\n", argv[2]);
      return 2;
    }
    if (UpdateCPLDParamFile(argv[1], SetLed, &led) != 0) return 1; /* the store said why */
  }
  if (argc > 1) {
    int32_t serialNum = 0;
    if (ReadCPLDParamFile(argv[1], &table, &serialNum) != 0) {
      /* The store printed its line; errno says why, for a caller that acts on it. */
      return errno == ENOENT ? 3 : 1;
    }
    printf("serialNum %d\n", (int)serialNum);
  } else if (ReadCPLDParam(&table) != 0) {
    return errno == ENOENT ? 3 : 1;
  }
  printf("platform %u\nlens 0x%08x\nled %u\n", (unsigned)table[ARG_MODULE_PLATFORM],
         (unsigned)table[ARG_MODULE_CAMERA], (unsigned)table[ARG_MODULE_LED]);
  return 0;
}
