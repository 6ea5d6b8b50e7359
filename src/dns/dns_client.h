#pragma once
// One question to one DNS server: UDP with one retry, TCP when the UDP answer is truncated.
// No cache and no system configuration; every outcome comes back as a DnsQueryResult.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "dns/dns_message_codec.h"
#include "util/awaitable.h"
#include "util/stopwatch.h"

namespace Halvorn::Client::Util {
class CancelToken;
class Clock;
}  // namespace Halvorn::Client::Util

namespace Halvorn::Client::Platform {
class RandomSource;
}

namespace Halvorn::Client::DnsProtocol {

struct DnsQueryResult {
  std::optional<DnsResponse> Response;
  std::optional<std::string> Error;  // the failure code when there is no response
  double Ms = 0;                     // the whole query, every attempt included
  bool UsedTcp = false;
  bool TruncatedOverUdp = false;

  // A response came and its code is NOERROR.
  bool Ok() const { return Response && Response->Rcode == 0; }
  // The response code's name, else the error, else "error".
  std::string Status() const;

  bool operator==(const DnsQueryResult&) const = default;
  std::string ToString() const;
};

std::ostream& operator<<(std::ostream& os, const DnsQueryResult& result);

struct DnsClient {
  static constexpr std::uint16_t Port = 53;
  static constexpr std::uint16_t EdnsUdpSize = 1232;

  // Asks `server` on port 53, with a query id drawn from `ids` (the platform's cryptographic
  // source). Throws std::invalid_argument for an over-long label (before anything is sent),
  // std::runtime_error when no id can be drawn and OperationCancelled when `cancel` fires;
  // never for a network failure. Each attempt's limit runs on `clock` (the steady clock when null).
  static asio::awaitable<DnsQueryResult> QueryAsync(std::shared_ptr<Platform::RandomSource> ids,
                                                    asio::ip::address server, std::string name, DnsType type,
                                                    std::chrono::milliseconds limit, Util::CancelToken cancel,
                                                    std::shared_ptr<Util::Clock> clock = nullptr);
  // The same at another port (test servers).
  static asio::awaitable<DnsQueryResult> QueryAsync(std::shared_ptr<Platform::RandomSource> ids,
                                                    asio::ip::address server, std::uint16_t port, std::string name,
                                                    DnsType type, std::chrono::milliseconds limit,
                                                    Util::CancelToken cancel,
                                                    std::shared_ptr<Util::Clock> clock = nullptr);

  // Milliseconds rounded to 1 decimal, halves to even.
  static double ElapsedMs(const Util::Stopwatch& stopwatch) { return Util::ElapsedMs(stopwatch); }
  // The report's name of a portable socket-error code ("refused", "connectionaborted", "12345").
  static std::string SocketErrorCode(int portableCode);
};

}  // namespace Halvorn::Client::DnsProtocol
