/*
 * Sends HTTP requests over pooled or new connections and follows redirects. Open loops over the
 * hops and calls OpenOnce for each; that takes a connection from the pool or opens one, then runs
 * the exchange on it. A callback given to the exchange brings the connection back to the pool.
 * Settings and pool live in a shared Impl, which each request holds on to, so a request under way
 * can outlast the HttpClient object.
 */
#include "api/http_client.h"

#include <map>
#include <vector>

#include "api/http_connection.h"
#include "util/socket_errors.h"

namespace Halvorn::Client::Api {

namespace asio = boost::asio;
// Must be owned by a shared_ptr, because OpenOnce calls weak_from_this for the callback that
// returns connections.
class HttpClient::Impl : public std::enable_shared_from_this<HttpClient::Impl> {
 public:
  explicit Impl(HttpClientSettings s) : settings(std::move(s)) {
    if (!settings.Time) settings.Time = Util::SteadyClock();
  }

  // Touched only by the client's coroutines, all on the loop: no lock.
  HttpClientSettings settings;
  struct Idle {
    std::shared_ptr<HttpConnection> Conn;
    Util::Clock::TimePoint Since;  // when it was given back
  };
  // The key is scheme plus authority, so plain and TLS connections to one host stay apart.
  std::map<std::string, std::vector<Idle>> pool;  // the most recently given back last

  std::shared_ptr<const TlsContext> Tls() {
    // Built at the first HTTPS connection and then kept, so later connections share one context.
    if (!settings.Tls) settings.Tls = std::make_shared<TlsContext>();
    return settings.Tls;
  }

  // The most recently given back connection that is still open; with `maxIdle`, only one
  // that has idled less than that (the longer idle ones stay for other requests).
  std::shared_ptr<HttpConnection> TakePooled(const std::string& key, std::optional<Util::Clock::Duration> maxIdle) {
    auto it = pool.find(key);
    if (it == pool.end()) return nullptr;
    auto& idle = it->second;
    const auto now = settings.Time->Now();
    while (!idle.empty()) {
      if (maxIdle && now - idle.back().Since >= *maxIdle) return nullptr;  // older ones idled longer
      auto conn = std::move(idle.back().Conn);
      idle.pop_back();
      // The entry has already left the pool, so a connection that fails this test is dropped and
      // the loop goes on to the next older one.
      if (now - conn->Opened < settings.PooledLifetime && conn->LooksIdle()) {
        conn->Reused = true;
        return conn;
      }
    }
    return nullptr;
  }

  void GiveBack(std::shared_ptr<HttpConnection> conn) {
    // Bytes left in the buffer would be taken for the start of the next response, so such a
    // connection is not pooled.
    if (!conn->Reusable || conn->Buffered() != 0) return;
    const auto now = settings.Time->Now();
    // Age counts from the opening and not from the last use, so steady reuse does not extend a
    // connection's life.
    if (now - conn->Opened >= settings.PooledLifetime) return;
    auto& idle = pool[conn->PoolKey];
    // With 16 idle connections under the key, the one given back is dropped and the older ones
    // stay.
    if (idle.size() < 16) idle.push_back({std::move(conn), now});
  }

  asio::awaitable<std::shared_ptr<HttpConnection>> OpenConnection(const Util::Url& url, Util::CancelToken cancel);
  asio::awaitable<HttpBody> OpenOnce(const HttpRequest& request, Delivery delivery, Util::CancelToken cancel);
  asio::awaitable<HttpBody> Open(HttpRequest request, Delivery delivery, Util::CancelToken cancel);
};

// ---- opening connections ---------------------------------------------------------------------

namespace {

// The exception is rethrown because its type cannot be read from the pointer. Any type other than
// SocketException counts as a connection failure.
bool IsNameFailure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const SocketException& s) {
    return s.Code() == Util::SocketCode::HostNotFound || s.Code() == Util::SocketCode::TryAgain ||
           s.Code() == Util::SocketCode::NoData;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Needs a URL whose EffectivePort has a value. The try block covers the TCP connection alone; a
// failure in StartTlsAsync passes to the caller as it was thrown.
asio::awaitable<std::shared_ptr<HttpConnection>> HttpClient::Impl::OpenConnection(const Util::Url& url,
                                                                                  Util::CancelToken cancel) {
  std::optional<HttpConnection::Socket> socket;
  try {
    socket.emplace(co_await settings.Connect(url.Host, *url.EffectivePort(), cancel));
  } catch (const Util::OperationCancelled&) {
    throw;
  } catch (const std::exception& e) {
    auto inner = std::current_exception();
    // A cancellation can surface as an ordinary connect error, so the token is asked before the
    // failure is put in a category.
    if (cancel.IsCancellationRequested()) throw Util::OperationCancelled();
    const auto category = IsNameFailure(inner) ? HttpFailureCategory::NameResolution : HttpFailureCategory::Connection;
    throw HttpRequestError(category, std::string(e.what()) + " (" + url.Authority() + ")", inner);
  }
  auto conn = std::make_shared<HttpConnection>(std::move(*socket));
  conn->Opened = settings.Time->Now();
  // Must have the same form as `key` in OpenOnce, otherwise a returned connection would never be
  // found again.
  conn->PoolKey = url.Scheme + "://" + url.Authority();
  if (settings.OnTcpConnected) settings.OnTcpConnected();
  if (!url.IsHttps()) co_return conn;
  TlsSettings tls;
  tls.ServerName = url.Host;
  tls.Observer = settings.Observer;
  co_await StartTlsAsync(conn, Tls(), std::move(tls), cancel);
  if (settings.OnTlsEstablished) settings.OnTlsEstablished();
  co_return conn;
}

asio::awaitable<HttpBody> HttpClient::Impl::OpenOnce(const HttpRequest& request, Delivery delivery,
                                                     Util::CancelToken cancel) {
  // BodyView wins over Body when both are set. The span only refers to the bytes, so `request`
  // must stay alive through the exchange; Open keeps it in its own frame.
  const std::span<const std::uint8_t> body =
      !request.BodyView.empty() ? request.BodyView
                                : std::span<const std::uint8_t>(
                                      reinterpret_cast<const std::uint8_t*>(request.Body.data()), request.Body.size());
  const std::string head = RequestHead(request, body.size(), settings.UserAgent);
  const std::string key = request.Url.Scheme + "://" + request.Url.Authority();
  const bool headRequest = request.Method == "HEAD";
  // Runs at most twice: the second round skips the pool, opens a new connection and cannot reach
  // the `continue`.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<HttpConnection> conn;
    if (!request.Close && attempt == 0 && delivery != Delivery::OnceOnNewConnection)
      conn = TakePooled(key, delivery == Delivery::Once ? std::optional<Util::Clock::Duration>(OnceReuseWindow)
                                                         : std::nullopt);
    if (!conn) conn = co_await OpenConnection(request.Url, cancel);
    // The weak pointer keeps an unread body from holding the client's state alive. Once that state
    // is gone, the connection is not pooled.
    ConnectionReturn giveBack = [client = weak_from_this()](std::shared_ptr<HttpConnection> c) {
      if (auto self = client.lock()) self->GiveBack(std::move(c));
    };
    ExchangeOutcome r =
        co_await ExchangeAsync(conn, head, body, headRequest, request.Close, std::move(giveBack), cancel);
    // The pooled connection had gone stale. The server may have read the request before it
    // closed: only a repeatable one goes again.
    if (r.Retryable && attempt == 0 && delivery == Delivery::Repeatable) continue;
    // A request that may not be repeated also ends here when its connection yields no response, so
    // the caller sees a failure and not a second sending.
    if (!r.Response) throw HttpRequestError(HttpFailureCategory::Other, "the connection was closed");
    co_return std::move(*r.Response);
  }
}

// MaxRedirects counts the redirects followed: with 2, up to three requests go out and a third
// redirect is returned as it is. A redirect that cannot be followed is likewise a normal response
// and no error. The delivery mode holds for each hop.
asio::awaitable<HttpBody> HttpClient::Impl::Open(HttpRequest request, Delivery delivery, Util::CancelToken cancel) {
  for (int hop = 0;; ++hop) {
    HttpBody response = co_await OpenOnce(request, delivery, cancel);
    const int status = response.Status();
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || hop >= settings.MaxRedirects) co_return response;
    const auto location = FindHeader(response.Headers(), "Location");
    if (!location) co_return response;
    // Resolved against the URL of this hop, not the first one, so a relative Location works along
    // a chain.
    auto target = Util::ResolveRedirect(request.Url, *location);
    if (!target) co_return response;
    if (request.Url.IsHttps() && !target->IsHttps()) co_return response;  // never down to plain text
    // Read the small redirect body so that its connection can be used again.
    try {
      co_await response.ReadToEndAsync({}, 64 * 1024, cancel);
    } catch (const Util::OperationCancelled&) {
      throw;
    } catch (...) {
    }
    // A 303 turns the request into a GET, a 301 or 302 does so only for a POST, and 307 and 308
    // repeat method and body. Both body members have to be cleared, since OpenOnce would send
    // whichever is left.
    if (status == 303 || ((status == 301 || status == 302) && request.Method == "POST")) {
      request.Method = "GET";
      request.Body.clear();
      request.BodyView = {};
      request.ContentType.reset();
    }
    request.Url = std::move(*target);
  }
}

// ---- the client ------------------------------------------------------------------------------

HttpClient::HttpClient(HttpClientSettings settings) : impl_(std::make_shared<Impl>(std::move(settings))) {}
HttpClient::~HttpClient() = default;

// Includes connections that have expired or been closed by the server, since they leave the pool
// only when TakePooled comes across them.
std::size_t HttpClient::PooledCount() const {
  std::size_t n = 0;
  for (const auto& [key, idle] : impl_->pool) n += idle.size();
  return n;
}

asio::awaitable<HttpBody> HttpClient::OpenAsync(HttpRequest request, Util::CancelToken cancel, Delivery delivery) {
  auto impl = impl_;  // the coroutine keeps the client's state alive
  co_return co_await impl->Open(std::move(request), delivery, std::move(cancel));
}

asio::awaitable<HttpResponse> HttpClient::SendAsync(HttpRequest request, Util::CancelToken cancel,
                                                    Delivery delivery) {
  auto impl = impl_;
  HttpBody body = co_await impl->Open(std::move(request), delivery, cancel);
  HttpResponse out;
  out.Status = body.Status();
  out.Headers = body.Headers();
  std::string text;
  // The text is moved into the response only after the read has completed, so a failure or
  // cancellation midway throws and no partial body is returned.
  co_await body.ReadToEndAsync([&text](const char* p, std::size_t n) { text.append(p, n); },
                               impl->settings.MaxBufferedBody, cancel);
  out.Body = std::move(text);
  co_return out;
}

}  // namespace Halvorn::Client::Api
