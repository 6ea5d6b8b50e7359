// The connection's reads against peers that never pause: a reader gives the thread back after
// one read budget, and a TLS handshake fed HelloRequests without end fails instead of spinning.
#include "api/http_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http_error.h"
#include "api/tls_client.h"
#include "api_test_util.h"

namespace Halvorn::Client::Api {
namespace {

using namespace TestUtil;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;

TEST(HttpConnection, AReaderOfASocketThatNeverRunsDryLetsOtherWorkRunAfterOneBudget) {
  // Far more than one budget waits in the socket before the first read, so the reader never
  // finds it empty: only the budget can hand the thread to the work posted beside it.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Fd reader(fds[0]), writer(fds[1]);
  int big = 16 << 20;
  if (::setsockopt(writer.Get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
    ::setsockopt(writer.Get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  const std::string chunk(65536, 'x');
  std::size_t queued = 0;
  while (queued < (4u << 20)) {
    const auto n = ::send(writer.Get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    queued += static_cast<std::size_t>(n);
  }
  ASSERT_GT(queued, ReadBudget + 2 * chunk.size());

  std::size_t read = 0;
  std::optional<std::size_t> readWhenOthersRan;
  RunIo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    socket.assign(tcp::v4(), ::dup(reader.Get()));
    auto conn = std::make_shared<HttpConnection>(std::move(socket));
    asio::post(ex, [&] { readWhenOthersRan = read; });
    std::vector<char> buffer(65536);
    while (read < queued) read += co_await conn->ReadSome(asio::buffer(buffer), Util::CancelToken());
  });
  ASSERT_TRUE(readWhenOthersRan);
  EXPECT_LE(*readWhenOthersRan, ReadBudget + chunk.size());  // at most one read past the budget
}

TEST(TlsHandshake, HelloRequestsWithoutEndBeforeTheServerHelloFailTheHandshake) {
  // The server reads the ClientHello and answers with records of one HelloRequest each
  // (handshake type 0, length 0), 64 MiB of them, and never a ServerHello. OpenSSL skips a
  // HelloRequest inside the handshake call that reads it.
  Listener listener(AF_INET, "127.0.0.1", 0, 4);
  std::thread peer([&listener] {
    Fd conn(::accept(listener.Get(), nullptr, nullptr));
    if (conn.Get() < 0) return;
    char hello[16384];
    if (::recv(conn.Get(), hello, sizeof hello, 0) <= 0) return;
    static constexpr char Record[] = {0x16, 0x03, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
    std::string flood;
    for (int i = 0; i < 4096; ++i) flood.append(Record, sizeof Record);
    for (std::size_t sent = 0; sent < (64u << 20);) {
      const auto n = ::send(conn.Get(), flood.data(), flood.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the client gave up: the end of the flood
      sent += static_cast<std::size_t>(n);
    }
  });
  auto context = std::make_shared<const TlsContext>();
  std::string failure;
  HttpFailureCategory category = HttpFailureCategory::Other;
  RunIo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener.Port()),
                                  asio::use_awaitable);
    auto conn = std::make_shared<HttpConnection>(std::move(socket));
    TlsSettings settings;
    settings.ServerName = "flood.test";
    try {
      co_await StartTlsAsync(conn, context, std::move(settings), Util::CancelToken());
      failure = "the handshake succeeded";
    } catch (const HttpRequestError& e) {
      failure = e.what();
      category = e.Category();
    }
  });
  peer.join();
  EXPECT_EQ(category, HttpFailureCategory::SecureConnection);
  EXPECT_THAT(failure, HasSubstr("unexpected message"));
}

}  // namespace
}  // namespace Halvorn::Client::Api
