// SPDX-License-Identifier: MIT
// Fails the store's k-th system call, for every k, through the linker's
// --wrap (this binary only): each failure must give -1, exactly one line on
// stderr, no descriptor left open, and a profile that is the old one or the
// new one, whole. A cut mode fails the k-th call and every one after it, as a
// power cut does: nothing after it reaches the disk, not even the clean-up.
// Every successful write is also checked for what its syncs cover: each byte
// written, and the rename, must be synced before success is reported.

#include <fcntl.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "param_store/cpld_param.h"
#include "test_support/as_nobody.h"
#include "test_support/case_name.h"
#include "test_support/file_util.h"

using namespace testsupport;

enum class Call {
  kLstat, kOpen, kRead, kWrite, kLseek, kFsync, kClose, kRename, kUnlink, kFlock, kFchown, kFchmod,
  kListxattr, kGetxattr, kSetxattr, kRemovexattr
};
enum class Mode {
  kError,  // the k-th call fails
  kShort,  // as kError, but a failing read/write moves half the bytes
  kCut,    // the k-th call and every later one fail
};

void PrintTo(Mode mode, std::ostream* os) {
  *os << (mode == Mode::kError ? "Error" : mode == Mode::kShort ? "Short" : "Cut");
}

namespace {

struct Injector {
  bool armed = false;
  int calls = 0;
  int fail_at = 0;  // 1-based; 0 never fails
  Mode mode = Mode::kError;
  int error = EIO;  // what a failing path call sets errno to
  std::vector<Call> seen;
  std::vector<int> opened_fds;
  std::vector<std::string> opened_paths;
  int status_fd = -1;  // the kernel's status file, read for the umask
  bool status_read = false;
  std::vector<int> io_fds;  // every descriptor read, written or synced
  std::function<void(Call)> before_call;  // pauses the writer just before each call
  // What each successful write, sync and rename touched, for the durability
  // check: the path behind each descriptor, and the events in order.
  std::map<int, std::string> fd_paths;
  std::vector<std::pair<Call, std::string>> effects;
} g_injector;

void RecordEffect(Call call, int fd) {
  if (g_injector.armed) g_injector.effects.emplace_back(call, g_injector.fd_paths[fd]);
}

// Counts the call while armed; true when it is to fail. Reading the
// process's own status for the umask is not the profile's I/O, and is not
// counted.
bool Trip(Call call, int fd = -1) {
  if (!g_injector.armed || (fd >= 0 && fd == g_injector.status_fd)) return false;
  g_injector.seen.push_back(call);
  ++g_injector.calls;
  if (g_injector.before_call) {
    g_injector.armed = false;  // what the pause does is not the store's
    g_injector.before_call(call);
    g_injector.armed = true;
  }
  if (g_injector.fail_at == 0) return false;
  if (g_injector.mode == Mode::kCut) return g_injector.calls >= g_injector.fail_at;
  return g_injector.calls == g_injector.fail_at;
}

bool ShortTransfer() { return g_injector.mode == Mode::kShort; }

}  // namespace

// The store may reach each call under more than one name: a build with
// 64-bit file offsets and time calls open64, lseek64 and __lstat64_time64, a
// fortified one __read_chk. Every name is wrapped, and a fault that no call
// reached fails the test.
extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
ssize_t __real_read(int fd, void* buffer, size_t size);
ssize_t __real___read_chk(int fd, void* buffer, size_t size, size_t buffer_size);
ssize_t __real_write(int fd, const void* buffer, size_t size);
long __real_lseek(int fd, long offset, int whence);
off64_t __real_lseek64(int fd, off64_t offset, int whence);
int __real_fsync(int fd);
int __real_close(int fd);
int __real_lstat(const char* path, void* st);
int __real_lstat64(const char* path, void* st);
#ifdef __USE_TIME_BITS64
int __real___lstat64_time64(const char* path, void* st);
#endif
int __real_rename(const char* from, const char* to);
int __real_unlink(const char* path);
int __real_flock(int fd, int operation);
int __real_fchown(int fd, uid_t owner, gid_t group);
int __real_fchmod(int fd, mode_t mode);
ssize_t __real_llistxattr(const char* path, char* list, size_t size);
ssize_t __real_lgetxattr(const char* path, const char* name, void* value, size_t size);
ssize_t __real_fgetxattr(int fd, const char* name, void* value, size_t size);
int __real_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
int __real_fremovexattr(int fd, const char* name);
}  // extern "C"

namespace {

template <typename RealOpen>
int WrappedOpen(RealOpen real_open, const char* path, int flags, va_list args) {
  const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
  if (g_injector.armed && std::string(path) == "/proc/thread-self/status") {
    g_injector.status_read = true;
    g_injector.status_fd = real_open(path, flags, mode);
    return g_injector.status_fd;
  }
  if (Trip(Call::kOpen)) {
    errno = g_injector.error;
    return -1;
  }
  const int fd = real_open(path, flags, mode);
  if (g_injector.armed && fd >= 0) {
    g_injector.opened_fds.push_back(fd);
    g_injector.opened_paths.push_back(path);
    g_injector.fd_paths[fd] = path;
  }
  return fd;
}

template <typename RealRead>
ssize_t WrappedRead(RealRead real_read, int fd, void* buffer, size_t size) {
  if (g_injector.armed) g_injector.io_fds.push_back(fd);
  if (Trip(Call::kRead, fd)) {
    if (ShortTransfer()) return real_read(fd, buffer, size / 2);
    errno = EIO;
    return -1;
  }
  return real_read(fd, buffer, size);
}

template <typename Offset, typename RealSeek>
Offset WrappedSeek(RealSeek real_seek, int fd, Offset offset, int whence) {
  if (Trip(Call::kLseek)) {
    errno = EIO;
    return -1;
  }
  return real_seek(fd, offset, whence);
}

// Path calls: a failing one does nothing.
template <typename Real, typename... Args>
int WrappedPathCall(Call call, Real real, Args... args) {
  if (Trip(call)) {
    errno = g_injector.error;
    return -1;
  }
  return real(args...);
}

}  // namespace

extern "C" {
int __wrap_open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = WrappedOpen(__real_open, path, flags, args);
  va_end(args);
  return fd;
}

int __wrap_open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = WrappedOpen(__real_open64, path, flags, args);
  va_end(args);
  return fd;
}

ssize_t __wrap_read(int fd, void* buffer, size_t size) {
  return WrappedRead(__real_read, fd, buffer, size);
}

ssize_t __wrap___read_chk(int fd, void* buffer, size_t size, size_t buffer_size) {
  return WrappedRead(
      [buffer_size](int f, void* b, size_t n) { return __real___read_chk(f, b, n, buffer_size); },
      fd, buffer, size);
}

ssize_t __wrap_write(int fd, const void* buffer, size_t size) {
  if (g_injector.armed) g_injector.io_fds.push_back(fd);
  if (Trip(Call::kWrite)) {
    if (ShortTransfer()) return __real_write(fd, buffer, size / 2);
    errno = ENOSPC;
    return -1;
  }
  const ssize_t n = __real_write(fd, buffer, size);
  if (n > 0) RecordEffect(Call::kWrite, fd);
  return n;
}

long __wrap_lseek(int fd, long offset, int whence) {
  return WrappedSeek(__real_lseek, fd, offset, whence);
}

off64_t __wrap_lseek64(int fd, off64_t offset, int whence) {
  return WrappedSeek(__real_lseek64, fd, offset, whence);
}

int __wrap_fsync(int fd) {
  if (g_injector.armed) g_injector.io_fds.push_back(fd);
  const int rc = WrappedPathCall(Call::kFsync, __real_fsync, fd);
  if (rc == 0) RecordEffect(Call::kFsync, fd);
  return rc;
}

int __wrap_flock(int fd, int operation) {
  return WrappedPathCall(Call::kFlock, __real_flock, fd, operation);
}

int __wrap_fchown(int fd, uid_t owner, gid_t group) {
  return WrappedPathCall(Call::kFchown, __real_fchown, fd, owner, group);
}

int __wrap_fchmod(int fd, mode_t mode) {
  return WrappedPathCall(Call::kFchmod, __real_fchmod, fd, mode);
}

ssize_t __wrap_llistxattr(const char* path, char* list, size_t size) {
  if (Trip(Call::kListxattr)) {
    errno = g_injector.error;
    return -1;
  }
  return __real_llistxattr(path, list, size);
}

ssize_t __wrap_lgetxattr(const char* path, const char* name, void* value, size_t size) {
  if (Trip(Call::kGetxattr)) {
    errno = g_injector.error;
    return -1;
  }
  return __real_lgetxattr(path, name, value, size);
}

ssize_t __wrap_fgetxattr(int fd, const char* name, void* value, size_t size) {
  if (Trip(Call::kGetxattr)) {
    errno = g_injector.error;
    return -1;
  }
  return __real_fgetxattr(fd, name, value, size);
}

int __wrap_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return WrappedPathCall(Call::kSetxattr, __real_fsetxattr, fd, name, value, size, flags);
}

int __wrap_fremovexattr(int fd, const char* name) {
  return WrappedPathCall(Call::kRemovexattr, __real_fremovexattr, fd, name);
}

// Like Linux, a failing close still releases the descriptor.
int __wrap_close(int fd) {
  const bool fail = Trip(Call::kClose, fd);
  if (fd == g_injector.status_fd) g_injector.status_fd = -1;
  const int rc = __real_close(fd);
  if (fail) {
    errno = EIO;
    return -1;
  }
  return rc;
}

int __wrap_lstat(const char* path, void* st) {
  return WrappedPathCall(Call::kLstat, __real_lstat, path, st);
}

int __wrap_lstat64(const char* path, void* st) {
  return WrappedPathCall(Call::kLstat, __real_lstat64, path, st);
}

#ifdef __USE_TIME_BITS64
int __wrap___lstat64_time64(const char* path, void* st) {
  return WrappedPathCall(Call::kLstat, __real___lstat64_time64, path, st);
}
#endif

int __wrap_rename(const char* from, const char* to) {
  const int rc = WrappedPathCall(Call::kRename, __real_rename, from, to);
  if (rc == 0 && g_injector.armed) {
    g_injector.effects.emplace_back(Call::kRename, from);
    g_injector.effects.emplace_back(Call::kRename, to);
  }
  return rc;
}

// Where another process plants a symlink, or a hard link, right after the
// writer's unlink, when set: the race that the exclusive create must lose
// safely.
std::string g_planted_link_target;
bool g_planted_link_is_hard = false;

int __wrap_unlink(const char* path) {
  const int rc = WrappedPathCall(Call::kUnlink, __real_unlink, path);
  if (rc == 0 && g_injector.armed) g_injector.effects.emplace_back(Call::kUnlink, path);
  if (g_injector.armed && !g_planted_link_target.empty()) {
    if (g_planted_link_is_hard) {
      link(g_planted_link_target.c_str(), path);
    } else {
      symlink(g_planted_link_target.c_str(), path);
    }
  }
  return rc;
}
}  // extern "C"

namespace {

const std::string kPath = CPLD_PARAM_FILE;
const std::string kStagingPath = kPath + ".new";

std::string WithPath(const std::string& format) { return testsupport::WithPath(format, kPath); }

// The one line of a rewrite that went in place, whatever its reason.
bool IsInPlaceWarning(const std::string& err) {
  const std::string start = WithPath("wrote %s in place, not safe against a power cut: ");
  return err.size() > start.size() && err.compare(0, start.size(), start) == 0 &&
         err.find('\n') == err.size() - 1;
}

struct Step {
  Call call;
  const char* message;          // what failing this call must print
  std::vector<Call> clean_up;   // the calls that follow the failing one
  bool in_place = false;        // failing it sends the write in place, which succeeds
};

// After the lock: release it. After the staging file is made: close it,
// remove it, release the lock.
const std::vector<Call> kUnlock = {Call::kFlock, Call::kClose};
const std::vector<Call> kDiscard = {Call::kClose, Call::kUnlink, Call::kFlock, Call::kClose};

// Lock the directory, look at the profile; the example table's two records:
// header, two records, final header.
std::vector<Step> LockAndWrite(Call open_call, const char* open_message,
                               const std::vector<Call>& clean_up) {
  std::vector<Step> steps = {
      {Call::kOpen, "open %s failed!\n", {}},  // the directory
      {Call::kFlock, "lock %s failed!\n", {Call::kClose}},  // not taken: closed
      {Call::kLstat, "open %s failed!\n", kUnlock},
  };
  if (open_call == Call::kUnlink) {
    steps.push_back({Call::kUnlink, "remove %s.new failed!\n", kUnlock});  // a stale one
    open_call = Call::kOpen;
  }
  steps.push_back({open_call, open_message, kUnlock});
  for (int i = 0; i < 5; ++i) steps.push_back({Call::kWrite, "write %s failed!\n", clean_up});
  steps.push_back({Call::kLseek, "lseek %s failed !\n", clean_up});
  steps.push_back({Call::kWrite, "write %s failed!\n", clean_up});
  return steps;
}

// The staging file given up, then the profile written in place, synced, and
// the lock released.
const std::vector<Call> kDiscardAndWriteInPlace = {
    Call::kClose, Call::kUnlink, Call::kOpen,  Call::kWrite, Call::kWrite, Call::kWrite,
    Call::kWrite, Call::kWrite,  Call::kLseek, Call::kWrite, Call::kFsync, Call::kClose,
    Call::kFlock, Call::kClose};

// A rewrite of a regular file (or of none): stage, give it the old profile's
// owner, its extended attributes (attributes of them; the one inherited from
// the directory removed first) and its mode, or a new profile's mode, sync,
// rename, sync the directory, unlock.
std::vector<Step> StagedWriteSteps(bool old_exists, int attributes = 0) {
  std::vector<Step> steps = LockAndWrite(Call::kUnlink, "open %s failed!\n", kDiscard);
  if (old_exists) {
    steps.push_back({Call::kFchown, "write %s failed!\n", kDiscard});
    steps.push_back({Call::kRemovexattr, nullptr, kDiscardAndWriteInPlace, true});
    // The list's size, then the list; each value's size, then the value.
    steps.push_back({Call::kListxattr, "write %s failed!\n", kDiscard});
    if (attributes > 0) steps.push_back({Call::kListxattr, "write %s failed!\n", kDiscard});
    for (int i = 0; i < attributes; ++i) {
      steps.push_back({Call::kGetxattr, "write %s failed!\n", kDiscard});
      steps.push_back({Call::kGetxattr, "write %s failed!\n", kDiscard});
      steps.push_back({Call::kSetxattr, nullptr, kDiscardAndWriteInPlace, true});
    }
  } else {
    steps.push_back({Call::kGetxattr, "write %s failed!\n", kDiscard});  // a default ACL
  }
  steps.push_back({Call::kFchmod, "write %s failed!\n", kDiscard});
  steps.push_back({Call::kFsync, "write %s failed!\n", kDiscard});
  steps.push_back({Call::kClose, "close %s failed!\n", {Call::kUnlink, Call::kFlock, Call::kClose}});
  steps.push_back({Call::kRename, "write %s failed!\n", {Call::kUnlink, Call::kFlock, Call::kClose}});
  steps.push_back({Call::kFsync, "write %s failed!\n", kUnlock});  // the directory
  steps.push_back({Call::kFlock, "close %s failed!\n", {Call::kClose}});  // the lock
  steps.push_back({Call::kClose, "close %s failed!\n", {}});
  return steps;
}

// The 1-based step of the occurrence-th call of its kind; 0 when none.
std::size_t StepOf(const std::vector<Step>& steps, Call call, int occurrence = 1) {
  for (std::size_t k = 0; k < steps.size(); ++k) {
    if (steps[k].call == call && --occurrence == 0) return k + 1;
  }
  return 0;
}

// The step of the rename: from there on the new profile is in place.
std::size_t RenameStep(const std::vector<Step>& steps) { return StepOf(steps, Call::kRename); }

const std::vector<Step> kReadSteps = {
    {Call::kOpen, "open %s failed!\n", {}},
    {Call::kRead, "817 read %s failed!\n", {Call::kClose}},
    {Call::kRead, "833 read %s failed!\n", {Call::kClose}},
    {Call::kRead, "842 read %s failed!\n", {Call::kClose}},
    {Call::kRead, "833 read %s failed!\n", {Call::kClose}},
    {Call::kRead, "842 read %s failed!\n", {Call::kClose}},
    {Call::kClose, "close %s failed!\n", {}},
};

CPLDParam NewTable() {
  CPLDParam table{};
  table[7] = 70;
  table[200] = 0x80000000u;
  return table;
}
const std::string kNewProfile = Profile(9, {{7, 70}, {200, 0x80000000u}});

struct Outcome {
  std::int32_t rc;
  int error = 0;  // errno after the call
  bool status_read = false;
  std::string err;
  bool fd_left_open = false;
  std::vector<std::string> opened_paths;
  std::vector<Call> seen;
  std::vector<std::pair<Call, std::string>> effects;
};

// What a write left off storage when it reported success: a file written
// after its last sync, a file renamed before its data was synced, or a rename
// that no later sync of its directory covers. Empty when nothing is.
std::string NotDurable(const std::vector<std::pair<Call, std::string>>& effects) {
  std::map<std::string, bool> dirty;
  std::string unsynced_directory;  // holds a rename not yet synced
  for (std::size_t i = 0; i < effects.size(); ++i) {
    const std::string& path = effects[i].second;
    switch (effects[i].first) {
      case Call::kWrite:
        dirty[path] = true;
        break;
      case Call::kFsync:
        dirty[path] = false;
        if (path == unsynced_directory) unsynced_directory.clear();
        break;
      case Call::kUnlink:  // a removed file needs no sync
        dirty.erase(path);
        break;
      case Call::kRename: {
        const std::string& to = effects[++i].second;
        if (dirty[path]) return path + " was renamed before its data was synced";
        dirty[to] = false;
        unsynced_directory = DirName(to);
        break;
      }
      default:
        break;
    }
  }
  for (const auto& file : dirty) {
    if (file.second) return file.first + " was written after its last sync";
  }
  if (!unsynced_directory.empty()) return "the rename into " + unsynced_directory + " is not synced";
  return "";
}

// Runs op with the k-th store call failing (k = 0: none fails).
template <typename Op>
Outcome RunFailing(std::size_t k, Mode mode, Op op, int error = EIO) {
  g_injector = Injector();
  g_injector.fail_at = static_cast<int>(k);
  g_injector.mode = mode;
  g_injector.error = error;
  ::testing::internal::CaptureStderr();
  g_injector.armed = true;
  Outcome outcome;
  outcome.rc = op();
  outcome.error = errno;
  g_injector.armed = false;
  outcome.status_read = g_injector.status_read;
  for (int fd : g_injector.opened_fds)
    outcome.fd_left_open = outcome.fd_left_open || fcntl(fd, F_GETFD) != -1;
  outcome.err = ::testing::internal::GetCapturedStderr();
  outcome.seen = g_injector.seen;
  outcome.opened_paths = g_injector.opened_paths;
  outcome.effects = g_injector.effects;
  // A fault that nothing reached proves nothing: a call went by another name.
  if (static_cast<int>(k) > g_injector.calls)
    ADD_FAILURE() << "the fault at call " << k << " was never reached";
  return outcome;
}

std::vector<Call> CallsOf(const std::vector<Step>& steps) {
  std::vector<Call> calls;
  for (const Step& step : steps) calls.push_back(step.call);
  return calls;
}

// The calls up to the k-th, which fails, then its clean-up.
std::vector<Call> CallsUpTo(const std::vector<Step>& steps, std::size_t k) {
  std::vector<Call> calls = CallsOf(steps);
  calls.resize(k);
  const std::vector<Call>& clean_up = steps[k - 1].clean_up;
  calls.insert(calls.end(), clean_up.begin(), clean_up.end());
  return calls;
}

// Each case starts with no profile and no staging file in an existing directory.
template <typename Param>
class NoFileTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    StartWithNoFile(kPath);
    RemovePath(kStagingPath);
  }
  void TearDown() override {
    RemovePath(kPath);
    RemovePath(kStagingPath);
  }
};

Records ManyRecords(std::uint32_t count) {
  Records records;
  for (std::uint32_t slot = 1; slot <= count; ++slot) records.emplace_back(slot, slot + 100);
  return records;
}

// What the profile path holds before a write.
struct OldFile {
  const char* name;
  bool exists;
  Records records;
  std::string Bytes() const { return exists ? Profile(3, records) : std::string(); }
  void Put() const {
    RemovePath(kPath);
    if (exists) WriteFileBytes(kPath, Bytes());
  }
};

const OldFile kNoOldFile = {"NoOldFile", false, {}};
const std::vector<OldFile> kOldFiles = {
    kNoOldFile,
    {"OldShorterProfile", true, ManyRecords(1)},
    {"OldSameSizeProfile", true, ManyRecords(2)},
    {"OldLongerProfile", true, ManyRecords(4)},
};

void ExpectProfile(const OldFile& old, bool replaced) {
  if (replaced) {
    EXPECT_EQ(kNewProfile, ReadFileBytes(kPath));
  } else if (old.exists) {
    EXPECT_EQ(old.Bytes(), ReadFileBytes(kPath));
  } else {
    EXPECT_FALSE(FileExists(kPath));
  }
}

struct FaultCase {
  Mode mode;
  OldFile old;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  PrintTo(c.mode, os);
  *os << " over " << c.old.name;
}

std::vector<FaultCase> FaultCases(std::vector<Mode> modes) {
  std::vector<FaultCase> cases;
  for (Mode mode : modes)
    for (const OldFile& old : kOldFiles) cases.push_back({mode, old});
  return cases;
}

std::string FaultCaseName(const ::testing::TestParamInfo<FaultCase>& info) {
  std::ostringstream name;
  PrintTo(info.param.mode, &name);
  return name.str() + "_" + info.param.old.name;
}

using FaultTest = NoFileTest<FaultCase>;

TEST_P(FaultTest, CleanRunsMakeTheExpectedCalls) {
  GetParam().old.Put();
  const CPLDParam table = NewTable();
  Outcome write = RunFailing(0, GetParam().mode, [&] { return WriteCPLDParam(&table, 9); });
  EXPECT_EQ(0, write.rc);
  EXPECT_EQ("", write.err);
  // A first profile's mode comes from the umask, which only the kernel's
  // status tells without changing it for every thread.
  EXPECT_EQ(!GetParam().old.exists, write.status_read);
  EXPECT_EQ(CallsOf(StagedWriteSteps(GetParam().old.exists)), write.seen);
  EXPECT_EQ("", NotDurable(write.effects));
  EXPECT_FALSE(write.fd_left_open);
  EXPECT_EQ(kNewProfile, ReadFileBytes(kPath));
  EXPECT_FALSE(FileExists(kStagingPath));

  CPLDParam read_back{};
  Outcome read = RunFailing(0, GetParam().mode, [&] { return ReadCPLDParam(&read_back); });
  EXPECT_EQ(0, read.rc);
  EXPECT_EQ(CallsOf(kReadSteps), read.seen);
  EXPECT_EQ(table, read_back);
}

// Before the rename the old profile is untouched and the staging file gone;
// from the rename on, the new profile is complete.
TEST_P(FaultTest, EveryFailingWriteCallKeepsTheOldProfileOrLandsTheNewOne) {
  const FaultCase& c = GetParam();
  const CPLDParam table = NewTable();
  const std::vector<Step> steps = StagedWriteSteps(c.old.exists);
  for (std::size_t k = 1; k <= steps.size(); ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    c.old.Put();
    const Outcome o = RunFailing(k, c.mode, [&] { return WriteCPLDParam(&table, 9); });
    EXPECT_FALSE(o.fd_left_open);
    EXPECT_EQ(CallsUpTo(steps, k), o.seen);
    EXPECT_FALSE(FileExists(kStagingPath));
    if (steps[k - 1].in_place) {
      EXPECT_EQ(0, o.rc);
      EXPECT_TRUE(IsInPlaceWarning(o.err)) << o.err;
      EXPECT_EQ("", NotDurable(o.effects));
      EXPECT_EQ(kNewProfile + c.old.Bytes().substr(std::min(kNewProfile.size(), c.old.Bytes().size())),
                ReadFileBytes(kPath));
      continue;
    }
    EXPECT_EQ(-1, o.rc);
    EXPECT_EQ(WithPath(steps[k - 1].message), o.err);
    ExpectProfile(c.old, k > RenameStep(steps));
  }
}

TEST_P(FaultTest, EveryFailingReadCallIsReportedOnceAndKeepsEarlierRecords) {
  WriteFileBytes(kPath, kNewProfile);
  for (std::size_t k = 1; k <= kReadSteps.size(); ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    CPLDParam table{};
    table[1] = 5;
    const Outcome o = RunFailing(k, GetParam().mode, [&] { return ReadCPLDParam(&table); });
    EXPECT_EQ(-1, o.rc);
    EXPECT_EQ(WithPath(kReadSteps[k - 1].message), o.err);
    EXPECT_FALSE(o.fd_left_open);
    EXPECT_EQ(CallsUpTo(kReadSteps, k), o.seen);
    CPLDParam expected{};
    expected[1] = 5;
    if (k > 4) expected[7] = 70;  // the first record was complete
    if (k > 6) expected[200] = 0x80000000u;
    EXPECT_EQ(expected, table);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultTest,
                         ::testing::ValuesIn(FaultCases({Mode::kError, Mode::kShort})),
                         FaultCaseName);

// Whatever appears at the staging path between the writer's unlink and its
// create is neither followed nor removed: the write fails, and the old profile
// and the link's target stay as they were.
using StagingRaceTest = NoFileTest<bool>;

TEST_P(StagingRaceTest, ALinkPlantedAfterTheUnlinkIsNeverFollowed) {
  const bool hard = GetParam();
  const std::string decoy = kPath + ".decoy";
  const OldFile old = {"Old", true, ManyRecords(3)};
  old.Put();
  WriteFileBytes(decoy, "decoy");
  ASSERT_EQ(0, chmod(decoy.c_str(), 0600));
  const CPLDParam table = NewTable();
  g_planted_link_target = decoy;
  g_planted_link_is_hard = hard;
  const Outcome o = RunFailing(0, Mode::kError, [&] { return WriteCPLDParam(&table, 9); });
  g_planted_link_target.clear();
  EXPECT_EQ(-1, o.rc);
  EXPECT_EQ(WithPath("open %s failed!\n"), o.err);
  EXPECT_FALSE(o.fd_left_open);
  EXPECT_EQ("decoy", ReadFileBytes(decoy));
  struct stat st;
  ASSERT_EQ(0, stat(decoy.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  ExpectProfile(old, false);
  ASSERT_EQ(0, lstat(kStagingPath.c_str(), &st));
  EXPECT_EQ(hard, S_ISREG(st.st_mode));  // not this writer's to remove
  RemovePath(decoy);
}

INSTANTIATE_TEST_SUITE_P(Links, StagingRaceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "HardLink" : "Symlink");
                         });

// A directory that takes no new file, or refuses to let the stale staging
// path go, a profile whose owner the writer cannot give back, an attribute of
// the old profile's that the staging file cannot take, or the one inherited
// from the directory that it cannot drop, or a rename that cannot replace the
// profile where it is mounted (a bind-mounted file, another file system): the
// profile itself still takes the write, in place, synced, and keeps its
// attributes.
struct RefusalCase {
  const char* name;
  Call call;  // the step that is refused
  int occurrence;  // which call of that kind, 1-based
  int error;
  bool attribute;  // the old profile carries a user.* attribute
  const char* why;  // the warning's reason
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

using StagingRefusedTest = NoFileTest<RefusalCase>;

constexpr char kNoNewFile[] = "its directory takes no new file";
constexpr char kNameTooLong[] = "its name with \".new\" added is too long";

// Puts the old profile there, with a user.* attribute when asked; false when
// the file system keeps none.
bool PutWithAttribute(const OldFile& old, bool attribute) {
  old.Put();
  return !attribute || lsetxattr(kPath.c_str(), "user.camera", "lab-7", 5, 0) == 0;
}

TEST_P(StagingRefusedTest, ProfileIsWrittenInPlace) {
  const RefusalCase& c = GetParam();
  const OldFile old = {"Old", true, ManyRecords(4)};
  if (!PutWithAttribute(old, c.attribute)) GTEST_SKIP() << "no user.* attributes here";
  struct stat before;
  ASSERT_EQ(0, stat(kPath.c_str(), &before));
  const CPLDParam table = NewTable();
  const std::vector<Step> steps = StagedWriteSteps(true, c.attribute ? 1 : 0);
  const std::size_t k = StepOf(steps, c.call, c.occurrence);
  const Outcome o =
      RunFailing(k, Mode::kError, [&] { return WriteCPLDParam(&table, 9); }, c.error);
  EXPECT_EQ(0, o.rc);
  EXPECT_EQ(WithPath("wrote %s in place, not safe against a power cut: " + std::string(c.why) +
                     " (" + std::strerror(c.error) + ")\n"),
            o.err);
  EXPECT_FALSE(o.fd_left_open);
  EXPECT_EQ("", NotDurable(o.effects));
  EXPECT_EQ(kNewProfile + old.Bytes().substr(kNewProfile.size()), ReadFileBytes(kPath));
  EXPECT_FALSE(FileExists(kStagingPath));
  struct stat after;
  ASSERT_EQ(0, stat(kPath.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  if (c.attribute) {
    char value[16] = {};
    EXPECT_EQ(5, lgetxattr(kPath.c_str(), "user.camera", value, sizeof value));
    EXPECT_STREQ("lab-7", value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, StagingRefusedTest,
    ::testing::Values(
        RefusalCase{"UnlinkAccess", Call::kUnlink, 1, EACCES, false, kNoNewFile},
        RefusalCase{"UnlinkNotPermitted", Call::kUnlink, 1, EPERM, false, kNoNewFile},
        RefusalCase{"UnlinkReadOnly", Call::kUnlink, 1, EROFS, false, kNoNewFile},
        RefusalCase{"UnlinkNameTooLong", Call::kUnlink, 1, ENAMETOOLONG, false, kNameTooLong},
        RefusalCase{"CreateAccess", Call::kOpen, 2, EACCES, false, kNoNewFile},
        RefusalCase{"CreateNotPermitted", Call::kOpen, 2, EPERM, false, kNoNewFile},
        RefusalCase{"CreateReadOnly", Call::kOpen, 2, EROFS, false, kNoNewFile},
        RefusalCase{"CreateNameTooLong", Call::kOpen, 2, ENAMETOOLONG, false, kNameTooLong},
        RefusalCase{"ChownNotPermitted", Call::kFchown, 1, EPERM, false,
                    "a new file cannot have its owner and group"},
        RefusalCase{"InheritedAclKept", Call::kRemovexattr, 1, EPERM, false,
                    "the new file's inherited ACL cannot be removed"},
        RefusalCase{"AttributeRefused", Call::kSetxattr, 1, EPERM, true,
                    "its attribute user.camera cannot be set on a new file"},
        RefusalCase{"RenameBusy", Call::kRename, 1, EBUSY, false,
                    "it cannot be replaced by a rename"},
        RefusalCase{"RenameCrossDevice", Call::kRename, 1, EXDEV, false,
                    "it cannot be replaced by a rename"}),
    CaseName());

// A file system that keeps no extended attributes says so when they are
// listed, or removed: the staged write goes on, renamed as usual.
TEST(AttributeTest, NoExtendedAttributesAtAllIsNoFailure) {
  StartWithNoFile(kPath);
  RemovePath(kStagingPath);
  const OldFile old = {"Old", true, ManyRecords(4)};
  const CPLDParam table = NewTable();
  for (Call call : {Call::kRemovexattr, Call::kListxattr}) {
    old.Put();
    struct stat before;
    ASSERT_EQ(0, stat(kPath.c_str(), &before));
    const std::vector<Step> steps = StagedWriteSteps(true);
    const std::size_t k = StepOf(steps, call);
    const Outcome o = RunFailing(k, Mode::kError, [&] { return WriteCPLDParam(&table, 9); }, ENOTSUP);
    EXPECT_EQ(0, o.rc);
    EXPECT_EQ("", o.err);
    EXPECT_EQ(CallsOf(steps), o.seen);
    EXPECT_EQ(kNewProfile, ReadFileBytes(kPath));
    struct stat after;
    ASSERT_EQ(0, stat(kPath.c_str(), &after));
    EXPECT_NE(before.st_ino, after.st_ino);
  }
  RemovePath(kPath);
}

// A first profile on a file system without extended attributes (no default
// ACL to read from its directory) gets 0777 less the umask.
TEST(AttributeTest, NoDefaultAclToReadIsNoFailure) {
  StartWithNoFile(kPath);
  RemovePath(kStagingPath);
  const std::vector<Step> steps = StagedWriteSteps(false);
  const std::size_t k = StepOf(steps, Call::kGetxattr);
  const CPLDParam table = NewTable();
  const mode_t old_mask = umask(022);
  const Outcome o = RunFailing(k, Mode::kError, [&] { return WriteCPLDParam(&table, 9); }, ENOTSUP);
  umask(old_mask);
  EXPECT_EQ(0, o.rc);
  EXPECT_EQ("", o.err);
  EXPECT_EQ(kNewProfile, ReadFileBytes(kPath));
  struct stat st;
  ASSERT_EQ(0, stat(kPath.c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);
  RemovePath(kPath);
}

// errno after -1 says what the failing call said; a write that stores fewer
// bytes than asked, which no error reports, reads as a full device.
TEST(ErrnoTest, AShortWriteIsAFullDevice) {
  StartWithNoFile(kPath);
  RemovePath(kStagingPath);
  const std::vector<Step> steps = StagedWriteSteps(false);
  const std::size_t k = StepOf(steps, Call::kWrite);
  const CPLDParam table = NewTable();
  Outcome o = RunFailing(k, Mode::kShort, [&] { return WriteCPLDParam(&table, 9); });
  EXPECT_EQ(-1, o.rc);
  EXPECT_EQ(ENOSPC, o.error);
  o = RunFailing(k, Mode::kError, [&] { return WriteCPLDParam(&table, 9); });
  EXPECT_EQ(ENOSPC, o.error);  // what the failing write set
  o = RunFailing(k - 1, Mode::kError, [&] { return WriteCPLDParam(&table, 9); });
  EXPECT_EQ(EIO, o.error);  // the staging file's create
  RemovePath(kPath);
}

// With only standard error closed, open() hands out 2 first: the store's own
// files must not sit there, where its messages and a caller's would land in
// them.
TEST(StandardStreamTest, OnlyStandardErrorClosedGetsNoDescriptorOfTheStore) {
  StartWithNoFile(kPath);
  const CPLDParam table = NewTable();
  const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(saved, 0);
  close(STDERR_FILENO);
  g_injector = Injector();
  g_injector.armed = true;
  const std::int32_t wrote = WriteCPLDParam(&table, 9);
  const std::int32_t rewrote = WriteCPLDParam(&table, 9);
  CPLDParam read_back{};
  const std::int32_t read = ReadCPLDParam(&read_back);
  g_injector.armed = false;
  const bool still_closed = fcntl(STDERR_FILENO, F_GETFD) == -1;
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_EQ(0, wrote);
  EXPECT_EQ(0, rewrote);
  EXPECT_EQ(0, read);
  EXPECT_TRUE(still_closed);
  EXPECT_EQ(table, read_back);
  ASSERT_FALSE(g_injector.io_fds.empty());
  for (int fd : g_injector.io_fds) EXPECT_GT(fd, STDERR_FILENO);
  RemovePath(kPath);
}

// Paused before each of its calls from the staging file's create to the
// rename, with the umask 000 that some init systems leave: the staging file
// is never more open than the old profile (0600, root's), nor, for a first
// profile, more than owner-only until it takes its final mode; and another
// user cannot open it, to read the profile early or to write into it.
struct StagingModeCase {
  const char* name;
  bool old_exists;
};

void PrintTo(const StagingModeCase& c, std::ostream* os) { *os << c.name; }

class StagingModeTest : public ::testing::TestWithParam<StagingModeCase> {};

TEST_P(StagingModeTest, NoOneElseCanOpenTheStagingFile) {
  ScratchForNobody scratch;
  const std::string why = NobodyCannotRun(scratch);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string profile = scratch.profile();
  const std::string staging = profile + ".new";
  ASSERT_EQ(0, chmod(scratch.dir().c_str(), 0777));
  if (GetParam().old_exists) {
    WriteFileBytes(profile, Profile(1, ManyRecords(2)));
    ASSERT_EQ(0, chmod(profile.c_str(), 0600));
  }
  std::vector<std::string> exposures;
  bool final_mode = false;  // a first profile's staging file once it is given its mode
  int looked = 0;
  g_injector = Injector();
  g_injector.before_call = [&](Call call) {
    struct stat st;
    if (lstat(staging.c_str(), &st) != 0) return;
    ++looked;
    if (!final_mode && (st.st_mode & 077) != 0) {
      char mode[16];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      exposures.push_back(std::string("mode ") + mode + " before call " +
                          std::to_string(static_cast<int>(call)));
    }
    if (!final_mode && AsNobody([&] {
          const int fd = open(staging.c_str(), O_RDWR);
          return fd >= 0 ? 1 : 0;
        }) != 0) {
      exposures.push_back("user 65534 opened it before call " +
                          std::to_string(static_cast<int>(call)));
    }
    if (!GetParam().old_exists && call == Call::kFchmod) final_mode = true;
  };
  const mode_t old_mask = umask(0);
  g_injector.armed = true;
  const CPLDParam table = NewTable();
  const std::int32_t rc = WriteCPLDParamFile(profile.c_str(), &table, 9);
  g_injector.armed = false;
  g_injector.before_call = nullptr;
  umask(old_mask);
  EXPECT_EQ(0, rc);
  EXPECT_GE(looked, 10);  // the writes, the owner, the mode, the sync, the rename
  EXPECT_EQ(std::vector<std::string>(), exposures);
  EXPECT_EQ(kNewProfile, ReadFileBytes(profile));
  struct stat st;
  ASSERT_EQ(0, stat(profile.c_str(), &st));
  EXPECT_EQ(GetParam().old_exists ? 0600u : 0777u, st.st_mode & 07777);
}

INSTANTIATE_TEST_SUITE_P(Profiles, StagingModeTest,
                         ::testing::Values(StagingModeCase{"Rewrite", true},
                                           StagingModeCase{"FirstProfile", false}),
                         CaseName());

// A profile directly under / is locked, and its rename synced, through "/"
// itself, not the working directory. The staging file's create fails, so
// nothing is left in /.
TEST(RootDirectoryTest, AProfileUnderTheRootLocksAndSyncsTheRoot) {
  const std::string profile = "/cpld-fault-test-" + std::to_string(getpid()) + ".conf";
  const CPLDParam table = NewTable();
  const std::vector<Step> steps = StagedWriteSteps(false);
  const Outcome o = RunFailing(5, Mode::kError,
                               [&] { return WriteCPLDParamFile(profile.c_str(), &table, 9); });
  ASSERT_EQ(Call::kOpen, steps[4].call);
  EXPECT_EQ(-1, o.rc);
  EXPECT_EQ("open " + profile + " failed!\n", o.err);
  ASSERT_FALSE(o.opened_paths.empty());
  EXPECT_EQ("/", o.opened_paths[0]);
  EXPECT_FALSE(FileExists(profile));
  EXPECT_FALSE(FileExists(profile + ".new"));
}

// A profile made through a dangling symlink is a new entry in the directory
// the link points into: that directory is synced after the file.
TEST_F(StagingRaceTest, AProfileMadeThroughADanglingLinkHasItsDirectorySynced) {
  const std::string target_dir = kPath + ".elsewhere";
  const std::string target = target_dir + "/CPLD.conf";
  RemovePath(target);
  MakeDirs(target_dir);
  ASSERT_EQ(0, symlink(target.c_str(), kPath.c_str()));
  const CPLDParam table = NewTable();
  const Outcome o = RunFailing(0, Mode::kError, [&] { return WriteCPLDParam(&table, 9); });
  EXPECT_EQ(0, o.rc);
  EXPECT_EQ("", o.err);
  EXPECT_EQ(kNewProfile, ReadFileBytes(target));
  char resolved[4096];
  ASSERT_NE(nullptr, realpath(target_dir.c_str(), resolved));
  std::size_t last_write = 0, directory_sync = 0;
  for (std::size_t i = 0; i < o.effects.size(); ++i) {
    if (o.effects[i].first == Call::kWrite) last_write = i + 1;
    if (o.effects[i].first == Call::kFsync && o.effects[i].second == resolved)
      directory_sync = i + 1;
  }
  EXPECT_GT(directory_sync, last_write) << "the new entry's directory is not synced";
  RemovePath(kPath);
  RemovePath(target);
  RemovePath(target_dir);
}

// A profile path that is a symlink to a profile stays one, and the file it
// leads to is replaced as any profile is: staged beside it, renamed over it,
// under the lock of its own directory. Whatever call fails, that file holds
// the old profile or the new one, whole. The lock's lines and the first
// look's name the path given; the rest, the file it leads to.
using LinkedProfileFaultTest = NoFileTest<Mode>;

TEST_P(LinkedProfileFaultTest, EveryFailingCallLeavesTheFileOldOrNewAndTheLinkStays) {
  const std::string target = kPath + ".target";
  const std::string old_target = Profile(3, ManyRecords(6));
  const CPLDParam table = NewTable();
  const std::vector<Step> steps = StagedWriteSteps(true);
  const std::size_t looked = StepOf(steps, Call::kLstat);
  for (std::size_t k = 0; k <= steps.size(); ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    RemovePath(kPath);
    WriteFileBytes(target, old_target);
    ASSERT_EQ(0, symlink(target.c_str(), kPath.c_str()));
    const Outcome o = RunFailing(k, GetParam(), [&] { return WriteCPLDParam(&table, 9); });
    EXPECT_FALSE(o.fd_left_open);
    EXPECT_EQ(k == 0 ? CallsOf(steps) : CallsUpTo(steps, k), o.seen);
    if (k == 0) {
      EXPECT_EQ(0, o.rc);
      EXPECT_EQ("", o.err);
      EXPECT_EQ("", NotDurable(o.effects));
      EXPECT_EQ(kNewProfile, ReadFileBytes(target));
    } else if (steps[k - 1].in_place) {
      EXPECT_EQ(0, o.rc);
      EXPECT_EQ(0u, o.err.find("wrote " + target + " in place, not safe against a power cut: "))
          << o.err;
      EXPECT_EQ(kNewProfile + old_target.substr(kNewProfile.size()), ReadFileBytes(target));
    } else {
      EXPECT_EQ(-1, o.rc);
      const bool lock_or_look = k <= looked || k + 1 >= steps.size();
      EXPECT_EQ(testsupport::WithPath(steps[k - 1].message, lock_or_look ? kPath : target), o.err);
      EXPECT_EQ(k > RenameStep(steps) ? kNewProfile : old_target, ReadFileBytes(target));
    }
    struct stat st;
    ASSERT_EQ(0, lstat(kPath.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(FileExists(target + ".new"));
  }
  RemovePath(kPath);
  RemovePath(target);
}

INSTANTIATE_TEST_SUITE_P(Modes, LinkedProfileFaultTest, ::testing::Values(Mode::kError, Mode::kShort),
                         [](const ::testing::TestParamInfo<Mode>& param_info) {
                           return std::string(param_info.param == Mode::kError ? "Error"
                                                                               : "Short");
                         });

// A power cut after any number of completed calls: the profile is the old one
// or the new one, whole, whatever was left behind; and the next write, over
// any staging file the cut left, lands the new profile exactly.
struct CutCase {
  const char* name;
  OldFile old;
  bool stale_staging;  // a longer staging file from an earlier cut is there
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

using PowerCutTest = NoFileTest<CutCase>;

TEST_P(PowerCutTest, ProfileIsOldOrNewAndTheNextWriteLandsTheNewOne) {
  const CutCase& c = GetParam();
  const CPLDParam table = NewTable();
  const std::vector<Step> steps = StagedWriteSteps(c.old.exists);
  for (std::size_t k = 1; k <= steps.size(); ++k) {
    SCOPED_TRACE("cut at call " + std::to_string(k));
    c.old.Put();
    RemovePath(kStagingPath);
    if (c.stale_staging) WriteFileBytes(kStagingPath, Profile(1, ManyRecords(6)));
    const Outcome cut = RunFailing(k, Mode::kCut, [&] { return WriteCPLDParam(&table, 9); });
    EXPECT_EQ(-1, cut.rc);
    EXPECT_FALSE(cut.fd_left_open);
    ExpectProfile(c.old, k > RenameStep(steps));

    const Outcome next = RunFailing(0, Mode::kCut, [&] { return WriteCPLDParam(&table, 9); });
    EXPECT_EQ(0, next.rc);
    EXPECT_EQ("", next.err);
    EXPECT_EQ("", NotDurable(next.effects));
    EXPECT_EQ(kNewProfile, ReadFileBytes(kPath));
    EXPECT_FALSE(FileExists(kStagingPath));
  }
}

INSTANTIATE_TEST_SUITE_P(
    OldFiles, PowerCutTest,
    ::testing::Values(CutCase{"NoOldFile", kNoOldFile, false},
                      CutCase{"OldShorterProfile", {"", true, ManyRecords(1)}, false},
                      CutCase{"OldSameSizeProfile", {"", true, ManyRecords(2)}, false},
                      CutCase{"OldLongerProfile", {"", true, ManyRecords(4)}, false},
                      CutCase{"OldFullProfile", {"", true, ManyRecords(255)}, false},
                      CutCase{"StaleStagingFile", {"", true, ManyRecords(1)}, true}),
    CaseName());

}  // namespace
