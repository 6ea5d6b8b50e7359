// The interface scan over a Linux fixture tree, watched by inotify: the files of an
// interface that cannot be kept are not opened.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <set>

#include "collectors/fake_platform.h"
#include "collectors/interfaces_collector.h"
#include "platform/linux_sources.h"
#include "platform/linux_tree.h"

namespace {

using namespace ZcFake;
using Halvorn::Client::Collectors::InterfaceScan;
using Halvorn::Client::Collectors::InterfacesCollector;

P::LinkInfo Link(std::string name, std::vector<P::UnicastAddress> addresses) {
  P::LinkInfo l;
  l.Name = std::move(name);
  l.Flags = IFF_UP | IFF_RUNNING;
  l.Addresses = std::move(addresses);
  return l;
}

// The files opened below each watched folder, by folder.
class OpenWatch {
 public:
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() { ::close(fd_); }
  void Watch(const std::filesystem::path& dir, const std::string& label) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
    ASSERT_GE(wd, 0) << dir;
    labels_[wd] = label;
  }
  std::map<std::string, std::set<std::string>> Opened() {
    std::map<std::string, std::set<std::string>> out;
    alignas(inotify_event) char buffer[16384];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        out[labels_[e->wd]].insert(e->len > 0 ? e->name : ".");
        p += sizeof(inotify_event) + e->len;
      }
    return out;
  }

 private:
  int fd_;
  std::map<int, std::string> labels_;
};

TEST(InterfaceScanLinux, FilesOfInterfacesThatCannotBeKeptAreNotOpened) {
  ZcTest::LinuxTree tree;
  tree.Interface("lo", 772, "unknown", 1, 65536);
  tree.Interface("eth0", 1, "up", 2, 1500);
  tree.Interface("eth1", 1, "down", 3, 1500);  // an address, but down: its state is all that is read
  tree.Interface("eth2", 1, "up", 4, 1500);    // only a link-local address: nothing is read
  for (const char* name : {"eth0", "eth1", "eth2"}) {
    const std::string dir = std::string("/sys/class/net/") + name;
    tree.Write(dir + "/speed", "1000\n");
    tree.Write(dir + "/ifalias", "\n");
    tree.Write(dir + "/statistics/rx_packets", "10\n");
    tree.Write(dir + "/statistics/tx_packets", "20\n");
    tree.Write(std::string("/proc/sys/net/ipv6/conf/") + name + "/mtu", "1280\n");
  }
  tree.Write("/proc/net/route",
             "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
             "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
             "eth1\t00000000\t0101000A\t0003\t0\t0\t200\t00000000\t0\t0\t0\n");
  OpenWatch watch;
  for (const char* name : {"lo", "eth0", "eth1", "eth2"}) {
    watch.Watch(tree.Root() / "sys/class/net" / name, name);
    if (std::string(name) != "lo") {
      watch.Watch(tree.Root() / "sys/class/net" / name / "statistics", std::string(name) + "/statistics");
      watch.Watch(tree.Root() / "proc/sys/net/ipv6/conf" / name, std::string(name) + "/ipv6");
    }
  }

  auto system = LinuxSystem();
  std::vector<P::LinkInfo> links{Link("lo", {Addr("127.0.0.1", 8), Addr("::1", 128)}),
                                 Link("eth0", {Addr("192.168.1.20", 24)}), Link("eth1", {Addr("10.1.0.2", 24)}),
                                 Link("eth2", {Addr("fe80::2", 64)})};
  system->Interfaces = P::MakeLinuxInterfaceSource(tree.Root(), [links] { return links; });
  const InterfaceScan scan = Await(InterfacesCollector::CollectAsync(system, {}));
  ASSERT_EQ(scan.Interfaces.size(), 1u);
  EXPECT_EQ(*scan.Interfaces[0].Name, "eth0");
  EXPECT_EQ(scan.Interfaces[0].SpeedMbps, 1000);

  auto opened = watch.Opened();
  EXPECT_EQ(opened["eth1"], std::set<std::string>{"operstate"});
  EXPECT_TRUE(opened["eth2"].empty());
  EXPECT_TRUE(opened["lo"].empty());
  for (const char* dir : {"eth1/statistics", "eth1/ipv6", "eth2/statistics", "eth2/ipv6"})
    EXPECT_TRUE(opened[dir].empty()) << dir;
  // The kept interface is read as before.
  EXPECT_EQ(opened["eth0"], (std::set<std::string>{"ifalias", "ifindex", "mtu", "operstate", "speed", "type"}));
  EXPECT_EQ(opened["eth0/statistics"], (std::set<std::string>{"rx_packets", "tx_packets"}));
}

}  // namespace
