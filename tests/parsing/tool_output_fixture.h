/*
 * Returns the file's bytes unchanged, CRLF included, from a path under ZC_FIXTURES_DIR; a file
 * that can't be opened throws instead of giving the test empty text.
 */
#pragma once
// Reads a captured tool output from tests/fixtures.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ZcTest {

inline std::string ToolOutput(const std::string& relativePath) {
    const std::string path = std::string(ZC_FIXTURES_DIR) + "/" + relativePath;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + path);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace ZcTest
