#pragma once
// HTTP/1.1 client: a pool of connections over the three parts of the HTTP layer.
//
//   connection  http_connection.h  the connected socket that the connection hook hands over
//   TLS         tls_client.h       OpenSSL on that socket (and why not asio::ssl::stream)
//   exchange    http_exchange.h    one request and its response over any connected stream
//
// - https: the URL's host is the server name (SNI only for names) and is checked against the
//   certificate; the chain is validated against OpenSSL's default verify paths (which honour
//   SSL_CERT_FILE). The TLS context is made once, on the first https connection, unless the
//   settings bring one. A certificate observer, when set, sees every server certificate and
//   decides (tls_client.h).
// - Stage callbacks tell a caller when a new connection's TCP connect and TLS handshake have
//   completed, so that it can time them apart from the HTTP exchange.
// - Pooled connections live at most PooledLifetime from their opening; a request that sets
//   Close ("Connection: close") gets a connection of its own that is never pooled.
// - A pooled connection is reused only while a non-blocking peek shows it open and quiet. The
//   server may still close it while the request is on its way; a repeatable request is then
//   sent again, once, on a new connection. A request that stores something on the server is
//   never sent twice (Delivery): the server may have read it before the connection broke.
// - Redirects are followed up to MaxRedirects, never from https to http.
// - No proxy, no compression asked for, none undone.
// - Buffered bodies are capped (MaxBufferedBody); a streamed body is not.
// Failures: HttpRequestError (with the cause inside), Util::OperationCancelled.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/connect_hook.h"
#include "api/http_error.h"
#include "api/http_exchange.h"  // IWYU pragma: export
#include "api/tls_client.h"     // IWYU pragma: export
#include "util/clock.h"
#include "util/url.h"

namespace Halvorn::Client::Api {

struct HttpClientSettings {
  std::optional<std::string> UserAgent;  // the "User-Agent" of every request, when set
  ConnectHook Connect;
  std::chrono::steady_clock::duration PooledLifetime = std::chrono::seconds(60);
  std::shared_ptr<Util::Clock> Time;  // what the pool's lifetime is measured on; the steady clock when empty
  int MaxRedirects = 10;
  std::uint64_t MaxBufferedBody = 32ull << 20;
  std::shared_ptr<const TlsContext> Tls;  // made on the first https connection when empty
  CertificateObserver Observer;           // none: standard validation alone decides
  // Called once per new connection, after its TCP connect and after its TLS handshake.
  std::function<void()> OnTcpConnected;
  std::function<void()> OnTlsEstablished;
};

// Whether the client may send a request a second time after a pooled connection failed
// before any byte of the answer.
enum class Delivery : std::uint8_t {
  Repeatable,  // the request stores nothing: sent again, once, on a new connection
  // Sent once. A pooled connection is taken only when it went idle less than OnceReuseWindow
  // ago (servers close idle connections after seconds, not within one), so a stream of such
  // requests keeps its connections while one after a pause gets a new one.
  Once,
  OnceOnNewConnection,  // sent once, on a connection opened for it
};

inline constexpr std::chrono::milliseconds OnceReuseWindow{1000};

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request; completes when the whole body has arrived (at most MaxBufferedBody).
  boost::asio::awaitable<HttpResponse> SendAsync(HttpRequest request, Util::CancelToken cancel,
                                                 Delivery delivery = Delivery::Repeatable);

  // One request; completes as soon as the headers have arrived.
  boost::asio::awaitable<HttpBody> OpenAsync(HttpRequest request, Util::CancelToken cancel,
                                             Delivery delivery = Delivery::Repeatable);

  // Idle connections in the pool (for tests; on the loop, or while no request runs).
  std::size_t PooledCount() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace Halvorn::Client::Api
