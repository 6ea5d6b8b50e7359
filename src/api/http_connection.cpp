/*
 * Moves bytes between a non-blocking TCP socket, with or without an OpenSSL session on it, and the
 * coroutines that use it. A read goes down from Fill through ReadSome to TryRead, which takes what
 * is there and never waits; when that yields nothing, WaitOrYield waits for the socket or gives
 * the executor a turn. OpenSSL reaches the same socket through the BudgetBio callbacks, so plain
 * and encrypted reads charge one counter, sinceYield_. A failed read, write or wait clears
 * Reusable before it throws.
 */
#include "api/http_connection.h"

#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/async.h"

namespace Halvorn::Client::Api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
#ifdef MSG_NOSIGNAL
constexpr int NoSignal = MSG_NOSIGNAL;
#else
constexpr int NoSignal = 0;  // SO_NOSIGPIPE on the socket instead
#endif
}  // namespace

void HttpConnection::SslFree::operator()(ssl_st* s) const { SSL_free(s); }

// OpenSSL's reads and writes of the socket. As its own socket BIO does, but a read beyond the
// connection's budget asks OpenSSL to retry later, so that no single SSL_do_handshake or
// SSL_read call works through more than one budget of a peer's records (it would loop over
// a stream of HelloRequests or empty records for as long as the socket never runs dry).
struct BudgetBio {
  // AttachTls stores the connection's address as the BIO's data. The address stays valid because a
  // connection can be neither copied nor moved.
  static HttpConnection& Of(BIO* b) { return *static_cast<HttpConnection*>(BIO_get_data(b)); }

  static int Read(BIO* b, char* out, int len) {
    HttpConnection& c = Of(b);
    BIO_clear_retry_flags(b);
    // No retry flag is set here, so OpenSSL takes the -1 as a fatal error and reports the one
    // raised, instead of asking the caller to wait.
    if (c.refuseTls_) {
      ERR_raise(ERR_LIB_SSL, SSL_R_UNEXPECTED_MESSAGE);
      return -1;
    }
    // The check comes before recv, so the total may overshoot by one read: at 262143 bytes a
    // further recv still runs, and only the one after it is held back.
    if (c.BudgetSpent()) {
      BIO_set_retry_read(b);
      return -1;
    }
    const auto n = ::recv(c.socket_.native_handle(), out, static_cast<std::size_t>(len), MSG_DONTWAIT);
    if (n > 0) {
      c.sinceYield_ += static_cast<std::size_t>(n);
      return static_cast<int>(n);
    }
    if (n == 0) {
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);  // OpenSSL tells an unexpected end by BIO_eof
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return -1;  // errno stays for SSL_ERROR_SYSCALL
  }

  static int Write(BIO* b, const char* in, int len) {
    BIO_clear_retry_flags(b);
    const auto n =
        ::send(Of(b).socket_.native_handle(), in, static_cast<std::size_t>(len), MSG_DONTWAIT | NoSignal);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }

  // OpenSSL flushes after each handshake flight and takes a result of 0 as a failure, so FLUSH
  // must answer 1 although nothing is buffered here. GET_FD serves callers that ask the session
  // for its descriptor.
  static long Ctrl(BIO* b, int cmd, long, void* ptr) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
      case BIO_CTRL_DUP: return 1;
      case BIO_CTRL_EOF: return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
      case BIO_C_GET_FD: {
        const int fd = Of(b).socket_.native_handle();
        if (ptr) *static_cast<int*>(ptr) = fd;
        return fd;
      }
      default: return 0;
    }
  }

  // A server sends a HelloRequest to ask for a new handshake: once in a while after one has
  // finished, never before its ServerHello. OpenSSL skips each one inside the call that
  // reads it and says nothing; a few more than any server needs end the session.
  static void OnMessage(int written, int, int contentType, const void* data, std::size_t length, SSL*,
                        void* arg) {
    if (written || contentType != SSL3_RT_HANDSHAKE || length < 1) return;
    if (static_cast<const unsigned char*>(data)[0] != SSL3_MT_HELLO_REQUEST) return;
    HttpConnection& c = *static_cast<HttpConnection*>(arg);
    // The count runs over the whole session and is never reset: the first four requests pass and
    // the fifth sets the flag. The flag takes effect at the next BudgetBio::Read, since this
    // callback cannot fail the call itself.
    if (++c.helloRequests_ > MaxHelloRequests) c.refuseTls_ = true;
  }

  static BIO_METHOD* Method() {
    // Built once, on first use, and shared by the BIOs of all connections. If the allocation
    // throws, the static stays uninitialised and the next call tries again.
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                   "budgeted socket");
      if (!m) throw std::bad_alloc();
      BIO_meth_set_read(m, Read);
      BIO_meth_set_write(m, Write);
      BIO_meth_set_ctrl(m, Ctrl);
      return m;
    }();
    return method;
  }
};

HttpConnection::HttpConnection(Socket socket) : socket_(std::move(socket)) {
  socket_.non_blocking(true);
#ifdef SO_NOSIGPIPE
  // A write to a connection the peer has closed fails instead of raising SIGPIPE (macOS).
  // On Linux the program ignores SIGPIPE for the whole process.
  int one = 1;
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::AttachTls(ssl_st* session) {
  // Ownership is taken first, so the session is freed with the connection even when BIO_new fails
  // below. OpenSSL refuses to read or write a BIO that is not marked as initialised, hence
  // BIO_set_init.
  tls_.reset(session);
  BIO* bio = BIO_new(BudgetBio::Method());
  if (!bio) throw std::bad_alloc();
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(session, bio, bio);  // the session owns it from here
  SSL_set_msg_callback(session, BudgetBio::OnMessage);
  SSL_set_msg_callback_arg(session, this);
}

void HttpConnection::SetLowWater(int bytes) {
  // The last accepted value is remembered to save a system call per read. When setsockopt fails
  // the old value stays, so the next call with this mark tries again.
  if (bytes == lowWater_) return;
  if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) lowWater_ = bytes;
}

asio::awaitable<void> HttpConnection::Wait(Socket::wait_type what, const Util::CancelToken& cancel) {
  auto [ec] = co_await Util::AwaitOp(cancel, [&](auto done) { return socket_.async_wait(what, done); });
  if (!ec) {
    sinceYield_ = 0;
    co_return;
  }
  Reusable = false;
  // A cancelled wait also ends with an error code, so the token is asked first; otherwise a
  // cancellation would surface as a socket error.
  if (cancel.IsCancellationRequested()) throw Util::OperationCancelled();
  throw boost::system::system_error(ec, "wait");
}

asio::awaitable<void> HttpConnection::WaitOrYield(Socket::wait_type what, const Util::CancelToken& cancel) {
  if (!BudgetSpent()) {
    co_await Wait(what, cancel);
    co_return;
  }
  // Posting puts this coroutine behind the work already queued on the executor. The counter is
  // cleared only once it runs again, which opens a new budget.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  sinceYield_ = 0;
  cancel.ThrowIfCancellationRequested();
}

void HttpConnection::Fail(const char* what, int err) {
  Reusable = false;
  throw boost::system::system_error(boost::system::error_code(err, boost::system::system_category()), what);
}

void HttpConnection::FailSsl(const char* what) {
  Reusable = false;
  // Takes the oldest error as the cause and empties the rest, because the queue belongs to the
  // thread and other sessions on it would see the leftovers.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  throw boost::system::system_error(boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category()),
                                    what);
}

// One attempt without waiting: nullopt means nothing can be had now, 0 the end of the stream,
// anything else the bytes read.
std::optional<std::size_t> HttpConnection::TryRead(char* out, std::size_t cap) {
  if (!tls_) {
    if (BudgetSpent()) return std::nullopt;
    const auto n = ::recv(socket_.native_handle(), out, cap, MSG_DONTWAIT);
    if (n >= 0) {
      sinceYield_ += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    if (errno == EINTR) return std::nullopt;
    Fail("read", errno);
  }
  // SSL_get_error looks at the thread's error queue and the code below at errno, so both must be
  // empty of earlier failures before the call.
  ERR_clear_error();
  errno = 0;
  const int n = SSL_read(tls_.get(), out, static_cast<int>(std::min<std::size_t>(cap, 1 << 30)));
  if (n > 0) return static_cast<std::size_t>(n);
  const int err = SSL_get_error(tls_.get(), n);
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

// Keeps reading until the buffer is full or nothing more is there, since one SSL_read returns at
// most one record. If the stream ends after some bytes, those are returned and the next call
// reports 0.
asio::awaitable<std::size_t> HttpConnection::ReadSome(asio::mutable_buffer into, const Util::CancelToken& cancel) {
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
    // A TLS read can be held up by a write that OpenSSL has to finish first; waiting for
    // readability would then hang.
    co_await WaitOrYield(tls_ && SSL_want_write(tls_.get()) ? tcp::socket::wait_write : tcp::socket::wait_read, cancel);
  }
}

asio::awaitable<bool> HttpConnection::Fill(const Util::CancelToken& cancel) {
  if (InStart > 0) {
    std::memmove(In.data(), In.data() + InStart, Buffered());
    InEnd -= InStart;
    InStart = 0;
  }
  // Only a buffer that is full of unconsumed bytes grows, from 65536 to 131072 and so on. Without
  // this ReadSome would get an empty space to read into and never finish. Pointers from
  // BufferedData are invalid after a Fill.
  if (InEnd == In.size()) In.resize(In.size() * 2);
  const std::size_t n = co_await ReadSome(asio::buffer(In.data() + InEnd, In.size() - InEnd), cancel);
  InEnd += n;
  co_return n > 0;
}

asio::awaitable<void> HttpConnection::WriteAll(std::array<asio::const_buffer, 2> buffers,
                                               const Util::CancelToken& cancel) {
  for (const auto& b : buffers) {
    const char* p = static_cast<const char*>(b.data());
    std::size_t left = b.size();
    while (left > 0) {
      cancel.ThrowIfCancellationRequested();
      bool wait = false;
      if (!tls_) {
        const auto n = ::send(socket_.native_handle(), p, left, MSG_DONTWAIT | NoSignal);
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
        // After a want-read or want-write, p and left are unchanged, so the retry passes the same
        // buffer and length, as OpenSSL demands. Empty buffers never get here, because the loop
        // needs left above 0.
        const int n = SSL_write(tls_.get(), p, static_cast<int>(std::min<std::size_t>(left, 1 << 20)));
        if (n > 0) {
          p += n;
          left -= static_cast<std::size_t>(n);
        } else {
          const int err = SSL_get_error(tls_.get(), n);
          if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ)
            wait = true;
          else if (err == SSL_ERROR_SYSCALL && errno != 0)
            Fail("write", errno);
          else
            FailSsl("write");
        }
      }
      if (wait)
        co_await WaitOrYield(tls_ && SSL_want_read(tls_.get()) ? tcp::socket::wait_read : tcp::socket::wait_write, cancel);
    }
  }
}

bool HttpConnection::LooksIdle() {
  if (tls_ && SSL_pending(tls_.get()) > 0) return false;
  char probe;
  // A result of 0 means the peer has closed and 1 that something waits. On TLS the peek sees raw
  // records, so an alert that has not been read yet also rules the connection out.
  const auto n = ::recv(socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace Halvorn::Client::Api
