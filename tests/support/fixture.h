#pragma once
// Reads a file of tests/fixtures whole, for the table tests of every suite.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ZcTest {

// `relativePath` is below tests/fixtures, e.g. "macos/ping_basic.txt". A missing file is a
// test error, never an empty input that a parser would accept.
inline std::string Fixture(const std::string& relativePath) {
  const std::string path = std::string(ZC_FIXTURES_DIR) + "/" + relativePath;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace ZcTest
