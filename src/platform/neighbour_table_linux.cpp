// The neighbour tables on Linux: /proc/net/arp for IPv4, a netlink dump for IPv6.
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "parsing/neighbour_parsers.h"
#include "platform/bounded_file.h"
#include "platform/linux_net_text.h"
#include "platform/icmp_echo.h"
#include "platform/linux_sources.h"
#include "platform/neighbour_table.h"
#include "util/async.h"

namespace Halvorn::Client::Platform {

namespace fs = std::filesystem;

// One datagram to the discard port: the kernel has to resolve the neighbour to send it.
// The lead's ICMP engine can take this place (one echo) without touching the callers.
void SendNeighbourTouch(const asio::ip::address_v4& gateway) {
  // Non-blocking, so the send cannot hold up the calling thread. Without a socket the touch is
  // skipped and the caller's polling simply runs on to its deadline.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(9);
  auto bytes = gateway.to_bytes();
  std::memcpy(&peer.sin_addr, bytes.data(), 4);
  const char payload = 0;
  (void)::sendto(fd, &payload, 1, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  ::close(fd);
}

namespace {

constexpr std::size_t ArpFileBound = 4u << 20;
// Checked before each receive, not within one, so a dump can pass it by less than one buffer.
constexpr std::size_t NetlinkDumpBound = 8u << 20;

std::vector<Parsing::NeighbourEntry> ReadArpFile(const fs::path& root) {
  auto text = ReadBoundedFile(UnderRoot(root, "/proc/net/arp"), ArpFileBound);
  // An unreadable file looks the same as an empty table to both callers.
  if (!text) return {};
  return LinuxText::ParseArp(CompleteLinesUtf8(*text));
}

// The usable IPv6 neighbours of the kernel's table.
std::vector<Parsing::NeighbourEntry> DumpIpv6Neighbours() {
  std::vector<Parsing::NeighbourEntry> out;
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return out;
  // One second for each receive, not for the whole dump. Without it a missing end message would
  // block this thread for good; with it the receive fails and the entries gathered so far are
  // returned.
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The body must follow the header directly, where the kernel looks for it: 16 bytes of header
  // and 12 of ndmsg give a message length of 28.
  struct {
    nlmsghdr header;
    ndmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ndm_family = AF_INET6;
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
    ::close(fd);
    return out;
  }
  // Aligned because the bytes are read in place as nlmsghdr structures.
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  std::size_t total = 0;
  bool done = false;
  // A dump can span several datagrams, each holding several messages, so the outer loop receives
  // until an end or error message. The flag is needed because the break below leaves only the
  // inner loop.
  while (!done && total < NetlinkDumpBound) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      // The length is checked before the body is read, so a message too short to hold an ndmsg is
      // passed over.
      if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) continue;
      const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
      // States in which the kernel holds a hardware address for the neighbour. Incomplete and
      // failed entries are left out, and so are NUD_NOARP ones, which need no resolution.
      constexpr int usable = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
      if (nd->ndm_family != AF_INET6 || !(nd->ndm_state & usable)) continue;
      std::optional<asio::ip::address_v6> address;
      std::optional<std::string> mac;
      // What remains after header and body is attributes: a 60-byte message leaves 60 - 28 = 32,
      // enough for an IPv6 address (4 + 16 = 20) and a MAC (4 + 6, padded to 12).
      int attrLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<ndmsg*>(nd) + 1); RTA_OK(a, attrLeft);
           a = RTA_NEXT(a, attrLeft)) {
        const std::size_t len = RTA_PAYLOAD(a);
        if (a->rta_type == NDA_DST && len == 16) {
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), RTA_DATA(a), 16);
          address = asio::ip::address_v6(b);
        } else if (a->rta_type == NDA_LLADDR && len == 6) {
          const auto* p = static_cast<const unsigned char*>(RTA_DATA(a));
          // Six pairs of digits and five colons make 17 characters, plus the terminator.
          char text[18];
          std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", p[0], p[1], p[2], p[3], p[4], p[5]);
          mac = Parsing::NeighbourParsers::NormalizeMac(text);
        }
      }
      // An entry is of use only with both its address and a six-byte hardware address.
      if (!address || !mac) continue;
      char name[IF_NAMESIZE] = {};
      std::optional<std::string> device;
      // The interface may have gone since the dump; the entry is then kept without a device name.
      if (::if_indextoname(static_cast<unsigned>(nd->ndm_ifindex), name) != nullptr) device = name;
      out.push_back({*address, device, mac});
    }
  }
  ::close(fd);
  return out;
}

// Serves both as the echo's limit and as the deadline for polling. The deadline is set before the
// echo starts, so time spent on the echo is taken from the polling.
constexpr std::chrono::milliseconds TouchWait{500};

// Every ARP read goes through `root_`, so another root makes both methods read that tree's file.
// The echo engine may be null, the clock not: a null one is replaced by the steady clock.
class LinuxNeighbourTable final : public NeighbourTable {
 public:
  LinuxNeighbourTable(fs::path root, std::shared_ptr<IcmpEcho> icmp, std::shared_ptr<Util::Clock> clock)
      : root_(std::move(root)), icmp_(std::move(icmp)), clock_(clock ? std::move(clock) : Util::SteadyClock()) {}

  asio::awaitable<void> TouchAsync(asio::ip::address_v4 gateway, Util::CancelToken cancel) const override {
    // The touch's own wait: the entry completes within one round trip on a live link.
    const auto deadline = clock_->After(TouchWait);
    if (icmp_) {
      // One echo makes the kernel resolve the gateway's hardware address; whether it is
      // answered does not matter (a router may ignore echo and still answer ARP).
      EchoRequest echo;
      echo.Target = gateway;
      echo.Limit = TouchWait;
      co_await icmp_->EchoAsync(std::move(echo), cancel);
    } else {
      SendNeighbourTouch(gateway);
    }
    // The table is read before the clock is checked, so an entry already present ends the touch
    // without a pause, and a spent deadline still gets one last look. Pauses of 20 ms allow at
    // most about 25 rounds in 500 ms.
    for (;;) {
      for (const auto& e : ReadArpFile(root_))
        if (e.Address == asio::ip::address(gateway)) co_return;
      if (clock_->Now() >= deadline) co_return;
      co_await Util::Delay(clock_, std::chrono::milliseconds(20), cancel);
    }
  }

  asio::awaitable<std::vector<Parsing::NeighbourEntry>> ReadAsync(Util::CancelToken cancel) const override {
    cancel.ThrowIfCancellationRequested();
    auto entries = ReadArpFile(root_);
    // The IPv6 table lives only in the kernel of the running system, never in a tree.
    if (root_ == fs::path("/"))
      for (auto& e : DumpIpv6Neighbours()) entries.push_back(std::move(e));
    co_return entries;
  }

 private:
  fs::path root_;
  std::shared_ptr<IcmpEcho> icmp_;
  std::shared_ptr<Util::Clock> clock_;
};

}  // namespace

std::shared_ptr<NeighbourTable> MakeLinuxNeighbourTable(fs::path root, std::shared_ptr<IcmpEcho> icmp,
                                                        std::shared_ptr<Util::Clock> clock) {
  return std::make_shared<LinuxNeighbourTable>(std::move(root), std::move(icmp), std::move(clock));
}

}  // namespace Halvorn::Client::Platform
