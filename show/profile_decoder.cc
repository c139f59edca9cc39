// SPDX-License-Identifier: MIT
#include "show/profile_decoder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "param_store/coding.h"
#include "param_store/monotonic_clock.h"
#include "profile_codes/slot_table.h"
#include "program_start/fifo_wait.h"

using namespace profile_format;

namespace {

// One byte more than any profile can use, to tell that more follows.
constexpr std::size_t kReadLimit = kMaxProfileSize + 1;

// How long a stream that has given a whole profile may take to end.
constexpr long long kGraceMs = 200;

// Whether a read of fd would not wait.
bool Ready(int fd) {
  pollfd ready = {fd, POLLIN, 0};
  return poll(&ready, 1, 0) > 0;
}

__attribute__((format(printf, 3, 4))) bool Fail(char* error, std::size_t size, const char* format,
                                                ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(error, size, format, args);
  va_end(args);
  return false;
}

// A stream's read so far, while it is waited for.
struct StreamWait {
  long long deadline;    // of kFifoWaitMs, from the start of the read
  bool hung_up = false;  // a FIFO's writer came and went
  bool waited = false;   // a pause after a whole profile had its grace
};

enum class AfterWait { kReadAgain, kEnd, kMore, kNoData };

// A FIFO gives what its writer has written so far, and nothing before a
// writer comes: waits for the rest of the profile, as the store would, but
// within a bound. After a whole profile a writer that is about to close, or
// to send more, gets a moment, so that a pipe reads the same every time.
// kEnd: the decoder says what is missing; kMore: more may follow.
AfterWait WaitForStream(int fd, const unsigned char* buffer, std::size_t size, StreamWait* wait) {
  const long long left = wait->deadline - MonotonicMs();
  const bool whole = WholeProfile(buffer, size);
  if (whole && (wait->waited || left <= 0)) return AfterWait::kMore;
  pollfd ready = {fd, POLLIN, 0};
  const long long pause = whole ? (left < kGraceMs ? left : kGraceMs) : left;
  const int polled = pause > 0 ? poll(&ready, 1, static_cast<int>(pause)) : 0;
  if (polled < 0 && errno == EINTR) return AfterWait::kReadAgain;
  wait->waited = whole;
  if (polled == 0 && whole) return AfterWait::kReadAgain;  // the next pass gives up
  if (polled <= 0) return size > 0 ? AfterWait::kEnd : AfterWait::kNoData;
  wait->hung_up = (ready.revents & POLLIN) == 0;
  return AfterWait::kReadAgain;
}

// Reads at most kReadLimit bytes of fd into buffer, and sets *pFileSize to
// the bytes the file holds: a regular file's size, or what a stream gave,
// counted on (and dropped) past the buffer until the file is over twice the
// largest profile. *pMore is set when a stream may hold more after that.
bool ReadBounded(int fd, const char* name, unsigned char* buffer, std::size_t* pSize,
                 unsigned long long* pFileSize, bool* pRegular, bool* pMore, char* error,
                 std::size_t error_size) {
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  *pRegular = known && S_ISREG(st.st_mode);
  const bool fifo = known && S_ISFIFO(st.st_mode);
  // A standard input may be a file that its shell has read part of: what
  // follows starts where it is.
  const off_t start = *pRegular ? lseek(fd, 0, SEEK_CUR) : 0;
  *pMore = false;
  StreamWait wait;
  wait.deadline = MonotonicMs() + kFifoWaitMs;
  std::size_t size = 0;
  unsigned long long total = 0;
  const unsigned long long limit = *pRegular ? kReadLimit : kNotAProfileAbove + 1;
  unsigned char dropped[4096];
  while (total < limit) {
    unsigned char* into = size < kReadLimit ? buffer + size : dropped;
    std::size_t room = size < kReadLimit ? kReadLimit - size : sizeof dropped;
    if (room > limit - total) room = static_cast<std::size_t>(limit - total);
    // Only a regular file is read without asking first: a stream (even a
    // standard input that blocks) is read only when it has something.
    ssize_t n = -1;
    if (*pRegular || Ready(fd)) {
      n = read(fd, into, room);
    } else {
      errno = EAGAIN;
    }
    if (n < 0 && errno == EINTR) continue;
    if ((n < 0 && errno == EAGAIN) || (n == 0 && fifo && size == 0 && !wait.hung_up)) {
      const AfterWait after = WaitForStream(fd, buffer, size, &wait);
      if (after == AfterWait::kReadAgain) continue;
      if (after == AfterWait::kNoData) {
        return Fail(error, error_size, "cannot read %s: no data within %d seconds", name,
                    kFifoWaitMs / 1000);
      }
      *pMore = after == AfterWait::kMore;
      break;
    }
    if (n < 0) return Fail(error, error_size, "cannot read %s: %s", name, std::strerror(errno));
    if (n == 0) break;
    wait.waited = false;
    if (size < kReadLimit) size += static_cast<std::size_t>(n);
    total += static_cast<unsigned long long>(n);
  }
  if (!*pRegular && total >= limit) *pMore = true;
  // A regular file's size says how much follows what was read.
  *pFileSize = total;
  if (*pRegular && start >= 0 && st.st_size - start > static_cast<off_t>(total)) {
    *pFileSize = static_cast<unsigned long long>(st.st_size - start);
  }
  *pSize = size;
  return true;
}

struct FindingSink {
  FindingFn take;
  void* context;
  int count;
};

__attribute__((format(printf, 2, 3))) void Report(FindingSink* sink, const char* format, ...) {
  ++sink->count;
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  sink->take(sink->context, text);
}

}  // namespace

const char* ProfileName(const char* path) {
  return std::strcmp(path, "-") == 0 ? "standard input" : path;
}

bool LoadProfile(const char* path, Profile* pProfile, char* error, std::size_t error_size) {
  const char* name = ProfileName(path);
  const bool standard_input = name != path;
  // O_NONBLOCK: a FIFO without a writer must not hang the viewer.
  const int fd = standard_input ? STDIN_FILENO : open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(error, error_size, "cannot open %s: %s", name, std::strerror(errno));
  static unsigned char buffer[kReadLimit];
  std::size_t size = 0;
  unsigned long long file_size = 0;
  bool regular = false;
  bool more = false;
  const bool read =
      ReadBounded(fd, name, buffer, &size, &file_size, &regular, &more, error, error_size);
  if (!standard_input) close(fd);  // read-only: nothing to lose
  if (!read) return false;

  std::uint32_t complete = 0;
  const Decoded decoded = DecodeProfile(buffer, size, pProfile, &complete);
  if (decoded != Decoded::kOk) {
    char missing[128];
    SayIncomplete(decoded, *pProfile, size, complete, missing, sizeof missing);
    return Fail(error, error_size, "%s: %s%s", name, missing,
                NotAProfile(buffer, size, file_size, nullptr, 0)
                    ? ": this does not look like a profile"
                : decoded == Decoded::kMissingRecords && pProfile->count == kPlaceholderCount
                    ? ": the last write was cut short; running cpld_setup again rewrites the "
                      "profile"
                    : "");
  }
  pProfile->trailing += file_size - size;  // past the read limit
  pProfile->trailing_more = more;
  return true;
}

namespace {

// What the whole file and its header say: not a profile, reserved bytes, the
// count.
void ListHeaderFindings(const Profile& profile, FindingSink* findings) {
  char why[160];
  if (TooLargeForAProfile(profile, why, sizeof why)) {
    Report(findings, "%s: this does not look like a profile", why);
  }
  if (MostlyStrayRecords(profile, why, sizeof why)) {
    Report(findings, "%s: this does not look like a profile", why);
  }
  if (!profile.header_reserved_zero) Report(findings, "the header's reserved bytes are not all 0");
  if (profile.count == kPlaceholderCount) {
    Report(findings,
           "the count is 255, the placeholder that a write leaves until it finishes: this may "
           "be a write cut short over a longer profile (a complete profile of 255 records has it "
           "too)");
  } else if (profile.count > kMaxRecords) {
    Report(findings, "the count is %u, more than the %u records a profile holds; %u are read",
           static_cast<unsigned>(profile.count), static_cast<unsigned>(kMaxRecords),
           static_cast<unsigned>(kMaxRecords));
  }
}

// What record i says: its slot, a slot named twice or out of order, its
// reserved bytes.
void ListRecordFindings(const Profile& profile, std::uint32_t i, FindingSink* findings) {
  const ProfileRecord& record = profile.record[i];
  const unsigned number = static_cast<unsigned>(i + 1);
  const unsigned slot = static_cast<unsigned>(record.slot);
  if (record.slot == 0) {
    Report(findings, "record %u names slot 0, which is never written", number);
  } else if (record.slot >= kTableSlots) {
    Report(findings, "record %u names slot %u, outside the table: readers skip it", number, slot);
  } else if (SlotName(record.slot) == nullptr) {
    Report(findings, "record %u names slot %u, which has no name", number, slot);
  }
  for (std::uint32_t j = 0; j < i; ++j) {
    if (profile.record[j].slot == record.slot) {
      Report(findings, "record %u names slot %u again, after record %u: the later value wins",
             number, slot, static_cast<unsigned>(j + 1));
      break;
    }
  }
  if (i > 0 && record.slot < profile.record[i - 1].slot) {
    Report(findings,
           "record %u names slot %u after slot %u: the writer puts the records in ascending "
           "slot order",
           number, slot, static_cast<unsigned>(profile.record[i - 1].slot));
  }
  if (!record.reserved_zero) Report(findings, "record %u has reserved bytes that are not 0", number);
}

// What the named slots hold: unset, or a code the prompts do not offer.
void ListNamedSlotFindings(const Profile& profile, FindingSink* findings) {
  char words[64];
  for (std::size_t i = 0; i < kNamedSlotCount; ++i) {
    const SlotRow& named = kNamedSlots[i];
    const std::uint32_t value = profile.table[named.slot];
    if (value == 0) {
      if (named.reported_unset) {
        Report(findings, "%s (slot %u) is not set", named.name, static_cast<unsigned>(named.slot));
      }
    } else if (!DescribeCode(named.slot, value, words, sizeof words)) {
      Report(findings, "%s (slot %u) holds %d, a code the prompts do not offer", named.name,
             static_cast<unsigned>(named.slot), Signed(value));
    }
  }
}

}  // namespace

int ListFindings(const Profile& profile, FindingFn take, void* context) {
  FindingSink sink = {take, context, 0};
  ListHeaderFindings(profile, &sink);
  for (std::uint32_t i = 0; i < profile.records; ++i) ListRecordFindings(profile, i, &sink);
  ListNamedSlotFindings(profile, &sink);
  return sink.count;
}
