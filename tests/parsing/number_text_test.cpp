/*
 * Pins down which texts the three number readers accept, with an empty optional as the answer to
 * everything else. The double and Int32 readers allow outer white space and a sign, while the
 * digits reader allows neither.
 */
#include "parsing/number_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Halvorn::Client::Parsing;

TEST(NumberText, InvariantDoubleTable) {
  struct Row {
    std::string text;
    std::optional<double> value;
  };
  // Values are compared exactly, so "12.345" must give the same double as the literal. Overflow
  // such as 1e999 gives no value rather than infinity.
  const std::vector<Row> rows{
      {"12.345", 12.345},
      {" 7 ", 7.0},
      {"+1.5", 1.5},
      {"-2", -2.0},
      {"1e3", 1000.0},
      {"2.5E-1", 0.25},
      {".5", 0.5},
      {"NaN", std::nullopt},
      {"nan", std::nullopt},
      {"Infinity", std::nullopt},
      {"inf", std::nullopt},
      {"-inf", std::nullopt},
      {"1e999", std::nullopt},
      {"1,5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"0x10", std::nullopt},
      {"\u0665", std::nullopt},
      {"--1", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(ReadInvariantDouble(r.text), r.value) << "'" << r.text << "'";
}

TEST(NumberText, Int32Table) {
  struct Row {
    std::string text;
    std::optional<std::int32_t> value;
  };
  // The rows sit on both limits and one step past the upper one. "4.0" and "1e3" are refused
  // although their values are whole.
  const std::vector<Row> rows{
      {"0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {" 42\t", 42},
      {"+7", 7},
      {"4.0", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"\u0661", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(ReadInvariantInt32(r.text), r.value) << "'" << r.text << "'";
}

TEST(NumberText, DigitsInt64Table) {
  struct Row {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // INT64_MAX passes and one more gives no value, so nothing wraps or is clamped.
  const std::vector<Row> rows{
      {"1234567", 1234567},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"1,000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(ReadDigitsInt64(r.text), r.value) << "'" << r.text << "'";
}

}  // namespace
