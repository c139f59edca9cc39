// SPDX-License-Identifier: MIT
// Every crash state of the profile writes that a NAND's trace recorded,
// checked on the guest's own kernel, UBI and UBIFS:
//
//   flash_states probes MTD
//       the kprobe_events lines that record MTD's programs and erases
//   flash_states mark [--now] TEXT MTD DIR
//       once two reads of MTD agree (--now: at once), TEXT written to the
//       trace as a mark, and
//       the digests of the flash there saved as DIR/TEXT (none when the flash
//       changed meanwhile: a NAND-MARK-MOVED line says so)
//   flash_states snapshot [--geometry G] FLASH OUT
//       a digest of each page of FLASH (data and spare) in OUT
//   flash_states matches [--geometry G] [--marks DIR] TRACE FLASH
//       the recording checked: every program only clears bits and lands on a
//       page the replay holds as the chip does; the whole trace replayed from
//       an erased flash must equal FLASH, page by page, data and spare; and
//       at each mark M with a snapshot DIR/M, the replay up to the mark must
//       equal that snapshot
//   flash_states check [OPTIONS] TRACE DIR SCENARIO...
//       for each SCENARIO (K:WRITER:OLD[:NEW], OLD a profile file or "none",
//       NEW the profile the run writes when not the --new one), the states
//       between the trace's marks start-K and end-K: the flash before the
//       first program or erase after start-K and after each one through
//       end-K, and beside each program states that cut it part-way (one to
//       three of its bits in one ECC step left unset; or cut across the page,
//       between ECC steps or some of its bits anywhere), beside each erase
//       ones that cut it part-way. Each state is loaded raw into a fresh
//       simulated NAND; UBI attaches it, UBIFS mounts its volume param on DIR
//       (and recovers), and DIR/CPLD.conf must be OLD or NEW, byte for byte,
//       with the viewer's --values agreeing; the kernel log of each state is
//       scanned for UBI and UBIFS errors and warnings, and one that means
//       damage fails it, as does, in a state with no cut, any UBI or UBIFS
//       error, corrupted PEB, failed scan, corrupt empty space or
//       uncorrectable ECC error, and in a state with cuts, an error that
//       names a PEB or LEB no cut reached. For the writer cpld_setup every state that holds all
//       the trace up to its last fsync's return before exit-K must hold the
//       new profile. Any other writer is a control, which breaks the promise
//       on purpose: it is caught by a state that holds neither profile, or
//       that holds all the trace up to exit-K and not the new one (its states
//       that hold exit-K are checked first, in order, then the others, until
//       one catches it); the four known controls each by the kind of state
//       that shows how it breaks the promise. A cut state that is the same
//       as another of its op's, or no other than a prefix, is a duplicate,
//       checked once; a state
//       planned out of the replay's order fails. The writer's run fails when
//       it checks fewer prefix, torn or part-erase states than the recording
//       holds at least (MinimumStates), or when the replay's last state is
//       not the flash the recording's ops leave. For a seeded
//       sample of the writer's states, what UBI's attach and the UBIFS mount
//       write is recorded too, and the states a second cut during that
//       recovery leaves (prefixes, and one cut of each kind beside each
//       program and erase, or a seeded sample of them) are checked against
//       the first state's promise.
//     --new FILE       the new profile (default /data/new.conf)
//     --viewer PATH    cpld_show (default /bin/cpld_show)
//     --nandsim PATH   the simulated NAND's module (default /lib/modules/nandsim.ko),
//                      loaded as the chip the cuts are modelled on (kChip)
//     --torn N         cut states of each kind beside each program (1)
//     --erases N       cut states beside each erase (1)
//     --recovery N     the writer's states whose recovery is cut (0)
//     --recovery-states M
//                      of each recovery's cut states, a seeded sample of M
//                      (48; 0: every one)
//     --seed S         the cuts' and the sample's seed (1)
//
// G is PAGE:SPARE:PAGES:BLOCKS, the geometry of a FLASH that is a dump file
// (the chip the cuts are modelled on by default); an MTD gives its own.
//
// Lines for the host start with "cpld: ":
//   cpld: NAND-LOG <pages compared> <pages that differ>
//   cpld: NAND-RECORDING <ops> <faults>
//   cpld: NAND-MARKS <marks compared> <marks that differ>
//   cpld: NAND-MARK-MOVED <mark>
//   cpld: FLASH <K> <WRITER> <OLD> <states> <prefixes> <torn> <erases> <recovery>
//         <duplicates> <old> <new> <other> <held> <caught> <log errors> <log warnings> <planned>
//         <least prefixes> <least torn> <least erases> <least recovery>
//         <PEBs corrupted and preserved> <failed scans> <corrupt empty spaces>
//         <uncorrectable ECC errors>
// (held: the states that hold the writer's last sync, or a control's exit;
// planned: the states planned from the recording, a recovery's sampled ones
// too: for the writer, checked and duplicates add up to it; a control's
// checks stop once it is caught; least: what the recording holds at least,
// which the writer must check)
//   cpld: FLASH-LOG-LINE <kind> <line>
// (the first kernel line of each kind the check met: error, warning,
// preserved, scanning-failed, empty-space, uncorrectable)
//   cpld: FLASH-RECOVERIES <states whose recovery was cut again>
//   cpld: FLASH-RECOVERY-PLACES <new nodes> <moved nodes> <commit area> <part erases>
//         <UBI's headers> <new-node states> <moved-node states> <commit-area states>
//         <part-erase states> <UBI-header states>
// (of those with a cut, where it fell, the rest being prefixes that took
// the place of a state whose recovery wrote nothing: a page of new nodes in
// UBIFS's main area, one of nodes copied as they were (a garbage
// collection's move, or UBI's copy of a block), one in UBIFS's superblock,
// master, log, LPT or orphan LEBs, a block erased part-way, a page of UBI's
// EC or VID headers or its own volumes; then the
// writer's cut states of each place, the recoveries' sample drawn from)
//   cpld: FLASH-FAIL <what>
// A trace that cannot be read is one line on stderr and status 1; a failed
// check, status 2.
#include <dirent.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <mtd/ubi-user.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crash_replay/flash_log.h"
#include "crash_replay/profile_check.h"

using namespace flash_log;
using profile_check::Expected;
using profile_check::Scenario;

namespace {

// The simulated chip: 2 KiB pages with 64 spare bytes in 128 KiB blocks, 64
// of them, with nandsim's software Hamming ECC, whose layout the cut pages
// are made for (Geometry's defaults).
const char kChip[] = "id_bytes=0xec,0xa1,0x00,0x15 overridesize=6";
// The chip a recovery is recorded on: its programs reach ns_write_file, which
// the probes fetch the page from, only with a cache file.
const char kRecordedChip[] =
    "id_bytes=0xec,0xa1,0x00,0x15 overridesize=6 cache_file=/tmp/recovery.cache";
const char kTracing[] = "/sys/kernel/debug/tracing/";

struct Options {
  std::string new_profile = "/data/new.conf";
  std::string nandsim = "/lib/modules/nandsim.ko";
  PlanOptions plan;
  std::size_t recovery = 0;
  std::size_t recovery_states = 48;  // 0: every one
  std::string fill;  // the fill files' digests, or none
};

// A file of the fill, other data on the volume: from the "fill" mark on,
// each is there with its digest, but those the run removes, which may be
// gone.
struct FillFile {
  std::string name;
  std::string digest;
  bool kept = true;
};

// FNV-1a of a file's bytes, in hex; "" when it cannot be read whole.
std::string FileDigest(const std::string& path) {
  std::string bytes;
  bool exists = false;
  if (!profile_check::ReadWhole(path, &bytes, &exists) || !exists) return "";
  const std::uint64_t digest =
      Digest(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  return hex;
}

// The regular files of dir, by name, sorted; false when it cannot be read.
bool FilesOf(const std::string& dir, std::vector<std::string>* names) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return false;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(listing);
  std::sort(names->begin(), names->end());
  return true;
}

// flash_states digests DIR: "NAME DIGEST" for each file of DIR.
int Digests(const std::string& dir) {
  std::vector<std::string> names;
  if (!FilesOf(dir, &names)) {
    std::fprintf(stderr, "flash_states: %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  for (const std::string& name : names) {
    const std::string digest = FileDigest(dir + "/" + name);
    if (digest.empty()) {
      std::fprintf(stderr, "flash_states: %s/%s cannot be read\n", dir.c_str(), name.c_str());
      return 1;
    }
    std::printf("%s %s\n", name.c_str(), digest.c_str());
  }
  return 0;
}

// Reads "NAME DIGEST kept|removed" lines.
bool ReadFill(const std::string& path, std::vector<FillFile>* fill) {
  std::string text;
  bool exists = false;
  if (!profile_check::ReadWhole(path, &text, &exists) || !exists) return false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    char name[256], digest[64], kind[16];
    if (std::sscanf(text.substr(at, end - at).c_str(), "%255s %63s %15s", name, digest, kind) != 3) {
      return false;
    }
    fill->push_back({name, digest, std::strcmp(kind, "removed") != 0});
    at = end + 1;
  }
  return !fill->empty();
}

const char kMtd[] = "/dev/mtd0";

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool GeometryOf(int mtd, Geometry* geometry, std::string* error) {
  mtd_info_user info = {};
  if (ioctl(mtd, MEMGETINFO, &info) != 0) {
    *error = Errno("MEMGETINFO");
    return false;
  }
  if (info.writesize == 0 || info.erasesize % info.writesize != 0 ||
      info.size % info.erasesize != 0) {
    *error = "an odd geometry";
    return false;
  }
  geometry->page_size = info.writesize;
  geometry->oob_size = info.oobsize;
  geometry->pages_per_block = info.erasesize / info.writesize;
  geometry->blocks = info.size / info.erasesize;
  return true;
}

// "PAGE:SPARE:PAGES:BLOCKS"
bool ParseGeometry(const char* text, Geometry* geometry) {
  unsigned page = 0, spare = 0, pages = 0, blocks = 0;
  char end = 0;
  if (std::sscanf(text, "%u:%u:%u:%u%c", &page, &spare, &pages, &blocks, &end) != 4 ||
      page == 0 || pages == 0 || blocks == 0 || page % geometry->ecc_step != 0 ||
      spare < page / geometry->ecc_step * geometry->ecc_bytes || (page + spare) % 16 != 0 ||
      std::size_t{page + spare} * pages * blocks > (std::size_t{1} << 30)) {
    return false;
  }
  geometry->page_size = page;
  geometry->oob_size = spare;
  geometry->pages_per_block = pages;
  geometry->blocks = blocks;
  return true;
}

// A request (mtd_read_req or mtd_write_req) for one page, data and spare,
// raw: as the chip holds it, no ECC applied.
template <typename Request>
Request RawPage(const Geometry& g, std::size_t page, const unsigned char* raw) {
  Request request = {};
  request.start = static_cast<std::uint64_t>(page) * g.page_size;
  request.len = g.page_size;
  request.ooblen = g.oob_size;
  request.usr_data = reinterpret_cast<std::uintptr_t>(raw);
  request.usr_oob = reinterpret_cast<std::uintptr_t>(raw + g.page_size);
  request.mode = MTD_OPS_RAW;
  return request;
}

bool ReadRawPage(int mtd, const Geometry& g, std::size_t page, unsigned char* raw) {
  mtd_read_req request = RawPage<mtd_read_req>(g, page, raw);
  return ioctl(mtd, MEMREAD, &request) == 0;
}

bool WriteRawPage(int mtd, const Geometry& g, std::size_t page, const unsigned char* raw) {
  mtd_write_req request = RawPage<mtd_write_req>(g, page, raw);
  return ioctl(mtd, MEMWRITE, &request) == 0;
}

bool AllErased(const unsigned char* raw, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (raw[i] != 0xff) return false;
  }
  return true;
}

bool ReadTrace(const std::string& path, const Geometry& geometry, Log* log) {
  std::string text;
  bool exists = false;
  std::string error;
  if (!profile_check::ReadWhole(path, &text, &exists) || !exists) {
    error = "cannot read " + path;
  } else if (ParseTrace(text, geometry, log, &error)) {
    return true;
  }
  std::fprintf(stderr, "flash_states: %s: %s\n", path.c_str(), error.c_str());
  return false;
}

// Opens the chip at mtd_path for reading, with its geometry; -1 after one
// line on stderr.
int OpenChip(const std::string& mtd_path, Geometry* geometry) {
  const int mtd = open(mtd_path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string error = Errno("open " + mtd_path);
  if (mtd >= 0 && GeometryOf(mtd, geometry, &error)) return mtd;
  std::fprintf(stderr, "flash_states: %s\n", error.c_str());
  if (mtd >= 0) close(mtd);
  return -1;
}

// The raw flash at path: an MTD, read page by page (its geometry in
// *geometry), or a dump file of *geometry's size. False after one line on
// stderr.
bool ReadFlash(const std::string& path, Geometry* geometry, Image* flash) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    const int mtd = OpenChip(path, geometry);
    if (mtd < 0) return false;
    flash->assign(geometry->bytes(), 0xff);
    for (std::size_t page = 0; page < geometry->pages(); ++page) {
      if (!ReadRawPage(mtd, *geometry, page, flash->data() + page * geometry->raw_page())) {
        std::fprintf(stderr, "flash_states: %s\n",
                     Errno(path + ": reading page " + std::to_string(page)).c_str());
        close(mtd);
        return false;
      }
    }
    close(mtd);
    return true;
  }
  std::string bytes;
  bool exists = false;
  if (!profile_check::ReadWhole(path, &bytes, &exists) || !exists) {
    std::fprintf(stderr, "flash_states: cannot read %s\n", path.c_str());
    return false;
  }
  if (bytes.size() != geometry->bytes()) {
    std::fprintf(stderr, "flash_states: %s: %zu bytes, not a flash of %zu\n", path.c_str(),
                 bytes.size(), geometry->bytes());
    return false;
  }
  flash->assign(bytes.begin(), bytes.end());
  return true;
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && written;
}

// Writes the digests of flash's pages to path; false after one line on stderr.
bool SaveDigests(const std::string& path, const Image& flash, const Geometry& geometry) {
  if (WriteWhole(path, PageDigests(flash, geometry))) return true;
  std::fprintf(stderr, "flash_states: %s\n", Errno("writing " + path).c_str());
  return false;
}

int Probes(const std::string& mtd_path) {
  Geometry geometry;
  const int mtd = OpenChip(mtd_path, &geometry);
  if (mtd < 0) return 1;
  close(mtd);
  for (const std::string& probe : ProbeDefinitions(geometry.raw_page())) {
    std::printf("%s\n", probe.c_str());
  }
  return 0;
}

int Snapshot(Geometry geometry, const std::string& flash_path, const std::string& out) {
  Image flash;
  if (!ReadFlash(flash_path, &geometry, &flash)) return 1;
  return SaveDigests(out, flash, geometry) ? 0 : 1;
}

// Writes text to the tracing file name; false with errno.
bool Tell(const std::string& name, const std::string& text, int flags = O_WRONLY) {
  const int fd = open((kTracing + name).c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = errno;
  close(fd);
  errno = error;
  return written;
}

// Writes text to the trace as a mark where the flash is still (unless now:
// at once, as after a writer's exit, before a write-buffer's timer may fire):
// once two reads of it agree, and saves the digests of what it held there as
// dir/text; when it changed while the mark was written, says so instead.
int Mark(bool now, const std::string& text, const std::string& mtd_path, const std::string& dir) {
  Geometry geometry;
  Image before, after;
  if (!ReadFlash(mtd_path, &geometry, &before)) return 1;
  for (int tries = 0; !now; ++tries) {
    if (!ReadFlash(mtd_path, &geometry, &after)) return 1;
    if (after == before) break;
    if (tries == 100) {
      std::fprintf(stderr, "flash_states: %s: the flash does not settle\n", mtd_path.c_str());
      return 1;
    }
    before.swap(after);
    usleep(100000);
  }
  if (!Tell("trace_marker", text)) {
    std::fprintf(stderr, "flash_states: %s\n", Errno("marking " + text).c_str());
    return 1;
  }
  if (!ReadFlash(mtd_path, &geometry, &after)) return 1;
  if (after != before) {
    std::printf("cpld: NAND-MARK-MOVED %s\n", text.c_str());
    return 0;
  }
  return SaveDigests(dir + "/" + text, after, geometry) ? 0 : 1;
}

int Matches(Geometry geometry, const std::string& marks, const std::string& trace,
            const std::string& flash_path) {
  Image live;
  Log log;
  if (!ReadFlash(flash_path, &geometry, &live) || !ReadTrace(trace, geometry, &log)) return 1;
  int status = 0;
  const std::vector<std::string> faults = CheckRecording(log, geometry, Erased(geometry));
  for (std::size_t i = 0; i < faults.size() && i < 10; ++i) {
    std::printf("cpld: FLASH-FAIL the recording: %s\n", faults[i].c_str());
  }
  std::printf("cpld: NAND-RECORDING %zu %zu\n", log.ops.size(), faults.size());
  if (!faults.empty()) status = 2;
  Image image = Erased(geometry);
  std::size_t compared = 0, moved = 0;
  for (const Op& op : log.ops) {
    if (op.kind == OpKind::kMark && !marks.empty() && op.mark.find('/') == std::string::npos) {
      std::string digests;
      bool exists = false;
      if (profile_check::ReadWhole(marks + "/" + op.mark, &digests, &exists) && exists) {
        std::size_t first = 0;
        const std::size_t differ = DifferingPages(image, geometry, digests, &first);
        ++compared;
        if (differ != 0) {
          std::printf("cpld: FLASH-FAIL at the mark %s the flash differs from the trace "
                      "replayed: %zu pages, the first page %zu\n",
                      op.mark.c_str(), differ, first);
          ++moved;
        }
      }
    }
    Apply(op, geometry, &image);
  }
  if (!marks.empty()) std::printf("cpld: NAND-MARKS %zu %zu\n", compared, moved);
  if (moved != 0) status = 2;
  std::size_t first = 0;
  const std::size_t differ = DifferingPages(image, geometry, PageDigests(live, geometry), &first);
  if (differ != 0) std::printf("cpld: FLASH-FAIL page %zu differs from the trace replayed\n", first);
  std::printf("cpld: NAND-LOG %zu %zu\n", geometry.pages(), differ);
  std::fflush(stdout);
  return differ == 0 ? status : 2;
}

// The outcome of one state, and what its recovery wrote when recorded.
struct Outcome {
  std::string profile;  // Classify's
  KernelLogScan log;
  bool recorded = false;
  Log recovery;         // its programs and erases between recovery-start and recovery-end
  bool looked = false;  // attached and mounted a second time
  std::string second;   // what the second look found amiss, "" when nothing
};

struct Counts {
  std::size_t planned = 0;  // states planned (a recovery's sampled ones too)
  std::size_t checked = 0, prefixes = 0, torn = 0, erases = 0, recovery = 0, duplicates = 0;
  std::size_t olds = 0, news = 0, others = 0, held = 0, errors = 0, warnings = 0;
  Minimum minimum;                // of the run's own states
  std::size_t minimum_recovery = 0;  // of its recoveries' cut states
  std::size_t preserved = 0, scanning_failed = 0, empty_space = 0, uncorrectable = 0;
};

struct Checker {
  Options options;
  std::string dir;
  Geometry geometry;
  Log log;
  Expected expected;  // the new profile, and the viewer
  int failures = 0;
  std::size_t recoveries = 0;  // first states whose recovery was recorded and cut
  static constexpr std::size_t kPlaces = 5;   // where a cut falls: PlaceOf
  std::size_t recovery_places[kPlaces] = {};  // of those, by PlaceOf
  std::vector<FillFile> fill;
  long fill_mark = -1;                // where the fill is in place, or -1
  std::size_t looked = 0, changed = 0;  // second looks, and those that found something amiss
  bool self_checks = true;            // UBIFS's chk_* were on for every one

  void Fail(const std::string& what) {
    std::printf("cpld: FLASH-FAIL %s\n", what.c_str());
    std::fflush(stdout);
    ++failures;
  }

  bool LoadChip(const char* chip = kChip) {
    const int module = open(options.nandsim.c_str(), O_RDONLY | O_CLOEXEC);
    const bool loaded = module >= 0 && syscall(SYS_finit_module, module, chip, 0) == 0;
    const int error = errno;
    if (module >= 0) close(module);
    errno = error;
    return loaded;
  }

  bool UnloadChip() { return syscall(SYS_delete_module, "nandsim", O_NONBLOCK) == 0; }

  // The geometry of the chip a state is loaded into.
  bool ReadGeometry() {
    std::string error;
    const int mtd = LoadChip() ? open(kMtd, O_RDONLY | O_CLOEXEC) : -1;
    if (mtd < 0) error = Errno("loading " + options.nandsim);
    bool known = mtd >= 0 && GeometryOf(mtd, &geometry, &error);
    if (mtd >= 0) close(mtd);
    const Geometry modelled;
    if (known && (geometry.page_size != modelled.page_size ||
                  geometry.oob_size != modelled.oob_size)) {
      error = "a chip of " + std::to_string(geometry.page_size) + "+" +
              std::to_string(geometry.oob_size) + "-byte pages, not the one the cuts are made for";
      known = false;
    }
    if (!UnloadChip() && known) error = Errno("unloading nandsim");
    if (!known || !error.empty()) {
      std::fprintf(stderr, "flash_states: %s\n", error.c_str());
      return false;
    }
    return true;
  }

  // Starts recording the chip's programs and erases, from an empty trace.
  bool StartRecording(std::string* error) {
    std::string probes;
    for (const std::string& probe : ProbeDefinitions(geometry.raw_page())) probes += probe + "\n";
    if (!Tell("kprobe_events", probes, O_WRONLY | O_TRUNC) || !Tell("trace", "", O_WRONLY | O_TRUNC) ||
        !Tell("events/kprobes/enable", "1") || !Tell("tracing_on", "1") ||
        !Tell("trace_marker", "recovery-start")) {
      *error = Errno("error: recording the recovery");
      return false;
    }
    return true;
  }

  // Stops it and reads what it holds into *recovery.
  bool StopRecording(Log* recovery, std::string* error) {
    bool stopped = Tell("trace_marker", "recovery-end") && Tell("tracing_on", "0") &&
                   Tell("events/kprobes/enable", "0");
    std::string text;
    bool exists = false;
    std::string parse_error;
    if (!stopped) {
      *error = Errno("error: stopping the recording");
    } else if (!profile_check::ReadWhole(std::string(kTracing) + "trace", &text, &exists) ||
               !exists) {
      *error = "error: the recovery's trace cannot be read";
      stopped = false;
    } else if (!ParseTrace(text, geometry, recovery, &parse_error)) {
      *error = "error: the recovery's trace: " + parse_error;
      stopped = false;
    }
    if (!Tell("kprobe_events", "", O_WRONLY | O_TRUNC) && stopped) {
      *error = Errno("error: removing the probes");
      stopped = false;
    }
    return stopped;
  }

  // Whether the recovery's trace, replayed onto the state it started from,
  // is the flash the chip holds now, page by page.
  bool RecoveryMatches(const Image& start, const Log& recovery, std::string* error) {
    Geometry chip = geometry;
    Image live;
    if (!ReadFlash(kMtd, &chip, &live)) {
      *error = "error: the recovery's flash cannot be read";
      return false;
    }
    Image replayed = start;
    for (const Op& op : recovery.ops) Apply(op, geometry, &replayed);
    std::size_t first = 0;
    const std::size_t differ = DifferingPages(replayed, geometry, PageDigests(live, chip), &first);
    if (differ == 0) return true;
    *error = "error: the recovery's trace replayed differs from the flash in " +
             std::to_string(differ) + " pages, the first page " + std::to_string(first);
    return false;
  }

  // Loads image into a fresh chip, attaches UBI and mounts UBIFS, and says
  // what the profile is: "old", "new", "neither: ...", "unattachable: ...",
  // "unmountable: ...", or "error: ..." (the check itself could not be made);
  // with what the kernel logged meanwhile, and when record is set what the
  // attach, the mount and the detach wrote to the chip.
  // UBIFS's own checks of what it mounts (debugfs), on or off for the mounts
  // that follow; whether the kernel has them.
  bool SelfChecks(bool on) {
    static const char* const kChecks[] = {"chk_general", "chk_index", "chk_orphans", "chk_lprops",
                                          "chk_fs"};
    bool all = true;
    for (const char* check : kChecks) {
      const std::string path = std::string("/sys/kernel/debug/ubifs/") + check;
      const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      all = fd >= 0 && write(fd, on ? "1" : "0", 1) == 1 && all;
      if (fd >= 0) close(fd);
    }
    return all;
  }

  // The volume mounted on dir a second time: the profile as the first look
  // read it; every file on it read whole, and none but the profile, its
  // staging file and the fill; and from the fill mark on the fill files
  // there with their digests. "" when so, else what is amiss.
  std::string LookAgain(const Expected& state_expected, const std::string& first, bool fill_required) {
    std::string amiss = profile_check::Classify(dir + "/CPLD.conf", state_expected);
    if (amiss == first) amiss.clear();
    else amiss = "the profile reads " + amiss + ", the first mount read " + first;
    auto note = [&](const std::string& what) {
      if (amiss.empty()) amiss = what;
    };
    std::vector<std::string> top;
    if (!FilesOf(dir, &top)) note(Errno("the volume cannot be listed"));
    for (const std::string& name : top) {
      if (name == "fill") continue;
      if (name != "CPLD.conf" && name != "CPLD.conf.new") note(name + " is on the volume");
      if (FileDigest(dir + "/" + name).empty()) note(name + " cannot be read whole");
    }
    std::vector<std::string> names;
    const bool listed = FilesOf(dir + "/fill", &names);
    for (const std::string& name : names) {
      const std::string digest = FileDigest(dir + "/fill/" + name);
      const auto known = std::find_if(fill.begin(), fill.end(),
                                      [&](const FillFile& file) { return file.name == name; });
      if (digest.empty()) {
        note("fill/" + name + " cannot be read whole");
      } else if (known == fill.end() || known->digest != digest) {
        note("fill/" + name + " is not a file of the fill as written");
      }
    }
    if (fill_required) {
      for (const FillFile& file : fill) {
        const bool there = listed && std::find(names.begin(), names.end(), file.name) != names.end();
        if (file.kept && !there) note("fill/" + file.name + " is gone");
      }
    }
    return amiss;
  }

  // Attaches the chip's UBI again and mounts its volume, with UBIFS's
  // self-checks on, and looks again; the outcome's second.
  void SecondLook(const Expected& state_expected, bool fill_required, Outcome* result) {
    result->looked = true;
    self_checks = SelfChecks(true) && self_checks;
    const int control = open("/dev/ubi_ctrl", O_RDONLY | O_CLOEXEC);
    ubi_attach_req attach = {};
    attach.ubi_num = UBI_DEV_NUM_AUTO;
    attach.mtd_num = 0;
    if (control < 0 || ioctl(control, UBI_IOCATT, &attach) < 0) {
      result->second = Errno("it no longer attaches");
    } else {
      const std::string volume = "ubi" + std::to_string(attach.ubi_num) + ":param";
      if (mount(volume.c_str(), dir.c_str(), "ubifs", 0, nullptr) != 0) {
        result->second = Errno("it no longer mounts");
      } else {
        result->second = LookAgain(state_expected, result->profile, fill_required);
        if (umount(dir.c_str()) != 0 && result->second.empty()) result->second = Errno("error: umount");
      }
      std::int32_t number = attach.ubi_num;
      if (ioctl(control, UBI_IOCDET, &number) != 0 && result->second.empty()) {
        result->second = Errno("error: detaching UBI");
      }
    }
    if (control >= 0) close(control);
    SelfChecks(false);
  }

  Outcome Classify(const Image& image, const Expected& state_expected, bool record,
                   bool fill_required) {
    Outcome result;
    std::string& outcome = result.profile;
    klogctl(5, nullptr, 0);  // SYSLOG_ACTION_CLEAR: this state's lines only
    if (!LoadChip(record ? kRecordedChip : kChip)) {
      result.profile = Errno("error: loading nandsim");
      return result;
    }
    const int mtd = open(kMtd, O_RDWR | O_CLOEXEC);
    if (mtd < 0) outcome = Errno("error: open " + std::string(kMtd));
    for (std::size_t page = 0; outcome.empty() && page < geometry.pages(); ++page) {
      const unsigned char* raw = image.data() + page * geometry.raw_page();
      if (!AllErased(raw, geometry.raw_page()) && !WriteRawPage(mtd, geometry, page, raw)) {
        outcome = Errno("error: writing page " + std::to_string(page));
      }
    }
    if (mtd >= 0) close(mtd);
    if (record && outcome.empty()) result.recorded = StartRecording(&outcome);
    const int control = outcome.empty() ? open("/dev/ubi_ctrl", O_RDONLY | O_CLOEXEC) : -1;
    if (outcome.empty() && control < 0) outcome = Errno("error: open /dev/ubi_ctrl");
    ubi_attach_req attach = {};
    attach.ubi_num = UBI_DEV_NUM_AUTO;
    attach.mtd_num = 0;
    bool attached = false;
    if (outcome.empty()) {
      attached = ioctl(control, UBI_IOCATT, &attach) >= 0;
      if (!attached) outcome = Errno("unattachable");
    }
    if (attached) {
      const std::string volume = "ubi" + std::to_string(attach.ubi_num) + ":param";
      if (mount(volume.c_str(), dir.c_str(), "ubifs", 0, nullptr) != 0) {
        outcome = Errno("unmountable");
      } else {
        outcome = profile_check::Classify(dir + "/CPLD.conf", state_expected);
        if (umount(dir.c_str()) != 0) outcome = Errno("error: umount");
      }
      std::int32_t number = attach.ubi_num;
      if (ioctl(control, UBI_IOCDET, &number) != 0 && outcome.compare(0, 5, "error") != 0) {
        outcome = Errno("error: detaching UBI");
      }
    }
    if (control >= 0) close(control);
    if (result.recorded) {
      std::string error;
      result.recorded = StopRecording(&result.recovery, &error) && RecoveryMatches(image, result.recovery, &error);
      if (!result.recorded && outcome.compare(0, 5, "error") != 0) outcome = error;
    }
    if (outcome == "old" || outcome == "new") SecondLook(state_expected, fill_required, &result);
    if (!UnloadChip() && outcome.compare(0, 5, "error") != 0) {
      outcome = Errno("error: unloading nandsim");
    }
    std::string text(static_cast<std::size_t>(std::max(klogctl(10, nullptr, 0), 0)), '\0');
    const int got = klogctl(3, &text[0], static_cast<int>(text.size()));  // SYSLOG_ACTION_READ_ALL
    text.resize(static_cast<std::size_t>(std::max(got, 0)));
    result.log = ScanKernelLog(text);
    return result;
  }

  // The first kernel line of each kind the check met, for the report.
  std::set<std::string> shown;
  void Show(const KernelLogScan& scan) {
    for (const auto& [kind, line] : scan.first_lines) {
      if (shown.insert(kind).second) std::printf("cpld: FLASH-LOG-LINE %s %s\n", kind.c_str(), line.c_str());
    }
  }

  // Judges one state's outcome, and its kernel log by the blocks its cuts
  // left part-way, and counts it.
  void Count(const Outcome& result, const std::string& where, bool real, bool holds,
             const CutBlocks& cut, bool* caught, Counts* counts) {
    ++counts->checked;
    counts->held += holds;
    const KernelLogScan& scan = result.log;
    counts->errors += scan.errors;
    counts->warnings += scan.warnings;
    counts->preserved += scan.preserved;
    counts->scanning_failed += scan.scanning_failed;
    counts->empty_space += scan.empty_space;
    counts->uncorrectable += scan.uncorrectable;
    Show(scan);
    if (result.profile == "old") {
      ++counts->olds;
    } else if (result.profile == "new") {
      ++counts->news;
    } else {
      ++counts->others;
    }
    const std::string broken = profile_check::Judge(real, holds, result.profile, caught);
    if (!broken.empty()) Fail(where + broken);
    if (result.looked) {
      ++looked;
      if (!result.second.empty()) {
        ++changed;
        Fail(where + ", looked at again: " + result.second);
      }
    }
    if (scan.damage != 0) Fail(where + ": the kernel logged damage: " + scan.damage_line);
    const std::string unexplained = JudgeKernelLog(scan, cut);
    if (!unexplained.empty()) Fail(where + ": the kernel log: " + unexplained);
  }

  // Fails a state the replay could not build in the plan's order; false for
  // a duplicate, counted.
  bool ToCheck(Built built, const std::string& where, Counts* counts) {
    if (built == Built::kOutOfOrder) Fail(where + ": planned out of the replay's order");
    if (built == Built::kDuplicate) ++counts->duplicates;
    return built == Built::kState;
  }

  // Fails a run that checked fewer states of a kind than its recording
  // holds.
  void CheckMinimum(const std::string& name, const char* kind, std::size_t checked,
                    std::size_t minimum) {
    if (checked < minimum) {
      Fail(name + std::to_string(checked) + " " + kind + " states checked, of at least " +
           std::to_string(minimum) + " the recording holds");
    }
  }

  static std::string Describe(const State& state) {
    static const char* const kCuts[] = {"", ", a few bits of one ECC step unset",
                                        ", cut across its page", ", erased part-way"};
    return "the state of " + std::to_string(state.upto) + " ops" +
           (state.cut == Cut::kNone ? std::string()
                                    : " and op " + std::to_string(state.upto) +
                                          kCuts[static_cast<int>(state.cut)]);
  }

  static void CountKind(const State& state, Counts* counts) {
    if (state.cut == Cut::kNone) {
      ++counts->prefixes;
    } else if (state.cut == Cut::kPartErase) {
      ++counts->erases;
    } else {
      ++counts->torn;
    }
  }

  // Where a cut state's cut falls, for the recoveries' sample: 0, a page in
  // UBIFS's main area with new nodes (a journal head, or the index a commit
  // writes), or the rest of a node begun on the page before; 1, one with
  // nodes copied as they were, with their sequence numbers (a garbage
  // collection's move, or UBI's copy of a block); 2, a page in its
  // superblock, master, log, LPT or orphan LEBs (a commit, or the journal
  // moving to a new LEB, cut midway); 3, a block erased part-way; 4, a page
  // of no LEB of UBIFS's volume (UBI's EC and VID headers, its own volumes),
  // or any before UBIFS's superblock reads. before is the flash before the
  // cut op.
  static std::size_t PlaceOf(const State& state, const Op& op, const Image& before,
                             const Geometry& geometry) {
    if (state.cut == Cut::kPartErase) return 3;
    const long main_area = UbifsMainArea(before, geometry);
    const long leb = CutLeb(op, geometry, before);
    if (main_area <= 0 || leb < 0) return 4;
    if (leb < main_area) return 2;
    return MovesOldNodes(op, geometry, before) ? 1 : 0;
  }

  // Whether a recovery wrote anything: a program or an erase.
  static bool Writes(const Log& recovery) {
    return std::any_of(recovery.ops.begin(), recovery.ops.end(), [](const Op& op) { return op.Changes(); });
  }

  // Keeps wanted of states (and their must), in their order, drawn with
  // seed: always the last, and one of each kind of cut that must be built.
  static void Sample(std::size_t wanted, std::uint32_t seed, std::vector<State>* states,
                     std::vector<bool>* must) {
    std::vector<std::size_t> order(states->size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937 random(seed);
    std::shuffle(order.begin(), order.end(), random);
    std::vector<std::size_t> chosen = {states->size() - 1};
    for (const Cut kind : {Cut::kStepBits, Cut::kPartPage, Cut::kPartErase}) {
      for (const std::size_t i : order) {
        if ((*states)[i].cut != kind || !(*must)[i]) continue;
        chosen.push_back(i);
        break;
      }
    }
    for (std::size_t i = 0; i < order.size() && chosen.size() < wanted; ++i) {
      if (std::find(chosen.begin(), chosen.end(), order[i]) == chosen.end()) chosen.push_back(order[i]);
    }
    std::sort(chosen.begin(), chosen.end());  // the replay builds them in order
    std::vector<State> sample;
    std::vector<bool> sample_must;
    for (const std::size_t i : chosen) {
      sample.push_back((*states)[i]);
      sample_must.push_back((*must)[i]);
    }
    states->swap(sample);
    must->swap(sample_must);
  }

  // The states a second cut leaves while UBI attaches and UBIFS mounts the
  // flash of a first state: each must read what the first mount of the
  // state read (and so keep its promise): a recovery cut again neither loses
  // a profile it found nor finds one it did not.
  void CheckRecovery(const Image& first, const Log& recovery, const std::string& where,
                     const Expected& state_expected, bool holds, const CutBlocks& first_cut,
                     const std::string& first_profile, bool fill_required, Counts* counts) {
    const std::vector<std::string> faults = CheckRecording(recovery, geometry, first);
    for (const std::string& fault : faults) Fail(where + ", its recovery's recording: " + fault);
    const long start = FindMark(recovery, "recovery-start");
    const long end = start < 0 ? -1 : FindMark(recovery, "recovery-end", static_cast<std::size_t>(start));
    if (end < 0) {
      Fail(where + ": the recovery's trace lacks its marks");
      return;
    }
    PlanOptions plan = options.plan;
    plan.torn = 1;
    plan.erases = 1;
    const std::size_t from = static_cast<std::size_t>(start), to = static_cast<std::size_t>(end);
    Replay replay(recovery, geometry, first);
    bool caught = false;
    // The first state with nothing of the recovery is the state itself; of
    // the others, a seeded sample when there are more than asked for, which
    // always holds the last (all the recovery wrote) and, for each kind of
    // cut the recording allows, one state that the replay must build.
    std::vector<State> states = PlanStates(recovery, from, to, plan);
    states.erase(states.begin());
    std::vector<bool> must = MustBuild(recovery, geometry, first, states);
    if (options.recovery_states != 0 && states.size() > options.recovery_states) {
      Sample(options.recovery_states,
             options.plan.seed + static_cast<std::uint32_t>(recovery.ops.size()), &states, &must);
    }
    counts->planned += states.size();
    // What the recording alone says must be checked, whatever the plan: each
    // kind of cut it allows, up to the recovery's end, at least once; every
    // state sampled that the replay must build.
    const std::size_t recorded_end = static_cast<std::size_t>(end);
    const Minimum allowed = MinimumStates(recovery, geometry, first, from, recorded_end, PlanOptions());
    const std::size_t least = static_cast<std::size_t>(std::count(must.begin(), must.end(), true));
    counts->minimum_recovery += least;
    std::size_t checked = 0, torn = 0, erases = 0;
    std::string last_digests;
    for (std::size_t i = 0; i < states.size(); ++i) {
      const State& state = states[i];
      const std::string at = where + ", cut again during its recovery at " + Describe(state);
      const Image* flash = nullptr;
      if (!ToCheck(replay.Build(state, &flash), at, counts)) continue;
      ++counts->recovery;
      ++checked;
      torn += state.cut == Cut::kStepBits || state.cut == Cut::kPartPage;
      erases += state.cut == Cut::kPartErase;
      if (i + 1 == states.size()) last_digests = PageDigests(*flash, geometry);
      CutBlocks cut = first_cut;
      if (state.cut != Cut::kNone) AddCutBlock(recovery.ops[state.upto], geometry, replay.Before(), &cut);
      const Outcome result = Classify(*flash, state_expected, false, fill_required);
      Count(result, at, true, holds, cut, &caught, counts);
      if ((result.profile == "old" || result.profile == "new") && result.profile != first_profile) {
        Fail(at + ": reads " + result.profile + ", where the first mount read " + first_profile);
      }
    }
    const std::string name = where + ", its recovery: ";
    CheckMinimum(name, "recovery cut", checked, least);
    CheckMinimum(name, "torn", torn, allowed.torn > 0 ? 1 : 0);
    CheckMinimum(name, "part-erase", erases, allowed.erases > 0 ? 1 : 0);
    // The last state is all the recovery wrote, by its recording's end mark.
    if (last_digests !=
        PageDigests(Applied(recovery, first, HoldsFrom(recovery, recorded_end)), geometry)) {
      Fail(name + "the replay's last state is not the flash the recording leaves");
    }
  }

  // start with the log's ops before upto applied, one by one.
  Image Applied(const Log& from_log, Image start, std::size_t upto) const {
    for (std::size_t i = 0; i < upto && i < from_log.ops.size(); ++i) {
      Apply(from_log.ops[i], geometry, &start);
    }
    return start;
  }

  struct Run {
    Scenario scenario;
    Expected expected;
    bool real = false;
    std::size_t start = 0, end = 0;
    std::vector<State> states;
  };

  bool Plan(const Scenario& scenario, Run* run) {
    run->scenario = scenario;
    const long start = FindMark(log, "start-" + scenario.key);
    const long exit_mark =
        start < 0 ? -1 : FindMark(log, "exit-" + scenario.key, static_cast<std::size_t>(start));
    const long end =
        exit_mark < 0 ? -1 : FindMark(log, "end-" + scenario.key, static_cast<std::size_t>(exit_mark));
    if (end < 0) {
      Fail("scenario " + scenario.key + ": the trace lacks its marks");
      return false;
    }
    run->expected = expected;
    std::string error;
    if (!scenario.new_path.empty() && !profile_check::LoadNew(scenario.new_path, &run->expected, &error)) {
      Fail("scenario " + scenario.key + ": " + error);
      return false;
    }
    if (!profile_check::LoadOld(scenario, &run->expected)) {
      Fail("scenario " + scenario.key + ": cannot read " + scenario.old_path);
      return false;
    }
    run->real = scenario.writer == "cpld_setup";
    // What the writer promised by then: for cpld_setup, the profile is on the
    // flash once its last fsync has returned; a control's promise is broken
    // if a state that holds its exit does not have it.
    const long last_sync =
        LastSync(log, static_cast<std::size_t>(start), static_cast<std::size_t>(exit_mark));
    if (run->real && last_sync < 0) {
      Fail("scenario " + scenario.key + ": no fsync returned between the writer's start and exit");
      return false;
    }
    run->start = static_cast<std::size_t>(start);
    run->end = static_cast<std::size_t>(end);
    run->states = PlanStates(log, run->start, run->end, options.plan,
                             run->real ? last_sync : exit_mark);
    return true;
  }

  // recovered: the indices into run.states whose recovery is cut too.
  void Check(const Run& run, const std::set<std::size_t>& recovered) {
    const Scenario& scenario = run.scenario;
    Counts counts;
    bool caught = false;
    const std::string name = "scenario " + scenario.key + " (" + scenario.writer + " over " +
                             scenario.old_path + "), ";
    // A control's states that hold its exit first: there a broken promise
    // shows soonest. The writer's in one pass.
    bool record = false;  // a sampled state not yet recorded: the next one built takes its place
    counts.planned = run.states.size();
    counts.minimum = MinimumStates(log, geometry, Erased(geometry), run.start, run.end, options.plan);
    std::string last_digests;  // of the last state that is every op up to the run's end
    std::string caught_by;     // how a control was caught
    // Each op and kind of cut that the recording says the replay must build,
    // and those it built.
    const std::vector<bool> must = MustBuild(log, geometry, Erased(geometry), run.states);
    std::set<std::pair<std::size_t, Cut>> must_cut, built_cut;
    for (std::size_t i = 0; run.real && i < run.states.size(); ++i) {
      if (must[i]) must_cut.emplace(run.states[i].upto, run.states[i].cut);
    }
    for (int pass = run.real ? 1 : 0; pass < 2 && !caught; ++pass) {
      Replay replay(log, geometry, Erased(geometry));
      for (std::size_t i = 0; i < run.states.size() && !caught; ++i) {
        const State& state = run.states[i];
        if (!run.real && state.holds != (pass == 0)) continue;
        record = record || recovered.count(i) != 0;
        const std::string where = name + Describe(state);
        const Image* flash = nullptr;
        if (!ToCheck(replay.Build(state, &flash), where, &counts)) continue;
        CountKind(state, &counts);
        built_cut.emplace(state.upto, state.cut);
        CutBlocks cut;
        if (state.cut != Cut::kNone) AddCutBlock(log.ops[state.upto], geometry, replay.Before(), &cut);
        if (run.real && i + 1 == run.states.size()) last_digests = PageDigests(*flash, geometry);
        const bool fill_required = fill_mark >= 0 && state.upto > static_cast<std::size_t>(fill_mark);
        const Outcome result = Classify(*flash, run.expected, record, fill_required);
        const bool was_caught = caught;
        Count(result, where, run.real, state.holds, cut, &caught, &counts);
        if (caught && !was_caught) {
          caught_by = result.profile == "old" || result.profile == "new" ? "held" : "neither";
        }
        if (!record) continue;
        if (result.recorded && (result.profile == "old" || result.profile == "new")) {
          // A recovery that wrote nothing has nothing to cut: the next state
          // built takes this one's place.
          if (!Writes(result.recovery)) continue;
          ++recoveries;
          if (state.cut != Cut::kNone) {
            ++recovery_places[PlaceOf(state, log.ops[state.upto], replay.Before(), geometry)];
          }
          CheckRecovery(*flash, result.recovery, where, run.expected, state.holds, cut,
                        result.profile, fill_required, &counts);
        } else if (result.profile.compare(0, 5, "error") != 0 && !result.recorded) {
          Fail(where + ": its recovery was not recorded");
        }
        record = false;
      }
    }
    if (caught) CheckCaughtBy(name, scenario, caught_by);
    if (run.real) CheckWhole(name, run, counts, must_cut, built_cut, last_digests);
    Report(scenario, counts, caught);
  }

  // Each control by the kind of state that shows how it breaks the
  // promise: those that leave their rename or the whole write unsynced by
  // a state that holds their exit and not the new profile ("held"); those
  // that leave the staging file's data unsynced or rewrite the profile in
  // place by a state that holds neither profile ("neither").
  void CheckCaughtBy(const std::string& name, const Scenario& scenario,
                     const std::string& caught_by) {
    static const struct {
      const char* writer;
      const char* by;
    } kCaughtBy[] = {
        {"cpld_setup_control", "held"},
        {"cpld_setup_no_directory_sync", "held"},
        {"cpld_setup_no_staging_sync", "neither"},
        {"cpld_setup_in_place", "neither"},
    };
    for (const auto& control : kCaughtBy) {
      if (scenario.writer == control.writer && caught_by != control.by) {
        Fail(name + "caught by a state that holds " +
             (caught_by == "held" ? "its exit and not the new profile" : "neither profile") +
             ", not by the kind that shows how it breaks the promise");
      }
    }
  }

  // The writer's run: every state planned is checked; the kinds cannot
  // shrink below what the recording holds; and the replay's last state is
  // what the recording's ops, each applied in turn, leave.
  void CheckWhole(const std::string& name, const Run& run, const Counts& counts,
                  const std::set<std::pair<std::size_t, Cut>>& must_cut,
                  const std::set<std::pair<std::size_t, Cut>>& built_cut,
                  const std::string& last_digests) {
    CheckMinimum(name, "prefix", counts.prefixes, counts.minimum.prefixes);
    CheckMinimum(name, "torn", counts.torn, counts.minimum.torn);
    CheckMinimum(name, "part-erase", counts.erases, counts.minimum.erases);
    for (const auto& [upto, kind] : must_cut) {
      if (built_cut.count({upto, kind}) == 0) {
        Fail(name + Describe({upto, kind, 0, false}) + ": never built, though the recording holds it");
        break;
      }
    }
    const std::size_t upto = std::max(run.start + 1, HoldsFrom(log, run.end));
    if (last_digests != PageDigests(Applied(log, Erased(geometry), upto), geometry)) {
      Fail(name + "the replay's last state is not the flash the recording leaves");
    }
  }

  // The scenario's FLASH line.
  static void Report(const Scenario& scenario, const Counts& counts, bool caught) {
    std::printf("cpld: FLASH %s %s %s %zu %zu %zu %zu %zu %zu %zu %zu %zu %zu %d %zu %zu %zu "
                "%zu %zu %zu %zu %zu %zu %zu %zu\n",
                scenario.key.c_str(), scenario.writer.c_str(), scenario.old_path.c_str(),
                counts.checked, counts.prefixes, counts.torn, counts.erases, counts.recovery,
                counts.duplicates, counts.olds, counts.news, counts.others, counts.held,
                caught ? 1 : 0, counts.errors, counts.warnings, counts.planned,
                counts.minimum.prefixes, counts.minimum.torn, counts.minimum.erases,
                counts.minimum_recovery, counts.preserved, counts.scanning_failed,
                counts.empty_space, counts.uncorrectable);
    std::fflush(stdout);
  }
};

int Usage() {
  std::fprintf(stderr,
               "usage: flash_states probes MTD | digests DIR | mark [--now] TEXT MTD DIR | snapshot [--geometry G] FLASH OUT | matches "
               "[--geometry G] [--marks DIR] TRACE FLASH | check [--new FILE] [--viewer PATH] "
               "[--nandsim PATH] [--torn N] [--erases N] [--recovery N] [--recovery-states M] "
               "[--fill FILE] [--seed S] TRACE DIR "
               "K:WRITER:OLD[:NEW]...\n");
  return 1;
}

// snapshot and matches: [--geometry G] [--marks DIR] then the operands.
int Inspect(int argc, char** argv) {
  Geometry geometry;
  std::string marks;
  const bool matches = std::strcmp(argv[1], "matches") == 0;
  int i = 2;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (std::strcmp(argv[i], "--geometry") == 0 && ParseGeometry(argv[i + 1], &geometry)) continue;
    if (matches && std::strcmp(argv[i], "--marks") == 0 && argv[i + 1][0] != '\0') {
      marks = argv[i + 1];
      continue;
    }
    return Usage();
  }
  if (argc - i != 2) return Usage();
  return matches ? Matches(geometry, marks, argv[i], argv[i + 1])
                 : Snapshot(geometry, argv[i], argv[i + 1]);
}

// The writer's states whose recovery is cut again: where UBI's attach and
// UBIFS's recovery have most to do, states with a page torn or a block
// erased part-way, a seeded sample taking each place a cut falls in turn
// (Checker::PlaceOf). As (run, state) pairs; *pByPlace gets every such state
// by its place.
std::vector<std::pair<std::size_t, std::size_t>> RecoveryCandidates(
    const Checker& checker, const std::vector<Checker::Run>& runs,
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>>* pByPlace) {
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>>& by_place = *pByPlace;
  by_place.assign(Checker::kPlaces, {});
  for (std::size_t r = 0; r < runs.size(); ++r) {
    Image flash = Erased(checker.geometry);
    std::size_t applied = 0;
    for (std::size_t s = 0; runs[r].real && s < runs[r].states.size(); ++s) {
      const State& state = runs[r].states[s];
      if (state.cut == Cut::kNone || state.upto >= checker.log.ops.size()) continue;
      for (; applied < state.upto; ++applied) Apply(checker.log.ops[applied], checker.geometry, &flash);
      by_place[Checker::PlaceOf(state, checker.log.ops[state.upto], flash, checker.geometry)]
          .emplace_back(r, s);
    }
  }
  std::mt19937 random(checker.options.plan.seed);
  for (auto& place : by_place) std::shuffle(place.begin(), place.end(), random);
  std::vector<std::pair<std::size_t, std::size_t>> candidates;
  for (std::size_t round = 0; candidates.size() < checker.options.recovery; ++round) {
    bool any = false;
    for (const auto& place : by_place) {
      if (round >= place.size() || candidates.size() >= checker.options.recovery) continue;
      candidates.push_back(place[round]);
      any = true;
    }
    if (!any) break;
  }
  return candidates;
}

// flash_states check's options, trace, directory and scenarios, into
// *pChecker, *trace and *scenarios; false when they are not a check's.
bool ParseCheck(int argc, char** argv, Checker* pChecker, std::string* trace,
                std::vector<Scenario>* scenarios) {
  Checker& checker = *pChecker;
  checker.expected.viewer = "/bin/cpld_show";
  const auto number = profile_check::WholeNumber;
  unsigned long value = 0;
  int i = 2;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    const std::string option = argv[i];
    const char* text = argv[i + 1];
    if (option == "--new") {
      checker.options.new_profile = text;
    } else if (option == "--viewer") {
      checker.expected.viewer = text;
    } else if (option == "--nandsim") {
      checker.options.nandsim = text;
    } else if (option == "--torn" && number(text, &value) && value <= 1000) {
      checker.options.plan.torn = value;
    } else if (option == "--erases" && number(text, &value) && value <= 1000) {
      checker.options.plan.erases = value;
    } else if (option == "--recovery" && number(text, &value) && value <= 100000) {
      checker.options.recovery = value;
    } else if (option == "--recovery-states" && number(text, &value) && value <= 1000000) {
      checker.options.recovery_states = value;
    } else if (option == "--fill") {
      checker.options.fill = text;
    } else if (option == "--seed" && number(text, &value) && value <= UINT32_MAX) {
      checker.options.plan.seed = static_cast<std::uint32_t>(value);
    } else {
      return false;
    }
  }
  if (argc - i < 3) return false;
  *trace = argv[i];
  checker.dir = argv[i + 1];
  scenarios->resize(static_cast<std::size_t>(argc - i - 2));
  for (int k = i + 2; k < argc; ++k) {
    if (!profile_check::ParseScenario(argv[k], &(*scenarios)[static_cast<std::size_t>(k - i - 2)])) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "probes") == 0) return Probes(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "digests") == 0) return Digests(argv[2]);
  const bool now = argc == 6 && std::strcmp(argv[2], "--now") == 0;
  if ((argc == 5 || now) && std::strcmp(argv[1], "mark") == 0 && argv[argc - 3][0] != '\0' &&
      std::strchr(argv[argc - 3], '/') == nullptr) {
    return Mark(now, argv[argc - 3], argv[argc - 2], argv[argc - 1]);
  }
  if (argc >= 4 && (std::strcmp(argv[1], "matches") == 0 || std::strcmp(argv[1], "snapshot") == 0)) {
    return Inspect(argc, argv);
  }
  if (argc < 2 || std::strcmp(argv[1], "check") != 0) return Usage();
  Checker checker;
  std::string trace;
  std::vector<Scenario> scenarios;
  if (!ParseCheck(argc, argv, &checker, &trace, &scenarios)) return Usage();
  if (!checker.ReadGeometry() || !ReadTrace(trace, checker.geometry, &checker.log)) return 1;
  if (!checker.options.fill.empty()) {
    checker.fill_mark = FindMark(checker.log, "fill");
    if (checker.fill_mark < 0 || !ReadFill(checker.options.fill, &checker.fill)) {
      std::fprintf(stderr, "flash_states: %s: no fill digests, or no fill mark in the trace\n",
                   checker.options.fill.c_str());
      return 1;
    }
  }
  std::string error;
  if (!profile_check::LoadNew(checker.options.new_profile, &checker.expected, &error)) {
    std::fprintf(stderr, "flash_states: %s\n", error.c_str());
    return 1;
  }
  std::vector<Checker::Run> runs;
  for (const Scenario& scenario : scenarios) {
    Checker::Run run;
    if (checker.Plan(scenario, &run)) runs.push_back(std::move(run));
  }
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> by_place;  // run, state
  const std::vector<std::pair<std::size_t, std::size_t>> candidates =
      RecoveryCandidates(checker, runs, &by_place);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    std::set<std::size_t> recovered;
    for (const auto& candidate : candidates) {
      if (candidate.first == r) recovered.insert(candidate.second);
    }
    checker.Check(runs[r], recovered);
  }
  std::printf("cpld: FLASH-RECOVERIES %zu\n", checker.recoveries);
  std::printf("cpld: FLASH-RECOVERY-PLACES");
  for (std::size_t cut : checker.recovery_places) std::printf(" %zu", cut);
  for (const auto& place : by_place) std::printf(" %zu", place.size());
  std::printf("\n");
  std::printf("cpld: FLASH-SECOND-LOOK %zu %zu %s\n", checker.looked, checker.changed,
              checker.self_checks && checker.looked > 0 ? "self-checks" : "no-self-checks");
  return checker.failures == 0 ? 0 : 2;
}
