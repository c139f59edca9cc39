// SPDX-License-Identifier: MIT
#include "crash_replay/log_replay.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>

#include "param_store/coding.h"

namespace log_replay {

namespace {

// Decodes a write log into entries, plans the disk states a power cut could leave, and rebuilds
// each one as bytes in memory. ReadLog keeps only offsets to the written data, so the log must
// still be open, through the descriptor given to Replay, when ApplyEntry fetches that data.
// PlanStates gives prefix states first, in growing order, then reorderings within the epochs that
// Epochs finds, and Replay::Build turns one planned state at a time into a disk image. Entry
// indices tie these steps together, so the entries must not change between planning and building.
constexpr std::size_t kEntryHeader = 32;  // sector, nr_sectors, flags, data_len

std::uint64_t DecodeFixed64(const unsigned char* src) {
  return static_cast<std::uint64_t>(DecodeFixed32(src)) |
         static_cast<std::uint64_t>(DecodeFixed32(src + 4)) << 32;
}

// Reads size bytes at offset; false at the end of the file or on an error.
bool ReadAt(int fd, std::uint64_t offset, unsigned char* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t n = pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Whether state already is a prefix state: the subset is the epoch's first
// writes, in order.
bool IsPrefix(const std::vector<bool>& taken) {
  std::size_t i = 0;
  while (i < taken.size() && taken[i]) ++i;
  while (i < taken.size() && !taken[i]) ++i;
  return i == taken.size();
}

}  // namespace

namespace {

// Reads the entry whose header is at *offset, and moves *offset past its
// data; false when the log ends within it.
bool ReadEntry(int fd, off_t end, std::uint32_t sector_size, std::uint64_t* offset, Entry* entry) {
  std::vector<unsigned char> header(sector_size);
  if (!ReadAt(fd, *offset, header.data(), sector_size)) return false;
  entry->sector = DecodeFixed64(header.data());
  entry->nr_sectors = DecodeFixed64(header.data() + 8);
  entry->flags = DecodeFixed64(header.data() + 16);
  const std::uint64_t data_len = DecodeFixed64(header.data() + 24);
  if (entry->flags & kMark) {
    // A mark's text sits in the header's own sector, so its length is capped at what is left
    // there: 480 bytes for 512-byte sectors.
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(data_len, sector_size - kEntryHeader));
    entry->mark.assign(reinterpret_cast<const char*>(header.data()) + kEntryHeader, length);
    entry->nr_sectors = 0;
  }
  *offset += sector_size;
  entry->data_offset = *offset;
  // Keeps both the product and the sum below from wrapping, which would let a huge count pass the
  // check against the end.
  if (entry->nr_sectors > (UINT64_MAX - *offset) / sector_size) return false;  // no disk is that large
  // Marks and discards have no data sectors in the log; the next header follows directly.
  if ((entry->flags & (kMark | kDiscard)) == 0) {
    const std::uint64_t bytes = entry->nr_sectors * sector_size;
    if (*offset + bytes > static_cast<std::uint64_t>(end)) return false;
    *offset += bytes;
  }
  return true;
}

// The super block's entries, one after another.
bool ReadEntries(int fd, off_t end, const std::string& path, const unsigned char* super, Log* log,
                 std::string* error) {
  const std::uint64_t count = DecodeFixed64(super + 16);
  const std::uint32_t sector_size = DecodeFixed32(super + 24);
  // The lower bound also ensures that a sector can hold the entry header, so sector_size -
  // kEntryHeader cannot wrap.
  if (sector_size < 512 || sector_size > 65536 || (sector_size & (sector_size - 1)) != 0) {
    *error = path + ": sector size " + std::to_string(sector_size) + " is not a power of two "
             "from 512 to 65536";
    return false;
  }
  log->sector_size = sector_size;
  std::uint64_t offset = sector_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    Entry entry;
    if (!ReadEntry(fd, end, sector_size, &offset, &entry)) {
      *error = path + ": the log ends in entry " + std::to_string(i + 1) + " of the " +
               std::to_string(count) + " its super block counts";
      return false;
    }
    log->entries.push_back(std::move(entry));
  }
  return true;
}

}  // namespace

bool ReadLog(const std::string& path, Log* log, std::string* error) {
  *log = Log();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  const off_t end = lseek(fd, 0, SEEK_END);
  unsigned char super[kEntryHeader];
  bool ok = false;
  // 28 bytes reach just past the sector size field at offset 24, the last one read here.
  if (end < 0 || !ReadAt(fd, 0, super, 28)) {
    *error = path + ": no super block";
  } else if (DecodeFixed64(super) != kMagic) {
    *error = path + ": not a log-writes log (wrong magic)";
  } else if (DecodeFixed64(super + 8) != kVersion) {
    *error = path + ": log version " + std::to_string(DecodeFixed64(super + 8)) +
             ", this replay reads version 1";
  } else {
    ok = ReadEntries(fd, end, path, super, log, error);
  }
  close(fd);
  return ok;
}

// The search includes from itself, so finding the next mark of the same text means passing the
// last result plus one.
long FindMark(const Log& log, const std::string& text, std::size_t from) {
  for (std::size_t i = from; i < log.entries.size(); ++i) {
    if ((log.entries[i].flags & kMark) && log.entries[i].mark == text) return static_cast<long>(i);
  }
  return -1;
}

std::vector<Epoch> Epochs(const Log& log) {
  // Starts with one open epoch so that back() is always valid. A new one is opened only after a
  // non-empty one, so only the last can be empty, and it is dropped at the end.
  std::vector<Epoch> epochs(1);
  for (std::size_t i = 0; i < log.entries.size(); ++i) {
    const Entry& entry = log.entries[i];
    // The flush test comes before the write is added and the FUA test after it: with plain writes
    // 0 and 1, then write 2 carrying both flags, the epochs are {0,1} and {2}.
    if ((entry.flags & kFlush) && !epochs.back().writes.empty()) epochs.emplace_back();
    if (entry.Writes()) epochs.back().writes.push_back(i);
    if ((entry.flags & kFua) && !epochs.back().writes.empty()) epochs.emplace_back();
  }
  if (epochs.back().writes.empty()) epochs.pop_back();
  return epochs;
}

std::vector<State> PlanStates(const Log& log, std::size_t first, std::size_t last,
                              const PlanOptions& options, long promised) {
  std::vector<State> states;
  // SIZE_MAX is beyond any upto, so without a promise no state holds.
  const std::size_t holds_from =
      promised < 0 ? SIZE_MAX : HoldsFrom(log, static_cast<std::size_t>(promised));
  // Every prefix: before the first write of the range, then after each.
  State before;
  before.upto = first + 1;
  before.holds = before.upto >= holds_from;
  states.push_back(before);
  for (std::size_t i = first + 1; i <= last && i < log.entries.size(); ++i) {
    if (!log.entries[i].Writes()) continue;
    State prefix;
    prefix.upto = i + 1;
    prefix.holds = prefix.upto >= holds_from;
    states.push_back(prefix);
  }
  // Reorderings within each epoch that has a write in the range, of its
  // writes in the range: one before it is in every state, one after it in none.
  std::mt19937 random(options.seed);
  for (const Epoch& epoch : Epochs(log)) {
    std::vector<std::size_t> writes;
    for (std::size_t i : epoch.writes) {
      if (i > first && i <= last) writes.push_back(i);
    }
    const std::size_t n = writes.size();
    if (n < 2) continue;
    // An epoch may begin before the range. With first 3 and epoch writes 2, 5 and 6, upto is 4, so
    // write 2 is always present and only 5 and 6 are varied.
    const std::size_t upto = epoch.writes.front() > first ? epoch.writes.front() : first + 1;
    auto add = [&](const std::vector<bool>& taken) {
      State state;
      state.upto = upto;
      state.holds = upto >= holds_from;
      for (std::size_t i = 0; i < n; ++i) {
        if (taken[i]) state.extra.push_back(writes[i]);
      }
      states.push_back(state);
    };
    // Of the 2^n subsets, n + 1 are prefixes and are skipped: 3 writes add 8 - 4 = 4 states. The
    // second bound holds whatever the options ask for, and larger epochs fall through to sampling.
    if (n <= options.every_subset_up_to && n <= kMaxEverySubset) {
      for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << n); ++bits) {
        std::vector<bool> taken(n);
        for (std::size_t i = 0; i < n; ++i) taken[i] = (bits >> i) & 1;
        if (!IsPrefix(taken)) add(taken);
      }
      continue;
    }
    std::set<std::vector<bool>> drawn;
    // Bounded tries: a small epoch may have fewer subsets than asked for.
    for (std::size_t tries = 0; drawn.size() < options.sample && tries < options.sample * 8;
         ++tries) {
      // One generator serves the epochs in log order, so the same log, range and options give the
      // same states again. Prefixes and repeats use up a try without adding a state.
      std::vector<bool> taken(n);
      for (std::size_t i = 0; i < n; ++i) taken[i] = random() & 1;
      if (IsPrefix(taken) || !drawn.insert(taken).second) continue;
      add(taken);
    }
  }
  return states;
}

// Both ends are exclusive, unlike the range of PlanStates, which includes last.
long LastSync(const Log& log, std::size_t first, std::size_t last) {
  long found = -1;
  for (std::size_t i = first + 1; i < last && i < log.entries.size(); ++i) {
    if (log.entries[i].flags & (kFlush | kFua)) found = static_cast<long>(i);
  }
  return found;
}

std::size_t HoldsFrom(const Log& log, std::size_t entry) {
  // Counts down from entry to 0 without the unsigned index wrapping. With writes at 4 and 6 and a
  // flush at 8, the result is 7; with no write at or before entry it is 0, which every state
  // satisfies.
  for (std::size_t i = entry + 1; i-- > 0;) {
    if (i < log.entries.size() && log.entries[i].Writes()) return i + 1;
  }
  return 0;
}

bool ApplyEntry(int log_fd, const Log& log, const Entry& entry, std::vector<unsigned char>* image,
                std::string* error) {
  if (!entry.Writes()) return true;
  const std::uint64_t sectors = image->size() / log.sector_size;
  // Subtracting instead of adding avoids overflow: on a 12-sector disk, 3 sectors at sector 10 are
  // refused because only 2 remain.
  if (entry.sector > sectors || entry.nr_sectors > sectors - entry.sector) {
    *error = "a write to sector " + std::to_string(entry.sector) + " reaches past the disk";
    return false;
  }
  const std::uint64_t bytes = entry.nr_sectors * log.sector_size;
  unsigned char* at = image->data() + entry.sector * log.sector_size;
  if (entry.flags & kDiscard) {
    std::memset(at, 0, static_cast<std::size_t>(bytes));
    return true;
  }
  if (!ReadAt(log_fd, entry.data_offset, at, static_cast<std::size_t>(bytes))) {
    *error = "cannot read the data of a write to sector " + std::to_string(entry.sector);
    return false;
  }
  return true;
}

bool Replay::Build(const State& state, const std::vector<unsigned char>** disk,
                   std::string* error) {
  // Entries cannot be undone, so a smaller upto means replaying from the base. Reorderings of one
  // epoch share the same upto and reuse disk_ as it is.
  if (state.upto < applied_) {  // the reorderings start again from the base
    disk_ = base_;
    applied_ = 0;
  }
  // applied_ advances only after an entry succeeds, so after a failure the next call tries that
  // same entry again.
  for (; applied_ < state.upto && applied_ < log_.entries.size(); ++applied_) {
    if (!ApplyEntry(log_fd_, log_, log_.entries[applied_], &disk_, error)) {
      *error = "entry " + std::to_string(applied_) + ": " + *error;
      return false;
    }
  }
  *disk = &disk_;
  if (!state.reordered()) return true;
  // The extra writes go onto a copy, so disk_ stays a pure prefix that later states can build on.
  reordered_ = disk_;
  for (std::size_t i : state.extra) {
    if (!ApplyEntry(log_fd_, log_, log_.entries[i], &reordered_, error)) {
      *error = "entry " + std::to_string(i) + ": " + *error;
      return false;
    }
  }
  *disk = &reordered_;
  return true;
}

}  // namespace log_replay
