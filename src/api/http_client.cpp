#include "api/http_client.h"

#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/system_error.hpp>

#include "api/cancel_bridge.h"
#include "api/header_values.h"
#include "api/happy_eyeballs.h"
#include "util/async.h"
#include "util/socket_errors.h"

namespace Halvorn::Client::Api {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (k.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < k.size() && same; ++i) {
            char a = k[i], b = name[i];
            if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
            same = a == b;
        }
        if (same) return v;
    }
    return std::nullopt;
}

namespace {

constexpr std::size_t ReadChunk = 65536;
#ifdef MSG_NOSIGNAL
constexpr int NoSignal = MSG_NOSIGNAL;
#else
constexpr int NoSignal = 0;  // SO_NOSIGPIPE on the socket instead
#endif
constexpr std::size_t HeaderLimit = 64 * 1024;
constexpr std::size_t TlsReadAhead = 64 * 1024;
constexpr std::size_t LowWaterBytes = 256 * 1024;
constexpr std::uint64_t BulkMargin = TlsReadAhead + 17 * 1024 + LowWaterBytes * 2;

// ---- one connection --------------------------------------------------------------------------

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// One connection: the socket in non-blocking mode and, for https, an OpenSSL session reading
// and writing the socket directly. Reads and writes go as far as the kernel allows without
// waiting, and wait (through Asio, cancellably) only when it has nothing: a fast body is
// read many records per wake-up instead of one completion per record.
struct Connection {
    explicit Connection(tcp::socket s) : Socket(std::move(s)), Ex(Socket.get_executor()) {
        Socket.non_blocking(true);
#ifdef SO_NOSIGPIPE
        // A write to a connection the peer has closed fails instead of raising SIGPIPE (macOS).
        // On Linux the program ignores SIGPIPE for the whole process.
        int one = 1;
        ::setsockopt(Socket.native_handle(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    }

    tcp::socket Socket;
    asio::any_io_executor Ex;  // the socket's strand: every operation runs there
    std::unique_ptr<SSL, SslFree> Tls;
    std::string Key;
    Clock::time_point Opened = Clock::now();
    bool Reusable = true;
    bool Reused = false;  // came out of the pool
    // Bytes read from the stream that the current response has not consumed yet.
    std::vector<char> In = std::vector<char>(ReadChunk);
    std::size_t InStart = 0;
    std::size_t InEnd = 0;

    int LowWater = 1;

    std::size_t Buffered() const { return InEnd - InStart; }

    // The socket reports itself readable only once this many bytes are waiting: a fast body is
    // then read in large pieces per wake-up instead of one round through the reactor per
    // segment. Only raised while more than that is sure to come.
    void SetLowWater(int bytes) {
        if (bytes == LowWater) return;
        if (::setsockopt(Socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) LowWater = bytes;
    }

    asio::awaitable<void> Wait(tcp::socket::wait_type what, const Util::CancelToken& cancel) {
        cancel.ThrowIfCancellationRequested();
        Util::CancelBridge bridge(cancel, Ex);
        auto [ec] = co_await Socket.async_wait(what, asio::bind_cancellation_slot(bridge.Slot(), asio::as_tuple(asio::use_awaitable)));
        if (!ec) co_return;
        Reusable = false;
        if (cancel.IsCancellationRequested()) throw Util::OperationCancelled();
        throw boost::system::system_error(ec, "wait");
    }

    [[noreturn]] void Fail(const char* what, int err) {
        Reusable = false;
        throw boost::system::system_error(boost::system::error_code(err, boost::system::system_category()), what);
    }

    [[noreturn]] void FailSsl(const char* what) {
        Reusable = false;
        const unsigned long e = ERR_get_error();
        ERR_clear_error();
        throw boost::system::system_error(
            boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category()), what);
    }

    // One non-blocking read: bytes, 0 at end of stream, or nothing when it would block.
    std::optional<std::size_t> TryRead(char* out, std::size_t cap) {
        if (!Tls) {
            const auto n = ::recv(Socket.native_handle(), out, cap, MSG_DONTWAIT);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
            if (errno == EINTR) return std::nullopt;
            Fail("read", errno);
        }
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(Tls.get(), out, static_cast<int>(std::min<std::size_t>(cap, 1 << 30)));
        if (n > 0) return static_cast<std::size_t>(n);
        const int err = SSL_get_error(Tls.get(), n);
        switch (err) {
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE: return std::nullopt;
            case SSL_ERROR_ZERO_RETURN: return 0;  // close_notify
            case SSL_ERROR_SYSCALL:
                if (ERR_peek_error() == 0 && (errno == 0 || errno == EPIPE)) return 0;  // closed without close_notify
                if (errno != 0) Fail("read", errno);
                FailSsl("read");
            default:
                if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                    ERR_clear_error();
                    return 0;  // the peer closed without close_notify: whether that cut a body short is ours to tell
                }
                FailSsl("read");
        }
    }

    // Reads what is there, up to `cap`, waiting only while nothing is. 0 at end of stream.
    asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer into, const Util::CancelToken& cancel) {
        char* out = static_cast<char*>(into.data());
        const std::size_t cap = into.size();
        std::size_t got = 0;
        for (;;) {
            cancel.ThrowIfCancellationRequested();
            while (got < cap) {
                auto n = TryRead(out + got, cap - got);
                if (!n) break;
                if (*n == 0) {
                    Reusable = false;
                    co_return got;
                }
                got += *n;
            }
            if (got > 0) co_return got;
            co_await Wait(Tls && SSL_want_write(Tls.get()) ? tcp::socket::wait_write : tcp::socket::wait_read, cancel);
        }
    }

    // Fills In with more bytes (moving the unconsumed ones to the front); false at end of stream.
    asio::awaitable<bool> Fill(const Util::CancelToken& cancel) {
        if (InStart > 0) {
            std::memmove(In.data(), In.data() + InStart, Buffered());
            InEnd -= InStart;
            InStart = 0;
        }
        if (InEnd == In.size()) In.resize(In.size() * 2);
        const std::size_t n = co_await ReadSome(asio::buffer(In.data() + InEnd, In.size() - InEnd), cancel);
        InEnd += n;
        co_return n > 0;
    }

    asio::awaitable<void> WriteAll(std::array<asio::const_buffer, 2> buffers, const Util::CancelToken& cancel) {
        for (const auto& b : buffers) {
            const char* p = static_cast<const char*>(b.data());
            std::size_t left = b.size();
            while (left > 0) {
                cancel.ThrowIfCancellationRequested();
                bool wait = false;
                if (!Tls) {
                    const auto n = ::send(Socket.native_handle(), p, left, MSG_DONTWAIT | NoSignal);
                    if (n >= 0) {
                        p += n;
                        left -= static_cast<std::size_t>(n);
                    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                        wait = true;
                    } else {
                        Fail("write", errno);
                    }
                } else {
                    ERR_clear_error();
                    errno = 0;
                    const int n = SSL_write(Tls.get(), p, static_cast<int>(std::min<std::size_t>(left, 1 << 20)));
                    if (n > 0) {
                        p += n;
                        left -= static_cast<std::size_t>(n);
                    } else {
                        const int err = SSL_get_error(Tls.get(), n);
                        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ)
                            wait = true;
                        else if (err == SSL_ERROR_SYSCALL && errno != 0)
                            Fail("write", errno);
                        else
                            FailSsl("write");
                    }
                }
                if (wait)
                    co_await Wait(Tls && SSL_want_read(Tls.get()) ? tcp::socket::wait_read : tcp::socket::wait_write,
                                  cancel);
            }
        }
    }

    // An idle pooled connection is usable when nothing is waiting to be read on it: the peer
    // has neither closed it nor sent anything unasked.
    bool LooksIdle() {
        if (Tls && SSL_pending(Tls.get()) > 0) return false;
        char probe;
        const auto n = ::recv(Socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

enum class BodyMode { None, Length, Chunked, UntilClose };

// How fast a body arrives, to choose the socket's low-water mark: about 5 ms of data at the
// current pace (at most LowWaterBytes). A fast body is then read in large pieces per wake-up,
// while bytes of a slow one are still counted within milliseconds of their arrival.
class ArrivalPace {
public:
    void Add(std::size_t n) {
        const auto now = Clock::now();
        if (bytes_ == 0 && start_ == Clock::time_point()) start_ = now;
        bytes_ += n;
        const auto window = now - start_;
        if (window >= std::chrono::milliseconds(20)) {
            const double perSecond = static_cast<double>(bytes_) / std::chrono::duration<double>(window).count();
            const double mark = perSecond * 0.005;
            lowWater_ = static_cast<int>(std::clamp(mark, 1.0, static_cast<double>(LowWaterBytes)));
            start_ = now;
            bytes_ = 0;
        }
    }
    int LowWater() const { return lowWater_; }

private:
    Clock::time_point start_{};
    std::uint64_t bytes_ = 0;
    int lowWater_ = 1;
};

}  // namespace

// ---- the body of one response ----------------------------------------------------------------

class HttpClient::Impl : public std::enable_shared_from_this<HttpClient::Impl> {
public:
    explicit Impl(HttpClientSettings s) : settings(std::move(s)) {}

    HttpClientSettings settings;
    mutable std::mutex poolMutex;
    std::map<std::string, std::vector<std::shared_ptr<Connection>>> pool;
    std::once_flag tlsOnce;
    std::shared_ptr<ssl::context> tls;

    ssl::context& TlsContext() {
        std::call_once(tlsOnce, [this] {
            auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
            ctx->set_default_verify_paths();  // the system's roots, or SSL_CERT_FILE / SSL_CERT_DIR
            ctx->set_verify_mode(ssl::verify_peer);
            SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
            // Whole records (and more) per read from the socket.
            SSL_CTX_set_read_ahead(ctx->native_handle(), 1);
            SSL_CTX_set_default_read_buffer_len(ctx->native_handle(), TlsReadAhead);
            SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            tls = std::move(ctx);
        });
        return *tls;
    }

    std::shared_ptr<Connection> TakePooled(const std::string& key) {
        std::lock_guard lock(poolMutex);
        auto it = pool.find(key);
        if (it == pool.end()) return nullptr;
        auto& idle = it->second;
        while (!idle.empty()) {
            auto conn = std::move(idle.back());
            idle.pop_back();
            if (Clock::now() - conn->Opened < settings.PooledLifetime && conn->LooksIdle()) {
                conn->Reused = true;
                return conn;
            }
        }
        return nullptr;
    }

    void GiveBack(std::shared_ptr<Connection> conn) {
        if (!conn->Reusable || conn->Buffered() != 0) return;
        if (Clock::now() - conn->Opened >= settings.PooledLifetime) return;
        std::lock_guard lock(poolMutex);
        auto& idle = pool[conn->Key];
        if (idle.size() < 16) idle.push_back(std::move(conn));
    }

    asio::awaitable<std::shared_ptr<Connection>> OpenConnection(const Util::Url& url, Util::CancelToken cancel);
    asio::awaitable<HttpBody> OpenOnce(const HttpRequest& request, Util::CancelToken cancel);
    asio::awaitable<HttpBody> Open(HttpRequest request, Util::CancelToken cancel);
    std::string RequestHead(const HttpRequest& request, std::size_t bodySize) const;
};

class HttpBody::Impl {
public:
    std::weak_ptr<HttpClient::Impl> Client;
    std::shared_ptr<Connection> Conn;
    bool KeepAlive = false;
    int Status = 0;
    HttpHeaders Headers;
    BodyMode Mode = BodyMode::None;
    std::uint64_t Remaining = 0;  // Length mode
    ArrivalPace Pace;
    std::unique_ptr<http::response_parser<http::buffer_body>> Parser;  // Chunked mode
    bool Done = false;

    ~Impl() { Release(); }

    void Release() {
        if (!Conn) return;
        auto conn = std::move(Conn);
        if (Done && KeepAlive)
            if (auto client = Client.lock()) client->GiveBack(std::move(conn));
    }

    void Finish() {
        Done = true;
        if (Conn) Conn->SetLowWater(1);
        Release();
    }

    // Reads the next piece of the body into `out`; 0 at the end. Runs on the connection's strand.
    asio::awaitable<std::size_t> ReadSome(char* out, std::size_t cap, const Util::CancelToken& cancel) {
        if (Done) co_return 0;
        Connection& c = *Conn;
        switch (Mode) {
            case BodyMode::None:
                Finish();
                co_return 0;
            case BodyMode::Length: {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, Remaining));
                std::size_t n;
                if (c.Buffered() > 0) {
                    n = std::min(want, c.Buffered());
                    std::memcpy(out, c.In.data() + c.InStart, n);
                    c.InStart += n;
                } else {
                    // More than the TLS layer can hold (its read-ahead buffer and a record) plus
                    // the mark must still be on its way before the mark may be raised.
                    c.SetLowWater(Remaining > BulkMargin ? Pace.LowWater() : 1);
                    // Straight from the stream into the caller's buffer: no copy in between.
                    n = co_await c.ReadSome(asio::buffer(out, want), cancel);
                    if (n == 0) {
                        c.Reusable = false;
                        throw ResponseEndedError();
                    }
                    Pace.Add(n);
                }
                Remaining -= n;
                if (Remaining == 0) Finish();
                co_return n;
            }
            case BodyMode::UntilClose: {
                std::size_t n;
                if (c.Buffered() > 0) {
                    n = std::min(cap, c.Buffered());
                    std::memcpy(out, c.In.data() + c.InStart, n);
                    c.InStart += n;
                } else {
                    n = co_await c.ReadSome(asio::buffer(out, cap), cancel);
                }
                if (n == 0) Finish();
                co_return n;
            }
            case BodyMode::Chunked: {
                auto& p = *Parser;
                p.get().body().data = out;
                p.get().body().size = cap;
                p.get().body().more = true;
                for (;;) {
                    if (p.is_done()) break;
                    if (c.Buffered() == 0 && !co_await c.Fill(cancel)) {
                        c.Reusable = false;
                        throw ResponseEndedError();
                    }
                    boost::system::error_code ec;
                    const std::size_t used = p.put(asio::buffer(c.In.data() + c.InStart, c.Buffered()), ec);
                    c.InStart += used;
                    if (ec == http::error::need_buffer) break;
                    if (ec == http::error::need_more) {
                        if (!co_await c.Fill(cancel)) {
                            c.Reusable = false;
                            throw ResponseEndedError();
                        }
                        continue;
                    }
                    if (ec) {
                        c.Reusable = false;
                        throw HttpRequestError(HttpFailureCategory::Protocol, "bad chunked body: " + ec.message(),
                                               std::make_exception_ptr(boost::system::system_error(ec)));
                    }
                    if (p.get().body().size < cap) break;  // some data arrived
                }
                const std::size_t n = cap - p.get().body().size;
                if (p.is_done()) {
                    KeepAlive = KeepAlive && p.keep_alive();
                    Finish();
                }
                co_return n;
            }
        }
        co_return 0;
    }
};

HttpBody::HttpBody(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpBody::HttpBody(HttpBody&&) noexcept = default;
HttpBody& HttpBody::operator=(HttpBody&&) noexcept = default;
HttpBody::~HttpBody() = default;

int HttpBody::Status() const { return impl_->Status; }
const HttpHeaders& HttpBody::Headers() const { return impl_->Headers; }
bool HttpBody::AtEnd() const { return impl_->Done; }

namespace {

asio::awaitable<std::uint64_t> ReadToEndOnStrand(std::shared_ptr<HttpBody::Impl> body,
                                                 std::function<void(const char*, std::size_t)> sink,
                                                 std::optional<std::uint64_t> limit, Util::CancelToken cancel) {
    std::vector<char> buffer(ReadChunk);
    std::uint64_t total = 0;
    while (!body->Done) {
        const std::size_t n = co_await body->ReadSome(buffer.data(), buffer.size(), cancel);
        if (n == 0) continue;
        total += n;
        if (limit && total > *limit) {
            if (body->Conn) body->Conn->Reusable = false;
            throw HttpRequestError(HttpFailureCategory::Protocol,
                                   "the response body is larger than " + std::to_string(*limit) + " bytes");
        }
        if (sink) sink(buffer.data(), n);
    }
    co_return total;
}

}  // namespace

asio::awaitable<std::uint64_t> HttpBody::ReadToEndAsync(std::function<void(const char*, std::size_t)> sink,
                                                        std::optional<std::uint64_t> limit, Util::CancelToken cancel) {
    if (impl_->Done || !impl_->Conn) co_return 0;
    auto ex = impl_->Conn->Ex;
    try {
        co_return co_await Detail::RunOn(ex, ReadToEndOnStrand(impl_, std::move(sink), limit, cancel));
    } catch (const Util::OperationCancelled&) {
        throw;
    } catch (const HttpRequestError&) {
        throw;
    } catch (const std::exception& e) {
        throw HttpRequestError(HttpFailureCategory::Other, std::string("reading the response failed: ") + e.what(),
                               std::current_exception());
    }
}

// ---- opening connections ---------------------------------------------------------------------

namespace {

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

asio::awaitable<void> Handshake(std::shared_ptr<Connection> conn, std::string host, bool literal,
                                Util::CancelToken cancel) {
    SSL* s = conn->Tls.get();
    if (!literal) {
        SSL_set_tlsext_host_name(s, host.c_str());  // SNI only for names
        SSL_set1_host(s, host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
    }
    static constexpr unsigned char Alpn[] = "\x08http/1.1";
    SSL_set_alpn_protos(s, Alpn, sizeof Alpn - 1);
    SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
    SSL_set_fd(s, conn->Socket.native_handle());
    SSL_set_connect_state(s);
    for (;;) {
        cancel.ThrowIfCancellationRequested();
        ERR_clear_error();
        errno = 0;
        const int r = SSL_do_handshake(s);
        if (r == 1) co_return;
        const int err = SSL_get_error(s, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            co_await conn->Wait(err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write, cancel);
            continue;
        }
        const long verify = SSL_get_verify_result(s);
        std::exception_ptr inner;
        std::string detail;
        if (verify != X509_V_OK) {
            detail = std::string("the server's certificate did not validate: ") + X509_verify_cert_error_string(verify);
            inner = std::make_exception_ptr(TlsAuthenticationError(detail));
        } else if (err == SSL_ERROR_SYSCALL && errno != 0) {
            const boost::system::error_code ec(errno, boost::system::system_category());
            detail = ec.message();
            inner = std::make_exception_ptr(boost::system::system_error(ec, "TLS handshake"));
        } else {
            const unsigned long e = ERR_get_error();
            const boost::system::error_code ec(static_cast<int>(e), asio::error::get_ssl_category());
            detail = e ? ec.message() : std::string("the connection was closed during the handshake");
            inner = std::make_exception_ptr(boost::system::system_error(ec, "TLS handshake"));
        }
        ERR_clear_error();
        conn->Reusable = false;
        throw HttpRequestError(HttpFailureCategory::SecureConnection,
                               "The SSL connection could not be established: " + detail, inner);
    }
}

}  // namespace

asio::awaitable<std::shared_ptr<Connection>> HttpClient::Impl::OpenConnection(const Util::Url& url,
                                                                              Util::CancelToken cancel) {
    std::optional<tcp::socket> socket;
    try {
        socket.emplace(co_await settings.Connect(url.Host, *url.EffectivePort(), cancel));
    } catch (const Util::OperationCancelled&) {
        throw;
    } catch (const std::exception& e) {
        auto inner = std::current_exception();
        if (cancel.IsCancellationRequested()) throw Util::OperationCancelled();
        const auto category =
            IsNameFailure(inner) ? HttpFailureCategory::NameResolution : HttpFailureCategory::Connection;
        throw HttpRequestError(category, std::string(e.what()) + " (" + url.Authority() + ")", inner);
    }
    auto conn = std::make_shared<Connection>(std::move(*socket));
    conn->Key = url.Scheme + "://" + url.Authority();
    if (!url.IsHttps()) co_return conn;
    conn->Tls.reset(SSL_new(TlsContext().native_handle()));
    if (!conn->Tls) throw HttpRequestError(HttpFailureCategory::SecureConnection, "no TLS session could be made");
    const bool literal = HappyEyeballs::ParseLiteral(url.Host).has_value();
    try {
        co_await Detail::RunOn(conn->Ex, Handshake(conn, url.Host, literal, cancel));
    } catch (const Util::OperationCancelled&) {
        throw;
    } catch (const HttpRequestError&) {
        throw;
    } catch (const std::exception& e) {
        throw HttpRequestError(HttpFailureCategory::SecureConnection,
                               std::string("The SSL connection could not be established: ") + e.what(),
                               std::current_exception());
    }
    co_return conn;
}

std::string HttpClient::Impl::RequestHead(const HttpRequest& r, std::size_t bodySize) const {
    std::string head;
    head.reserve(256);
    head += r.Method;
    head += ' ';
    head += r.Url.RequestTarget();
    head += " HTTP/1.1\r\nHost: ";
    head += r.Url.Authority();
    head += "\r\n";
    if (settings.UserAgent) {
        head += "User-Agent: ";
        head += *settings.UserAgent;
        head += "\r\n";
    }
    for (const auto& [name, value] : r.Headers) {
        bool nameOk = !name.empty();
        for (char ch : name) nameOk = nameOk && ch > 0x20 && ch < 0x7f && ch != ':';
        if (!nameOk || !IsSafeHeaderValue(value)) continue;  // never let a value start a new header
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    const bool hasBody = bodySize > 0 || r.Method == "POST" || r.Method == "PUT";
    if (hasBody && r.ContentType && IsSafeHeaderValue(*r.ContentType)) {
        head += "Content-Type: ";
        head += *r.ContentType;
        head += "\r\n";
    }
    if (hasBody) {
        head += "Content-Length: ";
        head += std::to_string(bodySize);
        head += "\r\n";
    }
    if (r.Close) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

namespace {

struct ExchangeResult {
    std::shared_ptr<HttpBody::Impl> Body;
    bool Retryable = false;  // a reused connection failed before any byte of the answer
};

// Sends the request and reads the response head. Runs on the connection's strand.
asio::awaitable<ExchangeResult> Exchange(std::shared_ptr<Connection> conn, std::string head,
                                         std::span<const std::uint8_t> body, bool close,
                                         Util::CancelToken cancel) {
    ExchangeResult out;
    try {
        co_await conn->WriteAll({asio::buffer(head), asio::buffer(body.data(), body.size())}, cancel);
    } catch (const boost::system::system_error&) {
        if (!conn->Reused) throw;
        out.Retryable = true;
        co_return out;
    }
    auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
    for (;;) {
        parser->header_limit(HeaderLimit);
        parser->body_limit(boost::none);
        bool gotAny = conn->Buffered() > 0;
        while (!parser->is_header_done()) {
            if (conn->Buffered() == 0) {
                bool more;
                try {
                    more = co_await conn->Fill(cancel);
                } catch (const boost::system::system_error&) {
                    if (conn->Reused && !gotAny) {
                        out.Retryable = true;
                        co_return out;
                    }
                    throw;
                }
                if (!more) {
                    conn->Reusable = false;
                    if (conn->Reused && !gotAny) {
                        out.Retryable = true;
                        co_return out;
                    }
                    throw ResponseEndedError();
                }
                gotAny = true;
            }
            boost::system::error_code ec;
            const std::size_t used = parser->put(asio::buffer(conn->In.data() + conn->InStart, conn->Buffered()), ec);
            conn->InStart += used;
            if (ec == http::error::need_more) {
                if (!co_await conn->Fill(cancel)) {
                    conn->Reusable = false;
                    throw ResponseEndedError();
                }
                continue;
            }
            if (ec) {
                conn->Reusable = false;
                throw HttpRequestError(HttpFailureCategory::Protocol, "bad response: " + ec.message(),
                                       std::make_exception_ptr(boost::system::system_error(ec)));
            }
        }
        const int status = static_cast<int>(parser->get().result_int());
        if (status >= 100 && status < 200 && status != 101) {
            parser = std::make_unique<http::response_parser<http::buffer_body>>();  // an interim answer
            continue;
        }
        break;
    }
    auto b = std::make_shared<HttpBody::Impl>();
    b->Conn = conn;
    b->Status = static_cast<int>(parser->get().result_int());
    for (const auto& field : parser->get())
        b->Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    b->KeepAlive = !close && parser->keep_alive() && parser->get().version() == 11;
    if (parser->is_done()) {
        b->Mode = BodyMode::None;
    } else if (parser->chunked()) {
        b->Mode = BodyMode::Chunked;
        b->Parser = std::move(parser);
    } else if (auto length = parser->content_length()) {
        b->Mode = BodyMode::Length;
        b->Remaining = *length;
        if (*length == 0) b->Mode = BodyMode::None;
    } else {
        b->Mode = BodyMode::UntilClose;
        b->KeepAlive = false;
    }
    out.Body = std::move(b);
    co_return out;
}

}  // namespace

asio::awaitable<HttpBody> HttpClient::Impl::OpenOnce(const HttpRequest& request, Util::CancelToken cancel) {
    const std::span<const std::uint8_t> body =
        !request.BodyView.empty()
            ? request.BodyView
            : std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(request.Body.data()),
                                            request.Body.size());
    const std::string head = RequestHead(request, body.size());
    const std::string key = request.Url.Scheme + "://" + request.Url.Authority();
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<Connection> conn;
        if (!request.Close && attempt == 0) conn = TakePooled(key);
        if (!conn) conn = co_await OpenConnection(request.Url, cancel);
        ExchangeResult r;
        try {
            r = co_await Detail::RunOn(conn->Ex, Exchange(conn, head, body, request.Close, cancel));
        } catch (const Util::OperationCancelled&) {
            throw;
        } catch (const HttpRequestError&) {
            throw;
        } catch (const std::exception& e) {
            throw HttpRequestError(HttpFailureCategory::Other, std::string("the request failed: ") + e.what(),
                                   std::current_exception());
        }
        if (r.Retryable && attempt == 0) continue;  // the pooled connection had gone stale
        if (!r.Body) throw HttpRequestError(HttpFailureCategory::Other, "the connection was closed");
        r.Body->Client = weak_from_this();
        co_return HttpBody(std::move(r.Body));
    }
}

asio::awaitable<HttpBody> HttpClient::Impl::Open(HttpRequest request, Util::CancelToken cancel) {
    for (int hop = 0;; ++hop) {
        HttpBody response = co_await OpenOnce(request, cancel);
        const int status = response.Status();
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (!redirect || hop >= settings.MaxRedirects) co_return response;
        const auto location = FindHeader(response.Headers(), "Location");
        if (!location) co_return response;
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

std::size_t HttpClient::PooledCount() const {
    std::lock_guard lock(impl_->poolMutex);
    std::size_t n = 0;
    for (const auto& [key, idle] : impl_->pool) n += idle.size();
    return n;
}

asio::awaitable<HttpBody> HttpClient::OpenAsync(HttpRequest request, Util::CancelToken cancel) {
    auto impl = impl_;  // the coroutine keeps the client's state alive
    co_return co_await impl->Open(std::move(request), std::move(cancel));
}

asio::awaitable<HttpResponse> HttpClient::SendAsync(HttpRequest request, Util::CancelToken cancel) {
    auto impl = impl_;
    HttpBody body = co_await impl->Open(std::move(request), cancel);
    HttpResponse out;
    out.Status = body.Status();
    out.Headers = body.Headers();
    std::string text;
    co_await body.ReadToEndAsync([&text](const char* p, std::size_t n) { text.append(p, n); },
                                 impl->settings.MaxBufferedBody, cancel);
    out.Body = std::move(text);
    co_return out;
}

}  // namespace Halvorn::Client::Api
