// SPDX-License-Identifier: MIT
#include "crash_replay/flash_log.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace flash_log {

namespace {

// The three events: the two halves of a page program (nandsim's
// ns_write_file, which gets each program's whole page, data and spare, as
// the chip holds it after the program, and its place in the chip), and an
// erase (nand_erase_op, for every erase the NAND core does).
constexpr char kFirstHalf[] = "nand_page_a";
constexpr char kSecondHalf[] = "nand_page_b";
constexpr char kErase[] = "nand_erase";
constexpr char kMarkEvent[] = "tracing_mark_write";
constexpr char kSyncReturned[] = ": sys_fsync -> 0x0";
// The most words one fetch of an array may take.
constexpr std::size_t kArrayMax = 64;

// "name=+off(%r2):x64[n]" fetches for bytes [from, to) of the buffer, the
// words named prefix0, prefix1, ...
std::string ArrayFetches(char prefix, std::size_t from, std::size_t to) {
  std::string fetches;
  int index = 0;
  for (std::size_t at = from; at < to; at += kArrayMax * 8) {
    const std::size_t words = (to - at) / 8 < kArrayMax ? (to - at) / 8 : kArrayMax;
    char fetch[64];
    std::snprintf(fetch, sizeof fetch, " %c%d=+%zu(%%r2):x64[%zu]", prefix, index++, at, words);
    fetches += fetch;
  }
  return fetches;
}

// One program's half as its event gives it.
struct Half {
  bool first = false;
  unsigned long long pos = 0;
  unsigned long long count = 0;
  std::string bytes;
};

bool Fail(std::string* error, const std::string& what) {
  *error = what;
  return false;
}

// The value of name=VALUE in an event's arguments, or nullptr.
bool Field(const std::string& args, const std::string& name, std::string* value) {
  const std::string key = " " + name + "=";
  const std::size_t at = (" " + args).find(key);
  if (at == std::string::npos) return false;
  const std::size_t from = at + key.size() - 1;
  const std::size_t end = args.find(' ', from);
  *value = args.substr(from, end == std::string::npos ? std::string::npos : end - from);
  return true;
}

bool Number(const std::string& text, unsigned long long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, 0);
  return *end == '\0';
}

// "{0x1,0xff...}" as bytes, each word little-endian: false unless it holds
// exactly words words.
bool Words(const std::string& text, std::size_t words, std::string* bytes) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  std::size_t taken = 0;
  std::size_t at = 1;
  while (at < text.size() - 1) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos || end > text.size() - 1) end = text.size() - 1;
    unsigned long long word = 0;
    if (!Number(text.substr(at, end - at), &word)) return false;
    for (int i = 0; i < 8; ++i) bytes->push_back(static_cast<char>(word >> (8 * i)));
    ++taken;
    at = end + 1;
  }
  return taken == words;
}

// A half's bytes: the arrays prefix0, prefix1... that its probe fetches.
bool HalfBytes(const std::string& args, char prefix, std::size_t half_bytes, std::string* bytes) {
  std::size_t at = 0;
  for (int index = 0; at < half_bytes; ++index) {
    const std::size_t words =
        (half_bytes - at) / 8 < kArrayMax ? (half_bytes - at) / 8 : kArrayMax;
    std::string value;
    if (!Field(args, std::string(1, prefix) + std::to_string(index), &value) ||
        !Words(value, words, bytes)) {
      return false;
    }
    at += words * 8;
  }
  return true;
}

std::uint32_t Draw(std::mt19937* random, std::uint32_t below) {
  return static_cast<std::uint32_t>((*random)() % below);
}

// Flips count of the bits that eligible marks in bytes[0, size), of total
// it marks, anywhere, each with even chances (selection sampling).
void FlipDrawnBits(std::mt19937* random, const unsigned char* eligible, std::size_t total,
                   std::size_t count, unsigned char* bytes, std::size_t size) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < size && count > 0; ++i) {
    for (int b = 0; b < 8 && count > 0; ++b) {
      if ((eligible[i] >> b & 1) == 0) continue;
      if (Draw(random, static_cast<std::uint32_t>(total - seen)) < count) {
        bytes[i] = static_cast<unsigned char>(bytes[i] ^ 1u << b);
        --count;
      }
      ++seen;
    }
  }
}

}  // namespace

std::vector<std::string> ProbeDefinitions(std::size_t raw_page) {
  const std::size_t half = raw_page / 2;
  return {
      std::string("p:") + kFirstHalf + " nandsim:ns_write_file pos=+0($stack):u64 count=%r3:u32" +
          ArrayFetches('a', 0, half),
      std::string("p:") + kSecondHalf + " nandsim:ns_write_file pos=+0($stack):u64" +
          ArrayFetches('b', half, raw_page),
      std::string("p:") + kErase + " nand_erase_op eb=%r1:u32",
  };
}

bool ParseTrace(const std::string& text, const Geometry& geometry, Log* log, std::string* error) {
  log->ops.clear();
  const std::size_t raw = geometry.raw_page();
  const std::size_t half_bytes = raw / 2;
  if (raw % 16 != 0) return Fail(error, "a page of " + std::to_string(raw) + " bytes");
  Half pending;
  bool has_pending = false;
  bool counted = false;
  std::size_t line_number = 0;
  if (!text.empty() && text.back() != '\n') {
    return Fail(error, "the trace ends in a line cut short");
  }
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    ++line_number;
    const std::string where = "trace line " + std::to_string(line_number) + ": ";
    if (line.empty()) continue;
    if (line[0] == '#') {
      // "# entries-in-buffer/entries-written: 3245/3245   #P:1"
      const std::string counts = "entries-in-buffer/entries-written: ";
      const std::size_t c = line.find(counts);
      if (c == std::string::npos) continue;
      unsigned long long held = 0, written = 0;
      unsigned cpus = 0;
      if (std::sscanf(line.c_str() + c + counts.size(), "%llu/%llu #P:%u", &held, &written,
                      &cpus) != 3) {
        return Fail(error, where + "a count of the entries this reader does not know");
      }
      if (held != written) {
        return Fail(error, "lost events: the buffer holds " + std::to_string(held) + " of the " +
                               std::to_string(written) + " written");
      }
      if (cpus != 1) {
        return Fail(error, "a trace of " + std::to_string(cpus) +
                               " CPUs, whose events need not be in the chip's order");
      }
      counted = true;
      continue;
    }
    if (line.find("[LOST ") != std::string::npos || line.find("LINE TOO BIG") != std::string::npos) {
      return Fail(error, where + "lost events: " + line.substr(0, 80));
    }
    if (line.find(kSyncReturned) != std::string::npos &&
        line.size() == line.find(kSyncReturned) + sizeof kSyncReturned - 1) {
      if (has_pending) return Fail(error, where + "half a program before it: an event was lost");
      Op op;
      op.kind = OpKind::kSync;
      log->ops.push_back(op);
      continue;
    }
    if (line.find(": sys_fsync -> ") != std::string::npos) continue;  // a failed fsync
    // "task-pid [cpu] flags timestamp: event: args"
    std::string event;
    std::size_t args_at = std::string::npos;
    for (const char* name : {kFirstHalf, kSecondHalf, kErase, kMarkEvent}) {
      const std::size_t found = line.find(std::string(": ") + name + ": ");
      if (found != std::string::npos) {
        event = name;
        args_at = found + event.size() + 4;
        break;
      }
    }
    if (event.empty()) return Fail(error, where + "an event this reader does not know");
    std::string args = line.substr(args_at);
    if (event == kMarkEvent) {
      if (has_pending) return Fail(error, where + "half a program before it: an event was lost");
      Op op;
      op.kind = OpKind::kMark;
      op.mark = args;
      log->ops.push_back(op);
      continue;
    }
    // A probe's arguments follow "(function+0x0/0x88 [module]) ".
    const std::size_t close = args.find(") ");
    if (close == std::string::npos) return Fail(error, where + "an event cut short");
    args = args.substr(close + 2);
    if (event == kErase) {
      if (has_pending) return Fail(error, where + "half a program before it: an event was lost");
      std::string value;
      unsigned long long block = 0;
      if (!Field(args, "eb", &value) || !Number(value, &block)) {
        return Fail(error, where + "an erase without its block");
      }
      if (block >= geometry.blocks) {
        return Fail(error, where + "an erase of block " + std::to_string(block) + ", past the " +
                               std::to_string(geometry.blocks) + " blocks of the flash");
      }
      Op op;
      op.kind = OpKind::kErase;
      op.block = static_cast<std::size_t>(block);
      log->ops.push_back(op);
      continue;
    }
    Half half;
    half.first = event == kFirstHalf;
    std::string value;
    if (!Field(args, "pos", &value) || !Number(value, &half.pos) ||
        (half.first && (!Field(args, "count", &value) || !Number(value, &half.count))) ||
        !HalfBytes(args, half.first ? 'a' : 'b', half_bytes, &half.bytes)) {
      return Fail(error, where + "a page whose bytes are not all there");
    }
    if (!has_pending) {
      pending = half;
      has_pending = true;
      continue;
    }
    if (pending.first == half.first || pending.pos != half.pos) {
      return Fail(error, where + "half a program without the other: an event was lost");
    }
    has_pending = false;
    const Half& first = half.first ? half : pending;
    const Half& second = half.first ? pending : half;
    const std::size_t page = static_cast<std::size_t>(first.pos / raw);
    const std::size_t column = static_cast<std::size_t>(first.pos % raw);
    if (page >= geometry.pages()) {
      return Fail(error, where + "a program of page " + std::to_string(page) + ", past the " +
                             std::to_string(geometry.pages()) + " pages of the flash");
    }
    if (first.count == 0) return Fail(error, where + "a program of no bytes");
    if (first.count > raw - column) {
      return Fail(error, where + "a program of " + std::to_string(first.count) +
                             " bytes at column " + std::to_string(column) + ", past its page");
    }
    Op op;
    op.kind = OpKind::kProgram;
    op.page = page;
    op.column = column;
    op.bytes = (first.bytes + second.bytes).substr(0, static_cast<std::size_t>(first.count));
    log->ops.push_back(op);
  }
  if (has_pending) return Fail(error, "the trace ends in half a program: an event was lost");
  if (!counted) return Fail(error, "no count of the entries written: events may have been lost");
  return true;
}

Image Erased(const Geometry& geometry) { return Image(geometry.bytes(), 0xff); }

void Apply(const Op& op, const Geometry& geometry, Image* image) {
  const std::size_t raw = geometry.raw_page();
  if (op.kind == OpKind::kProgram) {
    for (std::size_t i = 0; i < op.bytes.size(); ++i) {
      (*image)[op.page * raw + op.column + i] = static_cast<unsigned char>(op.bytes[i]);
    }
  } else if (op.kind == OpKind::kErase) {
    const std::size_t from = op.block * geometry.pages_per_block * raw;
    for (std::size_t i = 0; i < geometry.pages_per_block * raw; ++i) (*image)[from + i] = 0xff;
  }
}

long LastSync(const Log& log, std::size_t first, std::size_t last) {
  for (std::size_t i = last; i > first + 1; --i) {
    if (i - 1 < log.ops.size() && log.ops[i - 1].kind == OpKind::kSync) {
      return static_cast<long>(i - 1);
    }
  }
  return -1;
}

long FindMark(const Log& log, const std::string& text, std::size_t from) {
  for (std::size_t i = from; i < log.ops.size(); ++i) {
    if (log.ops[i].kind == OpKind::kMark && log.ops[i].mark == text) return static_cast<long>(i);
  }
  return -1;
}

std::size_t HoldsFrom(const Log& log, std::size_t op) {
  for (std::size_t i = op; i-- > 0;) {
    if (i < log.ops.size() && log.ops[i].Changes()) return i + 1;
  }
  return 0;
}

std::vector<State> PlanStates(const Log& log, std::size_t first, std::size_t last,
                              const PlanOptions& options, long promised) {
  std::mt19937 random(options.seed);
  const std::size_t holds_from =
      promised < 0 ? SIZE_MAX : HoldsFrom(log, static_cast<std::size_t>(promised));
  std::vector<State> states = {{first + 1, Cut::kNone, 0, first + 1 >= holds_from}};
  auto add = [&](std::size_t upto, Cut cut, std::uint32_t seed) {
    states.push_back({upto, cut, seed, upto >= holds_from});
  };
  for (std::size_t i = first + 1; i < last && i < log.ops.size(); ++i) {
    const Op& op = log.ops[i];
    if (!op.Changes()) continue;
    if (op.kind == OpKind::kProgram) {
      for (std::size_t t = 0; t < options.torn; ++t) {
        add(i, Cut::kStepBits, static_cast<std::uint32_t>(random()));
        add(i, Cut::kPartPage, static_cast<std::uint32_t>(random()));
      }
    } else {
      for (std::size_t e = 0; e < options.erases; ++e) {
        add(i, Cut::kPartErase, static_cast<std::uint32_t>(random()));
      }
    }
    add(i + 1, Cut::kNone, 0);
  }
  return states;
}

namespace {

// What a program does to each ECC step of a page: how many data bits it
// clears, and whether it changes the step's data or its ECC bytes.
struct StepChange {
  int cleared = 0;
  bool changed = false;
};

std::vector<StepChange> StepChanges(const Image& before, const Image& after,
                                    const Geometry& geometry) {
  const std::size_t steps = geometry.page_size / geometry.ecc_step;
  const std::size_t ecc_at = geometry.page_size + geometry.oob_size - steps * geometry.ecc_bytes;
  std::vector<StepChange> changes(steps);
  for (std::size_t s = 0; s < steps; ++s) {
    for (std::size_t i = s * geometry.ecc_step; i < (s + 1) * geometry.ecc_step; ++i) {
      changes[s].cleared += __builtin_popcount(before[i] & ~after[i] & 0xff);
      changes[s].changed = changes[s].changed || before[i] != after[i];
    }
    for (std::size_t i = 0; i < geometry.ecc_bytes; ++i) {
      const std::size_t at = ecc_at + s * geometry.ecc_bytes + i;
      changes[s].changed = changes[s].changed || before[at] != after[at];
    }
  }
  return changes;
}

}  // namespace

bool CutOp(const Log& log, const Geometry& geometry, const State& state, Image* image) {
  if (state.cut == Cut::kNone) return false;
  const Op& op = log.ops[state.upto];
  std::mt19937 random(state.seed);
  const std::size_t raw = geometry.raw_page();
  if (state.cut == Cut::kPartErase) {
    if (op.kind != OpKind::kErase) return false;
    // An erase acts on the block as a whole: cut part-way, it has set some
    // of the block's 0 bits, anywhere in it, neither none nor all. How many
    // is drawn from 1 to all but one; which, by selection sampling, each
    // bit with even chances.
    unsigned char* block = image->data() + op.block * geometry.pages_per_block * raw;
    const std::size_t size = geometry.pages_per_block * raw;
    Image zeros(size);
    std::size_t count = 0;
    for (std::size_t i = 0; i < size; ++i) {
      zeros[i] = static_cast<unsigned char>(~block[i]);
      count += static_cast<std::size_t>(__builtin_popcount(zeros[i]));
    }
    if (count < 2) return false;
    FlipDrawnBits(&random, zeros.data(), count, 1 + Draw(&random, static_cast<std::uint32_t>(count - 1)),
                  block, size);
    return true;
  }
  if (op.kind != OpKind::kProgram) return false;
  unsigned char* page = image->data() + op.page * raw;
  Image before(page, page + raw);
  Image after = before;
  for (std::size_t i = 0; i < op.bytes.size(); ++i) {
    after[op.column + i] = static_cast<unsigned char>(op.bytes[i]);
  }
  const std::size_t steps = geometry.page_size / geometry.ecc_step;
  const std::size_t ecc_at = geometry.page_size + geometry.oob_size - steps * geometry.ecc_bytes;
  const std::vector<StepChange> changes = StepChanges(before, after, geometry);
  Image cut = after;
  if (state.cut == Cut::kStepBits) {
    // One, two or three of the bits the program clears in one ECC step left
    // set: the Hamming code corrects one (and UBI scrubs the block), detects
    // two, and may correct three wrongly. Two as often as the others
    // together; three only in a step where the program clears as many.
    const std::uint32_t drawn = Draw(&random, 4);
    int unset = drawn == 0 ? 1 : drawn == 3 ? 3 : 2;
    auto steps_clearing = [&](int bits) {
      std::vector<std::size_t> found;
      for (std::size_t s = 0; s < steps; ++s) {
        if (changes[s].cleared >= bits) found.push_back(s);
      }
      return found;
    };
    std::vector<std::size_t> candidates = steps_clearing(std::max(unset, 2));
    if (candidates.empty() && unset == 3) {
      unset = 2;
      candidates = steps_clearing(2);
    }
    if (candidates.empty()) return false;
    const std::size_t step = candidates[Draw(&random, static_cast<std::uint32_t>(candidates.size()))];
    Image cleared(raw, 0);
    for (std::size_t i = step * geometry.ecc_step; i < (step + 1) * geometry.ecc_step; ++i) {
      cleared[i] = static_cast<unsigned char>(before[i] & ~after[i]);
    }
    FlipDrawnBits(&random, cleared.data(), static_cast<std::size_t>(changes[step].cleared),
                  static_cast<std::size_t>(unset), cut.data(), raw);
    // Every bit a program clears left set is the page before it, no cut: a
    // step that is all the program changes then keeps one bit set, as
    // MinimumStates counts on.
    if (cut == before) {
      cut = after;
      FlipDrawnBits(&random, cleared.data(), static_cast<std::size_t>(changes[step].cleared), 1,
                    cut.data(), raw);
    }
  } else {
    std::size_t first = steps, last = 0;
    for (std::size_t s = 0; s < steps; ++s) {
      if (!changes[s].changed) continue;
      if (first == steps) first = s;
      last = s;
    }
    if (first >= last) return false;  // one step or none: no cut across steps
    if (Draw(&random, 2) == 0) {
      // Between ECC steps, each with its ECC bytes: those before the cut
      // new, the rest (and the spare bytes besides the ECC) as they were.
      const std::size_t k = first + 1 + Draw(&random, static_cast<std::uint32_t>(last - first));
      cut = before;
      for (std::size_t s = 0; s < k; ++s) {
        for (std::size_t i = s * geometry.ecc_step; i < (s + 1) * geometry.ecc_step; ++i) {
          cut[i] = after[i];
        }
        for (std::size_t i = 0; i < geometry.ecc_bytes; ++i) {
          cut[ecc_at + s * geometry.ecc_bytes + i] = after[ecc_at + s * geometry.ecc_bytes + i];
        }
      }
    } else {
      // A drawn number of the bits the program clears, anywhere in data and
      // spare, from one to all but one. The number's bit length is drawn
      // first, so that a few bits (a page that still reads as before, or
      // erased, once the ECC corrects it) come as often as most of them.
      Image cleared(raw);
      std::size_t count = 0;
      for (std::size_t i = 0; i < raw; ++i) {
        cleared[i] = static_cast<unsigned char>(before[i] & ~after[i]);
        count += static_cast<std::size_t>(__builtin_popcount(cleared[i]));
      }
      if (count < 2) return false;
      const std::size_t most = count - 1;
      std::uint32_t width = 0;
      while ((most >> width) > 1) ++width;
      const std::size_t low = std::size_t{1} << Draw(&random, width + 1);
      const std::size_t high = std::min(most, 2 * low - 1);
      cut = before;
      FlipDrawnBits(&random, cleared.data(), count,
                    low + Draw(&random, static_cast<std::uint32_t>(high - low + 1)), cut.data(), raw);
    }
  }
  if (cut == before || cut == after) return false;
  std::copy(cut.begin(), cut.end(), page);
  return true;
}

Built Replay::Build(const State& state, const Image** flash) {
  if (state.upto < applied_) return Built::kOutOfOrder;
  for (; applied_ < state.upto && applied_ < log_.ops.size(); ++applied_) {
    Apply(log_.ops[applied_], geometry_, &flash_);
  }
  if (state.cut == Cut::kNone) {
    *flash = &flash_;
    return Built::kState;
  }
  cut_ = flash_;
  if (!CutOp(log_, geometry_, state, &cut_)) return Built::kDuplicate;  // no other than a prefix
  // A cut changes one page, or one block: the same change twice is one state.
  const Op& op = log_.ops[state.upto];
  const std::size_t bytes = op.kind == OpKind::kProgram
                                ? geometry_.raw_page()
                                : geometry_.pages_per_block * geometry_.raw_page();
  const std::size_t from = op.kind == OpKind::kProgram ? op.page * bytes : op.block * bytes;
  std::string changed(cut_.begin() + static_cast<long>(from),
                      cut_.begin() + static_cast<long>(from + bytes));
  if (cut_op_ != state.upto) cuts_of_op_.clear();
  cut_op_ = state.upto;
  for (const std::string& other : cuts_of_op_) {
    if (other == changed) return Built::kDuplicate;
  }
  cuts_of_op_.push_back(std::move(changed));
  *flash = &cut_;
  return Built::kState;
}

namespace {

// Whether op, applied to flash, can be cut as cut: by the measure
// MinimumStates states.
bool CanCut(const Op& op, Cut cut, const Geometry& geometry, const Image& flash) {
  const std::size_t raw = geometry.raw_page();
  if (op.kind == OpKind::kErase) {
    if (cut != Cut::kPartErase) return false;
    std::size_t zeros = 0;
    const std::size_t from = op.block * geometry.pages_per_block * raw;
    for (std::size_t i = from; i < from + geometry.pages_per_block * raw; ++i) {
      zeros += 8 - static_cast<std::size_t>(__builtin_popcount(flash[i]));
    }
    return zeros >= 2;
  }
  if (op.kind != OpKind::kProgram || cut == Cut::kPartErase || cut == Cut::kNone) return false;
  const Image before(flash.data() + op.page * raw, flash.data() + (op.page + 1) * raw);
  Image after = before;
  for (std::size_t i = 0; i < op.bytes.size(); ++i) {
    after[op.column + i] = static_cast<unsigned char>(op.bytes[i]);
  }
  std::size_t changed = 0, two_bits = 0;
  for (const StepChange& step : StepChanges(before, after, geometry)) {
    changed += step.changed;
    two_bits += step.cleared >= 2;
  }
  return cut == Cut::kStepBits ? two_bits > 0 : changed >= 2;
}

}  // namespace

Minimum MinimumStates(const Log& log, const Geometry& geometry, const Image& start,
                      std::size_t first, std::size_t last, const PlanOptions& options) {
  Minimum minimum;
  minimum.prefixes = 1;
  Image flash = start;
  for (std::size_t at = 0; at < last && at < log.ops.size(); ++at) {
    const Op& op = log.ops[at];
    if (at > first && op.Changes()) {
      ++minimum.prefixes;
      if (options.erases > 0) minimum.erases += CanCut(op, Cut::kPartErase, geometry, flash);
      if (options.torn > 0) {
        minimum.torn += CanCut(op, Cut::kStepBits, geometry, flash) +
                        CanCut(op, Cut::kPartPage, geometry, flash);
      }
    }
    Apply(op, geometry, &flash);
  }
  return minimum;
}

std::vector<bool> MustBuild(const Log& log, const Geometry& geometry, const Image& start,
                            const std::vector<State>& planned) {
  std::vector<bool> must(planned.size());
  Image flash = start;
  std::size_t applied = 0;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const State& state = planned[i];
    if (state.cut == Cut::kNone) {
      must[i] = true;
      continue;
    }
    if (state.upto < applied || state.upto >= log.ops.size()) continue;
    for (; applied < state.upto; ++applied) Apply(log.ops[applied], geometry, &flash);
    must[i] = CanCut(log.ops[state.upto], state.cut, geometry, flash);
  }
  return must;
}

std::vector<std::string> CheckRecording(const Log& log, const Geometry& geometry,
                                        const Image& start) {
  std::vector<std::string> faults;
  Image flash = start;
  const std::size_t raw = geometry.raw_page();
  // Which pages hold a program since their block's erase, as the chip keeps
  // it: a page of the start flash that is not erased does.
  std::vector<bool> programmed(geometry.pages());
  for (std::size_t page = 0; page < geometry.pages() && (page + 1) * raw <= flash.size(); ++page) {
    for (std::size_t i = page * raw; i < (page + 1) * raw; ++i) {
      if (flash[i] != 0xff) {
        programmed[page] = true;
        break;
      }
    }
  }
  for (std::size_t n = 0; n < log.ops.size(); ++n) {
    const Op& op = log.ops[n];
    const std::string where = "op " + std::to_string(n) + ": ";
    if (op.kind == OpKind::kErase) {
      for (std::size_t p = 0; p < geometry.pages_per_block; ++p) {
        programmed[op.block * geometry.pages_per_block + p] = false;
      }
    } else if (op.kind == OpKind::kProgram) {
      const unsigned char* page = flash.data() + op.page * raw;
      const bool whole = op.column == 0 && op.bytes.size() == raw;
      // The chip programs a page it holds as erased whole, data and spare; a
      // page it holds as programmed (a second subpage, say) whole or in part.
      // (The replay holds such a page as erased by its own making.)
      if (!programmed[op.page] && !whole) {
        faults.push_back(where + "the first program of page " + std::to_string(op.page) +
                         " since its erase is of part of it: the chip held it as programmed");
      }
      for (std::size_t i = 0; i < op.bytes.size(); ++i) {
        const unsigned char after = static_cast<unsigned char>(op.bytes[i]);
        if ((after & ~page[op.column + i] & 0xff) != 0) {
          faults.push_back(where + "a program of page " + std::to_string(op.page) +
                           " sets a bit at byte " + std::to_string(op.column + i) +
                           ": a program only clears bits");
          break;
        }
      }
      programmed[op.page] = true;
    }
    Apply(op, geometry, &flash);
  }
  return faults;
}

std::uint64_t Digest(const unsigned char* bytes, std::size_t size) {
  std::uint64_t digest = 0xcbf29ce484222325ULL;  // FNV-1a
  for (std::size_t i = 0; i < size; ++i) digest = (digest ^ bytes[i]) * 0x100000001b3ULL;
  return digest;
}

std::string PageDigests(const Image& flash, const Geometry& geometry) {
  std::string digests;
  const std::size_t raw = geometry.raw_page();
  for (std::size_t page = 0; (page + 1) * raw <= flash.size(); ++page) {
    const std::uint64_t digest = Digest(flash.data() + page * raw, raw);
    for (int i = 0; i < 8; ++i) digests.push_back(static_cast<char>(digest >> (8 * i)));
  }
  return digests;
}

std::size_t DifferingPages(const Image& flash, const Geometry& geometry,
                           const std::string& digests, std::size_t* first) {
  const std::string want = PageDigests(flash, geometry);
  *first = 0;
  if (want.size() != digests.size()) return geometry.pages();
  std::size_t differ = 0;
  for (std::size_t page = 0; page * 8 < want.size(); ++page) {
    if (want.compare(page * 8, 8, digests, page * 8, 8) == 0) continue;
    if (differ++ == 0) *first = page;
  }
  return differ;
}

namespace {

// Whether line is a UBI or UBIFS message of the level ("error" or
// "warning"): "UBIFS error (ubi0:0 pid 7): ...", "ubi0 error: ...", "UBI
// error: ...".
bool IsFlashMessage(const std::string& line, const std::string& level) {
  if (line.find("UBIFS " + level + " (") != std::string::npos) return true;
  if (line.find("UBI " + level + ":") != std::string::npos) return true;
  for (std::size_t at = line.find("ubi"); at != std::string::npos; at = line.find("ubi", at + 1)) {
    std::size_t end = at + 3;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end > at + 3 && line.compare(end, level.size() + 2, " " + level + ":") == 0) return true;
  }
  return false;
}

}  // namespace

namespace {

// The numbers that follow each "PEB " or "LEB " in line, into *numbers.
void NumbersAfter(const std::string& line, const char* word, std::vector<long>* numbers) {
  for (std::size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
    const char* start = line.c_str() + at + std::strlen(word);
    char* end = nullptr;
    const long number = std::strtol(start, &end, 10);
    if (end != start && *start >= '0' && *start <= '9') numbers->push_back(number);
  }
}

bool Has(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

bool Named(const std::vector<long>& blocks, long block) {
  return std::find(blocks.begin(), blocks.end(), block) != blocks.end();
}

}  // namespace

KernelLogScan ScanKernelLog(const std::string& text) {
  static const char* const kDamage[] = {
      "read-only mode", "assert failed", "WARNING:", "BUG:", "Oops", "mark PEB",
  };
  KernelLogScan scan;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    auto note = [&](const char* kind) { scan.first_lines.emplace(kind, line); };
    if (IsFlashMessage(line, "error")) {
      if (scan.errors++ == 0) scan.first_error = line;
      note("error");
      NumbersAfter(line, "PEB ", &scan.error_pebs);
      NumbersAfter(line, "LEB ", &scan.error_lebs);
    } else if (IsFlashMessage(line, "warning")) {
      ++scan.warnings;
      note("warning");
    }
    const std::size_t preserved = line.find(" PEBs are corrupted and preserved");
    if (preserved != std::string::npos) {
      std::size_t digits = preserved;
      while (digits > 0 && line[digits - 1] >= '0' && line[digits - 1] <= '9') --digits;
      scan.preserved += std::strtoul(line.c_str() + digits, nullptr, 10);
      note("preserved");
    }
    const std::size_t corrupted = line.find("Corrupted PEBs are:");
    if (corrupted != std::string::npos) {
      const char* at_number = line.c_str() + corrupted + std::strlen("Corrupted PEBs are:");
      for (char* after = nullptr;; at_number = after) {
        const long number = std::strtol(at_number, &after, 10);
        if (after == at_number) break;
        scan.preserved_pebs.push_back(number);
      }
    }
    static const struct {
      const char* text;
      std::size_t KernelLogScan::*count;
      const char* kind;
    } kCounted[] = {
        {"scanning failed", &KernelLogScan::scanning_failed, "scanning-failed"},
        {"corrupt empty space", &KernelLogScan::empty_space, "empty-space"},
        {"uncorrectable ECC error", &KernelLogScan::uncorrectable, "uncorrectable"},
    };
    for (const auto& counted : kCounted) {
      if (!Has(line, counted.text)) continue;
      ++(scan.*counted.count);
      note(counted.kind);
    }
    for (const char* damage : kDamage) {
      if (!Has(line, damage)) continue;
      if (scan.damage++ == 0) scan.damage_line = line;
      break;
    }
  }
  return scan;
}

namespace {

enum class BlockLeb { kNone, kLeb, kUnknown };

// The LEB of a user volume that the block op cuts holds, by the headers the
// block holds whole, as before, the flash before op, has them and as the
// program leaves them.
BlockLeb LebOfCutBlock(const Op& op, const Geometry& geometry, const Image& before, long* leb) {
  const std::size_t peb = op.kind == OpKind::kProgram ? op.page / geometry.pages_per_block : op.block;
  // The EC header at the block's start says where its VID header is: "UBI#",
  // then the VID header's offset at byte 16; the VID header is "UBI!", the
  // volume at byte 8 and the LEB at byte 12; all big-endian. A byte of the
  // block's data area: as before op, or as the program leaves it.
  const std::size_t raw = geometry.raw_page();
  const std::size_t data = std::size_t{geometry.page_size} * geometry.pages_per_block;
  auto byte_at = [&](std::size_t offset) -> unsigned char {
    const std::size_t page = peb * geometry.pages_per_block + offset / geometry.page_size;
    const std::size_t column = offset % geometry.page_size;
    if (op.kind == OpKind::kProgram && page == op.page && column >= op.column &&
        column < op.column + op.bytes.size()) {
      return static_cast<unsigned char>(op.bytes[column - op.column]);
    }
    return before[page * raw + column];
  };
  auto be32_at = [&](std::size_t offset) {
    return std::uint32_t{byte_at(offset)} << 24 | std::uint32_t{byte_at(offset + 1)} << 16 |
           std::uint32_t{byte_at(offset + 2)} << 8 | byte_at(offset + 3);
  };
  if ((peb + 1) * geometry.pages_per_block * raw > before.size() || be32_at(0) != 0x55424923) {
    return BlockLeb::kUnknown;  // no EC header: what it held cannot be told
  }
  const std::uint32_t vid = be32_at(16);  // torn, it may be anything: no sum that wraps
  if (vid % 4 != 0 || vid > data || data - vid < 16) return BlockLeb::kUnknown;
  if (be32_at(vid) != 0x55424921) {
    bool erased = true;
    for (std::size_t i = vid; i < vid + 16; ++i) erased = erased && byte_at(i) == 0xff;
    return erased ? BlockLeb::kNone : BlockLeb::kUnknown;  // erased there: no LEB
  }
  constexpr std::uint32_t kFirstInternalVolume = 0x7fffefff;  // UBI's own, the layout volume first
  if (be32_at(vid + 8) >= kFirstInternalVolume) return BlockLeb::kNone;
  *leb = static_cast<long>(be32_at(vid + 12));
  return BlockLeb::kLeb;
}

}  // namespace

void AddCutBlock(const Op& op, const Geometry& geometry, const Image& before, CutBlocks* blocks) {
  const std::size_t peb = op.kind == OpKind::kProgram ? op.page / geometry.pages_per_block : op.block;
  blocks->pebs.push_back(static_cast<long>(peb));
  long leb = -1;
  const BlockLeb held = LebOfCutBlock(op, geometry, before, &leb);
  if (held == BlockLeb::kUnknown) blocks->lebs_known = false;
  if (held == BlockLeb::kLeb) blocks->lebs.push_back(leb);
}

long CutLeb(const Op& op, const Geometry& geometry, const Image& before) {
  long leb = -1;
  return LebOfCutBlock(op, geometry, before, &leb) == BlockLeb::kLeb ? leb : -1;
}

long UbifsMainArea(const Image& flash, const Geometry& geometry) {
  const std::size_t raw = geometry.raw_page();
  const std::size_t data = std::size_t{geometry.page_size} * geometry.pages_per_block;
  for (std::size_t peb = 0; peb < geometry.blocks; ++peb) {
    // A byte of the block's data area, and big- and little-endian words.
    auto byte_at = [&](std::size_t offset) -> std::uint32_t {
      const std::size_t page = peb * geometry.pages_per_block + offset / geometry.page_size;
      return flash[page * raw + offset % geometry.page_size];
    };
    auto be32_at = [&](std::size_t offset) {
      return byte_at(offset) << 24 | byte_at(offset + 1) << 16 | byte_at(offset + 2) << 8 |
             byte_at(offset + 3);
    };
    auto le32_at = [&](std::size_t offset) {
      return byte_at(offset) | byte_at(offset + 1) << 8 | byte_at(offset + 2) << 16 |
             byte_at(offset + 3) << 24;
    };
    if ((peb + 1) * geometry.pages_per_block * raw > flash.size() || be32_at(0) != 0x55424923) continue;
    const std::uint32_t vid = be32_at(16);
    const std::uint32_t at = be32_at(20);  // where the LEB's data starts
    if (vid % 4 != 0 || vid > data || data - vid < 16 || at > data || data - at < 68 ||
        be32_at(vid) != 0x55424921 ||
        be32_at(vid + 8) >= 0x7fffefff || be32_at(vid + 12) != 0) {
      continue;
    }
    // UBIFS's superblock node: its magic, node type 6, then the log's,
    // LPT's and orphan area's sizes in LEBs at bytes 56, 60 and 64; the log
    // starts at LEB 3, after the superblock and the two master LEBs.
    if (le32_at(at) != 0x06101831 || byte_at(at + 20) != 6) continue;
    return 3 + static_cast<long>(le32_at(at + 56) + le32_at(at + 60) + le32_at(at + 64));
  }
  return -1;
}

namespace {

// The sequence numbers of the UBIFS nodes but padding that start in a
// page's data, at column of bytes: a node starts, 8-byte aligned (a LEB's
// data starts at a page), with UBIFS's magic, little-endian; its sequence
// number is the little-endian 64-bit word at its byte 8, its type the byte
// at 20 (5 for padding, which carries none).
void AddSqnums(const unsigned char* bytes, std::size_t column, std::size_t size,
               std::size_t page_size, std::vector<std::uint64_t>* sqnums) {
  for (std::size_t at = (column + 7) / 8 * 8; at + 24 <= column + size && at + 24 <= page_size; at += 8) {
    const unsigned char* node = bytes + (at - column);
    if (node[0] != 0x31 || node[1] != 0x18 || node[2] != 0x10 || node[3] != 0x06) continue;
    if (node[20] == 5) continue;
    std::uint64_t sqnum = 0;
    for (int i = 7; i >= 0; --i) sqnum = sqnum << 8 | node[8 + i];
    sqnums->push_back(sqnum);
  }
}

}  // namespace

bool MovesOldNodes(const Op& op, const Geometry& geometry, const Image& before) {
  if (op.kind != OpKind::kProgram) return false;
  std::vector<std::uint64_t> written;
  AddSqnums(reinterpret_cast<const unsigned char*>(op.bytes.data()), op.column, op.bytes.size(),
            geometry.page_size, &written);
  if (written.empty()) return false;
  std::vector<std::uint64_t> there;
  const std::size_t raw = geometry.raw_page();
  for (std::size_t page = 0; page < geometry.pages() && (page + 1) * raw <= before.size(); ++page) {
    AddSqnums(before.data() + page * raw, 0, geometry.page_size, geometry.page_size, &there);
  }
  std::sort(there.begin(), there.end());
  for (const std::uint64_t sqnum : written) {
    if (!std::binary_search(there.begin(), there.end(), sqnum)) return false;
  }
  return true;
}

std::string JudgeKernelLog(const KernelLogScan& scan, const CutBlocks& cut) {
  if (cut.pebs.empty()) {
    if (scan.errors != 0) return "an error where no page was cut: " + scan.first_error;
    if (scan.preserved != 0) return std::to_string(scan.preserved) + " PEBs corrupted and preserved where no page was cut";
    if (scan.scanning_failed != 0) return "a failed scan where no page was cut";
    if (scan.empty_space != 0) return "corrupt empty space where no page was cut";
    if (scan.uncorrectable != 0) return "an uncorrectable ECC error where no page was cut";
    return "";
  }
  for (const long peb : scan.error_pebs) {
    if (!Named(cut.pebs, peb)) return "an error names PEB " + std::to_string(peb) + ", which no cut reached: " + scan.first_error;
  }
  for (const long leb : scan.error_lebs) {
    if (cut.lebs_known && !Named(cut.lebs, leb)) {
      return "an error names LEB " + std::to_string(leb) + ", which no cut reached: " + scan.first_error;
    }
  }
  for (const long peb : scan.preserved_pebs) {
    if (!Named(cut.pebs, peb)) {
      return "PEB " + std::to_string(peb) + ", which no cut reached, corrupted and preserved";
    }
  }
  if (scan.preserved > cut.pebs.size()) {
    return std::to_string(scan.preserved) + " PEBs corrupted and preserved, more than the " +
           std::to_string(cut.pebs.size()) + " cut";
  }
  return "";
}

}  // namespace flash_log
