#pragma once
// The HTTPS client of the check server's API.
//
// One instance per run, shared by every step. The ordinary calls never throw for network or
// server trouble: they return an ApiResult whose Error holds a short code ("timeout",
// "bad-json", "http-500", "http-403: text", "dns", "connect", "tls", "connect-timeout",
// "error", a socket-failure name, or "first, then second" after a failed fallback). Only a
// cancellation of the caller's own token leaves them as an exception. The latency and load
// calls are used inside a measurement and throw: LoadRefusedException for a refusal by the
// server, HttpRequestError (api/http_error.h) for a transport failure.
//
// Every object handed out by a call is owned by the call: an abandoned call (a step that hit
// its deadline) may outlive its caller's frame and even the CheckApi object safely.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/connect_hook.h"
#include "api/family_policy.h"
#include "api/http_error.h"  // IWYU pragma: export
#include "api/server_set.h"  // IWYU pragma: export
#include "api/start_info.h"  // IWYU pragma: export
#include "contract/json_document.h"
#include "contract/report.h"
#include "util/clock.h"

namespace asio = boost::asio;

namespace Halvorn::Client::Util {
class CancelToken;
}

namespace Halvorn::Client::Api {

// The outcome of one server call.
template <class T>
struct ApiResult {
  std::optional<T> Value;              // the decoded reply; absent when the call failed
  std::optional<std::int32_t> Status;  // the HTTP status; present exactly when the server answered
  std::optional<std::string> Error;    // a short error code or the server's error text
  std::string Via;                     // scheme, host and port of the URL used, without path

  bool Reached() const { return Status.has_value(); }
  bool Ok() const { return Value.has_value(); }

  bool operator==(const ApiResult&) const = default;
};

// Raw body bytes (SendRaw).
using RawBody = std::string;

// The outcome of one size probe: bytes of the body read, and whether the body was complete.
struct ProbeOutcome {
  std::int64_t Bytes = 0;
  bool Complete = false;
  bool operator==(const ProbeOutcome&) const = default;
};

// A ping or load request that the server refused: the HTTP status, message "HTTP 429".
class LoadRefusedException : public std::runtime_error {
 public:
  explicit LoadRefusedException(std::int32_t status)
      : std::runtime_error("HTTP " + std::to_string(status)), Status(status) {}
  std::int32_t Status;
};

class CheckApi {
 public:
  using LoadRefusedException = Api::LoadRefusedException;

  // The user agent must parse as an HTTP product list ("ZelvraCheck/1.0 (macOS 14.5)"; what
  // MakeUserAgent builds always does), otherwise std::invalid_argument. Every time limit except
  // the ping's is multiplied by timeScale. `connect` replaces the dual-stack connector (tests); everything else stays
  // the same. The limits run on `clock` (the platform's; the steady clock when none is given).
  CheckApi(ServerSet servers, std::string userAgent, std::shared_ptr<FamilyPolicy> policy, double timeScale = 1.0,
           ConnectHook connect = {}, std::shared_ptr<Util::Clock> clock = {});
  ~CheckApi();
  CheckApi(const CheckApi&) = delete;
  CheckApi& operator=(const CheckApi&) = delete;

  // POST server + "/v1/start", 8 s; no fallback. A token that is not a safe path segment
  // gives no Value and Error "bad-token".
  asio::awaitable<ApiResult<StartInfo>> StartAsync(Util::Url server, Util::CancelToken cancel);

  // GET on the server's scheme and host with port `port`, "/v1/probe/" + token + "/" + size,
  // "Connection: close", 17 s; the body is counted, not kept. Never throws for network
  // trouble or a cancellation: (bytes so far, false).
  asio::awaitable<ProbeOutcome> ProbeAsync(Util::Url server, std::string token, std::int32_t port, std::int64_t size,
                                           Util::CancelToken cancel);

  // GET server + "/v1/result/" + token, 20 s; the reply as a JSON document; no fallback.
  // Like the other token calls, a token that is no path segment gives Error "bad-token"
  // without a request.
  asio::awaitable<ApiResult<Contracts::JsonValue>> ResultAsync(Util::Url server, std::string token,
                                                               Util::CancelToken cancel);

  // GET "/v1/dns/" + token, 10 s, with fallback.
  asio::awaitable<ApiResult<Contracts::DnsProbeResult>> DnsAsync(std::string token, Util::CancelToken cancel);

  // POST "/v1/sites/" + token with {"hosts":[...]}, 30 s, with fallback.
  asio::awaitable<ApiResult<Contracts::SiteCheckResponse>> SitesAsync(std::string token, std::vector<std::string> hosts,
                                                                      Util::CancelToken cancel);

  // POST "/v1/analyse" with the report, 20 s, with fallback.
  asio::awaitable<ApiResult<Contracts::DiagnosticReport>> AnalyseAsync(Contracts::DiagnosticReport report,
                                                                       Util::CancelToken cancel);

  // POST "/v1/reports" with the report, 20 s. Sent at most once, on a connection of its own;
  // the fallback is tried only when the first attempt failed before the report could leave
  // (name, connection or TLS), since a report the server may have stored must not be sent again.
  asio::awaitable<ApiResult<Contracts::ShareResponse>> ShareAsync(Contracts::DiagnosticReport report,
                                                                  Util::CancelToken cancel);

  // GET server + "/v1/ping" under a 2.5 s limit of its own (not scaled): the elapsed
  // milliseconds, unrounded. A non-2xx status throws LoadRefusedException; the limit throws
  // the cancellation (Util::OperationCancelled); transport failures throw HttpRequestError.
  asio::awaitable<double> PingAsync(Util::Url server, Util::CancelToken cancel);

  // GET server + "/v1/load/" + token + "/download", bounded only by `cancel`; the body is
  // streamed through a 64 KiB buffer and `progress` is called with each read's byte count
  // (on the thread that reads). Returns the total; a body that ends before its announced
  // length returns what arrived (the caller sees the short total). A non-2xx status throws
  // LoadRefusedException, transport failures HttpRequestError, a token that is no path
  // segment std::invalid_argument.
  asio::awaitable<std::int64_t> LoadDownloadAsync(Util::Url server, std::string token,
                                                  std::function<void(std::int64_t)> progress, Util::CancelToken cancel);

  // POST the payload (application/octet-stream) to server + "/v1/load/" + token + "/upload",
  // bounded only by `cancel`; returns the reply's "bytes" member (0 when it has none). The
  // payload must stay alive until the call completes. A reply that is not a JSON object, or
  // whose "bytes" is not a 64-bit integer, throws Contracts::JsonError; otherwise as above.
  // Never sent twice (see Delivery::Once in http_client.h).
  asio::awaitable<std::int64_t> LoadUploadAsync(Util::Url server, std::string token,
                                                std::span<const std::uint8_t> payload, Util::CancelToken cancel);

  // The short error code of an HTTP transport failure (for the speed step's verdict).
  static std::string ErrorCode(const std::exception_ptr& failure) { return ShortErrorCode(failure); }

  const FamilyPolicy& Policy() const;
  const std::string& UserAgent() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The program's user agent: "ZelvraCheck/" + version + " (" + the operating-system description
// + ")". The description is outside text (os-release, sw_vers), so the comment is built to be
// one whatever it holds: a parenthesis without a partner, one nested deeper than a few levels
// and a backslash are sent as quoted pairs; every character outside printable ASCII (controls,
// non-ASCII letters) as "?". A version character that no token may hold becomes "-".
std::string MakeUserAgent(std::string_view version, std::string_view osDescription);

// "scheme://host:port" of a URL (its path, query and fragment cut off); the text itself when it
// does not parse.
std::string ViaOf(const std::string& url);

namespace Detail {
template <class T>
constexpr const char* TypeName = "value";
template <>
inline constexpr const char* TypeName<Contracts::DiagnosticReport> = "DiagnosticReport";
template <>
inline constexpr const char* TypeName<Contracts::DnsProbeResult> = "DnsProbeResult";
template <>
inline constexpr const char* TypeName<Contracts::SiteCheckResponse> = "SiteCheckResponse";
template <>
inline constexpr const char* TypeName<Contracts::ShareResponse> = "ShareResponse";
template <>
inline constexpr const char* TypeName<Contracts::JsonValue> = "JsonValue";

template <class T>
std::string ValueText(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else if constexpr (requires { ToString(v); }) {
    return ToString(v);
  } else {
    return TypeName<T>;
  }
}
}  // namespace Detail

// The text form "ApiResult { Value = ..., Status = 200, Error = , Via = https://h:8445,
// Reached = True, Ok = True }"; an absent member prints as nothing.
template <class T>
std::string ToString(const ApiResult<T>& r) {
  std::string out = "ApiResult { Value = ";
  if (r.Value) out += Detail::ValueText(*r.Value);
  out += ", Status = ";
  if (r.Status) out += std::to_string(*r.Status);
  out += ", Error = ";
  if (r.Error) out += *r.Error;
  out += ", Via = " + r.Via;
  out += r.Reached() ? ", Reached = True" : ", Reached = False";
  out += r.Ok() ? ", Ok = True }" : ", Ok = False }";
  return out;
}

}  // namespace Halvorn::Client::Api
