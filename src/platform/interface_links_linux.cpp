#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include "platform/interface_links_os.h"
#include "platform/linux_sources.h"

namespace Halvorn::Client::Platform {

// The AF_PACKET entry carries the interface index; the rest of the link data comes from
// the kernel's link dump (ListSystemLinksWithAttributes) or from /sys/class/net.
void ReadLinkEntry(const ifaddrs& entry, LinkInfo& link) {
  if (entry.ifa_addr == nullptr || entry.ifa_addr->sa_family != AF_PACKET) return;
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(entry.ifa_addr);
  if (ll->sll_ifindex > 0) link.Index = ll->sll_ifindex;
}

namespace {

constexpr std::size_t LinkDumpBound = 32u << 20;  // about 10,000 interfaces

const char* OperStateText(unsigned state) {
  // IF_OPER_*, in the words of /sys/class/net/IF/operstate.
  static constexpr const char* Names[] = {"unknown", "notpresent", "down", "lowerlayerdown",
                                          "testing", "dormant",    "up"};
  return state < std::size(Names) ? Names[state] : "unknown";
}

std::string AttributeText(const rtattr* a) {
  const auto* p = static_cast<const char*>(RTA_DATA(a));
  const std::size_t len = RTA_PAYLOAD(a);
  return std::string(p, strnlen(p, len));
}

struct DumpedLink {
  std::string Name;
  LinkAttributes Attributes;
};

// One RTM_NEWLINK message: the interface's name and attributes; none for a message without
// a name.
std::optional<std::pair<int, DumpedLink>> ParseLinkMessage(const nlmsghdr* h) {
  if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return std::nullopt;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  DumpedLink link;
  link.Attributes.Type = info->ifi_type;
  link.Attributes.OperState = "unknown";  // as sysfs says without a state
  bool named = false;
  int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
  for (auto* a = IFLA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    const std::size_t len = RTA_PAYLOAD(a);
    switch (a->rta_type) {
      case IFLA_IFNAME:
        link.Name = AttributeText(a);
        named = true;
        break;
      case IFLA_IFALIAS:
        link.Attributes.Alias = AttributeText(a);
        break;
      case IFLA_MTU:
        if (len >= 4) {
          std::uint32_t mtu = 0;
          std::memcpy(&mtu, RTA_DATA(a), 4);
          link.Attributes.Mtu = mtu;
        }
        break;
      case IFLA_OPERSTATE:
        if (len >= 1) link.Attributes.OperState = OperStateText(*static_cast<const unsigned char*>(RTA_DATA(a)));
        break;
      case IFLA_STATS64:
        // Older kernels send a shorter record; the eight leading counters are in every one.
        if (len >= 8 * sizeof(std::uint64_t)) {
          rtnl_link_stats64 s{};
          std::memcpy(&s, RTA_DATA(a), std::min(len, sizeof s));
          link.Attributes.Counters =
              LinkAttributes::Statistics{s.rx_packets, s.tx_packets, s.rx_errors, s.tx_errors, s.rx_dropped,
                                         s.tx_dropped};
        }
        break;
      default:
        break;
    }
  }
  if (!named) return std::nullopt;
  return std::pair<int, DumpedLink>{info->ifi_index, std::move(link)};
}

// A netlink route socket for the two dumps; closed on every way out.
class RouteSocket {
 public:
  RouteSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ < 0) return;
    timeval limit{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RouteSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  // Sends one dump request of `type` for every family and hands each message of the answer
  // to `each`; true when the dump ended complete (NLMSG_DONE, not interrupted, within bound).
  template <class Each>
  bool Dump(std::uint16_t type, Each&& each) {
    if (fd_ < 0) return false;
    struct {
      nlmsghdr header;
      rtgenmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++seq_;
    request.body.rtgen_family = AF_UNSPEC;
    if (::send(fd_, &request, request.header.nlmsg_len, 0) < 0) return false;
    std::size_t total = 0;
    while (total < LinkDumpBound) {
      ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) return false;
      total += static_cast<std::size_t>(n);
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer_.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_flags & NLM_F_DUMP_INTR) return false;  // the table changed under the dump
        if (h->nlmsg_type == NLMSG_DONE) return true;
        if (h->nlmsg_type == NLMSG_ERROR) return false;
        each(h);
      }
    }
    return false;
  }

 private:
  int fd_;
  std::uint32_t seq_ = 0;
  std::vector<char> buffer_ = std::vector<char>(64u << 10);  // the kernel fills up to 32 KiB a read
};

// One RTM_NEWADDR message as getifaddrs reads it: the local address (IFA_LOCAL, else
// IFA_ADDRESS), the prefix length, the IPv4 label; a link-local IPv6 address is scoped to its
// interface.
struct DumpedAddress {
  int Index = 0;
  UnicastAddress Address;
  std::optional<std::string> Label;
};

std::optional<DumpedAddress> ParseAddressMessage(const nlmsghdr* h) {
  if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return std::nullopt;
  const auto* msg = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  if (msg->ifa_family != AF_INET && msg->ifa_family != AF_INET6) return std::nullopt;
  const std::size_t size = msg->ifa_family == AF_INET ? 4 : 16;
  const void* address = nullptr;
  const void* local = nullptr;
  DumpedAddress out;
  out.Index = static_cast<int>(msg->ifa_index);
  int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
  for (auto* a = IFA_RTA(msg); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type == IFA_ADDRESS && RTA_PAYLOAD(a) >= size) address = RTA_DATA(a);
    if (a->rta_type == IFA_LOCAL && RTA_PAYLOAD(a) >= size) local = RTA_DATA(a);
    if (a->rta_type == IFA_LABEL) out.Label = AttributeText(a);
  }
  const void* bytes = local != nullptr ? local : address;
  if (bytes == nullptr) return std::nullopt;
  if (msg->ifa_family == AF_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), bytes, 4);
    out.Address.Address = asio::ip::address_v4(b);
    out.Address.PrefixLength = std::min<int>(msg->ifa_prefixlen, 32);
  } else {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), bytes, 16);
    asio::ip::address_v6 v6(b);
    if (v6.is_link_local() || v6.is_multicast_link_local()) v6.scope_id(msg->ifa_index);
    out.Address.Address = v6;
    out.Address.PrefixLength = std::min<int>(msg->ifa_prefixlen, 128);
  }
  return out;
}

// The links and their addresses from the two dumps, in getifaddrs' order and grouping (an
// address under a label of its own, eth0:1, makes a link of that name); none when either
// dump failed.
std::optional<std::vector<LinkInfo>> DumpLinks() {
  RouteSocket socket;
  std::vector<LinkInfo> links;
  std::unordered_map<int, std::size_t> byIndex;
  const bool linksDone = socket.Dump(RTM_GETLINK, [&](const nlmsghdr* h) {
    auto dumped = ParseLinkMessage(h);
    if (!dumped) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    LinkInfo l;
    l.Name = std::move(dumped->second.Name);
    l.Flags = info->ifi_flags;
    if (dumped->first > 0) l.Index = dumped->first;
    l.Attributes = std::move(dumped->second.Attributes);
    byIndex.insert_or_assign(dumped->first, links.size());
    links.push_back(std::move(l));
  });
  if (!linksDone) return std::nullopt;
  std::unordered_map<std::string, std::size_t> byName;
  for (std::size_t i = 0; i < links.size(); ++i) byName.try_emplace(links[i].Name, i);
  const bool addressesDone = socket.Dump(RTM_GETADDR, [&](const nlmsghdr* h) {
    auto dumped = ParseAddressMessage(h);
    if (!dumped) return;
    auto owner = byIndex.find(dumped->Index);
    if (owner == byIndex.end()) return;
    const std::string& name = dumped->Label ? *dumped->Label : links[owner->second].Name;
    auto [it, fresh] = byName.try_emplace(name, links.size());
    if (fresh) {
      LinkInfo label;
      label.Name = name;
      label.Flags = links[owner->second].Flags;
      links.push_back(std::move(label));
    }
    links[it->second].Addresses.push_back(dumped->Address);
  });
  if (!addressesDone) return std::nullopt;
  // A label's link is asked for its index by name, as for getifaddrs' names.
  for (auto& l : links)
    if (!l.Index && !l.Attributes)
      if (unsigned index = ::if_nametoindex(l.Name.c_str()); index != 0) l.Index = static_cast<std::int32_t>(index);
  return links;
}

}  // namespace

std::vector<LinkInfo> ListSystemLinksWithAttributes() {
  // Without the dumps, getifaddrs; the properties are then read from /sys.
  if (auto links = DumpLinks()) return std::move(*links);
  return ListSystemLinks();
}

}  // namespace Halvorn::Client::Platform
