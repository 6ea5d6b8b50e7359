/*
 * Creates a fresh temporary directory, has the Python script fill it with messages and loads them
 * by name through Read. The files live as long as the VectorFiles object, whose destructor removes
 * the directory.
 */
#pragma once
// Test messages written at test time by tests/dns/make_vectors.py (dnspython), read by name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace DnsTestSupport {

// Debian's interpreter carries python3-dnspython; another python3 on PATH may not.
inline std::string Python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

class VectorFiles {
 public:
  VectorFiles() {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/zc-dns-vectors-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    const std::string script = std::string(ZC_FIXTURES_DIR) + "/../dns/make_vectors.py";
    const std::string command = Python() + " '" + script + "' '" + dir_.string() + "'";
    if (std::system(command.c_str()) != 0)
      throw std::runtime_error("the vector writer failed (is python3-dnspython installed?): " + command);
  }
  ~VectorFiles() {
    // The error_code overload reports a failed removal without throwing, as a destructor must not
    // throw.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would delete the directory while the other object still reads from it.
  VectorFiles(const VectorFiles&) = delete;
  VectorFiles& operator=(const VectorFiles&) = delete;

  std::vector<std::uint8_t> Read(const std::string& name) const {
    std::ifstream in(dir_ / (name + ".bin"), std::ios::binary);
    // Throws on an unknown name, so a typo cannot pass as an empty message.
    if (!in) throw std::runtime_error("no test vector " + name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace DnsTestSupport
