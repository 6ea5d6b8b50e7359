/*
 * Sends SIP OPTIONS requests over UDP to each target's server and records what was sent, what came
 * back and how long it took. CollectAsync starts one ProbeFamilyAsync task per target and flattens
 * their results. Each task binds its own socket, then probes the two server ports one after the
 * other, sending a request and handing the socket to ReceiveFromAsync until a matching reply
 * arrives or the wait runs out. Silence and socket errors end in a record or an empty list, while
 * cancellation and a missing random source are thrown to the caller.
 */
#include "collectors/sip_collector.h"

#include <array>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "contract/report.h"
#include "parsing/sip_message.h"
#include "platform/random_source.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/task_group.h"
#include "util/cancel.h"
#include "util/stopwatch.h"
#include "util/text.h"

namespace Halvorn::Client::Collectors {

namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

constexpr std::array<std::int32_t, 2> ServerPorts{5060, 5062};
// With no replies at all, a target costs 2 ports x 2 sends x 2000 ms, about 8 s of waiting.
constexpr int SendsPerPort = 2;
constexpr std::chrono::milliseconds ReplyWait = 2000ms;
constexpr std::size_t ReceiveBuffer = 8192;
constexpr std::size_t KeptRequest = 2048;   // code points of the request kept in the record
constexpr std::size_t KeptResponse = 4096;  // code points of the reply kept in the record
constexpr unsigned short LocalAddressPort = 5060;

}  // namespace

std::string SipCollector::RandomHex(Platform::RandomSource& random, std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  random.Fill(raw);
  static constexpr char Digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  // The high nibble goes first, so the byte 0xa7 becomes "a7" and the result has exactly two
  // digits per byte.
  for (std::uint8_t c : raw) {
    out += Digits[c >> 4];
    out += Digits[c & 0x0f];
  }
  return out;
}

bool SipCollector::AcceptsReply(std::string_view text, std::string_view branch) {
  static constexpr std::string_view Marker = "branch=";
  if (text.find(Marker) == std::string_view::npos) return true;
  // The search is case-sensitive and covers the whole text, so one matching branch is enough even
  // when the reply carries several.
  std::string wanted(Marker);
  wanted += branch;
  return text.find(wanted) != std::string_view::npos;
}

std::optional<asio::ip::address> SipCollector::LocalAddressToward(const asio::ip::address& server) {
  // A connected UDP socket learns the route's source address; nothing is sent.
  asio::io_context io;
  // The calls on this socket are all synchronous, so the io_context never has to run.
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(server.is_v6() ? udp::v6() : udp::v4(), ec);
  if (ec) return std::nullopt;
  socket.connect(udp::endpoint(server, LocalAddressPort), ec);
  if (ec) return std::nullopt;
  auto local = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local.address();
}

namespace {

// One attempt's wait: the reply text that matches, or none after ReplyWait. Datagrams from
// another port than the server's are skipped; the sender's address is not compared, since
// servers may answer from another address of theirs.
asio::awaitable<std::optional<std::string>> ReceiveFromAsync(const std::shared_ptr<Util::Clock>& clock,
                                                             udp::socket& socket, udp::endpoint server,
                                                             std::string branch, Util::CancelToken cancel) {
  // The whole loop runs under one ReplyWait: a skipped datagram does not restart the 2000 ms.
  auto receive = [&socket, server, branch](Util::CancelToken linked) -> asio::awaitable<std::optional<std::string>> {
    std::string buffer(ReceiveBuffer, '\0');
    for (;;) {
      linked.ThrowIfCancellationRequested();
      udp::endpoint sender;
      auto start = [&socket, &buffer, &sender](auto done) {
        return socket.async_receive_from(asio::buffer(buffer), sender, done);
      };
      auto [ec, n] = co_await Util::AwaitOp(linked, start);
      // An aborted operation has to surface as a cancellation; as a system_error the caller would
      // count it as a failed attempt and carry on.
      if (ec == asio::error::operation_aborted) throw Util::OperationCancelled();
      if (ec) throw boost::system::system_error(ec);
      if (sender.port() != server.port()) continue;
      // Only the first n bytes belong to this datagram; the rest of the buffer may still hold an
      // earlier, longer one that was skipped.
      std::string text = Util::ToValidUtf8(std::string_view(buffer.data(), n));
      if (SipCollector::AcceptsReply(text, branch)) co_return text;
    }
  };
  try {
    co_return co_await Util::WithTimeout(clock, ReplyWait, std::move(cancel), std::move(receive));
  } catch (const Util::TimeoutError&) {
    co_return std::nullopt;
  }
}

// The records of one family, on a socket of its own.
asio::awaitable<std::vector<Contracts::SipProbeSent>> ProbeFamilyAsync(std::shared_ptr<Util::Clock> clock,
                                                                       std::shared_ptr<Platform::RandomSource> random,
                                                                       SipTarget target, std::string userAgent,
                                                                       Util::CancelToken cancel) {
  std::vector<Contracts::SipProbeSent> records;
  const bool v6 = target.Server.is_v6();
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(v6 ? udp::v6() : udp::v4(), ec);
  // Port 0 lets the system choose a free port. Binding comes before the first send because the
  // chosen number is written into the request itself.
  if (!ec) socket.bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), ec);
  std::uint16_t localPort = 0;
  if (!ec) {
    auto bound = socket.local_endpoint(ec);
    if (!ec) localPort = bound.port();
  }
  // Without a bound socket the target yields no records at all, unlike an unanswered probe, which
  // still yields one per port.
  if (ec) co_return records;

  // The probe socket is bound to the wildcard address, so its own endpoint gives no usable
  // address. Connecting it to find one would make it drop replies from the server's other
  // addresses, hence the separate socket. Loopback stands in when the lookup fails.
  asio::ip::address local = SipCollector::LocalAddressToward(target.Server)
                                .value_or(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                             : asio::ip::address(asio::ip::address_v4::loopback()));
  for (std::int32_t port : ServerPorts) {
    Contracts::SipProbeSent record;
    record.ProbeId = SipCollector::RandomHex(*random, 8);
    record.ServerPort = port;
    record.IpVersion = v6 ? 6 : 4;
    record.LocalAddress = local.to_string();
    record.LocalPort = localPort;

    Parsing::SipMessage::Request request;
    request.Server = target.Server;
    request.ServerPort = port;
    request.Local = local;
    request.LocalPort = localPort;
    request.Token = target.Token;
    request.ProbeId = *record.ProbeId;
    // RFC 3261 has branch values start with z9hG4bK; the 10 random bytes add 20 hex digits that
    // tie a reply to this port's request.
    request.Branch = "z9hG4bK" + SipCollector::RandomHex(*random, 10);
    request.Tag = SipCollector::RandomHex(*random, 6);
    request.CallId = SipCollector::RandomHex(*random, 12);
    request.UserAgent = userAgent;
    // No text at all when a header value could end its line: nothing is sent then.
    std::optional<std::string> text = Parsing::SipMessage::BuildOptions(request);
    // The cut affects only the record; the full text is what gets sent.
    record.Request = std::string(Util::FirstCodePoints(text.value_or(""), KeptRequest));

    const udp::endpoint server(target.Server, static_cast<unsigned short>(port));
    // Both attempts send the same text with the same branch, so a late reply to the first is also
    // accepted during the second. The first accepted reply ends the loop.
    for (int attempt = 0; text && attempt < SendsPerPort; ++attempt) {
      cancel.ThrowIfCancellationRequested();
      // Restarted for each attempt: a reply 30 ms after the second send is recorded as about 30
      // ms, without the first attempt's 2000 ms wait.
      Util::Stopwatch stopwatch;
      auto send = [&socket, &text, &server](auto done) {
        return socket.async_send_to(asio::buffer(*text), server, done);
      };
      auto [sendError, sent] = co_await Util::AwaitOp(cancel, send);
      (void)sent;
      if (sendError == asio::error::operation_aborted) throw Util::OperationCancelled();
      if (sendError) continue;  // a failed attempt
      std::optional<std::string> reply;
      try {
        reply = co_await ReceiveFromAsync(clock, socket, server, request.Branch, cancel);
      } catch (const boost::system::system_error&) {
        continue;  // a socket error on the receive: a failed attempt
      }
      if (!reply) continue;
      record.RttMs = Util::ElapsedMs(stopwatch);
      // Matches any 2xx status line. A reply such as "SIP/2.0 404" still ends the attempts and
      // keeps its time and text, but Answered is false.
      record.Answered = reply->starts_with("SIP/2.0 2");
      record.Response = std::string(Util::FirstCodePoints(*reply, KeptResponse));
      break;
    }
    // Reached whether or not a reply came, so each port leaves a record, even when no request
    // could be built.
    records.push_back(std::move(record));
  }
  co_return records;
}

}  // namespace

asio::awaitable<std::vector<Contracts::SipProbeSent>> SipCollector::CollectAsync(
    std::shared_ptr<const Platform::System> system, std::vector<SipTarget> targets, std::string userAgent,
    Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  // Branch, tag, call id and probe id come from the platform's cryptographic source.
  std::shared_ptr<Platform::RandomSource> random = system ? system->Random : nullptr;
  if (!random) throw std::runtime_error("no random source for the SIP identifiers");
  // One family per target; they run at the same time, each with a socket of its own, and share
  // nothing.
  std::shared_ptr<Util::Clock> clock = Platform::ClockOf(system.get());
  auto probe = [userAgent, random, clock](SipTarget target, Util::CancelToken token) {
    // The arguments are passed by value into the coroutine's frame, so the task does not depend on
    // this lambda staying alive.
    return ProbeFamilyAsync(clock, random, std::move(target), userAgent, std::move(token));
  };
  auto parts = co_await Util::WhenAllOf(std::move(targets), std::move(probe), cancel);
  std::vector<Contracts::SipProbeSent> out;
  // Joined in the order of the parts, which keeps each target's 5060 record ahead of its 5062 one.
  for (auto& part : parts)
    for (auto& record : part) out.push_back(std::move(record));
  co_return out;
}

}  // namespace Halvorn::Client::Collectors
