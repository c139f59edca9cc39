// SPDX-License-Identifier: MIT
// Every crash state of the profile writes that a NAND's trace recorded,
// checked on the guest's own kernel, UBI and UBIFS:
//
//   flash_states probes MTD
//       the kprobe_events lines that record MTD's programs and erases
//   flash_states matches TRACE MTD
//       the whole trace replayed from an erased flash must equal a raw dump
//       of MTD, page by page, data and spare
//   flash_states check [OPTIONS] TRACE DIR SCENARIO...
//       for each SCENARIO (K:WRITER:OLD, OLD a profile file or "none"), the
//       states between the trace's marks start-K and end-K: the flash before
//       the first program or erase after start-K and after each one through
//       end-K, and beside each program states that cut it part-way (its ECC
//       fails; it stops between ECC steps and reads clean), beside each erase
//       ones that cut it part-way. Each state is loaded raw into a fresh
//       simulated NAND; UBI attaches it, UBIFS mounts its volume param on DIR
//       (and recovers), and DIR/CPLD.conf must be OLD or the new profile,
//       byte for byte, with the viewer's --values agreeing. For the writer
//       cpld_setup every state that holds all the trace up to its last
//       fsync's return before exit-K must hold the new profile; for any
//       other writer (the control, whose syncs are no-ops) some state that
//       holds all the trace up to exit-K must not, or it is not caught (its
//       states are checked in order until one catches it). A cut state that
//       is the same as another of its op's, or no other than a prefix, is
//       checked once.
//     --new FILE       the new profile (default /data/new.conf)
//     --viewer PATH    cpld_show (default /bin/cpld_show)
//     --nandsim PATH   the simulated NAND's module (default /lib/modules/nandsim.ko),
//                      loaded as the chip the cuts are modelled on (kChip)
//     --torn N         cut states of each kind beside each program (1)
//     --erases N       cut states beside each erase (1)
//     --seed S         the cuts' seed (1)
//
// Lines for the host start with "cpld: ":
//   cpld: NAND-LOG <pages compared> <pages that differ>
//   cpld: FLASH <K> <WRITER> <OLD> <states> <prefixes> <torn> <erases> <old> <new> <other> <held> <caught>
// (held: the states that hold the writer's last sync, or for the control its
// exit)
//   cpld: FLASH-FAIL <what>
// A trace that cannot be read is one line on stderr and status 1; a failed
// check, status 2.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <mtd/ubi-user.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

struct Options {
  std::string new_profile = "/data/new.conf";
  std::string nandsim = "/lib/modules/nandsim.ko";
  PlanOptions plan;
};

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

int Matches(const std::string& trace, const std::string& mtd_path) {
  Geometry geometry;
  const int mtd = OpenChip(mtd_path, &geometry);
  if (mtd < 0) return 1;
  Log log;
  if (!ReadTrace(trace, geometry, &log)) {
    close(mtd);
    return 1;
  }
  Image image = Erased(geometry);
  for (const Op& op : log.ops) Apply(op, geometry, &image);
  std::vector<unsigned char> raw(geometry.raw_page());
  std::size_t differ = 0;
  for (std::size_t page = 0; page < geometry.pages(); ++page) {
    const unsigned char* want = image.data() + page * geometry.raw_page();
    if (!ReadRawPage(mtd, geometry, page, raw.data())) {
      std::printf("cpld: FLASH-FAIL %s\n", Errno("reading page " + std::to_string(page)).c_str());
      ++differ;
    } else if (std::memcmp(raw.data(), want, raw.size()) != 0) {
      if (differ == 0) {
        std::printf("cpld: FLASH-FAIL page %zu differs from the trace replayed\n", page);
      }
      ++differ;
    }
  }
  close(mtd);
  std::printf("cpld: NAND-LOG %zu %zu\n", geometry.pages(), differ);
  return differ == 0 ? 0 : 2;
}

struct Checker {
  Options options;
  std::string dir;
  Geometry geometry;
  Log log;
  Expected expected;  // the new profile, and the viewer
  int failures = 0;

  void Fail(const std::string& what) {
    std::printf("cpld: FLASH-FAIL %s\n", what.c_str());
    std::fflush(stdout);
    ++failures;
  }

  bool LoadChip() {
    const int module = open(options.nandsim.c_str(), O_RDONLY | O_CLOEXEC);
    const bool loaded = module >= 0 && syscall(SYS_finit_module, module, kChip, 0) == 0;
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

  // Loads image into a fresh chip, attaches UBI and mounts UBIFS, and says
  // what the profile is: "old", "new", "neither: ...", "unattachable: ...",
  // "unmountable: ...", or "error: ..." (the check itself could not be made).
  std::string Classify(const Image& image, const Expected& state_expected) {
    if (!LoadChip()) return Errno("error: loading nandsim");
    std::string outcome;
    const int mtd = open(kMtd, O_RDWR | O_CLOEXEC);
    if (mtd < 0) outcome = Errno("error: open " + std::string(kMtd));
    for (std::size_t page = 0; outcome.empty() && page < geometry.pages(); ++page) {
      const unsigned char* raw = image.data() + page * geometry.raw_page();
      if (!AllErased(raw, geometry.raw_page()) && !WriteRawPage(mtd, geometry, page, raw)) {
        outcome = Errno("error: writing page " + std::to_string(page));
      }
    }
    if (mtd >= 0) close(mtd);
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
    if (!UnloadChip() && outcome.compare(0, 5, "error") != 0) {
      outcome = Errno("error: unloading nandsim");
    }
    return outcome;
  }

  void Check(const Scenario& scenario) {
    const long start = FindMark(log, "start-" + scenario.key);
    const long exit_mark =
        start < 0 ? -1 : FindMark(log, "exit-" + scenario.key, static_cast<std::size_t>(start));
    const long end =
        exit_mark < 0 ? -1 : FindMark(log, "end-" + scenario.key, static_cast<std::size_t>(exit_mark));
    if (end < 0) {
      Fail("scenario " + scenario.key + ": the trace lacks its marks");
      return;
    }
    Expected state_expected = expected;
    if (!profile_check::LoadOld(scenario, &state_expected)) {
      Fail("scenario " + scenario.key + ": cannot read " + scenario.old_path);
      return;
    }
    const bool real = scenario.writer == "cpld_setup";
    // What the writer promised by then: for cpld_setup, the profile is on the
    // flash once its last fsync has returned; the control's promise is broken
    // if a state that holds its exit does not have it.
    const long last_sync =
        LastSync(log, static_cast<std::size_t>(start), static_cast<std::size_t>(exit_mark));
    if (real && last_sync < 0) {
      Fail("scenario " + scenario.key + ": no fsync returned between the writer's start and exit");
      return;
    }
    const std::size_t promised = static_cast<std::size_t>(real ? last_sync : exit_mark);
    const std::vector<State> states =
        PlanStates(log, static_cast<std::size_t>(start), static_cast<std::size_t>(end), options.plan);
    Image image = Erased(geometry);
    std::size_t applied = 0;
    std::size_t checked = 0, prefixes = 0, torn = 0, erases = 0, olds = 0, news = 0, others = 0;
    std::size_t held = 0;
    bool caught = false;
    std::vector<std::string> cuts_of_op;  // the op's cut pages or blocks checked so far
    std::size_t cut_op = 0;
    for (const State& state : states) {
      for (; applied < state.upto; ++applied) Apply(log.ops[applied], geometry, &image);
      // A state holds the promise when it holds every op before it.
      const bool holds = state.upto >= promised;
      if (!real && (caught || !holds)) continue;
      Image cut;
      if (state.cut != Cut::kNone) {
        cut = image;
        if (!CutOp(log, geometry, state, &cut)) continue;  // no other than a prefix
        // The cut changes one page, or one block: the same change twice is
        // one state.
        const Op& op = log.ops[state.upto];
        const std::size_t bytes =
            op.kind == OpKind::kProgram ? geometry.raw_page()
                                        : geometry.pages_per_block * geometry.raw_page();
        const std::size_t from = op.kind == OpKind::kProgram ? op.page * bytes : op.block * bytes;
        const std::string changed(cut.begin() + static_cast<long>(from),
                                  cut.begin() + static_cast<long>(from + bytes));
        if (cut_op != state.upto) cuts_of_op.clear();
        cut_op = state.upto;
        bool seen = false;
        for (const std::string& other : cuts_of_op) seen = seen || other == changed;
        if (seen) continue;
        cuts_of_op.push_back(changed);
      }
      const std::string outcome = Classify(state.cut == Cut::kNone ? image : cut, state_expected);
      ++checked;
      if (state.cut == Cut::kNone) {
        ++prefixes;
      } else if (state.cut == Cut::kPartErase) {
        ++erases;
      } else {
        ++torn;
      }
      held += holds;
      if (outcome == "old") {
        ++olds;
      } else if (outcome == "new") {
        ++news;
      } else {
        ++others;
      }
      static const char* const kCuts[] = {"", ", its ECC failing", ", cut between ECC steps",
                                          ", erased part-way"};
      const std::string where = "scenario " + scenario.key + " (" + scenario.writer + " over " +
                                scenario.old_path + "), the state of " +
                                std::to_string(state.upto) + " ops" +
                                (state.cut == Cut::kNone
                                     ? std::string()
                                     : " and op " + std::to_string(state.upto) +
                                           kCuts[static_cast<int>(state.cut)]);
      const std::string broken = profile_check::Judge(real, holds, outcome, &caught);
      if (!broken.empty()) Fail(where + broken);
    }
    std::printf("cpld: FLASH %s %s %s %zu %zu %zu %zu %zu %zu %zu %zu %d\n", scenario.key.c_str(),
                scenario.writer.c_str(), scenario.old_path.c_str(), checked, prefixes, torn,
                erases, olds, news, others, held, caught ? 1 : 0);
    std::fflush(stdout);
  }
};

int Usage() {
  std::fprintf(stderr,
               "usage: flash_states probes MTD | matches TRACE MTD | check [--new FILE] "
               "[--viewer PATH] [--nandsim PATH] [--torn N] [--erases N] [--seed S] TRACE DIR "
               "K:WRITER:OLD...\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "probes") == 0) return Probes(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "matches") == 0) return Matches(argv[2], argv[3]);
  if (argc < 2 || std::strcmp(argv[1], "check") != 0) return Usage();
  Checker checker;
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
    } else if (option == "--seed" && number(text, &value) && value <= UINT32_MAX) {
      checker.options.plan.seed = static_cast<std::uint32_t>(value);
    } else {
      return Usage();
    }
  }
  if (argc - i < 3) return Usage();
  const std::string trace = argv[i];
  checker.dir = argv[i + 1];
  std::vector<Scenario> scenarios(static_cast<std::size_t>(argc - i - 2));
  for (int k = i + 2; k < argc; ++k) {
    if (!profile_check::ParseScenario(argv[k], &scenarios[static_cast<std::size_t>(k - i - 2)])) {
      return Usage();
    }
  }
  if (!checker.ReadGeometry() || !ReadTrace(trace, checker.geometry, &checker.log)) return 1;
  std::string error;
  if (!profile_check::LoadNew(checker.options.new_profile, &checker.expected, &error)) {
    std::fprintf(stderr, "flash_states: %s\n", error.c_str());
    return 1;
  }
  for (const Scenario& scenario : scenarios) checker.Check(scenario);
  return checker.failures == 0 ? 0 : 2;
}
