#pragma once
// One HTTP/1.1 exchange over a connected stream (plain or TLS, see http_connection.h): the
// request head and body go out, the response head comes back, and the body is read on
// demand through HttpBody.
//
// - The response's header block is bounded (MaxHeaderBytes): a server that sends headers
//   without end fails with ConfigurationLimitExceeded instead of filling memory.
// - Interim answers (1xx but 101) are skipped; their heads count against the same bound.
// - As browsers do, a status line without a reason phrase and heads with bare LF line ends are
//   taken (RFC 9112 lets a recipient accept LF); bytes that cannot start "HTTP/" are refused
//   at once. The body keeps the strict rules (chunk lines, lengths).
// - The answer to HEAD has no body.
// - Header values that could start a new header line are left out of the request.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/http_error.h"
#include "util/cancel.h"
#include "util/url.h"

namespace Halvorn::Client::Api {

class HttpConnection;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string Method = "GET";
  Util::Url Url;
  HttpHeaders Headers;                     // sent as given, unless a value is unsafe (then left out)
  std::string Body;                        // an owned body
  std::span<const std::uint8_t> BodyView;  // or a body the caller keeps alive (used when not empty)
  std::optional<std::string> ContentType;
  bool Close = false;  // "Connection: close", a connection of its own
};

// Case-insensitive header lookup; the first one.
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name);

struct HttpResponse {
  int Status = 0;
  HttpHeaders Headers;
  std::string Body;
};

// The answer ended before its head or its announced length was complete.
class ResponseEndedError : public HttpRequestError {
 public:
  ResponseEndedError() : HttpRequestError(HttpFailureCategory::ResponseEnded, "The response ended prematurely.") {}
};

// A response whose headers have arrived and whose body is still to be read. Destroying it
// before the end of the body closes its connection; read to its end, a reusable connection
// goes back to whoever handed it out (the pool).
class HttpBody {
 public:
  class Impl;
  explicit HttpBody(std::shared_ptr<Impl> impl);
  HttpBody(HttpBody&&) noexcept;
  HttpBody& operator=(HttpBody&&) noexcept;
  ~HttpBody();

  int Status() const;
  const HttpHeaders& Headers() const;
  bool AtEnd() const;

  // Reads the body to its end through one 64 KiB buffer, handing each piece to `sink`.
  // More than `limit` bytes is an HttpRequestError. Returns the byte count.
  boost::asio::awaitable<std::uint64_t> ReadToEndAsync(std::function<void(const char*, std::size_t)> sink,
                                                       std::optional<std::uint64_t> limit, Util::CancelToken cancel);

 private:
  std::shared_ptr<Impl> impl_;
};

// The bound on a response's header block, the heads of its interim answers included.
inline constexpr std::size_t MaxHeaderBytes = 64 * 1024;

// The request head: request line, Host (the URL's authority), User-Agent when given, the
// request's own headers, Content-Type and Content-Length for a body, "Connection: close".
std::string RequestHead(const HttpRequest& request, std::size_t bodySize, const std::optional<std::string>& userAgent);

// The parts of reading a head, open to tests: the offset just past the blank line that ends a
// head (LF or CRLF line ends, searched from `from`); whether the bytes so far may still be
// the start of a status line; the head with CRLF line ends and a status line without reason
// phrase given its blank, as the parser wants it.
std::optional<std::size_t> HeadEnd(std::string_view bytes, std::size_t from = 0);
bool CouldStartStatusLine(std::string_view bytes);
std::string NormalisedHead(std::string_view head);

// Takes a connection back once its answer has been read to the end.
using ConnectionReturn = std::function<void(std::shared_ptr<HttpConnection>)>;

struct ExchangeOutcome {
  std::optional<HttpBody> Response;
  bool Retryable = false;  // a pooled connection failed before any byte of the answer
};

// Sends `head` and `body` on the connection and reads the response head. `body` must stay alive until it completes. Failures: HttpRequestError (a broken
// or cut-off answer, the header bound; the socket or TLS failure as the inner cause),
// Util::OperationCancelled.
boost::asio::awaitable<ExchangeOutcome> ExchangeAsync(std::shared_ptr<HttpConnection> connection, std::string head,
                                                      std::span<const std::uint8_t> body, bool headRequest, bool close,
                                                      ConnectionReturn giveBack, Util::CancelToken cancel);

}  // namespace Halvorn::Client::Api
