// Fuzz target for the HTTP layer's reading of an answer: the exchange runs on one end of a
// local socket pair whose other end holds the input and is then shut for writing, so the
// response head (with its bound), interim answers, chunked, sized and until-close bodies are
// read by the same code as on a real connection. No network: the pair never leaves the process.
// The first byte chooses HEAD (bit 0), "Connection: close" (bit 1) and how the answer arrives
// (bits 2-4): at once, or in pieces of 1 to 16384 bytes handed over between the reader's waits.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http_connection.h"
#include "api/http_error.h"
#include "api/http_exchange.h"
#include "fuzz_support.h"
#include "util/cancel.h"

namespace {

namespace asio = boost::asio;
using namespace Halvorn::Client;
using Api::HttpConnection;

constexpr std::uint64_t BodyLimit = 1 << 20;

struct Fd {
  int Value = -1;
  ~Fd() {
    if (Value >= 0) ::close(Value);
  }
};

asio::awaitable<void> Exchange(std::shared_ptr<HttpConnection> connection, bool headRequest, bool close) {
  auto returned = std::make_shared<bool>(false);
  Api::ConnectionReturn giveBack = [returned](std::shared_ptr<HttpConnection>) { *returned = true; };
  std::string head = "GET / HTTP/1.1\r\nHost: fuzz.example\r\n\r\n";
  Api::ExchangeOutcome outcome = co_await Api::ExchangeAsync(connection, std::move(head), {}, headRequest, close,
                                                             std::move(giveBack), Util::CancelToken());
  if (!outcome.Response) co_return;
  Api::HttpBody body = std::move(*outcome.Response);
  // Beast takes any three digits ("001" too); callers treat what is not theirs as a failure.
  if (body.Status() < 0 || body.Status() > 999) ZcFuzz::Broken("status outside three digits");
  std::uint64_t seen = 0;
  auto sink = [&seen](const char*, std::size_t n) { seen += n; };
  const std::uint64_t total = co_await body.ReadToEndAsync(std::move(sink), BodyLimit, Util::CancelToken());
  if (total != seen) ZcFuzz::Broken("body count differs from the bytes handed over");
}

// Hands the answer over piece by piece, letting the reader run between pieces, then ends the
// stream. Stops early once the exchange is over (it may stop reading at any point).
asio::awaitable<void> Feed(int fd, std::string_view text, std::size_t piece, std::shared_ptr<bool> over) {
  auto ex = co_await asio::this_coro::executor;
  std::size_t written = 0;
  while (written < text.size() && !*over) {
    const std::size_t want = std::min(piece, text.size() - written);
    const ssize_t n = ::send(fd, text.data() + written, want, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0)
      written += static_cast<std::size_t>(n);
    else if (errno != EAGAIN && errno != EWOULDBLOCK)
      break;
    co_await asio::post(ex, asio::use_awaitable);
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, text] = ZcFuzz::Select(data, size);
  static asio::io_context context;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  Fd peer{fds[1]};
  int big = 1 << 20;
  ::setsockopt(peer.Value, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  asio::ip::tcp::socket socket(context);
  boost::system::error_code ec;
  socket.assign(asio::ip::tcp::v4(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    return 0;
  }
  static constexpr std::size_t Pieces[8] = {0, 1, 7, 64, 1000, 4096, 16384, 0};
  const std::size_t piece = Pieces[(selector >> 2) & 7];
  auto over = std::make_shared<bool>(false);
  if (piece == 0) {
    // What does not fit into the pair's buffers is left out: the reader sees a shorter answer.
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::send(peer.Value, text.data() + written, text.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::shutdown(peer.Value, SHUT_WR);
  } else {
    asio::co_spawn(context, Feed(peer.Value, text, piece, over), asio::detached);
  }

  auto connection = std::make_shared<HttpConnection>(std::move(socket));
  std::exception_ptr failure;
  asio::co_spawn(context, Exchange(std::move(connection), (selector & 1) != 0, (selector & 2) != 0),
                 [&failure, over](std::exception_ptr e) {
                   failure = e;
                   *over = true;
                 });
  context.restart();
  context.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const Api::HttpRequestError&) {
      // a broken, cut-off or oversized answer: the expected outcome for most inputs
    }
  }
  return 0;
}
