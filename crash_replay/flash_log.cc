// SPDX-License-Identifier: MIT
#include "crash_replay/flash_log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace flash_log {

namespace {

// The three events: the two halves of a page program (nandsim's
// ns_write_file, which gets each program's whole page, data and spare, as
// the chip holds it after the program, and its place in the chip), and an
// erase (nand_erase_op, for every erase the NAND core does).
constexpr char kFirstHalf[] = "nand_page_a";
constexpr char kSecondHalf[] = "nand_page_b";
constexpr char kErase[] = "nand_erase";
// The event under which ftrace shows text written to its trace_marker file.
constexpr char kMarkEvent[] = "tracing_mark_write";
constexpr char kSyncReturned[] = ": sys_fsync -> 0x0";
// The most words one fetch of an array may take.
constexpr std::size_t kArrayMax = 64;

// "name=+off(%r2):x64[n]" fetches for bytes [from, to) of the buffer, the
// words named prefix0, prefix1, ...
std::string ArrayFetches(char prefix, std::size_t from, std::size_t to) {
  // Splits the range into arrays of at most 64 words, or 512 bytes. A half of 1056 bytes gives a0
  // at 0 and a1 at 512 with 64 words each, and a2 at 1024 with 4. HalfBytes splits in the same
  // way, so the two must change together.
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
  // Whether these are the page's first bytes (kFirstHalf) or its last; count is read for the first
  // half alone and stays 0 in the other.
  bool first = false;
  // The byte offset in the chip with spare areas counted in, which both halves carry so that they
  // can be paired.
  unsigned long long pos = 0;
  unsigned long long count = 0;
  std::string bytes;
};

// Returns false so that a caller can set the error and give up in one statement.
bool Fail(std::string* error, const std::string& what) {
  *error = what;
  return false;
}

// The value of name=VALUE in an event's arguments, or nullptr.
bool Field(const std::string& args, const std::string& name, std::string* value) {
  // The blank in front keeps a name from matching the tail of a longer one. args gets a blank in
  // front too, so that its first argument is found.
  const std::string key = " " + name + "=";
  const std::size_t at = (" " + args).find(key);
  if (at == std::string::npos) return false;
  // Takes that added blank off again: in "pos=0x840" the key " pos=" is found at 0 and has 5
  // characters, so the value starts at 4.
  const std::size_t from = at + key.size() - 1;
  const std::size_t end = args.find(' ', from);
  *value = args.substr(from, end == std::string::npos ? std::string::npos : end - from);
  return true;
}

bool Number(const std::string& text, unsigned long long* value) {
  // An empty text must be refused here, since strtoull would consume nothing and leave end at the
  // terminator, which passes the test below.
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, 0);
  // The whole text must be a number. Base 0 takes both forms a trace may use: "0x10" and "16" are
  // the same value.
  return *end == '\0';
}

// "{0x1,0xff...}" as bytes, each word little-endian: false unless it holds
// exactly words words.
bool Words(const std::string& text, std::size_t words, std::string* bytes) {
  // Bytes are appended as the words are read, so *bytes holds a partial result when this returns
  // false.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  std::size_t taken = 0;
  std::size_t at = 1;
  while (at < text.size() - 1) {
    std::size_t end = text.find(',', at);
    // The last word ends at the closing brace rather than at a comma.
    if (end == std::string::npos || end > text.size() - 1) end = text.size() - 1;
    unsigned long long word = 0;
    if (!Number(text.substr(at, end - at), &word)) return false;
    // Lowest byte first, which gives back the order in memory on a little-endian machine: 0x0201
    // becomes 01 02 and six zero bytes.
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
    // The same split as in ArrayFetches. half_bytes must be a multiple of 8, which ParseTrace sees
    // to; a rest of less than a word would give 0 words, and at would stop advancing.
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

}  // namespace

// Two probes sit on the same function, each fetching half of the page, and a third on the erase.
// They read the buffer from r2, the count from r3 and the position from the stack, so they fit
// just a kernel whose calling convention passes them there. The names pos, count, eb, a0... and
// b0... are those TraceReader looks up.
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

namespace {

// Reads a trace line by line: a program's two halves, met one after the
// other, make one op.
struct TraceReader {
  // The geometry, log and error belong to the caller of ParseTrace and must outlive the reader.
  const Geometry& geometry;
  Log* log;
  std::string* error;
  // The half met first, of either kind; it means something only while has_pending is set.
  Half pending;
  bool has_pending = false;
  bool counted = false;  // the header's count of the entries was read

  bool Fail(const std::string& what) { return flash_log::Fail(error, what); }

  // "# entries-in-buffer/entries-written: 3245/3245   #P:1"
  bool Header(const std::string& line, const std::string& where) {
    const std::string counts = "entries-in-buffer/entries-written: ";
    const std::size_t c = line.find(counts);
    // Other header lines pass. One without the count is not refused here, but by ParseTrace at the
    // end through counted.
    if (c == std::string::npos) return true;
    unsigned long long held = 0, written = 0;
    unsigned cpus = 0;
    if (std::sscanf(line.c_str() + c + counts.size(), "%llu/%llu #P:%u", &held, &written, &cpus) != 3) {
      return Fail(where + "a count of the entries this reader does not know");
    }
    // Fewer entries held than written means that the ring buffer overwrote some, and a replay with
    // a gap would give states the chip was never in.
    if (held != written) {
      return Fail("lost events: the buffer holds " + std::to_string(held) + " of the " +
                  std::to_string(written) + " written");
    }
    if (cpus != 1) {
      return Fail("a trace of " + std::to_string(cpus) +
                  " CPUs, whose events need not be in the chip's order");
    }
    counted = true;
    return true;
  }

  // A sync, a mark or an erase: none may come between a program's halves.
  bool NotBetweenHalves(const std::string& where) {
    // With a half pending, Fail returns false and so does the whole expression; without one it is
    // not called.
    return !has_pending || Fail(where + "half a program before it: an event was lost");
  }

  // Returns true so that it can end a chain of checks with &&.
  bool Add(const Op& op) {
    log->ops.push_back(op);
    return true;
  }

  bool Erase(const std::string& args, const std::string& where) {
    if (!NotBetweenHalves(where)) return false;
    std::string value;
    unsigned long long block = 0;
    if (!Field(args, "eb", &value) || !Number(value, &block)) {
      return Fail(where + "an erase without its block");
    }
    // Apply and CheckRecording index by the block without a check of their own, so one out of
    // range has to stop here.
    if (block >= geometry.blocks) {
      return Fail(where + "an erase of block " + std::to_string(block) + ", past the " +
                  std::to_string(geometry.blocks) + " blocks of the flash");
    }
    Op op;
    op.kind = OpKind::kErase;
    op.block = static_cast<std::size_t>(block);
    return Add(op);
  }

  bool ProgramHalf(const std::string& event, const std::string& args, const std::string& where) {
    Half half;
    // The event's name tells which half this is, and with it the array prefix and whether a count
    // is due.
    half.first = event == kFirstHalf;
    std::string value;
    if (!Field(args, "pos", &value) || !Number(value, &half.pos) ||
        (half.first && (!Field(args, "count", &value) || !Number(value, &half.count))) ||
        !HalfBytes(args, half.first ? 'a' : 'b', geometry.raw_page() / 2, &half.bytes)) {
      return Fail(where + "a page whose bytes are not all there");
    }
    // The first half met waits here, and the op is made when its partner comes; the halves may
    // come in either order.
    if (!has_pending) {
      pending = half;
      has_pending = true;
      return true;
    }
    // A pair needs one half of each kind at the same position. Two first halves in a row, say,
    // mean that a second one was lost between them.
    if (pending.first == half.first || pending.pos != half.pos) {
      return Fail(where + "half a program without the other: an event was lost");
    }
    has_pending = false;
    // Puts the pair in page order whichever came first, as Program joins their bytes and takes the
    // count from the first.
    return Program(half.first ? half : pending, half.first ? pending : half, where);
  }

  bool Program(const Half& first, const Half& second, const std::string& where) {
    const std::size_t raw = geometry.raw_page();
    // With raw pages of 2112 bytes, position 4736 is page 2, column 512.
    const std::size_t page = static_cast<std::size_t>(first.pos / raw);
    const std::size_t column = static_cast<std::size_t>(first.pos % raw);
    if (page >= geometry.pages()) {
      return Fail(where + "a program of page " + std::to_string(page) + ", past the " +
                  std::to_string(geometry.pages()) + " pages of the flash");
    }
    if (first.count == 0) return Fail(where + "a program of no bytes");
    // column is less than raw, so the subtraction cannot wrap, whereas a sum of column and a huge
    // count could. It also ensures that Apply stays within the page.
    if (first.count > raw - column) {
      return Fail(where + "a program of " + std::to_string(first.count) + " bytes at column " +
                  std::to_string(column) + ", past its page");
    }
    Op op;
    op.kind = OpKind::kProgram;
    op.page = page;
    op.column = column;
    // The probes fetch a full raw page from the buffer whatever the program's length, so what lies
    // beyond count is cut off.
    op.bytes = (first.bytes + second.bytes).substr(0, static_cast<std::size_t>(first.count));
    return Add(op);
  }

  // "task-pid [cpu] flags timestamp: event: args"
  bool Event(const std::string& line, const std::string& where) {
    std::string event;
    std::size_t args_at = std::string::npos;
    for (const char* name : {kFirstHalf, kSecondHalf, kErase, kMarkEvent}) {
      const std::size_t found = line.find(std::string(": ") + name + ": ");
      if (found != std::string::npos) {
        event = name;
        // The 4 are the two characters ": " on either side of the name.
        args_at = found + event.size() + 4;
        break;
      }
    }
    // An unknown event is an error rather than skipped, so that nothing which might bear on the
    // flash drops out of the log unseen.
    if (event.empty()) return Fail(where + "an event this reader does not know");
    std::string args = line.substr(args_at);
    if (event == kMarkEvent) {
      // A mark has no probe's bracket before its text: all that follows the event's name is kept,
      // for FindMark to compare.
      Op op;
      op.kind = OpKind::kMark;
      op.mark = args;
      // The check comes first, so that no op is added when half a program is still pending.
      return NotBetweenHalves(where) && Add(op);
    }
    // A probe's arguments follow "(function+0x0/0x88 [module]) ".
    const std::size_t close = args.find(") ");
    if (close == std::string::npos) return Fail(where + "an event cut short");
    args = args.substr(close + 2);
    return event == kErase ? Erase(args, where) : ProgramHalf(event, args, where);
  }

  // Sorts a line by its form. The order matters: headers, notices of loss and fsync returns have
  // to be taken out before Event, which refuses what it does not know.
  bool Line(const std::string& line, const std::string& where) {
    if (line.empty()) return true;
    if (line[0] == '#') return Header(line, where);
    if (line.find("[LOST ") != std::string::npos || line.find("LINE TOO BIG") != std::string::npos) {
      return Fail(where + "lost events: " + line.substr(0, 80));
    }
    const std::size_t sync = line.find(kSyncReturned);
    // The text must end the line, or a longer value that begins with 0x0 would pass for success.
    // sizeof counts the terminating null, hence the 1 less.
    if (sync != std::string::npos && line.size() == sync + sizeof kSyncReturned - 1) {
      Op op;
      op.kind = OpKind::kSync;
      return NotBetweenHalves(where) && Add(op);
    }
    // Makes no op, so LastSync cannot take it for a point up to which the data was made durable.
    if (line.find(": sys_fsync -> ") != std::string::npos) return true;  // a failed fsync
    return Event(line, where);
  }
};

}  // namespace

// Empties the log first and fills it as it reads, so after a failure *log holds the ops before the
// bad line; use it only when this returns true.
bool ParseTrace(const std::string& text, const Geometry& geometry, Log* log, std::string* error) {
  log->ops.clear();
  const std::size_t raw = geometry.raw_page();
  // Each half must be a whole number of 8-byte words, so the page must divide by 16: 2112 does, as
  // two halves of 132 words.
  if (raw % 16 != 0) return Fail(error, "a page of " + std::to_string(raw) + " bytes");
  if (!text.empty() && text.back() != '\n') {
    return Fail(error, "the trace ends in a line cut short");
  }
  TraceReader reader{geometry, log, error, Half(), false, false};
  std::size_t line_number = 0;
  for (std::size_t at = 0; at < text.size();) {
    // Finds a newline each time, since the text was just seen to end in one.
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    ++line_number;
    if (!reader.Line(line, "trace line " + std::to_string(line_number) + ": ")) return false;
  }
  if (reader.has_pending) return Fail(error, "the trace ends in half a program: an event was lost");
  // Refuses an empty trace as well: without the header's count there is no proof that the events
  // are complete.
  if (!reader.counted) return Fail(error, "no count of the entries written: events may have been lost");
  return true;
}

// Erased NAND reads as all ones, spare area included.
Image Erased(const Geometry& geometry) { return Image(geometry.bytes(), 0xff); }

// Stores a program's bytes as they are, without and-ing them with what is there; CheckRecording
// reports the bits that a chip could not have set. Syncs and marks change nothing. The op must lie
// within the image, as nothing is checked here.
void Apply(const Op& op, const Geometry& geometry, Image* image) {
  const std::size_t raw = geometry.raw_page();
  if (op.kind == OpKind::kProgram) {
    for (std::size_t i = 0; i < op.bytes.size(); ++i) {
      (*image)[op.page * raw + op.column + i] = static_cast<unsigned char>(op.bytes[i]);
    }
  } else if (op.kind == OpKind::kErase) {
    // Block 2 with 64 pages of 2112 bytes starts at 2 * 64 * 2112 = 270336.
    const std::size_t from = op.block * geometry.pages_per_block * raw;
    for (std::size_t i = 0; i < geometry.pages_per_block * raw; ++i) (*image)[from + i] = 0xff;
  }
}

// Searches backwards strictly between first and last: for 3 and 7 it looks at ops 6, 5 and 4.
// Counting with i one above the index keeps the unsigned value from wrapping below 0.
long LastSync(const Log& log, std::size_t first, std::size_t last) {
  for (std::size_t i = last; i > first + 1; --i) {
    // last may lie past the end of the log; such indexes are passed over.
    if (i - 1 < log.ops.size() && log.ops[i - 1].kind == OpKind::kSync) {
      return static_cast<long>(i - 1);
    }
  }
  return -1;
}

// The mark must equal text in full, and from itself is looked at, so a search for the next one
// starts at the last result plus 1.
long FindMark(const Log& log, const std::string& text, std::size_t from) {
  for (std::size_t i = from; i < log.ops.size(); ++i) {
    if (log.ops[i].kind == OpKind::kMark && log.ops[i].mark == text) return static_cast<long>(i);
  }
  return -1;
}

// Replays the ops on a copy of the start flash and notes what a chip could not have done, going on
// after each fault. start must cover every page the ops touch.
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
      // One byte other than 0xff is enough. A page once programmed with all 0xff looks erased
      // here, as the image holds no trace of it.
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
        // The erase frees each page of the block, so the next program of any of them must again be
        // of the whole page.
        programmed[op.block * geometry.pages_per_block + p] = false;
      }
    } else if (op.kind == OpKind::kProgram) {
      // Points at the page as it was before this op, which is why Apply comes last in the loop.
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
        // A bit that is 1 in the new byte and 0 in the held one would have to be set: held 0x0f
        // and new 0x1f leave 0x10, a fault; held 0x0f and new 0x0c leave 0.
        if ((after & ~page[op.column + i] & 0xff) != 0) {
          faults.push_back(where + "a program of page " + std::to_string(op.page) +
                           " sets a bit at byte " + std::to_string(op.column + i) +
                           ": a program only clears bits");
          // One fault for each program will do; a wrong page could otherwise give thousands.
          break;
        }
      }
      // Set even when the bytes are all 0xff, since the chip counts the program and not its
      // content.
      programmed[op.page] = true;
    }
    // Applied even after a fault, so that later ops are held against what the recording says the
    // chip contained.
    Apply(op, geometry, &flash);
  }
  return faults;
}

std::uint64_t Digest(const unsigned char* bytes, std::size_t size) {
  std::uint64_t digest = 0xcbf29ce484222325ULL;  // FNV-1a
  // The product wraps modulo 2 to the 64th, as the hash intends; no bytes at all give the starting
  // value.
  for (std::size_t i = 0; i < size; ++i) digest = (digest ^ bytes[i]) * 0x100000001b3ULL;
  return digest;
}

// Gives 8 bytes for each whole raw page, so page n's digest starts at n * 8. A rest shorter than a
// page is left out.
std::string PageDigests(const Image& flash, const Geometry& geometry) {
  std::string digests;
  const std::size_t raw = geometry.raw_page();
  for (std::size_t page = 0; (page + 1) * raw <= flash.size(); ++page) {
    const std::uint64_t digest = Digest(flash.data() + page * raw, raw);
    // Written out lowest byte first, so the digests do not depend on the machine's byte order.
    for (int i = 0; i < 8; ++i) digests.push_back(static_cast<char>(digest >> (8 * i)));
  }
  return digests;
}

std::size_t DifferingPages(const Image& flash, const Geometry& geometry,
                           const std::string& digests, std::size_t* first) {
  const std::string want = PageDigests(flash, geometry);
  *first = 0;
  // Digests of another number of pages cannot be matched up, so every page counts as differing.
  if (want.size() != digests.size()) return geometry.pages();
  std::size_t differ = 0;
  for (std::size_t page = 0; page * 8 < want.size(); ++page) {
    if (want.compare(page * 8, 8, digests, page * 8, 8) == 0) continue;
    // *first also stays 0 when no page differs, so look at the count before using it.
    if (differ++ == 0) *first = page;
  }
  return differ;
}

}  // namespace flash_log
