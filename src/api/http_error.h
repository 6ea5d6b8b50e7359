#pragma once
// Failures of the HTTP layer and of the connector, as exceptions with a chain of causes.
//
// An HTTP request failure carries its category (name resolution, connection, secure connection,
// protocol, other) and the failure that caused it as its inner cause: a socket error, the
// connector's time-out, a TLS authentication failure, or an Asio/Beast error code.
// `ShortErrorCode` walks that chain and gives the client's short error code.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace Halvorn::Client::Api {

// A socket failure known by its code in the portable set (util/socket_errors.h), such as
// 11001 (host not found) when a name has no address.
class SocketException : public std::runtime_error {
 public:
  explicit SocketException(int portableCode);
  SocketException(int portableCode, const std::string& message);
  int Code() const { return code_; }

 private:
  int code_;
};

// The connector's overall limit ran out: "Connect timed out".
class ConnectTimeoutError : public std::runtime_error {
 public:
  ConnectTimeoutError() : std::runtime_error("Connect timed out") {}
};

// The server's certificate chain or name did not validate.
class TlsAuthenticationError : public std::runtime_error {
 public:
  explicit TlsAuthenticationError(const std::string& message) : std::runtime_error(message) {}
};

// What kind of request failure it was. Other is the unknown kind; Protocol an answer that
// broke HTTP; InvalidResponse one that HTTP/1.1 cannot carry (another version); ResponseEnded
// an answer cut short; ConfigurationLimitExceeded an answer beyond one of our limits (a
// header block larger than the bound, a buffered body larger than its cap).
enum class HttpFailureCategory : std::uint8_t {
  Other,
  NameResolution,
  Connection,
  SecureConnection,
  Protocol,
  InvalidResponse,
  ResponseEnded,
  ConfigurationLimitExceeded,
};

// The category's name as reports show it: "Unknown", "NameResolutionError", "ConnectionError",
// "SecureConnectionError", "HttpProtocolError", "InvalidResponse", "ResponseEnded",
// "ConfigurationLimitExceeded".
std::string_view CategoryName(HttpFailureCategory category);

// One HTTP request that failed before a complete answer arrived.
class HttpRequestError : public std::runtime_error {
 public:
  HttpRequestError(HttpFailureCategory category, const std::string& message, std::exception_ptr inner = nullptr)
      : std::runtime_error(message), category_(category), inner_(std::move(inner)) {}

  HttpFailureCategory Category() const { return category_; }
  // The failure that caused this one; null when there is none.
  const std::exception_ptr& Inner() const { return inner_; }

 private:
  HttpFailureCategory category_;
  std::exception_ptr inner_;
};

// The one wrapping of failures inside the HTTP layer; call it only from a catch block. A
// cancellation (Util::OperationCancelled) and an HttpRequestError pass on as they are; any
// other exception becomes an HttpRequestError of `category` whose message is `context` and the
// failure's own, with the failure as its inner cause.
[[noreturn]] void RethrowAsRequestError(HttpFailureCategory category, std::string_view context);

// The short error code of a failure, walking it and its inner causes:
//   a socket error: 11001, 11002, 11004 give "dns", any other its shared socket-failure name;
//   an Asio error code that is a socket error: the same;
//   the connector's time-out: "connect-timeout";
//   a TLS authentication failure: "tls";
// and when no cause matched, by the request failure's category: "dns", "connect", "tls", "error".
// A failure that is not an HttpRequestError at all and matches nothing gives "error".
std::string ShortErrorCode(const std::exception_ptr& failure);
std::string ShortErrorCode(const std::exception& failure);

// A readable message for an Asio/Beast/SSL error code.
std::string DescribeErrorCode(const boost::system::error_code& ec);

}  // namespace Halvorn::Client::Api
