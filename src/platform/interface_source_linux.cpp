// The interface enumeration on Linux: getifaddrs for names, flags and addresses, the
// kernel's link dump (or sysfs, file by file) for each interface's properties, the kernel's
// default routes and the resolver's files. Interface names are kept as the kernel's bytes
// (any but '/', NUL and blanks, not necessarily UTF-8), so the routes match their
// interfaces; the scan sanitises only what it writes.
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "platform/bounded_file.h"
#include "platform/interface_source.h"
#include "platform/linux_net_text.h"
#include "platform/linux_sources.h"
#include "util/text.h"

namespace Halvorn::Client::Platform {

namespace fs = std::filesystem;

// Joining a path with an absolute one would discard the root, so the leading slashes go first:
// root "/tmp/r" and "/proc/net/route" give "/tmp/r/proc/net/route".
fs::path UnderRoot(const fs::path& root, std::string_view absolute) {
  std::string_view relative = absolute;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return root / relative;
}

namespace {

constexpr std::size_t RouteFileBound = 4u << 20;  // about 25,000 routes
constexpr std::size_t ConfigFileBound = 64u << 10;
constexpr std::size_t LeaseFileBound = 1u << 20;
constexpr std::size_t LeaseDirectoryScan = 512;

// A socket for the ethtool request, opened at the first one and closed with the snapshot.
class EthtoolSocket {
 public:
  EthtoolSocket() = default;
  EthtoolSocket(const EthtoolSocket&) = delete;
  EthtoolSocket& operator=(const EthtoolSocket&) = delete;
  ~EthtoolSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const {
    std::call_once(once_, [this] { fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    return fd_;
  }

 private:
  mutable std::once_flag once_;
  mutable int fd_ = -1;
};

// What sysfs's speed file shows (the ethtool link speed in Mb/s, signed), asked of the
// kernel directly: the file costs a path walk and an open per interface. Like the file it
// refuses a link that is not up or not present.
std::int64_t EthtoolSpeedMbps(const EthtoolSocket& socket, const std::string& name, unsigned flags) {
  if (!(flags & IFF_UP)) throw std::runtime_error("no speed of a link that is down: " + name);
  if (name.size() >= IFNAMSIZ) throw std::runtime_error("interface name too long: " + name);
  ethtool_cmd cmd{};
  cmd.cmd = ETHTOOL_GSET;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_data = reinterpret_cast<char*>(&cmd);
  const int fd = socket.Get();
  if (fd < 0 || ::ioctl(fd, SIOCETHTOOL, &request) != 0) throw std::runtime_error("no link speed: " + name);
  return static_cast<std::int32_t>(ethtool_cmd_speed(&cmd));
}

// What the whole enumeration shares: read once per scan.
struct Snapshot {
  fs::path Root;
  EthtoolSocket Ethtool;
  std::vector<LinuxText::DefaultRoute> Routes4, Routes6;
  LinuxText::ResolverConfig Resolver;
  // The interfaces that carry the preferred default route of a family: the resolver's
  // files are global, so their servers belong to the interfaces the traffic leaves by.
  std::set<std::string> ResolverInterfaces;
};

// Turns an unreadable file into an exception, which is how an adapter reports a property the
// platform cannot give.
std::string ReadRequired(const fs::path& path) {
  auto v = ReadValueFile(path);
  if (!v) throw std::runtime_error("cannot read " + path.string());
  return *v;
}

// The whole text must be one decimal number: "1500" passes, while an empty text, "1500x" or a
// value beyond 64 bits throws. Callers check the range themselves.
std::int64_t ReadInteger(const fs::path& path) {
  std::string text = ReadRequired(path);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) throw std::runtime_error("not a number: " + path.string());
  return v;
}

// Swallows a failed read, because a missing index is an ordinary answer for the callers. Zero
// counts as missing too, since real interface indexes start at 1.
std::optional<std::int32_t> IndexOfName(const fs::path& root, std::string_view name) {
  try {
    auto v = ReadInteger(UnderRoot(root, "/sys/class/net/" + std::string(name) + "/ifindex"));
    if (v > 0 && v <= INT32_MAX) return static_cast<std::int32_t>(v);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The portable interface-type name of an ARPHRD_* type; `wireless` tells a Wi-Fi device
// among the Ethernet-framed ones.
std::string TypeNameOf(std::int64_t type, bool wireless) {
  switch (type) {
    case 1: return wireless ? "Wireless80211" : "Ethernet";  // ARPHRD_ETHER
    case 772: return "Loopback";
    case 512: return "Ppp";
    case 519: return "Wwanpp";  // ARPHRD_RAWIP, the mobile-broadband modems
    case 768:
    case 769:
    case 776:
    case 778:
    case 823:
    case 65534: return "Tunnel";  // ipip, ip6tnl, sit, gre, ip6gre, and tun/wireguard (no link layer)
    case 801:
    case 802:
    case 803: return "Wireless80211";
    default: return "Unknown";
  }
}

std::optional<std::int32_t> PositiveInt32(std::int64_t v) {
  if (v <= 0 || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::optional<std::string> KeyValueLeaseFile(const fs::path& path) {
  auto text = ReadBoundedFile(path, LeaseFileBound);
  return text ? LinuxText::ParseKeyValueLease(CompleteLinesUtf8(*text)) : std::nullopt;
}

class LinuxAdapter final : public NetworkAdapter {
 public:
  LinuxAdapter(std::shared_ptr<const Snapshot> snapshot, LinkInfo link)
      : snap_(std::move(snapshot)),
        link_(std::move(link)),
        dir_(UnderRoot(snap_->Root, "/sys/class/net/" + link_.Name)) {}

  std::string Name() const override { return link_.Name; }

  std::string Description() const override {
    std::optional<std::string> alias;
    if (Attrs())
      alias = Attrs()->Alias ? std::optional<std::string>(Util::TrimAscii(*Attrs()->Alias)) : std::nullopt;
    else
      alias = ReadValueFile(dir_ / "ifalias");
    if (alias && !alias->empty()) return Util::ToValidUtf8(*alias);
    return link_.Name;
  }

  std::string TypeName() const override {
    const std::int64_t type = Type();
    return TypeNameOf(type, type == 1 && IsWireless());
  }

  bool IsUp() const override {
    const std::string state = Attrs() ? Attrs()->OperState : ReadRequired(dir_ / "operstate");
    if (state == "up") return true;
    // Tunnels and point-to-point links often have no carrier state of their own: they
    // report "unknown" while they carry traffic.
    if (state == "unknown") {
      const std::string type = TypeNameOf(Type(), false);
      return (type == "Tunnel" || type == "Ppp") && (link_.Flags & IFF_UP) && (link_.Flags & IFF_RUNNING);
    }
    return false;
  }

  std::vector<UnicastAddress> UnicastAddresses() const override { return link_.Addresses; }

  std::vector<asio::ip::address> Gateways() const override {
    std::vector<asio::ip::address> out;
    for (const auto& r : snap_->Routes4)
      if (r.Interface == link_.Name) out.push_back(r.Gateway);
    for (const auto& r : snap_->Routes6) {
      if (r.Interface != link_.Name) continue;
      auto v6 = r.Gateway.to_v6();
      // A link-local next hop means nothing without its interface: fe80::1 on index 3 becomes
      // fe80::1%3. When there is no IPv6 index the scope stays 0.
      if (v6.is_link_local()) v6.scope_id(static_cast<unsigned long>(Index(AddressFamily::V6).value_or(0)));
      out.push_back(v6);
    }
    return out;
  }

  std::vector<asio::ip::address> DnsServers() const override {
    std::vector<asio::ip::address> out;
    if (!snap_->ResolverInterfaces.count(link_.Name)) return out;
    for (const auto& s : snap_->Resolver.Servers) {
      if (s.Zone && s.Address.is_v6()) {
        auto v6 = s.Address.to_v6();
        unsigned long scope = 0;
        // A zone may be a number or an interface name. "3" is taken as it is; "eth0", or text only
        // partly numeric, is looked up by name, and a name not found leaves scope 0.
        auto [end, ec] = std::from_chars(s.Zone->data(), s.Zone->data() + s.Zone->size(), scope);
        if (ec != std::errc() || end != s.Zone->data() + s.Zone->size())
          scope = static_cast<unsigned long>(IndexOfName(snap_->Root, *s.Zone).value_or(0));
        v6.scope_id(scope);
        out.push_back(v6);
      } else {
        out.push_back(s.Address);
      }
    }
    return out;
  }

  std::optional<std::string> DnsSuffix() const override {
    if (!snap_->ResolverInterfaces.count(link_.Name)) return std::nullopt;
    return snap_->Resolver.Suffix;
  }

  std::int64_t SpeedBitsPerSecond() const override {
    // Virtual links refuse the read.
    const std::int64_t mbps =
        Attrs() ? EthtoolSpeedMbps(snap_->Ethtool, link_.Name, link_.Flags) : ReadInteger(dir_ / "speed");
    if (mbps <= 0 || mbps > INT64_MAX / 1000000) return 0;
    return mbps * 1000000;
  }

  std::optional<std::int32_t> Mtu(AddressFamily family) const override {
    if (family == AddressFamily::V4 && Attrs()) {
      if (!Attrs()->Mtu) throw std::runtime_error("no MTU in the link dump");
      return PositiveInt32(*Attrs()->Mtu);
    }
    const fs::path path = family == AddressFamily::V4
                              ? dir_ / "mtu"
                              : UnderRoot(snap_->Root, "/proc/sys/net/ipv6/conf/" + link_.Name + "/mtu");
    return PositiveInt32(ReadInteger(path));
  }

  std::optional<std::int32_t> Index(AddressFamily family) const override {
    // The index from the link list wins; sysfs is read only when the list had none.
    std::optional<std::int32_t> index = link_.Index ? link_.Index : IndexOfName(snap_->Root, link_.Name);
    if (family == AddressFamily::V6) {
      // No IPv6 on the interface, no IPv6 index.
      std::error_code ec;
      if (!fs::exists(UnderRoot(snap_->Root, "/proc/sys/net/ipv6/conf/" + link_.Name), ec)) return std::nullopt;
      if (auto off = ReadValueFile(UnderRoot(snap_->Root, "/proc/sys/net/ipv6/conf/" + link_.Name + "/disable_ipv6"));
          off && *off == "1")
        return std::nullopt;
    }
    return index;
  }

  // Tries the DHCP clients' lease stores in a fixed order and returns the first server found. A
  // file that is missing or names no server just passes the search on, so a stale lease in an
  // earlier store would win over a current one in a later store.
  std::optional<std::string> DhcpServer() const override {
    const fs::path& root = snap_->Root;
    const std::string& name = link_.Name;
    // systemd-networkd keys its leases by interface index.
    if (auto index = Index(AddressFamily::V4))
      if (auto s = KeyValueLeaseFile(UnderRoot(root, "/run/systemd/netif/leases/" + std::to_string(*index)))) return s;
    // NetworkManager's internal client: internal-<connection>-<interface>.lease.
    if (auto s = ScanDirectory(UnderRoot(root, "/var/lib/NetworkManager"), "-" + name + ".lease", true)) return s;
    // dhclient, alone or under NetworkManager or ifupdown.
    for (const char* dir : {"/var/lib/dhcp", "/var/lib/dhclient"}) {
      const fs::path base = UnderRoot(root, dir);
      for (const std::string& file : {"dhclient." + name + ".leases", "dhclient-" + name + ".leases"})
        if (auto s = DhclientFile(base / file)) return s;
      if (auto s = ScanDirectory(base, "-" + name + ".lease", false)) return s;
      // The shared file comes last in each directory, after those named for the interface; the
      // parser is given the interface name to pick out its leases.
      if (auto s = DhclientFile(base / "dhclient.leases")) return s;
    }
    // dhcpcd keeps the server's message itself.
    for (const std::string& file :
         {"/var/lib/dhcpcd/" + name + ".lease", "/var/lib/dhcpcd/dhcpcd-" + name + ".lease"}) {
      auto bytes = ReadBoundedFile(UnderRoot(root, file), 64u << 10);
      // A message cut off at the bound is skipped whole, not parsed in part.
      if (bytes && !bytes->Truncated)
        if (auto s = LinuxText::ParseDhcpMessageServer(bytes->Bytes)) return s;
    }
    return std::nullopt;
  }

  std::optional<Contracts::InterfaceCounters> Counters() const override {
    // The six statistics in the order the record takes them, by their sysfs names.
    using S = LinkAttributes::Statistics;
    static constexpr std::pair<const char*, std::uint64_t S::*> Stats[] = {
        {"rx_packets", &S::RxPackets}, {"tx_packets", &S::TxPackets}, {"rx_errors", &S::RxErrors},
        {"tx_errors", &S::TxErrors},   {"rx_dropped", &S::RxDropped}, {"tx_dropped", &S::TxDropped}};
    const LinkAttributes* a = Attrs();
    if (a && !a->Counters) return std::nullopt;
    auto read = [&](std::size_t i) -> std::optional<std::int64_t> {
      if (a) {
        const std::uint64_t v = (*a->Counters).*Stats[i].second;
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;  // as the file's reading refuses it
        return static_cast<std::int64_t>(v);
      }
      try {
        const std::int64_t v = ReadInteger(dir_ / "statistics" / Stats[i].first);
        if (v >= 0) return v;
      } catch (const std::exception&) {
      }
      return std::nullopt;
    };
    Contracts::InterfaceCounters c;
    c.PacketsIn = read(0);
    c.PacketsOut = read(1);
    if (!c.PacketsIn && !c.PacketsOut) return std::nullopt;
    c.ErrorsIn = read(2);
    c.ErrorsOut = read(3);
    c.DiscardsIn = read(4);
    c.DiscardsOut = read(5);
    return c;
  }

 private:
  // Wi-Fi devices are Ethernet-framed too; only their sysfs entry tells them apart. The
  // folder is walked to once (a symbolic link into /sys/devices), both names looked up in it.
  bool IsWireless() const {
    const int dir = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    struct stat st {};
    const bool wireless = ::fstatat(dir, "wireless", &st, 0) == 0 || ::fstatat(dir, "phy80211", &st, 0) == 0;
    ::close(dir);
    return wireless;
  }

  // The link dump's entry, or null: read sysfs.
  const LinkAttributes* Attrs() const { return link_.Attributes ? &*link_.Attributes : nullptr; }

  std::int64_t Type() const { return Attrs() ? Attrs()->Type : ReadInteger(dir_ / "type"); }

  std::optional<std::string> DhclientFile(const fs::path& path) const {
    auto text = ReadBoundedFile(path, LeaseFileBound);
    return text ? LinuxText::ParseDhclientLeases(CompleteLinesUtf8(*text), link_.Name) : std::nullopt;
  }

  // The first file of `dir` whose name ends with `suffix`, read as a key-value lease or a
  // dhclient lease.
  std::optional<std::string> ScanDirectory(const fs::path& dir, const std::string& suffix, bool keyValue) const {
    // At most 512 entries are looked at, matching or not, in the unsorted order the directory
    // gives them. A match without a server does not end the scan, and a directory that cannot be
    // opened gives none.
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (std::size_t seen = 0; !ec && it != end && seen < LeaseDirectoryScan; it.increment(ec), ++seen) {
      const std::string file = it->path().filename().string();
      // The length test comes first because the subtraction would wrap for a name shorter than the
      // suffix. It also rejects a name that is nothing but the suffix.
      if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      auto s = keyValue ? KeyValueLeaseFile(it->path()) : DhclientFile(it->path());
      if (s) return s;
    }
    return std::nullopt;
  }

  // The order of these members matters: dir_ is built from snap_ and link_, so it must be declared
  // after them.
  std::shared_ptr<const Snapshot> snap_;
  LinkInfo link_;
  fs::path dir_;
};

std::vector<LinuxText::DefaultRoute> ReadRoutes(const fs::path& root, std::string_view file, bool v6) {
  auto text = ReadBoundedFile(UnderRoot(root, file), RouteFileBound);
  if (!text) return {};
  // Complete lines only, but the bytes as they are: the interface column is matched
  // against the kernel's names, which need not be UTF-8.
  std::string_view lines = text->Bytes;
  if (text->Truncated) lines = lines.substr(0, lines.rfind('\n') + 1);
  return v6 ? LinuxText::ParseIpv6Routes(lines) : LinuxText::ParseIpv4Routes(lines);
}

LinuxText::ResolverConfig ReadResolver(const fs::path& root) {
  auto read = [&root](std::string_view file) -> std::optional<LinuxText::ResolverConfig> {
    auto text = ReadBoundedFile(UnderRoot(root, file), ConfigFileBound);
    if (!text) return std::nullopt;
    return LinuxText::ParseResolvConf(CompleteLinesUtf8(*text));
  };
  auto config = read("/etc/resolv.conf").value_or(LinuxText::ResolverConfig{});
  // With systemd-resolved's stub the real servers are in its upstream file.
  if (LinuxText::NamesOnlyStubResolver(config))
    if (auto upstream = read("/run/systemd/resolve/resolv.conf"); upstream && !upstream->Servers.empty()) {
      // The stub's file may hold the only suffix, so it is carried over before the upstream
      // configuration replaces it.
      if (!upstream->Suffix) upstream->Suffix = config.Suffix;
      return *upstream;
    }
  return config;
}

// The lowest metric wins and the first route listed wins a tie: metrics 600, 100, 100 select the
// second. No routes give none.
std::optional<std::string> PreferredInterface(const std::vector<LinuxText::DefaultRoute>& routes) {
  const LinuxText::DefaultRoute* best = nullptr;
  for (const auto& r : routes)
    if (best == nullptr || r.Metric < best->Metric) best = &r;
  if (best == nullptr) return std::nullopt;
  return best->Interface;
}

class LinuxInterfaceSource final : public InterfaceSource {
 public:
  LinuxInterfaceSource(fs::path root, LinkLister links) : root_(std::move(root)), links_(std::move(links)) {}

  asio::awaitable<std::vector<std::shared_ptr<const NetworkAdapter>>> EnumerateAsync(
      Util::CancelToken cancel) const override {
    // Cancellation is checked only here; the enumeration then runs to its end without suspending.
    cancel.ThrowIfCancellationRequested();
    co_return Enumerate();
  }

  std::vector<std::shared_ptr<const NetworkAdapter>> Enumerate() const {
    // The links come first, so a failed listing throws before any file is read.
    std::vector<LinkInfo> links = links_();
    auto snap = std::make_shared<Snapshot>();
    snap->Root = root_;
    snap->Routes4 = ReadRoutes(root_, "/proc/net/route", false);
    snap->Routes6 = ReadRoutes(root_, "/proc/net/ipv6_route", true);
    snap->Resolver = ReadResolver(root_);
    // Both families add to one set: IPv4 leaving by eth0 and IPv6 by wlan0 give the resolver's
    // servers to both, and a shared interface is held once.
    if (auto i = PreferredInterface(snap->Routes4)) snap->ResolverInterfaces.insert(*i);
    if (auto i = PreferredInterface(snap->Routes6)) snap->ResolverInterfaces.insert(*i);
    std::vector<std::shared_ptr<const NetworkAdapter>> out;
    out.reserve(links.size());
    // The snapshot must be complete by now, because the adapters see it as const. They share its
    // ownership and so may outlive this source.
    for (auto& l : links) out.push_back(std::make_shared<LinuxAdapter>(snap, std::move(l)));
    return out;
  }

 private:
  fs::path root_;
  LinkLister links_;
};

}  // namespace

// The root and the lister are parameters, so the source can run over a directory tree and a link
// list other than the live system's.
std::shared_ptr<InterfaceSource> MakeLinuxInterfaceSource(fs::path root, LinkLister links) {
  return std::make_shared<LinuxInterfaceSource>(std::move(root), std::move(links));
}

}  // namespace Halvorn::Client::Platform
