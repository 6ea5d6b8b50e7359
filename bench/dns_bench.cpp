// DNS client and codec measurements; bench/dns_bench.sh runs them in a namespace against a local
// unbound, beside kdig and dig.
//
//   zc_dns_bench once SERVER NAME         one A query (the process's whole run is what is timed)
//   zc_dns_bench rtt SERVER NAME COUNT    COUNT queries one after the other: median, p95 per query
//   zc_dns_bench step NAMES SERVER...     the whole DNS check: its wall time, the slowest and the
//                                         sum of its lookups (NAMES: comma-separated sites)
//   zc_dns_bench parse SERVER NAME        parse throughput of a real reply against copying it
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "collectors/dns_collector.h"
#include "platform/random_source.h"
#include "dns/dns_client.h"
#include "dns/dns_message_codec.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/cancel.h"

using namespace Halvorn::Client;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

DnsProtocol::DnsQueryResult QueryOnce(const std::string& server, const std::string& name) {
  auto query = DnsProtocol::DnsClient::QueryAsync(Platform::MakeSystemRandom(), asio::ip::make_address(server), name,
                                                  DnsProtocol::DnsType::A, 2000ms, {});
  return Util::RunSync(std::move(query));
}

int Once(const std::string& server, const std::string& name) {
  const auto r = QueryOnce(server, name);
  return r.Response ? 0 : 1;
}

int Rtt(const std::string& server, const std::string& name, int count) {
  std::vector<double> us;
  QueryOnce(server, name);  // warm the pool and the resolver's cache
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const auto r = QueryOnce(server, name);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!r.Response) {
      std::fprintf(stderr, "query failed: %s\n", r.Status().c_str());
      return 1;
    }
  }
  std::sort(us.begin(), us.end());
  std::printf("zc client: %d queries, median %.1f us, p95 %.1f us, min %.1f us\n", count, us[us.size() / 2],
              us[static_cast<std::size_t>(us.size() * 0.95)], us.front());
  return 0;
}

int Step(const std::string& names, std::vector<std::string> servers) {
  std::vector<std::string> sites;
  for (std::size_t start = 0; start < names.size();) {
    const std::size_t comma = std::min(names.find(',', start), names.size());
    if (comma > start) sites.push_back(names.substr(start, comma - start));
    start = comma + 1;
  }
  std::vector<asio::ip::address> addresses;
  for (const auto& s : servers) addresses.push_back(asio::ip::make_address(s));
  const auto start = Clock::now();
  auto work =
      Collectors::DnsCollector::CollectAsync(Platform::MakeSystem(), addresses, std::nullopt, "zone.test", sites, {});
  const auto outcome = Util::RunSync(std::move(work));
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  double slowest = 0, sum = 0;
  for (const auto& l : outcome.Lookups) {
    slowest = std::max(slowest, l.Ms.value_or(0));
    sum += l.Ms.value_or(0);
  }
  std::printf("step: %zu lookups at %zu servers, wall %.1f ms, slowest lookup %.1f ms, sum of lookups %.1f ms\n",
              outcome.Lookups.size(), servers.size(), wall, slowest, sum);
  return 0;
}

// One raw exchange, so that the benchmark parses what the resolver really sent.
std::vector<std::uint8_t> FetchReply(const std::string& server, const std::string& name) {
  const auto query = DnsProtocol::DnsMessageCodec::BuildQuery(0x4242, name, DnsProtocol::DnsType::A, 1232);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<std::uint8_t> reply(4096);
  const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
  ::close(fd);
  reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return reply;
}

template <class F>
double NsPerOp(F&& f) {
  // Repeat until at least 0.5 s has passed; report the best of three rounds.
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    std::size_t ops = 0;
    const auto start = Clock::now();
    Clock::duration elapsed{};
    do {
      for (int i = 0; i < 1000; ++i) f();
      ops += 1000;
      elapsed = Clock::now() - start;
    } while (elapsed < 500ms);
    best = std::min(best, std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(ops));
  }
  return best;
}

int Parse(const std::string& server, const std::string& name) {
  const auto reply = FetchReply(server, name);
  if (reply.size() < 12) {
    std::fprintf(stderr, "no reply\n");
    return 1;
  }
  const auto parsed = DnsProtocol::DnsMessageCodec::Parse(reply.data(), reply.size());
  std::size_t sink = 0;
  const double parseNs = NsPerOp([&] {
    const auto r = DnsProtocol::DnsMessageCodec::Parse(reply.data(), reply.size());
    sink += r.Answers.size();
  });
  std::vector<std::uint8_t> copy;
  const double copyNs = NsPerOp([&] {
    copy = reply;  // the floor: a heap copy of the message
    sink += copy[sink % copy.size()];
  });
  const double mb = static_cast<double>(reply.size()) / 1e6;
  std::printf("reply: %zu bytes, %zu answers (%s)\n", reply.size(), parsed.Answers.size(), parsed.RcodeName().c_str());
  std::printf("parse: %.0f ns/message, %.0f MB/s, %.2f M messages/s\n", parseNs, mb / (parseNs * 1e-9), 1e3 / parseNs);
  std::printf("copy:  %.0f ns/message, %.0f MB/s (floor)\n", copyNs, mb / (copyNs * 1e-9));
  std::printf("parse / copy: %.1fx  (sink %zu)\n", parseNs / copyNs, sink % 10);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "once") return Once(args[1], args[2]);
    if (args.size() == 4 && args[0] == "rtt") return Rtt(args[1], args[2], std::stoi(args[3]));
    if (args.size() >= 3 && args[0] == "step") return Step(args[1], {args.begin() + 2, args.end()});
    if (args.size() == 3 && args[0] == "parse") return Parse(args[1], args[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zc_dns_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: zc_dns_bench once|rtt|step|parse ... (see the source)\n");
  return 2;
}
