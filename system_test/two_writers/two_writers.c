/* SPDX-License-Identifier: MIT */
/* A camera program in C as the store meets it on any C library: two threads
 * change one value each while another writer holds the lock, and a POSIX
 * timer of the program's own interrupts it with SIGALRM all the while.
 * Both changes land, the program's handler sees its own ticks, and its
 * disposition is as it set it. Prints "ok", or what went wrong.
 *   two_writers PROFILE */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "param_store/cpld_param.h"

static volatile sig_atomic_t g_ticks = 0;
static void OnTick(int signal_number) {
  (void)signal_number;
  ++g_ticks;
}

struct Change {
  const char* path;
  int slot;
  uint32_t value;
  int32_t rc;
  int error;
};

static int32_t SetSlot(CPLDParam* table, int32_t* serialNum, void* context) {
  const struct Change* change = (const struct Change*)context;
  (void)serialNum;
  (*table)[change->slot] = change->value;
  return 0;
}

static void* Write(void* argument) {
  struct Change* change = (struct Change*)argument;
  change->rc = UpdateCPLDParamFile(change->path, SetSlot, change);
  change->error = errno;
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: two_writers PROFILE\n");
    return 2;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnTick;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, NULL);
  struct sigevent event;
  memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGALRM;
  timer_t timer;
  const struct itimerspec every_20ms = {{0, 20000000L}, {0, 20000000L}};
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 ||
      timer_settime(timer, 0, &every_20ms, NULL) != 0) {
    printf("no timer: %s\n", strerror(errno));
    return 1;
  }
  struct Change changes[2] = {{argv[1], ARG_MODULE_LED, 3, -1, 0},
                              {argv[1], ARG_MODULE_APP, 2, -1, 0}};
  pthread_t threads[2];
  for (int i = 0; i < 2; ++i) pthread_create(&threads[i], NULL, Write, &changes[i]);
  for (int i = 0; i < 2; ++i) pthread_join(threads[i], NULL);
  timer_delete(timer);
  for (int i = 0; i < 2; ++i) {
    if (changes[i].rc != 0) {
      printf("change %d failed: %s\n", i, strerror(changes[i].error));
      return 1;
    }
  }
  CPLDParam table = {0};
  if (ReadCPLDParamFile(argv[1], &table, NULL) != 0) return 1;
  if (table[ARG_MODULE_LED] != 3 || table[ARG_MODULE_APP] != 2) {
    printf("a change was lost: LED %u, app %u\n", (unsigned)table[ARG_MODULE_LED],
           (unsigned)table[ARG_MODULE_APP]);
    return 1;
  }
  struct sigaction after;
  sigaction(SIGALRM, NULL, &after);
  if (after.sa_handler != OnTick) {
    printf("the SIGALRM disposition changed\n");
    return 1;
  }
  if (g_ticks == 0) {
    printf("the program's timer never reached its handler\n");
    return 1;
  }
  printf("ok\n");
  return 0;
}
