#pragma once
// HTTP/1.1 over connections that the connection hook opens, TLS through OpenSSL on top.
//
// - https: the URL's host is the server name (SNI only for names) and is checked against the
//   certificate; the chain is validated against OpenSSL's default verify paths (which honour
//   SSL_CERT_FILE). The TLS context is made once, on the first https connection.
// - Pooled connections live at most PooledLifetime from their opening; a request that sets
//   Close ("Connection: close") gets a connection of its own that is never pooled.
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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/connect_hook.h"
#include "api/http_error.h"
#include "util/url.h"

namespace Halvorn::Client::Api {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string Method = "GET";
    Util::Url Url;
    HttpHeaders Headers;                     // sent as given, unless a value is unsafe (then left out)
    std::string Body;                        // an owned body
    std::span<const std::uint8_t> BodyView;  // or a body the caller keeps alive (used when not empty)
    std::optional<std::string> ContentType;
    bool Close = false;                      // "Connection: close", a connection of its own
};

// Case-insensitive header lookup; the first one.
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name);

struct HttpResponse {
    int Status = 0;
    HttpHeaders Headers;
    std::string Body;
};

// The body ended before its announced length.
class ResponseEndedError : public HttpRequestError {
public:
    ResponseEndedError()
        : HttpRequestError(HttpFailureCategory::Protocol, "The response ended prematurely.") {}
};

// A response whose headers have arrived and whose body is still to be read. Destroying it
// before the end of the body closes its connection; read to its end, a reusable connection
// goes back to the pool.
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
                                                         std::optional<std::uint64_t> limit,
                                                         Util::CancelToken cancel);

private:
    std::shared_ptr<Impl> impl_;
};

struct HttpClientSettings {
    std::optional<std::string> UserAgent;  // the "User-Agent" of every request, when set
    ConnectHook Connect;
    std::chrono::steady_clock::duration PooledLifetime = std::chrono::seconds(60);
    int MaxRedirects = 10;
    std::uint64_t MaxBufferedBody = 32ull << 20;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientSettings settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One request; completes when the whole body has arrived (at most MaxBufferedBody).
    boost::asio::awaitable<HttpResponse> SendAsync(HttpRequest request, Util::CancelToken cancel);

    // One request; completes as soon as the headers have arrived.
    boost::asio::awaitable<HttpBody> OpenAsync(HttpRequest request, Util::CancelToken cancel);

    // Idle connections in the pool (for tests).
    std::size_t PooledCount() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace Halvorn::Client::Api
