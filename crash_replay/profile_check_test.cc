// SPDX-License-Identifier: MIT
// What a crash state's outcome says of its run, as both replays judge it.
#include "crash_replay/profile_check.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support/file_util.h"

namespace {

// What a state's profile is: only the old or the new one, whole, is either;
// a profile cut short, even to nothing, is neither, and so is no profile
// where there was one.
TEST(ClassifyTest, OnlyAWholeProfileIsOldOrNew) {
  const std::string dir = TEST_FILES_DIR;
  testsupport::MakeDirs(dir);
  const std::string state = dir + "/state";
  const std::string old_bytes = testsupport::Profile(1, {{1, 1}, {8, 2}});
  const std::string new_bytes = testsupport::Profile(1, {{1, 1}, {8, 3}, {13, 1}});
  struct Case {
    const char* name;
    bool old_exists;
    const char* file;  // the state's bytes: "old", "new", "none", or a cut of one
    std::size_t cut;   // bytes of it kept, for a cut
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"Old", true, "old", 0, "old"},
      {"New", true, "new", 0, "new"},
      {"NewOverNone", false, "new", 0, "new"},
      {"NoneOverNone", false, "none", 0, "old"},
      {"NoneOverAnOldOne", true, "none", 0, "neither: no profile"},
      {"EmptyOverAnOldOne", true, "cut-old", 0, "neither: 0 bytes, neither profile"},
      {"EmptyOverNone", false, "cut-new", 0, "neither: 0 bytes, neither profile"},
      {"PrefixOfTheOld", true, "cut-old", 64 + 32, "neither: 96 bytes, neither profile"},
      {"OldButItsLastByte", true, "cut-old", 64 + 2 * 32 - 1,
       "neither: 127 bytes, neither profile"},
      {"PrefixOfTheNew", true, "cut-new", 64 + 32, "neither: 96 bytes, neither profile"},
      {"NewButItsLastByte", false, "cut-new", 64 + 3 * 32 - 1,
       "neither: 159 bytes, neither profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RemovePath(state);
    const std::string file = c.file;
    if (file == "old") testsupport::WriteFileBytes(state, old_bytes);
    if (file == "new") testsupport::WriteFileBytes(state, new_bytes);
    if (file == "cut-old") testsupport::WriteFileBytes(state, old_bytes.substr(0, c.cut));
    if (file == "cut-new") testsupport::WriteFileBytes(state, new_bytes.substr(0, c.cut));
    // A stand-in viewer, whose answer names the file it was given: the check
    // asks it of the state itself.
    profile_check::Expected expected;
    expected.viewer = "/bin/echo";
    expected.old_exists = c.old_exists;
    if (c.old_exists) expected.old_bytes = old_bytes;
    expected.old_values = profile_check::ViewerValues(expected.viewer, state);
    expected.new_bytes = new_bytes;
    expected.new_values = expected.old_values;
    EXPECT_EQ(c.outcome, profile_check::Classify(state, expected));
  }
  testsupport::RemovePath(state);
}

struct JudgeCase {
  bool real;       // the writer under test, else the control
  bool holds;      // the state holds its last sync (the control: its exit)
  std::string outcome;
  std::string broken;  // "" when the state keeps the promise
  bool caught;
};

TEST(JudgeTest, EachOutcomeAgainstEachPromise) {
  const std::string kOld = ": the writer's last sync is in, but the profile is the old one";
  const std::vector<JudgeCase> cases = {
      {true, false, "old", "", false},
      {true, false, "new", "", false},
      {true, true, "new", "", false},
      {true, true, "old", kOld, false},
      {true, false, "neither: no profile", ": neither: no profile", false},
      {true, true, "neither: 12 bytes, neither profile", ": neither: 12 bytes, neither profile",
       false},
      {true, false, "unmountable: Invalid argument", " does not mount (unmountable: Invalid argument)",
       false},
      {true, false, "unattachable: Invalid argument",
       " does not attach (unattachable: Invalid argument)", false},
      {true, false, "error: umount", ": error: umount", false},
      {false, false, "old", "", false},
      {false, false, "neither: no profile", "", true},
      {false, false, "neither: 12 bytes, neither profile", "", true},
      {false, false, "new", "", false},
      {false, true, "new", "", false},
      {false, true, "old", "", true},
      {false, true, "neither: no profile", "", true},
      {false, true, "unmountable: Invalid argument",
       " does not mount (unmountable: Invalid argument)", false},
      {false, true, "error: the viewer disagrees on the new profile",
       ": error: the viewer disagrees on the new profile", false},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(std::string(c.real ? "writer" : "control") + (c.holds ? ", holding, " : ", ") +
                 c.outcome);
    bool caught = false;
    EXPECT_EQ(c.broken, profile_check::Judge(c.real, c.holds, c.outcome, &caught));
    EXPECT_EQ(c.caught, caught);
  }
}

// A run as the command line names it: K:WRITER:OLD, and NEW after a fourth
// colon when the run writes another profile than the default new one.
TEST(ScenarioTest, KeyWriterOldAndANewOfItsOwn) {
  struct Case {
    std::string text;
    bool parsed;
    profile_check::Scenario scenario;
  };
  const std::vector<Case> cases = {
      {"3:cpld_setup:none", true, {"3", "cpld_setup", "none", ""}},
      {"22:cpld_setup:/data/new.conf:/data/set.conf", true,
       {"22", "cpld_setup", "/data/new.conf", "/data/set.conf"}},
      {"3:cpld_setup", false, {}},
      {"3:cpld_setup:", false, {}},
      {"3:cpld_setup:none:", false, {}},
      {":cpld_setup:none", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    profile_check::Scenario scenario;
    EXPECT_EQ(c.parsed, profile_check::ParseScenario(c.text, &scenario));
    if (!c.parsed) continue;
    EXPECT_EQ(c.scenario.key, scenario.key);
    EXPECT_EQ(c.scenario.writer, scenario.writer);
    EXPECT_EQ(c.scenario.old_path, scenario.old_path);
    EXPECT_EQ(c.scenario.new_path, scenario.new_path);
  }
}

}  // namespace
