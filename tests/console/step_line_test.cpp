/*
 * Pins down the value comparison of StepLine, its exact text form and the numbers behind
 * StepStatus, so that a change to any of them shows up here.
 */
#include "console/step_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace Halvorn::Client {
namespace {

TEST(StepLineTest, ValueEqualityAndTextForm) {
  StepLine a{"DNS", StepStatus::Warn, "slow"};
  EXPECT_EQ(a, (StepLine{"DNS", StepStatus::Warn, "slow"}));
  EXPECT_NE(a, (StepLine{"DNS", StepStatus::Fail, "slow"}));
  // Details are compared as they stand; one trailing space makes two lines different.
  EXPECT_NE(a, (StepLine{"DNS", StepStatus::Warn, "slow "}));
  EXPECT_EQ(a.ToString(), "StepLine { Name = DNS, Status = Warn, Detail = slow }");
  EXPECT_EQ((StepLine{"", StepStatus::Skipped, ""}).ToString(), "StepLine { Name = , Status = Skipped, Detail =  }");
  EXPECT_EQ(static_cast<int32_t>(StepStatus::Ok), 0);
  EXPECT_EQ(static_cast<int32_t>(StepStatus::Skipped), 3);
  // A value outside the enumeration prints as its number instead of failing.
  EXPECT_EQ(ToString(static_cast<StepStatus>(7)), "7");
  std::ostringstream os;
  os << StepStatus::Fail << " " << a;
  EXPECT_EQ(os.str(), "Fail StepLine { Name = DNS, Status = Warn, Detail = slow }");
}

}  // namespace
}  // namespace Halvorn::Client
