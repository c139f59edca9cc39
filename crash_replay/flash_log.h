// SPDX-License-Identifier: MIT
#ifndef CRASH_REPLAY_FLASH_LOG_H_
#define CRASH_REPLAY_FLASH_LOG_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A simulated NAND's history, as kprobe events on the kernel's nandsim
// record it: every page program (the page's bytes, spare area included, as
// the chip holds them after it) and every block erase, in the order the chip
// did them, and the marks a program wrote to the trace. NAND has no write
// cache, so a power cut leaves a prefix of that history, perhaps with the
// last program or erase cut part-way; from an erased flash this rebuilds each
// such state.
namespace flash_log {

struct Geometry {
  std::uint32_t page_size = 2048;     // data bytes a page
  std::uint32_t oob_size = 64;        // spare bytes a page
  std::uint32_t pages_per_block = 64;
  std::uint32_t blocks = 64;
  // The software Hamming ECC of the simulated chip: 3 bytes for each 256
  // data bytes, at the end of the spare area.
  std::uint32_t ecc_step = 256;
  std::uint32_t ecc_bytes = 3;

  std::size_t raw_page() const { return std::size_t{page_size} + oob_size; }
  std::size_t pages() const { return std::size_t{pages_per_block} * blocks; }
  std::size_t bytes() const { return pages() * raw_page(); }
};

// A program or an erase changes the flash; a mark, or the return of an
// fsync, only says where in its history something happened.
enum class OpKind { kProgram, kErase, kMark, kSync };

struct Op {
  OpKind kind = OpKind::kMark;
  std::size_t page = 0;      // a program's page
  std::size_t column = 0;    // where in the page (data and spare) its bytes start
  std::string bytes;         // a program's bytes from column on, after it
  std::size_t block = 0;     // an erase's block
  std::string mark;          // a mark's text
  bool Changes() const { return kind == OpKind::kProgram || kind == OpKind::kErase; }
};

struct Log {
  std::vector<Op> ops;
};

// The probes whose events ParseTrace reads, one kprobe_events line each, for
// a page of raw_page bytes: the page's bytes need two events (an event's
// text has room for about 4 KB), so each program is two events with the same
// pos, one beside the other.
std::vector<std::string> ProbeDefinitions(std::size_t raw_page);

// The syscall event whose lines ParseTrace takes as syncs: every fsync that
// returned 0 (its text, "sys_fsync -> 0x0").
constexpr char kSyncEvent[] = "syscalls/sys_exit_fsync";

// Reads the text of the trace file. False, with one line's reason in *error,
// for a lost event (no count of the entries written, or fewer held than
// written, a LOST line, a line cut short, a half of a program without the
// other), a trace of more than one CPU (whose events would not be in the
// chip's order), a page whose bytes are not all there, a program of no bytes,
// or an operation past the flash.
bool ParseTrace(const std::string& text, const Geometry& geometry, Log* log, std::string* error);

// The flash as raw pages (data then spare), each raw_page bytes; erased is
// every byte 0xff.
using Image = std::vector<unsigned char>;
Image Erased(const Geometry& geometry);
void Apply(const Op& op, const Geometry& geometry, Image* image);

// The first mark called text at or after op from; -1 when none.
long FindMark(const Log& log, const std::string& text, std::size_t from = 0);

// The last sync after op first and before op last; -1 when none.
long LastSync(const Log& log, std::size_t first, std::size_t last);

// How a state leaves the op at State::op.
enum class Cut {
  kNone,        // not at all: the state is every op before upto
  kStepBits,    // a program with one to three of the bits it clears in one ECC step still set
  kPartPage,    // a program cut across its page: between ECC steps, or some of its bits anywhere
  kPartErase,   // an erase that set some of the block's 0 bits, anywhere in it, not all
};

struct State {
  std::size_t upto = 0;  // ops [0, upto) are applied
  Cut cut = Cut::kNone;  // and, unless kNone, op upto part-way
  std::uint32_t seed = 0;
  bool holds = false;    // it holds every change before the promised op
};

struct PlanOptions {
  std::size_t torn = 1;    // of each kind, for each program
  std::size_t erases = 1;  // for each erase
  std::uint32_t seed = 1;
};

// The least State::upto whose flash holds every change before op: one past
// the last program or erase before it (a mark or a sync changes nothing).
std::size_t HoldsFrom(const Log& log, std::size_t op);

// The crash states of the ops after op first up to op last: the flash before
// the first of them, then after each program and erase; and beside each
// program, options.torn states that cut it part-way of each kind, and beside
// each erase, options.erases that cut it. In the order a replay builds them:
// each op's cut states, from the flash before it, then the state after it.
// A state holds the promise when its flash holds every change before op
// promised (the writer's last sync, say); none does for promised -1.
std::vector<State> PlanStates(const Log& log, std::size_t first, std::size_t last,
                              const PlanOptions& options, long promised = -1);

// Turns *image, the flash with ops [0, state.upto) applied, into the state's
// flash: state.cut applied to op state.upto. False when that cut leaves the
// flash as it was before the op or as the op leaves it (there is nothing to
// cut: a program that sets bits in one ECC step only, or in too few), so
// that the state is no other than a prefix; *image is then unchanged.
bool CutOp(const Log& log, const Geometry& geometry, const State& state, Image* image);

// What Replay::Build made of a state.
enum class Built {
  kState,       // its flash, to check
  kDuplicate,   // a cut state no other than a prefix, or the same as another cut of its op
  kOutOfOrder,  // a state before one built already: the plan is not in the replay's order
};

// Builds the planned states' flashes in PlanStates' order, each from the
// last, starting from the flash start that the log's first op found.
class Replay {
 public:
  Replay(const Log& log, const Geometry& geometry, Image start)
      : log_(log), geometry_(geometry), flash_(std::move(start)) {}
  // The flash of state in *flash (valid until the next call) when kState.
  Built Build(const State& state, const Image** flash);
  // The flash of every op before the last state built's own (valid until
  // the next call): for a cut state, before the op it cuts.
  const Image& Before() const { return flash_; }

 private:
  const Log& log_;
  const Geometry& geometry_;
  Image flash_;  // ops [0, applied_) applied
  std::size_t applied_ = 0;
  Image cut_;
  std::size_t cut_op_ = 0;
  std::vector<std::string> cuts_of_op_;  // what each cut of op cut_op_ left
};

// How many states of each kind the states PlanStates plans for the ops
// after op first up to op last hold at least, derived from the recording
// alone: every prefix; with options.torn, one of each kind beside each
// program that can be so cut (an ECC step in which it clears two bits or
// more; two ECC steps or more that it changes); with options.erases, one
// beside each erase of a block that holds two 0 bits or more. start is the
// flash the log's first op found.
struct Minimum {
  std::size_t prefixes = 0;
  std::size_t torn = 0;
  std::size_t erases = 0;
};
Minimum MinimumStates(const Log& log, const Geometry& geometry, const Image& start,
                      std::size_t first, std::size_t last, const PlanOptions& options);

// For each of planned, whether the replay must build it: a prefix always; a
// cut state when its op can be cut so, by the same measure.
std::vector<bool> MustBuild(const Log& log, const Geometry& geometry, const Image& start,
                            const std::vector<State>& planned);

// Checks of the recording itself, replaying it from start: every program
// only clears bits; the first program of a page since its block's erase
// (which the replay holds as erased) is of the whole page, as the chip
// programs a page it holds as erased (a program of part of a page means the
// chip held it as programmed: the replay missed a program, or an erase was
// not the chip's). A page of start that is not erased counts as programmed.
// Each fault is one line, the op's index first.
std::vector<std::string> CheckRecording(const Log& log, const Geometry& geometry,
                                        const Image& start);

// FNV-1a, 64 bits, of size bytes: what pages and files are compared by.
std::uint64_t Digest(const unsigned char* bytes, std::size_t size);

// A digest of each page of flash (data and spare), eight bytes a page,
// little-endian: what a dump of the flash at a mark is compared by.
std::string PageDigests(const Image& flash, const Geometry& geometry);

// How many pages of flash differ from digests (every page when digests is
// not of this geometry); the first such page in *first.
std::size_t DifferingPages(const Image& flash, const Geometry& geometry,
                           const std::string& digests, std::size_t* first);

// What a kernel log says of one state: the UBI and UBIFS error and warning
// lines, and those that mean damage rather than a cut page read and
// recovered from (a switch to read-only, a failed assertion, a kernel
// warning, bug or oops, a block marked bad). The first damage line in
// damage_line.
// Counted on their own, whatever their level: UBI's "N PEBs are corrupted
// and preserved" (preserved adds the Ns), UBIFS's "LEB N scanning failed"
// and "corrupt empty space", and the ECC's "uncorrectable ECC error". The
// PEBs ("PEB 12:4096") and LEBs ("LEB 5:2048") that error lines name, in
// the order named; the first error line, and the first line of each kind
// ("error", "warning", "preserved", "scanning-failed", "empty-space",
// "uncorrectable").
struct KernelLogScan {
  std::size_t errors = 0;
  std::size_t warnings = 0;
  std::size_t damage = 0;
  std::string damage_line;
  std::size_t preserved = 0;
  std::size_t scanning_failed = 0;
  std::size_t empty_space = 0;
  std::size_t uncorrectable = 0;
  std::vector<long> error_pebs;
  std::vector<long> error_lebs;
  std::vector<long> preserved_pebs;  // "Corrupted PEBs are: 5 7"
  std::string first_error;
  std::map<std::string, std::string> first_lines;
};
KernelLogScan ScanKernelLog(const std::string& text);

// The blocks a state's cuts left part-way: the PEBs (the chip's blocks, UBI
// being on the whole chip), and the LEBs of user volumes they held by their
// VID headers; lebs_known is false when a cut PEB's headers do not read.
struct CutBlocks {
  std::vector<long> pebs;
  std::vector<long> lebs;
  bool lebs_known = true;
};

// The block op cuts (a program's page's, an erase's), and the LEB that
// block holds, added to *blocks: by the headers the block holds whole, as
// before, the flash before op, has them and as the program leaves them. A
// block with an EC header and no VID header (erased there) holds no LEB,
// nor does one of UBI's own volumes.
void AddCutBlock(const Op& op, const Geometry& geometry, const Image& before, CutBlocks* blocks);

// The LEB of a user volume that the block op cuts holds, as AddCutBlock
// reads it; -1 when none, or when its headers do not read.
long CutLeb(const Op& op, const Geometry& geometry, const Image& before);

// Whether program op writes UBIFS nodes (padding aside), and only copies of
// nodes on the flash before it, by their sequence numbers: a garbage
// collection's move (UBIFS copies a node with its sequence number, where the
// journal and a commit write new ones).
bool MovesOldNodes(const Op& op, const Geometry& geometry, const Image& before);

// The first LEB of UBIFS's main area in flash (after its superblock, master
// nodes, log, LPT and orphan areas), from the superblock; -1 when no
// superblock reads.
long UbifsMainArea(const Image& flash, const Geometry& geometry);

// What a state's kernel log may say, by the blocks its cuts left: with none,
// no UBI or UBIFS error, corrupted PEB, failed scan, corrupt empty space or
// uncorrectable ECC error at all; with some, errors that name a PEB or an
// LEB name a cut one (an LEB only when the cut blocks' are known), and the
// PEBs corrupted and preserved are cut ones, no more than were cut. Empty when it may; else
// why not, with the line.
std::string JudgeKernelLog(const KernelLogScan& scan, const CutBlocks& cut);

}  // namespace flash_log

#endif  // CRASH_REPLAY_FLASH_LOG_H_
