#include "dns/dns_client.h"

#include <array>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "dns/query_id.h"
#include "util/async.h"
#include "util/cancel.h"
#include "util/rtt_stats.h"
#include "util/socket_errors.h"

namespace Halvorn::Client::DnsProtocol {

namespace {

constexpr std::size_t UdpBufferSize = 4096;

// An error without a name becomes its decimal number.
std::string FailureName(const boost::system::error_code& ec) {
  if (auto name = Util::SocketFailureName(ec)) return *name;
  return std::to_string(ec.value());
}

// How one attempt ended without a response: its time limit, or a failure code.
struct AttemptResult {
  // An attempt sets at most one of the two fields.
  std::optional<DnsResponse> Response;
  std::optional<std::string> Error;  // absent with no response: the time limit passed
};

// An error of the exchange that the caller maps to its own code.
struct SocketFailure {
  // Kept as the raw code because expiredOr must look at the limit before it chooses the error
  // text.
  boost::system::error_code Code;
};

// The time limit of one attempt: a source linked to the caller's token that fires after
// `limit` on the run's clock, reaching each of the attempt's socket operations.
class AttemptLimit {
 public:
  AttemptLimit(const Util::CancelToken& caller, std::chrono::milliseconds limit,
               const std::shared_ptr<Util::Clock>& clock)
      : caller_(caller), linked_(Util::LimitedSource(caller, limit, clock)) {}

  // One socket operation, its result as a tuple with the error code first. Once the limit
  // has passed (or the caller cancelled) it ends as aborted, started or not, so that every
  // caller sees one form; Expired() then tells them apart from a socket's own failure.
  template <class Start>
  auto Run(Start start) -> decltype(Util::AwaitOp(std::declval<Util::CancelToken>(), start)) {
    using Result = typename decltype(Util::AwaitOp(std::declval<Util::CancelToken>(), start))::value_type;
    try {
      co_return co_await Util::AwaitOp(linked_.Token(), std::move(start));
    } catch (const Util::OperationCancelled&) {
    }
    Result aborted{};
    std::get<0>(aborted) = asio::error::operation_aborted;
    co_return aborted;
  }
  bool Expired() const { return linked_.IsCancellationRequested(); }
  // A cancellation by the caller passes on; the limit alone is the caller's to handle.
  void ThrowIfCallerCancelled() const { caller_.ThrowIfCancellationRequested(); }

 private:
  Util::CancelToken caller_;
  Util::CancelSource linked_;
};

// One datagram out, then replies until one carries our id and our question. Datagrams that
// are too short, carry another id or question or come from another address are skipped; only
// the limit ends the wait.
asio::awaitable<AttemptResult> QueryUdpAsync(asio::ip::udp::endpoint server,
                                             std::shared_ptr<const std::vector<std::uint8_t>> query, std::uint16_t id,
                                             std::chrono::milliseconds limit, Util::CancelToken cancel,
                                             std::shared_ptr<Util::Clock> clock) {
  cancel.ThrowIfCancellationRequested();
  AttemptLimit attempt(cancel, limit, clock);
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  if (!ec) socket.connect(server, ec);  // the kernel then drops datagrams from anyone else
  if (ec) co_return AttemptResult{std::nullopt, FailureName(ec)};

  {
    auto send = [&socket, &query](auto done) { return socket.async_send(asio::buffer(*query), done); };
    auto [sendError, sent] = co_await attempt.Run(send);
    (void)sent;
    if (sendError) {
      if (attempt.Expired()) {
        attempt.ThrowIfCallerCancelled();
        co_return AttemptResult{};
      }
      co_return AttemptResult{std::nullopt, FailureName(sendError)};
    }
  }
  std::array<std::uint8_t, UdpBufferSize> buffer;
  for (;;) {
    if (attempt.Expired()) {
      attempt.ThrowIfCallerCancelled();
      co_return AttemptResult{};
    }
    asio::ip::udp::endpoint from;
    auto receive = [&socket, &buffer, &from](auto done) {
      return socket.async_receive_from(asio::buffer(buffer), from, done);
    };
    auto [receiveError, n] = co_await attempt.Run(receive);
    if (receiveError) {
      if (attempt.Expired()) {
        attempt.ThrowIfCallerCancelled();
        co_return AttemptResult{};
      }
      co_return AttemptResult{std::nullopt, FailureName(receiveError)};
    }
    if (from != server) continue;
    if (n < 2 || ((buffer[0] << 8) | buffer[1]) != id) continue;
    std::optional<DnsResponse> reply;
    try {
      reply = DnsMessageCodec::ParseReply(buffer.data(), n, *query);
    } catch (const DnsFormatError&) {
      co_return AttemptResult{std::nullopt, std::string("malformed")};
    }
    if (!reply) continue;  // an answer to another question, whoever sent it: wait on
    co_return AttemptResult{std::move(reply), std::nullopt};
  }
}

// Separate from SocketFailure because an early end of the stream is reported as "tcp-error", not
// under a socket error's name.
class ConnectionClosed : public std::runtime_error {
 public:
  ConnectionClosed() : std::runtime_error("Connection closed mid-message") {}
};

// Fills `buffer` from the stream; the end of the stream before that is ConnectionClosed,
// any other failure a SocketFailure.
asio::awaitable<void> ReceiveExactly(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer,
                                     AttemptLimit& attempt) {
  while (buffer.size() > 0) {
    auto read = [&socket, &buffer](auto done) { return socket.async_read_some(buffer, done); };
    auto [ec, n] = co_await attempt.Run(read);
    if (ec == asio::error::eof || (!ec && n == 0)) throw ConnectionClosed();
    if (ec) throw SocketFailure{ec};
    buffer += n;
  }
}

// The TCP exchange with RFC 1035 framing; one limit covers connect, write and read.
asio::awaitable<AttemptResult> QueryTcpAsync(asio::ip::tcp::endpoint server,
                                             std::shared_ptr<const std::vector<std::uint8_t>> query, std::uint16_t id,
                                             std::chrono::milliseconds limit, Util::CancelToken cancel,
                                             std::shared_ptr<Util::Clock> clock) {
  cancel.ThrowIfCancellationRequested();
  AttemptLimit attempt(cancel, limit, clock);
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const auto expiredOr = [&](const boost::system::error_code& ec) {
    if (attempt.Expired()) {
      attempt.ThrowIfCallerCancelled();
      return AttemptResult{std::nullopt, std::string("tcp-timeout")};
    }
    return AttemptResult{std::nullopt, "tcp-" + FailureName(ec)};
  };
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  if (ec) co_return expiredOr(ec);
  {
    auto connect = [&socket, &server](auto done) { return socket.async_connect(server, done); };
    auto [connectError] = co_await attempt.Run(connect);
    if (connectError) co_return expiredOr(connectError);
  }
  std::vector<std::uint8_t> framed;
  framed.reserve(query->size() + 2);
  framed.push_back(static_cast<std::uint8_t>(query->size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(query->size() & 0xFF));
  framed.insert(framed.end(), query->begin(), query->end());
  for (asio::const_buffer rest = asio::buffer(framed); rest.size() > 0;) {
    auto write = [&socket, &rest](auto done) { return socket.async_write_some(rest, done); };
    auto [writeError, n] = co_await attempt.Run(write);
    if (writeError) co_return expiredOr(writeError);
    rest += n;
  }
  try {
    std::array<std::uint8_t, 2> prefix;
    co_await ReceiveExactly(socket, asio::buffer(prefix), attempt);
    std::vector<std::uint8_t> reply(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
    co_await ReceiveExactly(socket, asio::buffer(reply), attempt);
    std::optional<DnsResponse> response = DnsMessageCodec::ParseReply(reply.data(), reply.size(), *query);
    if (!response) throw DnsFormatError("Question mismatch");
    if (response->Id != id) throw DnsFormatError("ID mismatch");
    co_return AttemptResult{std::move(response), std::nullopt};
  } catch (const SocketFailure& failure) {
    co_return expiredOr(failure.Code);
  } catch (const ConnectionClosed&) {
    co_return AttemptResult{std::nullopt, std::string("tcp-error")};
  } catch (const DnsFormatError&) {
    co_return AttemptResult{std::nullopt, std::string("tcp-error")};
  }
}

asio::awaitable<DnsQueryResult> Exchange(asio::ip::address address, std::uint16_t port,
                                         std::shared_ptr<const std::vector<std::uint8_t>> query, std::uint16_t id,
                                         std::chrono::milliseconds limit, Util::CancelToken cancel,
                                         std::shared_ptr<Util::Clock> clock, Util::Stopwatch stopwatch) {
  DnsQueryResult result;
  AttemptResult udp;
  for (int attempt = 0; attempt < 2; ++attempt) {
    udp = co_await QueryUdpAsync(asio::ip::udp::endpoint(address, port), query, id, limit, cancel, clock);
    if (udp.Response || udp.Error) break;  // a response, a socket error or "malformed" end the phase
  }
  if (!udp.Response) {
    result.Error = udp.Error ? *udp.Error : std::string("timeout");
    result.Ms = DnsClient::ElapsedMs(stopwatch);
    co_return result;
  }
  if (!udp.Response->Truncated) {
    result.Response = std::move(udp.Response);
    result.Ms = DnsClient::ElapsedMs(stopwatch);
    co_return result;
  }
  result.UsedTcp = result.TruncatedOverUdp = true;
  AttemptResult tcp = co_await QueryTcpAsync(asio::ip::tcp::endpoint(address, port), query, id, limit, cancel, clock);
  result.Response = std::move(tcp.Response);
  result.Error = std::move(tcp.Error);
  result.Ms = DnsClient::ElapsedMs(stopwatch);
  co_return result;
}

}  // namespace

// A reply such as NXDOMAIN is a response, so it gives the status here while Error stays empty and
// Ok() is false.
std::string DnsQueryResult::Status() const {
  if (Response) return Response->RcodeName();
  if (Error) return *Error;
  return "error";
}

std::string DnsQueryResult::ToString() const {
  return "DnsQueryResult { Response = " + (Response ? Response->ToString() : std::string()) +
         ", Error = " + Error.value_or("") + ", Ms = " + Util::ShortestText(Ms) +
         ", UsedTcp = " + (UsedTcp ? "True" : "False") +
         ", TruncatedOverUdp = " + (TruncatedOverUdp ? "True" : "False") + ", Ok = " + (Ok() ? "True" : "False") +
         ", Status = " + Status() + " }";
}

std::ostream& operator<<(std::ostream& os, const DnsQueryResult& result) { return os << result.ToString(); }

std::string DnsClient::SocketErrorCode(int portableCode) { return Util::SocketErrorName(portableCode); }

asio::awaitable<DnsQueryResult> DnsClient::QueryAsync(std::shared_ptr<Platform::RandomSource> ids,
                                                      asio::ip::address server, std::string name, DnsType type,
                                                      std::chrono::milliseconds limit, Util::CancelToken cancel,
                                                      std::shared_ptr<Util::Clock> clock) {
  co_return co_await QueryAsync(std::move(ids), server, Port, std::move(name), type, limit, std::move(cancel),
                                std::move(clock));
}

asio::awaitable<DnsQueryResult> DnsClient::QueryAsync(std::shared_ptr<Platform::RandomSource> ids,
                                                      asio::ip::address server, std::uint16_t port, std::string name,
                                                      DnsType type, std::chrono::milliseconds limit,
                                                      Util::CancelToken cancel, std::shared_ptr<Util::Clock> clock) {
  const Util::Stopwatch stopwatch;
  if (!clock) clock = Util::SteadyClock();
  cancel.ThrowIfCancellationRequested();
  if (!ids) throw std::runtime_error("no random source for DNS query ids");
  const std::uint16_t id = DrawQueryId(*ids);
  auto query =
      std::make_shared<const std::vector<std::uint8_t>>(DnsMessageCodec::BuildQuery(id, name, type, EdnsUdpSize));
  co_return co_await Exchange(server, port, std::move(query), id, limit, std::move(cancel), std::move(clock),
                              stopwatch);
}

}  // namespace Halvorn::Client::DnsProtocol
