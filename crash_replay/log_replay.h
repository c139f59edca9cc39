// SPDX-License-Identifier: MIT
#ifndef CRASH_REPLAY_LOG_REPLAY_H_
#define CRASH_REPLAY_LOG_REPLAY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The device-mapper log-writes target's log, as the kernel documents it
// (Documentation/admin-guide/device-mapper/log-writes.rst): every write that
// reached the disk, in the order it became durable, with its flush and FUA
// flags, and the marks a program sent. From the disk's first state and a
// prefix of the log, or a prefix plus some writes of the next epoch, this
// rebuilds each state a power cut could leave.
namespace log_replay {

// Sector 0 of the log: the super block. All fields little-endian.
constexpr std::uint64_t kMagic = 0x6a736677736872ULL;
constexpr std::uint64_t kVersion = 1;

// An entry's flags.
constexpr std::uint64_t kFlush = 1 << 0;
constexpr std::uint64_t kFua = 1 << 1;
constexpr std::uint64_t kDiscard = 1 << 2;
constexpr std::uint64_t kMark = 1 << 3;
constexpr std::uint64_t kMetadata = 1 << 4;

struct Entry {
  std::uint64_t sector = 0;      // in units of the log's sector size
  std::uint64_t nr_sectors = 0;  // 0 for a mark or a flush alone
  std::uint64_t flags = 0;
  std::string mark;              // a mark's text
  std::uint64_t data_offset = 0; // where the written bytes sit in the log
  // Whether applying it changes the disk: a write with data, or a discard.
  bool Writes() const { return (flags & kMark) == 0 && nr_sectors > 0; }
};

struct Log {
  std::uint32_t sector_size = 0;
  std::vector<Entry> entries;
};

// Reads the super block and every entry of the log in the file at path.
// False, with one line's reason in *error, for a wrong magic or version, a
// sector size that is not a power of two from 512 to 65536, or a log that
// ends before the entries its super block counts.
bool ReadLog(const std::string& path, Log* log, std::string* error);

// The first mark called text at or after entry from; -1 when none.
long FindMark(const Log& log, const std::string& text, std::size_t from = 0);

// The writes of the log fall into epochs: a write a cache holds may reach
// the disk in any order with the other writes held with it, until a flush
// makes them durable. An epoch ends before an entry with the flush flag
// (which persists what came before it) and after an entry with the FUA flag
// (which is durable itself, and is logged only once what precedes it is).
struct Epoch {
  std::vector<std::size_t> writes;  // entry indices, in log order
};
std::vector<Epoch> Epochs(const Log& log);

// One crash state: the log's entries before entry upto, in order, then the
// entries in extra (a subset of the writes of the epoch that starts at upto,
// in log order).
struct State {
  std::size_t upto = 0;
  std::vector<std::size_t> extra;
  bool holds = false;  // it holds every write before the promised entry
  bool reordered() const { return !extra.empty(); }
};

struct PlanOptions {
  std::size_t every_subset_up_to = 8;  // epochs of at most this many writes
  std::size_t sample = 32;             // subsets drawn from a larger epoch
  std::uint32_t seed = 1;
};

// The crash states of the entries after entry first up to entry last (both
// indices into log.entries): the state before the first write, then one per
// write, in order; then, for each epoch with a write in that range, the
// states made of everything before the epoch (and before the range) and a
// subset of its writes in the range that no prefix state already is: every
// such subset for an epoch of at most every_subset_up_to writes (at most
// kMaxEverySubset), a seeded sample of that many for a larger one. A state
// holds the promise when it holds every write before entry promised (a
// sync's flush, or an exit mark); none does for promised -1.
constexpr std::size_t kMaxEverySubset = 20;
std::vector<State> PlanStates(const Log& log, std::size_t first, std::size_t last,
                              const PlanOptions& options, long promised = -1);

// The last entry with the flush or FUA flag after entry first and before
// entry last: where a sync between them became durable; -1 when none.
long LastSync(const Log& log, std::size_t first, std::size_t last);

// The least State::upto whose state holds every write up to entry: one past
// the last write at or before it (an empty flush changes nothing itself).
std::size_t HoldsFrom(const Log& log, std::size_t entry);

// Applies entry to image (image_size bytes, the disk's state): writes its
// data, read from the log open at fd, or zeroes a discarded range. False,
// with the reason, when it reaches past the image or the data cannot be read.
bool ApplyEntry(int log_fd, const Log& log, const Entry& entry, std::vector<unsigned char>* image,
                std::string* error);

// Builds the planned states' disks, each from the one before where it can,
// from base, the disk before the log: the log open at log_fd.
class Replay {
 public:
  Replay(int log_fd, const Log& log, std::vector<unsigned char> base)
      : log_fd_(log_fd), log_(log), base_(std::move(base)), disk_(base_) {}
  // The disk of state in *disk (valid until the next call); false, with the
  // reason, when an entry cannot be applied.
  bool Build(const State& state, const std::vector<unsigned char>** disk, std::string* error);

 private:
  int log_fd_;
  const Log& log_;
  std::vector<unsigned char> base_;
  std::vector<unsigned char> disk_;  // entries [0, applied_) applied
  std::size_t applied_ = 0;
  std::vector<unsigned char> reordered_;
};

}  // namespace log_replay

#endif  // CRASH_REPLAY_LOG_REPLAY_H_
