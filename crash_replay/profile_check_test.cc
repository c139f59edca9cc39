// SPDX-License-Identifier: MIT
// What a crash state's outcome says of its run, as both replays judge it.
#include "crash_replay/profile_check.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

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
