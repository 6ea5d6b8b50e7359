// A whole analysed report as the check server might return it (unknown keys, nulls in lists,
// raw packet-size results, a map with a repeated key) read and written as the report file.
#include "support/fixture.h"
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "contract/json.h"
#include "contract/report.h"

namespace Halvorn::Contracts {
namespace {

std::string Fixture(const std::string& name) { return ZcTest::Fixture("contract/" + name); }

TEST(JsonFixture, AnalysedReportIsWrittenAsTheReportFile) {
  const auto report = Read<DiagnosticReport>(Fixture("analysed_report.json"));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Reference, "ABC");
  ASSERT_EQ(Present(report->Findings).size(), 1u);
  const ReportFinding& f = *Present(report->Findings).begin();
  EXPECT_EQ(f.Severity, "warn");
  EXPECT_EQ(f.Values->Entries().size(), 2u);
  EXPECT_EQ(WriteIndented(*report), Fixture("analysed_report.indented.json"));
  // The written file reads back to the same report.
  EXPECT_EQ(Read<DiagnosticReport>(WriteIndented(*report)), report);
}

}  // namespace
}  // namespace Halvorn::Contracts
