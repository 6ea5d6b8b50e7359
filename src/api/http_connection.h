#pragma once
// One connected stream of the HTTP layer: a TCP socket that the connection hook (the
// dual-stack connector, or a caller's own connect step) handed over, in non-blocking mode,
// and, once tls_client.h has run its handshake, an OpenSSL session reading and writing that
// socket directly.
//
// Reads and writes go as far as the kernel allows without waiting and wait (through Asio,
// cancellably) only when there is nothing: a fast body is read many records per wake-up
// instead of one completion per record. Every operation runs on the socket's executor, the
// loop; the one exception is a step of the TLS handshake, which runs on the compute pool
// while the coroutine that started it waits and nothing else uses the connection.
//
// A peer that sends without pause never leaves the socket empty, so no read would wait: after
// ReadBudget bytes taken from the socket (by us, or by OpenSSL through the connection's own
// BIO, handshake included) a reader goes back to the executor before it reads on, and the
// timers, Ctrl+C and the other checks sharing the thread get their turn.
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/cancel.h"

struct ssl_st;  // OpenSSL's SSL

namespace Halvorn::Client::Api {

// What one wake-up may take from the socket before the reader yields (see above).
inline constexpr std::size_t ReadBudget = 256 * 1024;
// HelloRequests a TLS session takes before it fails with OpenSSL's "unexpected message".
inline constexpr unsigned MaxHelloRequests = 4;

class HttpConnection {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  explicit HttpConnection(Socket socket);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  Socket& TcpSocket() { return socket_; }

  // The TLS session that reads and writes the socket from now on (owned; null for plain),
  // through a BIO of the connection that keeps to the read budget.
  void AttachTls(ssl_st* session);
  ssl_st* Tls() const { return tls_.get(); }
  bool IsTls() const { return tls_ != nullptr; }

  // False once a failure, a cut-off body or the end of the stream made it unusable.
  bool Reusable = true;
  bool Reused = false;  // it came out of a pool
  // The pool's bookkeeping: which origin it serves and when it was opened.
  std::string PoolKey;
  std::chrono::steady_clock::time_point Opened = std::chrono::steady_clock::now();

  // Waits until the socket is readable or writable; a cancellation throws OperationCancelled,
  // an error boost::system::system_error.
  boost::asio::awaitable<void> Wait(Socket::wait_type what, const Util::CancelToken& cancel);
  // Where a read stopped short (nothing read, or OpenSSL wants more): yields when the budget
  // stopped it (the socket may still hold data, so waiting for readiness could hang), else
  // waits as Wait does.
  boost::asio::awaitable<void> WaitOrYield(Socket::wait_type what, const Util::CancelToken& cancel);
  // This wake-up's budget is spent.
  bool BudgetSpent() const { return sinceYield_ >= ReadBudget; }
  // Reads what is there, up to the buffer's size, waiting only while nothing is. 0 at end of
  // stream. Failures are boost::system::system_error (errno or an SSL error code).
  boost::asio::awaitable<std::size_t> ReadSome(boost::asio::mutable_buffer into, const Util::CancelToken& cancel);
  boost::asio::awaitable<void> WriteAll(std::array<boost::asio::const_buffer, 2> buffers,
                                        const Util::CancelToken& cancel);

  // Bytes read from the stream that the current response has not consumed yet.
  std::vector<char> In = std::vector<char>(65536);
  std::size_t InStart = 0;
  std::size_t InEnd = 0;
  std::size_t Buffered() const { return InEnd - InStart; }
  const char* BufferedData() const { return In.data() + InStart; }
  void Consume(std::size_t n) { InStart += n; }
  // Appends more bytes to In (moving the unconsumed ones to the front); false at end of stream.
  boost::asio::awaitable<bool> Fill(const Util::CancelToken& cancel);

  // The socket reports itself readable only once this many bytes are waiting (SO_RCVLOWAT).
  void SetLowWater(int bytes);

  // An idle pooled connection is usable when nothing waits to be read on it: the peer has
  // neither closed it nor sent anything unasked.
  bool LooksIdle();

 private:
  struct SslFree {
    void operator()(ssl_st* s) const;
  };

  friend struct BudgetBio;
  std::optional<std::size_t> TryRead(char* out, std::size_t cap);
  [[noreturn]] void Fail(const char* what, int err);
  [[noreturn]] void FailSsl(const char* what);

  Socket socket_;
  std::unique_ptr<ssl_st, SslFree> tls_;
  int lowWater_ = 1;
  std::size_t sinceYield_ = 0;  // bytes taken from the socket since the last wait or yield
  unsigned helloRequests_ = 0;
  bool refuseTls_ = false;  // every further TLS read fails: too many HelloRequests
};

}  // namespace Halvorn::Client::Api
