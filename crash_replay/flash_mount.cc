// SPDX-License-Identifier: MIT
#include "crash_replay/flash_check.h"

#include <mtd/ubi-user.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace flash_states {

// Loads flash images into a simulated NAND, lets the kernel's UBI and UBIFS recover them, and
// judges the profile they then hold. Classify drives one state: the image is written raw, attached
// and mounted, and a state read as old or new is mounted a second time before the chip is
// unloaded. When asked, it brackets the first attach and mount with a trace, which must replay
// from the image to the flash's bytes. Methods pass a reason as text, and the first error met is
// mostly the one kept. ReadGeometry comes first, since the rest use the geometry it fills.
bool Checker::ReadGeometry() {
  std::string error;
  const int mtd = LoadChip(options.nandsim, kChip) ? open(kMtd, O_RDONLY | O_CLOEXEC) : -1;
  if (mtd < 0) error = Errno("loading " + options.nandsim);
  bool known = mtd >= 0 && GeometryOf(mtd, &geometry, &error);
  if (mtd >= 0) close(mtd);
  // The defaults, 2048+64 bytes, are the page the cuts assume. Only page and spare size must
  // match; the number of blocks, and of pages in a block, may differ.
  const Geometry modelled;
  if (known && (geometry.page_size != modelled.page_size ||
                geometry.oob_size != modelled.oob_size)) {
    error = "a chip of " + std::to_string(geometry.page_size) + "+" +
            std::to_string(geometry.oob_size) + "-byte pages, not the one the cuts are made for";
    known = false;
  }
  // Unloading is tried after a failure too, but its error counts only when none came before.
  if (!UnloadChip() && known) error = Errno("unloading nandsim");
  if (!known || !error.empty()) {
    std::fprintf(stderr, "flash_states: %s\n", error.c_str());
    return false;
  }
  return true;
}

// Call it once the image is on the chip: the replay starts from that image, so the programs that
// load it must stay out of the trace. The old trace is emptied before tracing goes on, and the
// mark comes last so that it is recorded.
bool Checker::StartRecording(std::string* error) {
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

// The end mark is written while tracing is still on, and the probes are disabled before they are
// removed, as the kernel refuses to remove a kprobe event in use.
bool Checker::StopRecording(Log* recovery, std::string* error) {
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
  // Tell stands left of the && so that the probes are removed even after a failure, whose reason
  // then stays in *error.
  if (!Tell("kprobe_events", "", O_WRONLY | O_TRUNC) && stopped) {
    *error = Errno("error: removing the probes");
    stopped = false;
  }
  return stopped;
}

bool Checker::RecoveryMatches(const Image& start, const Log& recovery, std::string* error) {
  // ReadFlash takes its geometry by pointer, so it gets a copy and the checker's own stays as it
  // was.
  Geometry chip = geometry;
  Image live;
  if (!ReadFlash(kMtd, &chip, &live)) {
    *error = "error: the recovery's flash cannot be read";
    return false;
  }
  Image replayed = start;
  for (const Op& op : recovery.ops) Apply(op, geometry, &replayed);
  std::size_t first = 0;
  // Digests are eight bytes a page, so 4096 pages give 32768 bytes; were the chip read with
  // another geometry, every page would count as differing.
  const std::size_t differ = DifferingPages(replayed, geometry, PageDigests(live, chip), &first);
  if (differ == 0) return true;
  *error = "error: the recovery's trace replayed differs from the flash in " +
           std::to_string(differ) + " pages, the first page " + std::to_string(first);
  return false;
}

bool Checker::SelfChecks(bool on) {
  static const char* const kChecks[] = {"chk_general", "chk_index", "chk_orphans", "chk_lprops",
                                        "chk_fs"};
  bool all = true;
  for (const char* check : kChecks) {
    const std::string path = std::string("/sys/kernel/debug/ubifs/") + check;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // The write comes before "&& all", so one switch that fails does not keep the later ones from
    // being set.
    all = fd >= 0 && write(fd, on ? "1" : "0", 1) == 1 && all;
    if (fd >= 0) close(fd);
  }
  return all;
}

// Returns the first thing found amiss, or an empty string. The profile must read just as it did at
// the first mount, so old turning into new is amiss too.
std::string Checker::LookAgain(const Expected& state_expected, const std::string& first, bool fill_required) {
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
  // A failed listing is no fault by itself, as a state may precede the fill; with fill_required,
  // each kept file then counts as gone.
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
      // A file marked removed may be there or not; if there, the loop above has already held it to
      // its digest.
      if (file.kept && !there) note("fill/" + file.name + " is gone");
    }
  }
  return amiss;
}

// Runs after the first mount is undone but with the same chip loaded, so it sees what that mount's
// recovery left on the flash.
void Checker::SecondLook(const Expected& state_expected, bool fill_required, Outcome* result) {
  result->looked = true;
  // SelfChecks is called first, so the checks are switched on even when an earlier state made
  // self_checks false.
  self_checks = SelfChecks(true) && self_checks;
  const int control = open("/dev/ubi_ctrl", O_RDONLY | O_CLOEXEC);
  ubi_attach_req attach = {};
  // The kernel picks a free device number and writes it back to attach.ubi_num, which names the
  // volume and is needed to detach.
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

Outcome Checker::Classify(const Image& image, const Expected& state_expected, bool record,
                 bool fill_required) {
  Outcome result;
  // An empty outcome means no step has failed yet, and the later steps test it before they run.
  std::string& outcome = result.profile;
  klogctl(5, nullptr, 0);  // SYSLOG_ACTION_CLEAR: this state's lines only
  if (!LoadChip(options.nandsim, record ? kRecordedChip : kChip)) {
    result.profile = Errno("error: loading nandsim");
    return result;
  }
  const int mtd = open(kMtd, O_RDWR | O_CLOEXEC);
  if (mtd < 0) outcome = Errno("error: open " + std::string(kMtd));
  for (std::size_t page = 0; outcome.empty() && page < geometry.pages(); ++page) {
    const unsigned char* raw = image.data() + page * geometry.raw_page();
    // A freshly loaded chip is already erased, so pages of all 0xff are skipped; programming them
    // would make the chip hold them as programmed.
    if (!AllErased(raw, geometry.raw_page()) && !WriteRawPage(mtd, geometry, page, raw)) {
      outcome = Errno("error: writing page " + std::to_string(page));
    }
  }
  if (mtd >= 0) close(mtd);
  // Attaching can itself write to the flash, so recording starts before it.
  if (record && outcome.empty()) result.recorded = StartRecording(&outcome);
  const int control = outcome.empty() ? open("/dev/ubi_ctrl", O_RDONLY | O_CLOEXEC) : -1;
  if (outcome.empty() && control < 0) outcome = Errno("error: open /dev/ubi_ctrl");
  ubi_attach_req attach = {};
  attach.ubi_num = UBI_DEV_NUM_AUTO;
  attach.mtd_num = 0;
  bool attached = false;
  if (outcome.empty()) {
    attached = ioctl(control, UBI_IOCATT, &attach) >= 0;
    // This and "unmountable" are verdicts on the state, not failures of the check, so they lack
    // the "error" prefix that the tests below look for.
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
    // A failed detach replaces a verdict such as "unmountable", but not an earlier "error:
    // umount", which is the likelier cause.
    if (ioctl(control, UBI_IOCDET, &number) != 0 && outcome.compare(0, 5, "error") != 0) {
      outcome = Errno("error: detaching UBI");
    }
  }
  if (control >= 0) close(control);
  // Done before the second look, whose mount could change the flash and would add its own
  // operations to the trace.
  if (result.recorded) {
    std::string error;
    result.recorded = StopRecording(&result.recovery, &error) && RecoveryMatches(image, result.recovery, &error);
    if (!result.recorded && outcome.compare(0, 5, "error") != 0) outcome = error;
  }
  if (outcome == "old" || outcome == "new") SecondLook(state_expected, fill_required, &result);
  if (!UnloadChip() && outcome.compare(0, 5, "error") != 0) {
    outcome = Errno("error: unloading nandsim");
  }
  // Action 10 gives the size of the kernel's log buffer; a negative result of either call becomes
  // an empty text.
  std::string text(static_cast<std::size_t>(std::max(klogctl(10, nullptr, 0), 0)), '\0');
  const int got = klogctl(3, &text[0], static_cast<int>(text.size()));  // SYSLOG_ACTION_READ_ALL
  text.resize(static_cast<std::size_t>(std::max(got, 0)));
  result.log = ScanKernelLog(text);
  return result;
}

}  // namespace flash_states
