/* SPDX-License-Identifier: MIT */
#ifndef PARAM_STORE_CPLD_PARAM_H_
#define PARAM_STORE_CPLD_PARAM_H_

/* One header for C (C99 and later) and C++ (C++17 and later): the functions
 * have C linkage, so one library serves both. */

#include "param_store/cpld_param_version.h"

/* The camera's hardware profile: 256 slots indexed by slot number, where 0
 * means "not set". Slot 0 exists but is never stored in the file. The same
 * 1,024 bytes in both languages: (*pCPLDParam)[ARG_MODULE_LED] reads alike. */
#include <stdint.h>
#ifdef __cplusplus
#include <array>
#include <cstdint>
using CPLDParam = std::array<std::uint32_t, 256>;
#else
typedef uint32_t CPLDParam[256];
#endif

/* ISO C before C23 does not pass a pointer to a table as a pointer to a
 * const table, so in C the writers' table is not const-qualified there; they
 * never change it. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ > 201710L)
#define CPLD_PARAM_CONST_TABLE const CPLDParam
#else
#define CPLD_PARAM_CONST_TABLE CPLDParam
#endif

/* Slot numbers. Slots 10 to 12 and 14 to 255 have no name and stay 0. */
enum CPLDParamSlot {
  ARG_MODULE_PLATFORM = 1,   /* 1 Solmerant, 2 Peskora, 3 Vemo */
  ARG_MODULE_PROJECT = 2,    /* always 3 */
  ARG_MODULE_CAMERA = 3,     /* lens; AF/Iris-DC/Fish-eye in the upper bytes */
  ARG_MODULE_ALARM = 4,      /* 1 none, 5 alarm in and out */
  ARG_MODULE_RS485 = 5,      /* 1 none, 2 supported */
  ARG_MODULE_SDCARD = 6,     /* 1 none, 2 supported */
  ARG_MODULE_AUDIO = 7,      /* 1 none, 2 in, 4 in and out */
  ARG_MODULE_LED = 8,        /* 2 IR LED, 3 warm LED */
  ARG_MODULE_RESOLUTION = 9, /* main code + (second code << 16) */
  ARG_MODULE_APP = 13        /* 1 Solmerant, 2 Dranel */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Where the store's lines go. Each failure, and each warning, is one line
 * naming the path; by default it goes to standard error with a line end.
 * Given a handler, the store calls it instead, with the line (no line end)
 * and its level, which is syslog's number for it: a handler can pass both to
 * syslog() as they are. A handler that does nothing drops the lines; NULL
 * restores standard error. The setting is process-wide and may change at any
 * time from any thread; a line already on its way may still reach the handler
 * it replaced. The handler may run on any thread that calls the store, with
 * the writers' lock held; it must not call the store. */
typedef enum CPLDParamLogLevel {
  CPLD_PARAM_LOG_ERROR = 3,  /* LOG_ERR: the call fails */
  CPLD_PARAM_LOG_WARNING = 4 /* LOG_WARNING: the call goes on, and says what it costs */
} CPLDParamLogLevel;
typedef void (*CPLDParamLogHandler)(void* context, int level, const char* line);
void CPLDParamSetLogHandler(CPLDParamLogHandler handler, void* context);

/* For a handler, during its call: the step the line reports ("open",
 * "read", "write", "lock", "close", "remove" or "lseek") and the file it
 * names (the profile, or the staging file a failed remove names), as data,
 * so that a program need not take the line's words apart. NULL for a line
 * that names none ("path is NULL!"), and outside a handler's call. */
const char* CPLDParamLogStep(void);
const char* CPLDParamLogFile(void);

/* The profile path built into this library ("/param/CPLD.conf" on the
 * camera), which WriteCPLDParam and ReadCPLDParam use. */
const char* CPLDParamDefaultFile(void);

/* Every function returns 0 on success, or -1 after printing one line on
 * stderr naming the path; errno then holds the reason of the call that failed
 * (ENODATA: the file ends before its counted records; ENOSPC: a write stored
 * fewer bytes than asked; ETIMEDOUT: another writer held the lock for the
 * whole wait; EINVAL: a null path, table or function, or a path
 * that names no file). Every function runs with cancellation disabled: a
 * thread cancelled during a call finishes it first. */

/* Writes every non-zero slot from 1 to 255, and serialNum, to the profile at
 * path. Writers of one profile take turns: each holds an exclusive flock on
 * the profile's directory for the whole write, and gives up after its wait
 * (CPLDParamSetLockWait).
 * The new profile is built and synced in a staging file beside it (the path
 * with ".new" added), made owner-only and given the old profile's owner,
 * group, extended attributes (those the writer can read) and then mode,
 * renamed over the old one, and the directory is synced: whatever stops the
 * write, the file holds the old profile or the new one, whole. A symlink to a
 * regular file stays a link: the file it leads to is staged beside, renamed
 * over and locked (on its own directory) as that file. A device, a FIFO, and a
 * symlink that dangles, loops or leads elsewhere are written through in place.
 * So is a profile that
 * cannot be staged (a bind-mounted file, a directory the writer may not
 * create files in, a name with no room for ".new"): that write is not safe
 * against a power cut, and a warning line says so and why. */
int32_t WriteCPLDParamFile(const char* path, CPLD_PARAM_CONST_TABLE* pCPLDParam,
                           int32_t serialNum);

/* Stores each record of the profile at path into the slot it names, and its
 * serialNum into *serialNum unless that is null. Slots that no record names
 * keep their value; clear the table first to see just the file. Takes no lock:
 * a writer replaces the profile whole. Records read before a failure stay
 * applied. */
int32_t ReadCPLDParamFile(const char* path, CPLDParam* pCPLDParam, int32_t* serialNum);

/* Changes the profile at path without losing another writer's change: under
 * the writers' lock it reads the profile into a cleared table (a missing or
 * unreadable one fails as ReadCPLDParamFile does), calls update with the
 * table, the profile's serialNum and context, and writes the result as
 * WriteCPLDParamFile does when update returns 0. Returns 0 once the new
 * profile is on storage; -1 after one line on stderr naming path; or update's
 * own non-zero status, with nothing written. update must not write the
 * profile itself: the lock is held while it runs.
 *
 * Any thread may call the store, several at once. A writer waits for the
 * lock in its own thread: it tries, marks that it waits, sleeps, and tries
 * again, until it has the lock or its wait is over. A writer about to take the
 * lock gives way to a marked waiter, of any program or thread, for up to 50 ms,
 * so a waiter gets its turn beside a writer that writes again and again. No
 * process, thread, signal handler, timer or descriptor of the store's outlives
 * a call, and the calling thread's errno (on success) and signals are left as
 * they were. */
typedef int32_t (*CPLDParamUpdate)(CPLDParam* table, int32_t* serialNum, void* context);
int32_t UpdateCPLDParamFile(const char* path, CPLDParamUpdate update, void* context);

/* How long a writer waits for another one to let go of the lock, in
 * milliseconds: 10000 unless set; 0 fails at once when the lock is busy. The
 * setting is process-wide, takes effect at the next wait, and may change at any
 * time from any thread. Returns the setting it replaces. A wait that runs out
 * fails with ETIMEDOUT, and its line says how long it waited. */
uint32_t CPLDParamSetLockWait(uint32_t milliseconds);

/* WriteCPLDParamFile and ReadCPLDParamFile on CPLDParamDefaultFile(). */
int32_t WriteCPLDParam(CPLD_PARAM_CONST_TABLE* pCPLDParam, int32_t serialNum);
int32_t ReadCPLDParam(CPLDParam* pCPLDParam);

#ifdef __cplusplus
}
#endif

#endif /* PARAM_STORE_CPLD_PARAM_H_ */
