// SPDX-License-Identifier: MIT
#ifndef TEST_SUPPORT_CASE_NAME_H_
#define TEST_SUPPORT_CASE_NAME_H_

#include <string>

#include "gtest/gtest.h"

namespace testsupport {

// Names a parameterized case after its `name` member.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& param_info) const {
    return param_info.param.name;
  }
};

}  // namespace testsupport

#endif  // TEST_SUPPORT_CASE_NAME_H_
