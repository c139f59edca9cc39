// Fails the store's k-th system call, for every k, through the linker's
// --wrap (this binary only): each failure must give -1, exactly one line on
// stderr, no descriptor left open, and a file that holds what was written
// before the failure. Stopping the writer this way also stands in for a power
// cut after k-1 completed calls.

#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "param_store/cpld_param.h"
#include "test_support/case_name.h"
#include "test_support/file_util.h"

using namespace testsupport;

enum class Call { kOpen, kRead, kWrite, kLseek, kFsync, kClose };
enum class Mode { kError, kShort };  // kShort: read/write move half the bytes

void PrintTo(Mode mode, std::ostream* os) { *os << (mode == Mode::kError ? "Error" : "Short"); }

namespace {

struct Injector {
  bool armed = false;
  int calls = 0;
  int fail_at = 0;  // 1-based; 0 never fails
  Mode mode = Mode::kError;
  std::vector<Call> seen;
  int opened_fd = -1;
} g_injector;

// Counts the call while armed; true when it is the one to fail.
bool Trip(Call call) {
  if (!g_injector.armed) return false;
  g_injector.seen.push_back(call);
  return ++g_injector.calls == g_injector.fail_at;
}

}  // namespace

// The store may reach each call under more than one name: a build with
// 64-bit file offsets calls open64 and lseek64, a fortified one __read_chk.
// Every name is wrapped, and a fault that no call reached fails the test.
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
}  // extern "C"

namespace {

template <typename RealOpen>
int WrappedOpen(RealOpen real_open, const char* path, int flags, va_list args) {
  const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
  if (Trip(Call::kOpen)) {
    errno = EIO;
    return -1;
  }
  const int fd = real_open(path, flags, mode);
  if (g_injector.armed) g_injector.opened_fd = fd;
  return fd;
}

template <typename RealRead>
ssize_t WrappedRead(RealRead real_read, int fd, void* buffer, size_t size) {
  if (Trip(Call::kRead)) {
    if (g_injector.mode == Mode::kShort) return real_read(fd, buffer, size / 2);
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
  if (Trip(Call::kWrite)) {
    if (g_injector.mode == Mode::kShort) return __real_write(fd, buffer, size / 2);
    errno = ENOSPC;
    return -1;
  }
  return __real_write(fd, buffer, size);
}

long __wrap_lseek(int fd, long offset, int whence) {
  return WrappedSeek(__real_lseek, fd, offset, whence);
}

off64_t __wrap_lseek64(int fd, off64_t offset, int whence) {
  return WrappedSeek(__real_lseek64, fd, offset, whence);
}

int __wrap_fsync(int fd) {
  if (Trip(Call::kFsync)) {
    errno = EIO;
    return -1;
  }
  return __real_fsync(fd);
}

// Like Linux, a failing close still releases the descriptor.
int __wrap_close(int fd) {
  const bool fail = Trip(Call::kClose);
  const int rc = __real_close(fd);
  if (fail) {
    errno = EIO;
    return -1;
  }
  return rc;
}
}  // extern "C"

namespace {

const std::string kPath = CPLD_PARAM_FILE;

std::string WithPath(const std::string& format) { return testsupport::WithPath(format, kPath); }

struct Step {
  Call call;
  const char* message;  // what failing this call must print
};

// The example table below has two records.
const std::vector<Step> kWriteSteps = {
    {Call::kOpen, "open %s failed!\n"},   {Call::kWrite, "write %s failed!\n"},
    {Call::kWrite, "write %s failed!\n"}, {Call::kWrite, "write %s failed!\n"},
    {Call::kWrite, "write %s failed!\n"}, {Call::kWrite, "write %s failed!\n"},
    {Call::kLseek, "lseek %s failed !\n"}, {Call::kWrite, "write %s failed!\n"},
    {Call::kFsync, "write %s failed!\n"}, {Call::kClose, "close %s failed!\n"},
};
const std::size_t kFinalHeaderStep = 8;  // 1-based index of the final header write

const std::vector<Step> kReadSteps = {
    {Call::kOpen, "open %s failed!\n"},     {Call::kRead, "817 read %s failed!\n"},
    {Call::kRead, "833 read %s failed!\n"}, {Call::kRead, "842 read %s failed!\n"},
    {Call::kRead, "833 read %s failed!\n"}, {Call::kRead, "842 read %s failed!\n"},
    {Call::kClose, "close %s failed!\n"},
};

CPLDParam NewTable() {
  CPLDParam table{};
  table[7] = 70;
  table[200] = 0x80000000u;
  return table;
}
const Records kNewRecords = {{7, 70}, {200, 0x80000000u}};

struct Outcome {
  std::int32_t rc;
  std::string err;
  bool fd_left_open;
  std::vector<Call> seen;
};

// Runs op with the k-th store call failing (k = 0: none fails).
template <typename Op>
Outcome RunFailing(int k, Mode mode, Op op) {
  g_injector = Injector();
  g_injector.fail_at = k;
  g_injector.mode = mode;
  ::testing::internal::CaptureStderr();
  g_injector.armed = true;
  Outcome outcome;
  outcome.rc = op();
  g_injector.armed = false;
  outcome.fd_left_open =
      g_injector.opened_fd >= 0 && fcntl(g_injector.opened_fd, F_GETFD) != -1;
  outcome.err = ::testing::internal::GetCapturedStderr();
  outcome.seen = g_injector.seen;
  // A fault that nothing reached proves nothing: a call went by another name.
  if (k > g_injector.calls) ADD_FAILURE() << "the fault at call " << k << " was never reached";
  return outcome;
}

std::vector<Call> CallsOf(const std::vector<Step>& steps) {
  std::vector<Call> calls;
  for (const Step& step : steps) calls.push_back(step.call);
  return calls;
}

// The calls up to the k-th, which fails; after it only close may follow.
std::vector<Call> CallsUpTo(const std::vector<Step>& steps, std::size_t k) {
  std::vector<Call> calls = CallsOf(steps);
  calls.resize(k);
  if (calls.back() != Call::kOpen && calls.back() != Call::kClose) calls.push_back(Call::kClose);
  return calls;
}

// Each case starts with no profile file in an existing directory.
template <typename Param>
class NoFileTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override { StartWithNoFile(kPath); }
  void TearDown() override { RemovePath(kPath); }
};

using FaultTest = NoFileTest<Mode>;

TEST_P(FaultTest, CleanRunsMakeTheExpectedCalls) {
  const CPLDParam table = NewTable();
  Outcome write = RunFailing(0, GetParam(), [&] { return WriteCPLDParam(&table, 1); });
  EXPECT_EQ(0, write.rc);
  EXPECT_EQ("", write.err);
  EXPECT_EQ(CallsOf(kWriteSteps), write.seen);
  EXPECT_FALSE(write.fd_left_open);

  CPLDParam read_back{};
  Outcome read = RunFailing(0, GetParam(), [&] { return ReadCPLDParam(&read_back); });
  EXPECT_EQ(0, read.rc);
  EXPECT_EQ(CallsOf(kReadSteps), read.seen);
  EXPECT_EQ(table, read_back);
}

TEST_P(FaultTest, EveryFailingWriteCallIsReportedOnceAndClosesTheFile) {
  const CPLDParam table = NewTable();
  const std::string final_image = Profile(9, kNewRecords);
  std::string placeholder_image = final_image;
  placeholder_image.replace(16, 4, Le32(255));
  for (std::size_t k = 1; k <= kWriteSteps.size(); ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    RemovePath(kPath);
    const Outcome o =
        RunFailing(static_cast<int>(k), GetParam(), [&] { return WriteCPLDParam(&table, 9); });
    EXPECT_EQ(-1, o.rc);
    EXPECT_EQ(WithPath(kWriteSteps[k - 1].message), o.err);
    EXPECT_FALSE(o.fd_left_open);
    EXPECT_EQ(CallsUpTo(kWriteSteps, k), o.seen);
    if (k == 1) {
      EXPECT_FALSE(FileExists(kPath));
    } else if (GetParam() == Mode::kError && k <= kFinalHeaderStep) {
      // Written as far as it got, with the placeholder count in the header.
      const std::size_t written = k >= 7 ? final_image.size() : k == 2 ? 0 : 64 + 16 * (k - 3);
      EXPECT_EQ(placeholder_image.substr(0, written), ReadFileBytes(kPath));
    } else if (k > kFinalHeaderStep) {
      EXPECT_EQ(final_image, ReadFileBytes(kPath));
    }
  }
}

TEST_P(FaultTest, EveryFailingReadCallIsReportedOnceAndKeepsEarlierRecords) {
  WriteFileBytes(kPath, Profile(0, kNewRecords));
  for (std::size_t k = 1; k <= kReadSteps.size(); ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    CPLDParam table{};
    table[1] = 5;
    const Outcome o =
        RunFailing(static_cast<int>(k), GetParam(), [&] { return ReadCPLDParam(&table); });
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

INSTANTIATE_TEST_SUITE_P(Modes, FaultTest, ::testing::Values(Mode::kError, Mode::kShort),
                         [](const ::testing::TestParamInfo<Mode>& param_info) {
                           return std::string(param_info.param == Mode::kError ? "Error" : "Short");
                         });

// A power cut after any number of completed calls: whatever the writer left,
// a reader gets either a profile or one of the store's own lines, and never
// stores outside its table.
struct CutCase {
  const char* name;
  Records old_records;  // the file before the write; none: no file
  bool old_file;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

using PowerCutTest = NoFileTest<CutCase>;

TEST_P(PowerCutTest, ReaderSeesAProfileOrOneOfTheStoreMessages) {
  const CutCase& c = GetParam();
  const CPLDParam table = NewTable();
  const std::vector<std::string> read_messages = {
      WithPath("open %s failed!\n"), WithPath("817 read %s failed!\n"),
      WithPath("833 read %s failed!\n"), WithPath("842 read %s failed!\n")};
  for (std::size_t k = 1; k <= kWriteSteps.size(); ++k) {
    SCOPED_TRACE("cut at call " + std::to_string(k));
    RemovePath(kPath);
    if (c.old_file) WriteFileBytes(kPath, Profile(3, c.old_records));
    RunFailing(static_cast<int>(k), Mode::kError, [&] { return WriteCPLDParam(&table, 1); });

    struct {
      CPLDParam table{};
      std::uint32_t guard[64] = {};
    } reader;
    ::testing::internal::CaptureStderr();
    const std::int32_t rc = ReadCPLDParam(&reader.table);
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (std::uint32_t word : reader.guard) ASSERT_EQ(0u, word);
    if (rc == 0) {
      EXPECT_EQ("", err);
    } else {
      EXPECT_EQ(-1, rc);
      EXPECT_NE(read_messages.end(), std::find(read_messages.begin(), read_messages.end(), err))
          << err;
    }
    if (k > kFinalHeaderStep) {  // the final header is down: the new profile
      EXPECT_EQ(0, rc);
      EXPECT_EQ(table, reader.table);
    }
  }
}

Records ManyRecords(std::uint32_t count) {
  Records records;
  for (std::uint32_t slot = 1; slot <= count; ++slot) records.emplace_back(slot, slot + 100);
  return records;
}

INSTANTIATE_TEST_SUITE_P(
    OldFiles, PowerCutTest,
    ::testing::Values(CutCase{"NoOldFile", {}, false}, CutCase{"OldEmptyProfile", {}, true},
                      CutCase{"OldShorterProfile", ManyRecords(1), true},
                      CutCase{"OldLongerProfile", ManyRecords(4), true},
                      CutCase{"OldFullProfile", ManyRecords(255), true}),
    CaseName());

}  // namespace
