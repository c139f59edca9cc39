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
      {false, false, "neither: no profile", "", false},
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

}  // namespace
