#pragma once
// A fixture tree of /sys, /proc, /etc, /run and /var/lib in a folder of the test's own,
// removed when the test ends.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ZcTest {

class LinuxTree {
 public:
  LinuxTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zc-tree-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~LinuxTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  LinuxTree(const LinuxTree&) = delete;
  LinuxTree& operator=(const LinuxTree&) = delete;

  const std::filesystem::path& Root() const { return root_; }

  // Writes `bytes` at the absolute system path `path` inside the tree.
  void Write(const std::string& path, const std::string& bytes) const {
    auto p = root_ / path.substr(1);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  void Dir(const std::string& path) const { std::filesystem::create_directories(root_ / path.substr(1)); }

  // One /sys/class/net entry.
  void Interface(const std::string& name, int type, const std::string& operstate, int index, int mtu) const {
    const std::string dir = "/sys/class/net/" + name + "/";
    Write(dir + "type", std::to_string(type) + "\n");
    Write(dir + "operstate", operstate + "\n");
    Write(dir + "ifindex", std::to_string(index) + "\n");
    Write(dir + "mtu", std::to_string(mtu) + "\n");
  }

 private:
  std::filesystem::path root_;
};

}  // namespace ZcTest
