// SPDX-License-Identifier: MIT
// The replay over small hand-made logs, built byte by byte as the kernel's
// log-writes target lays them out.
#include "crash_replay/log_replay.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "replay_under_test.h"
#include "test_support/case_name.h"
#include "test_support/file_util.h"
#include "test_support/run_process.h"

namespace log_replay {
namespace {

constexpr std::uint32_t kSector = 512;

std::string Le64(std::uint64_t value) {
  return testsupport::Le32(static_cast<std::uint32_t>(value)) +
         testsupport::Le32(static_cast<std::uint32_t>(value >> 32));
}

// A log under construction: entries appended in order, the super block
// counting them.
class LogBuilder {
 public:
  explicit LogBuilder(std::uint32_t sector_size = kSector) : sector_(sector_size) {}
  LogBuilder& Write(std::uint64_t sector, char fill, std::uint64_t sectors = 1,
                    std::uint64_t flags = 0) {
    body_ += Header(sector, sectors, flags, 0) + std::string(sectors * sector_, fill);
    ++count_;
    return *this;
  }
  LogBuilder& Flush() {
    body_ += Header(0, 0, kFlush, 0);
    ++count_;
    return *this;
  }
  LogBuilder& Discard(std::uint64_t sector, std::uint64_t sectors) {
    body_ += Header(sector, sectors, kDiscard, 0);
    ++count_;
    return *this;
  }
  LogBuilder& Mark(const std::string& text) {
    std::string header = Header(0, 0, kMark, text.size());
    header.replace(32, text.size(), text);
    body_ += header;
    ++count_;
    return *this;
  }
  std::string Bytes(std::uint64_t magic = kMagic, std::uint64_t version = kVersion,
                    std::uint64_t extra_count = 0) const {
    std::string super = Le64(magic) + Le64(version) + Le64(count_ + extra_count) +
                        testsupport::Le32(sector_);
    super.resize(sector_, '\0');
    return super + body_;
  }

 private:
  std::string Header(std::uint64_t sector, std::uint64_t sectors, std::uint64_t flags,
                     std::uint64_t data_len) const {
    std::string header = Le64(sector) + Le64(sectors) + Le64(flags) + Le64(data_len);
    header.resize(sector_, '\0');
    return header;
  }
  std::uint32_t sector_;
  std::string body_;
  std::uint64_t count_ = 0;
};

class LogReplayTest : public ::testing::Test {
 protected:
  std::string path_ = TEST_FILES_DIR "/log_replay_test.log";
  void SetUp() override { testsupport::MakeDirs(TEST_FILES_DIR); }
  void TearDown() override { testsupport::RemovePath(path_); }

  Log Read(const std::string& bytes) {
    testsupport::WriteFileBytes(path_, bytes);
    Log log;
    std::string error;
    EXPECT_TRUE(ReadLog(path_, &log, &error)) << error;
    return log;
  }

  // The disk (8 sectors of '.') after state.
  std::string Replay(const Log& log, const State& state) {
    const std::size_t size = log.sector_size;
    std::vector<unsigned char> image(8 * size, '.');
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    std::string error;
    for (std::size_t i = 0; i < state.upto; ++i) {
      EXPECT_TRUE(ApplyEntry(fd, log, log.entries[i], &image, &error)) << error;
    }
    for (std::size_t i : state.extra) {
      EXPECT_TRUE(ApplyEntry(fd, log, log.entries[i], &image, &error)) << error;
    }
    close(fd);
    std::string sectors;  // one character a sector, which must be all of it
    for (std::size_t s = 0; s < 8; ++s) {
      sectors += static_cast<char>(image[s * size]);
      const std::string whole(reinterpret_cast<const char*>(image.data()) + s * size, size);
      EXPECT_EQ(std::string(size, static_cast<char>(image[s * size])), whole) << "sector " << s;
    }
    return sectors;
  }

  std::vector<std::string> ReplayAll(const Log& log, const std::vector<State>& states) {
    std::vector<std::string> disks;
    for (const State& state : states) disks.push_back(Replay(log, state));
    return disks;
  }
};

TEST_F(LogReplayTest, EveryPrefixFromTheStartMarkOneStatePerWrite) {
  const Log log = Read(LogBuilder()
                           .Write(0, 'x')
                           .Mark("start")
                           .Write(1, 'a')
                           .Write(2, 'b', 2)
                           .Flush()
                           .Write(1, 'c')
                           .Mark("end")
                           .Write(7, 'z')
                           .Bytes());
  ASSERT_EQ(8u, log.entries.size());
  const long start = FindMark(log, "start");
  const long end = FindMark(log, "end");
  ASSERT_EQ(1, start);
  ASSERT_EQ(6, end);
  EXPECT_EQ(-1, FindMark(log, "start", 2));
  PlanOptions options;
  options.every_subset_up_to = 0;  // prefixes alone
  options.sample = 0;
  const std::vector<State> states =
      PlanStates(log, static_cast<std::size_t>(start), static_cast<std::size_t>(end), options);
  EXPECT_EQ((std::vector<std::string>{"x.......", "xa......", "xabb....", "xcbb...."}),
            ReplayAll(log, states));
  for (const State& state : states) EXPECT_FALSE(state.reordered());
}

TEST_F(LogReplayTest, EpochsEndBeforeAFlushAndAfterAFua) {
  const Log log = Read(LogBuilder()
                           .Write(0, 'a')            // 0
                           .Write(1, 'b')            // 1
                           .Flush()                  // 2
                           .Write(2, 'c')            // 3
                           .Write(3, 'd', 1, kFua)   // 4
                           .Write(4, 'e')            // 5
                           .Mark("m")                // 6: no split
                           .Write(5, 'f')            // 7
                           .Write(6, 'g', 1, kFlush) // 8: starts the next
                           .Write(7, 'h')            // 9
                           .Write(0, 'i', 1, kFlush | kFua)  // 10: alone
                           .Write(1, 'j')            // 11
                           .Bytes());
  std::vector<std::vector<std::size_t>> writes;
  for (const Epoch& epoch : Epochs(log)) writes.push_back(epoch.writes);
  EXPECT_EQ((std::vector<std::vector<std::size_t>>{{0, 1}, {3, 4}, {5, 7}, {8, 9}, {10}, {11}}),
            writes);
}

TEST_F(LogReplayTest, ReorderedStatesAreEverySubsetThatIsNoPrefix) {
  const Log log = Read(LogBuilder()
                           .Write(0, 'o')
                           .Flush()
                           .Mark("start")
                           .Write(1, 'a')
                           .Write(2, 'b')
                           .Write(3, 'c')
                           .Flush()
                           .Write(4, 'd')
                           .Mark("end")
                           .Bytes());
  const std::vector<State> states = PlanStates(log, 2, 8, PlanOptions());
  const std::vector<std::string> disks = ReplayAll(log, states);
  // The prefixes, then {b}, {c}, {a, c}, {b, c} of the epoch a b c; the
  // epoch of d alone has no subset that is not a prefix.
  EXPECT_EQ((std::vector<std::string>{"o.......", "oa......", "oab.....", "oabc....",
                                      "oabcd...", "o.b.....", "o..c....", "oa.c....",
                                      "o.bc...."}),
            disks);
  for (std::size_t i = 5; i < states.size(); ++i) EXPECT_TRUE(states[i].reordered());
}

// An epoch that the range cuts: its writes before the range are in every
// state, those after it in none.
TEST_F(LogReplayTest, ReorderingsStayWithinTheRange) {
  const Log log = Read(LogBuilder()
                           .Flush()
                           .Write(0, 'p')   // 1: before the range
                           .Mark("start")   // 2
                           .Write(1, 'a')   // 3
                           .Write(2, 'b')   // 4
                           .Mark("end")     // 5
                           .Write(3, 'n')   // 6: the next run's
                           .Flush()
                           .Bytes());
  const std::vector<State> states = PlanStates(log, 2, 5, PlanOptions());
  EXPECT_EQ((std::vector<std::string>{"p.......", "pa......", "pab.....", "p.b....."}),
            ReplayAll(log, states));
}

// The sync that a state must hold: the last flush or FUA between the marks,
// held from one past the last write at or before it.
TEST_F(LogReplayTest, TheLastSyncAndTheStatesThatHoldIt) {
  const Log log = Read(LogBuilder()
                           .Mark("start")              // 0
                           .Write(1, 'a')              // 1
                           .Flush()                    // 2: an empty flush
                           .Write(2, 'c', 1, kFua)     // 3: the commit
                           .Write(3, 'd')              // 4
                           .Flush()                    // 5
                           .Mark("exit")               // 6
                           .Write(4, 'e')              // 7
                           .Bytes());
  EXPECT_EQ(5, LastSync(log, 0, 6));
  EXPECT_EQ(3, LastSync(log, 0, 5));
  EXPECT_EQ(-1, LastSync(log, 0, 2));
  EXPECT_EQ(5u, HoldsFrom(log, 5));  // the write before the empty flush
  EXPECT_EQ(4u, HoldsFrom(log, 3));
  EXPECT_EQ(2u, HoldsFrom(log, 2));
  EXPECT_EQ(0u, HoldsFrom(log, 0));
}

// Which states hold the promise: those with every write before the promised
// entry, from the state that ends exactly at the last write before it on.
TEST_F(LogReplayTest, StatesHoldThePromiseFromTheLastWriteBeforeIt) {
  const Log log = Read(LogBuilder()
                           .Mark("start")          // 0
                           .Write(1, 'a')          // 1
                           .Write(2, 'b')          // 2
                           .Flush()                // 3: the writer's sync
                           .Mark("exit")           // 4
                           .Write(3, 'c')          // 5
                           .Mark("end")            // 6
                           .Bytes());
  const std::vector<State> states = PlanStates(log, 0, 6, PlanOptions(), 3);
  std::vector<std::pair<std::size_t, bool>> holds;
  for (const State& state : states) holds.emplace_back(state.upto, state.holds);
  // The prefixes, then the reordering {b} of the epoch a b, which lacks a.
  EXPECT_EQ((std::vector<std::pair<std::size_t, bool>>{
                {1, false}, {2, false}, {3, true}, {6, true}, {1, false}}),
            holds);
  for (const State& state : PlanStates(log, 0, 6, PlanOptions())) EXPECT_FALSE(state.holds);
  // A range with no write before the promise: its first state holds it.
  const Log quiet = Read(LogBuilder().Write(1, 'a').Flush().Mark("exit").Write(2, 'b').Bytes());
  const std::vector<State> first = PlanStates(quiet, 0, 3, PlanOptions(), 1);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(1u, first[0].upto);
  EXPECT_TRUE(first[0].holds);
  // A control's promise is its exit: the same states hold it here.
  const std::vector<State> control = PlanStates(log, 0, 6, PlanOptions(), 4);
  ASSERT_EQ(states.size(), control.size());
  for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(states[i].holds, control[i].holds);
}

// A range may end at a write (not a mark): the state after it is a prefix
// like any other.
TEST_F(LogReplayTest, AWriteAtTheRangesLastEntryHasItsPrefixState) {
  const Log log = Read(LogBuilder().Mark("start").Write(1, 'a').Write(2, 'b').Write(3, 'c').Bytes());
  PlanOptions prefixes_only;
  prefixes_only.every_subset_up_to = 0;
  prefixes_only.sample = 0;
  EXPECT_EQ((std::vector<std::string>{"........", ".a......", ".ab....."}),
            ReplayAll(log, PlanStates(log, 0, 2, prefixes_only)));
  EXPECT_EQ((std::vector<std::string>{"........", ".a......", ".ab.....", ".abc...."}),
            ReplayAll(log, PlanStates(log, 0, 3, prefixes_only)));
}

// The replay builds each planned state from the last where it can, and from
// the disk before the log where a reordering needs it: every state must be
// what its entries say, whatever the shape of the range. A range whose first
// entry is itself a write (not a mark) keeps it in every state.
TEST_F(LogReplayTest, TheReplayBuildsEveryStateAsItsEntriesSay) {
  struct Shape {
    const char* name;
    std::string log;
    std::size_t first, last;
  };
  const std::vector<Shape> shapes = {
      {"MarkedRange",
       LogBuilder().Write(0, 'x').Mark("start").Write(1, 'a').Write(2, 'b').Flush().Write(1, 'c')
           .Write(3, 'd').Mark("end").Write(7, 'z').Bytes(),
       1, 7},
      {"RangeFromAWrite",
       LogBuilder().Write(0, 'p').Write(1, 'q').Write(2, 'r').Write(3, 's').Flush().Bytes(),
       1, 4},
      {"EpochAcrossTheStart",
       LogBuilder().Flush().Write(0, 'p').Mark("start").Write(1, 'a').Write(0, 'b')
           .Write(2, 'c', 2).Mark("end").Bytes(),
       2, 6},
      {"TwoReorderedEpochs",
       LogBuilder().Mark("start").Write(1, 'a').Write(2, 'b').Write(3, 'c').Flush().Write(4, 'd')
           .Write(5, 'e').Write(1, 'f', 1, kFua).Write(6, 'g').Mark("end").Bytes(),
       0, 10},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const Log log = Read(shape.log);
    const std::vector<State> states = PlanStates(log, shape.first, shape.last, PlanOptions());
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ::log_replay::Replay replay(fd, log, std::vector<unsigned char>(8 * kSector, '.'));
    for (const State& state : states) {
      const std::vector<unsigned char>* disk = nullptr;
      std::string error;
      ASSERT_TRUE(replay.Build(state, &disk, &error)) << error;
      std::string sectors;
      for (std::size_t sector = 0; sector < 8; ++sector) {
        sectors += static_cast<char>((*disk)[sector * kSector]);
      }
      EXPECT_EQ(Replay(log, state), sectors) << "the state of " << state.upto << " entries and "
                                             << state.extra.size() << " more";
      if (shape.first < log.entries.size() && log.entries[shape.first].Writes()) {
        EXPECT_GT(state.upto, shape.first) << "a state without the entry before the range";
      }
    }
    close(fd);
  }
}

// Sectors of 4096 bytes: every offset and length in the log's own unit.
TEST_F(LogReplayTest, LargerSectorsCountInTheirOwnUnit) {
  const Log log =
      Read(LogBuilder(4096).Write(1, 'a', 2).Discard(2, 1).Mark("m").Write(7, 'z').Bytes());
  ASSERT_EQ(4096u, log.sector_size);
  State all;
  all.upto = 4;
  EXPECT_EQ(std::string(".a\0....z", 8), Replay(log, all));
}

TEST_F(LogReplayTest, LargeEpochsAreSampledBySeed) {
  LogBuilder builder;
  builder.Mark("start");
  for (int i = 0; i < 10; ++i) builder.Write(static_cast<std::uint64_t>(i % 8), static_cast<char>('a' + i));
  const Log log = Read(builder.Flush().Bytes());
  PlanOptions options;
  options.sample = 5;
  options.seed = 7;
  const std::vector<State> first = PlanStates(log, 0, 11, options);
  ASSERT_EQ(11u + 5u, first.size());  // before, 10 prefixes, 5 drawn
  const std::vector<State> again = PlanStates(log, 0, 11, options);
  options.seed = 8;
  const std::vector<State> other = PlanStates(log, 0, 11, options);
  bool differs = false;
  for (std::size_t i = 11; i < first.size(); ++i) {
    EXPECT_EQ(first[i].extra, again[i].extra);
    differs = differs || first[i].extra != other[i].extra;
  }
  EXPECT_TRUE(differs) << "another seed draws the same subsets";
  options.every_subset_up_to = 10;
  EXPECT_EQ(11u + 1024u - 11u, PlanStates(log, 0, 11, options).size());
}

TEST_F(LogReplayTest, DiscardsZeroTheirRangeAndCarryNoData) {
  const Log log = Read(LogBuilder().Write(0, 'a', 4).Discard(1, 2).Write(5, 'b').Bytes());
  ASSERT_EQ(3u, log.entries.size());
  State all;
  all.upto = 3;
  EXPECT_EQ(std::string("a\0\0a.b..", 8), Replay(log, all));
}

TEST_F(LogReplayTest, MarksKeepTheirText) {
  const Log log = Read(LogBuilder().Mark("start-3").Mark("dm-log-writes-end").Bytes());
  ASSERT_EQ(2u, log.entries.size());
  EXPECT_EQ("start-3", log.entries[0].mark);
  EXPECT_EQ("dm-log-writes-end", log.entries[1].mark);
  EXPECT_FALSE(log.entries[0].Writes());
}

TEST_F(LogReplayTest, AWriteOutsideTheDiskIsRefused) {
  const Log log = Read(LogBuilder().Write(8, 'a').Bytes());
  std::vector<unsigned char> image(8 * kSector, '.');
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  std::string error;
  EXPECT_FALSE(ApplyEntry(fd, log, log.entries[0], &image, &error));
  EXPECT_EQ("a write to sector 8 reaches past the disk", error);
  close(fd);
}

struct BadLogCase {
  const char* name;
  std::string bytes;
  std::string error;  // %s: the path
};

void PrintTo(const BadLogCase& c, std::ostream* os) { *os << c.name; }

class BadLogTest : public LogReplayTest, public ::testing::WithParamInterface<BadLogCase> {};

TEST_P(BadLogTest, OneLineNamingTheFault) {
  testsupport::WriteFileBytes(path_, GetParam().bytes);
  Log log;
  std::string error;
  EXPECT_FALSE(ReadLog(path_, &log, &error));
  EXPECT_EQ(testsupport::WithPath(GetParam().error, path_), error);
}

std::vector<BadLogCase> BadLogCases() {
  const LogBuilder two = LogBuilder().Write(0, 'a').Write(1, 'b', 2);
  const std::string whole = two.Bytes();
  return {
      {"WrongMagic", two.Bytes(kMagic + 1), "%s: not a log-writes log (wrong magic)"},
      {"WrongVersion", two.Bytes(kMagic, 2), "%s: log version 2, this replay reads version 1"},
      {"Empty", "", "%s: no super block"},
      {"CountsMoreEntries", two.Bytes(kMagic, kVersion, 1),
       "%s: the log ends in entry 3 of the 3 its super block counts"},
      {"EndsInAWritesData", whole.substr(0, whole.size() - 1),
       "%s: the log ends in entry 2 of the 2 its super block counts"},
      {"EndsInAHeader", whole.substr(0, kSector + 100),
       "%s: the log ends in entry 1 of the 2 its super block counts"},
  };
}

INSTANTIATE_TEST_SUITE_P(Logs, BadLogTest, ::testing::ValuesIn(BadLogCases()),
                         testsupport::CaseName());

// The tool as a process: a log it cannot read is one line and status 1; one
// it can is listed entry by entry.
TEST_F(LogReplayTest, TheToolListsALogOrSaysInOneLineWhyNot) {
  std::vector<std::string> argv;
  for (const char* const* part = kReplayCommand; *part != nullptr; ++part) argv.push_back(*part);
  argv.insert(argv.end(), {"list", path_});

  testsupport::WriteFileBytes(path_, LogBuilder().Write(0, 'a').Bytes(kMagic, 2));
  testsupport::ProcessResult r = testsupport::RunProcess(argv, "");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("crash_states: " + path_ + ": log version 2, this replay reads version 1\n", r.err);
  EXPECT_EQ("", r.out);

  testsupport::WriteFileBytes(path_, LogBuilder().Write(0, 'a').Bytes(0x1234));
  r = testsupport::RunProcess(argv, "");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("crash_states: " + path_ + ": not a log-writes log (wrong magic)\n", r.err);

  testsupport::WriteFileBytes(
      path_, LogBuilder().Mark("start-0").Write(3, 'a', 2, kFua).Flush().Discard(1, 1).Bytes());
  r = testsupport::RunProcess(argv, "");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("0 ---M- 0 0 start-0\n1 -U--- 3 2 \n2 F---- 0 0 \n3 --D-- 1 1 \n", r.out);
}

}  // namespace
}  // namespace log_replay
