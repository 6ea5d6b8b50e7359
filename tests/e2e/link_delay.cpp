// link_delay DELAY_US IF_A IF_B [IF_A IF_B ...]
//
// A user-space repeater that delays every frame on namespace links (this kernel has no netem):
// each pair of interfaces is one link cut in two, and every frame that arrives on one side
// leaves on the other DELAY_US microseconds later, in both directions. It runs in a namespace
// of its own that holds the cut ends (tests/e2e/icmp_topology.sh --link-delay), with IPv6 off
// there and no addresses, so that the frames pass through it unseen, ARP and neighbour
// discovery included. It carries ICMP test traffic, whose checksums are always complete; a
// frame with a checksum left to offload would leave with it unfinished.
//
// One thread serves every link: a frame waits in its link's queue (a constant delay keeps
// arrival order) and the wait for the next one due is a ppoll with a nanosecond timeout and a
// timer slack of 1 ns. Ends on SIGTERM or SIGINT, or when its parent goes.
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;
void OnSignal(int) { stopping = 1; }

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Frame {
  std::int64_t DueNs;
  std::vector<unsigned char> Bytes;
};

struct Side {
  std::string Name;
  int Fd = -1;
  std::deque<Frame> Out;  // frames that leave through this side
};

int OpenSide(const std::string& name) {
  const unsigned index = if_nametoindex(name.c_str());
  if (index == 0) {
    std::fprintf(stderr, "link_delay: no interface %s\n", name.c_str());
    return -1;
  }
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    std::perror("link_delay: packet socket");
    return -1;
  }
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(index);
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::perror("link_delay: bind");
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);  // our own sends
  int buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 2) % 2 != 0) {
    std::fprintf(stderr, "usage: link_delay DELAY_US IF_A IF_B [IF_A IF_B ...]\n");
    return 2;
  }
  char* end = nullptr;
  const long delayUs = std::strtol(argv[1], &end, 10);
  if (*end != '\0' || delayUs < 0 || delayUs > 10000000) {
    std::fprintf(stderr, "link_delay: bad delay %s\n", argv[1]);
    return 2;
  }
  const std::int64_t delayNs = static_cast<std::int64_t>(delayUs) * 1000;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  prctl(PR_SET_TIMERSLACK, 1UL);
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  std::vector<Side> sides;
  for (int i = 2; i < argc; ++i) {
    Side side;
    side.Name = argv[i];
    side.Fd = OpenSide(side.Name);
    if (side.Fd < 0) return 1;
    sides.push_back(std::move(side));
  }
  std::vector<pollfd> polls(sides.size());
  for (std::size_t i = 0; i < sides.size(); ++i) polls[i] = {sides[i].Fd, POLLIN, 0};
  std::vector<unsigned char> buffer(65536);

  while (!stopping) {
    std::int64_t next = -1;
    for (const auto& s : sides)
      if (!s.Out.empty() && (next < 0 || s.Out.front().DueNs < next)) next = s.Out.front().DueNs;
    timespec wait{};
    timespec* timeout = nullptr;
    if (next >= 0) {
      const std::int64_t left = std::max<std::int64_t>(0, next - NowNs());
      wait.tv_sec = static_cast<time_t>(left / 1000000000);
      wait.tv_nsec = static_cast<long>(left % 1000000000);
      timeout = &wait;
    }
    const int ready = ppoll(polls.data(), polls.size(), timeout, nullptr);
    if (ready < 0 && errno != EINTR) {
      std::perror("link_delay: ppoll");
      return 1;
    }
    const std::int64_t now = NowNs();
    for (std::size_t i = 0; ready > 0 && i < sides.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      Side& peer = sides[i ^ 1];  // the other half of the same link
      for (;;) {
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(sides[i].Fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                   &fromLength);
        if (n <= 0) break;
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        peer.Out.push_back({now + delayNs, std::vector<unsigned char>(buffer.begin(), buffer.begin() + n)});
      }
    }
    const std::int64_t sendAt = NowNs();
    for (auto& s : sides) {
      while (!s.Out.empty() && s.Out.front().DueNs <= sendAt) {
        const auto& bytes = s.Out.front().Bytes;
        if (send(s.Fd, bytes.data(), bytes.size(), 0) < 0 && errno == EAGAIN) break;  // the next round
        s.Out.pop_front();
      }
    }
  }
  return 0;
}
