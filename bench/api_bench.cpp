// Download throughput of the check-server client's HTTP layer over TLS.
//
//   zc_api_bench serve PORT CERT KEY BYTES   a plain local TLS sender: every request on every
//                                            connection gets BYTES of body (keep-alive)
//   zc_api_bench fetch SERVER_URL [COUNT]    COUNT downloads through CheckApi::LoadDownloadAsync
//                                            (GET /v1/load/bench/download), then one line:
//                                            bytes seconds cpu_seconds
//
// bench/api_bench.sh runs both inside a network namespace and compares with curl.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/check_api.h"
#include "util/async.h"
#include "util/cancel.h"
#include "util/url.h"

namespace {

using namespace Halvorn::Client;

// Sums user and system time of the whole process, worker threads included, so the caller subtracts
// two readings to get the cost of a stretch of work.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs on a thread of its own and owns fd, which it closes on both ways out. The context is
// borrowed and shared with the other connections, so it is not freed here.
void ServeOne(SSL_CTX* ctx, int fd, unsigned long long bytes) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    ::close(fd);
    return;
  }
  // Built once, on first use, and then only read, so the connection threads can share it without a
  // lock.
  static const std::vector<char> chunk(256 * 1024, 'z');
  std::string request;
  char buf[4096];
  for (;;) {
    // A request head may arrive in pieces over several reads, so bytes gather until the blank line
    // that ends it.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) goto done;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // Drops just the head that was found. Bytes after it stay in the buffer as the start of the
    // next request on this connection.
    request.erase(0, request.find("\r\n\r\n") + 4);
    {
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(bytes) +
          "\r\n\r\n";
      if (SSL_write(ssl, head.data(), static_cast<int>(head.size())) <= 0) goto done;
      unsigned long long left = bytes;
      while (left > 0) {
        // The last piece is shorter: 600000 bytes go out as 262144, 262144 and 75712.
        const int n = static_cast<int>(std::min<unsigned long long>(left, chunk.size()));
        // On a blocking socket, without partial writes enabled, success means that all n bytes
        // were taken, so left can drop by n.
        if (SSL_write(ssl, chunk.data(), n) <= 0) goto done;
        left -= static_cast<unsigned long long>(n);
      }
    }
  }
done:
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
}

int Serve(int port, const char* cert, const char* key, unsigned long long bytes) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  // Printed after listen has succeeded, so a script that waits for this line can connect at once.
  // Without the flush the text would stay in the buffer when stdout is a pipe.
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    // The captures are copies, because fd goes out of scope with this turn of the loop while the
    // detached thread runs on.
    std::thread([ctx, fd, bytes] { ServeOne(ctx, fd, bytes); }).detach();
  }
}

int Fetch(const std::string& text, int count) {
  const auto parsed = Util::ParseOptionUrl(text);
  if (!parsed) return 2;
  const Util::Url server = *parsed;
  auto policy = std::make_shared<Api::FamilyPolicy>();
  Api::ServerSet servers{server, server, server, std::nullopt};
  Api::CheckApi api(servers, "ZelvraCheck/bench", policy);
  // Both readings start after the URL is parsed and the client is built, so that set-up stays out
  // of the result.
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    // The callback holds this by reference, which works because RunSync hands back the result
    // before the turn ends. The printed total comes from the returned counts.
    std::atomic<std::int64_t> seen{0};
    total += Util::RunSync(api.LoadDownloadAsync(
        server, "bench", [&seen](std::int64_t n) { seen += n; }, Util::CancelToken()));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%lld %.6f %.6f\n", static_cast<long long>(total), seconds, CpuSeconds() - cpu0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Otherwise a peer that closes early would kill the process on the next write; ignored, the
  // write fails and ServeOne leaves through its clean-up.
  std::signal(SIGPIPE, SIG_IGN);  // as the program does
  if (argc >= 6 && std::strcmp(argv[1], "serve") == 0)
    return Serve(std::atoi(argv[2]), argv[3], argv[4], std::strtoull(argv[5], nullptr, 10));
  if (argc >= 3 && std::strcmp(argv[1], "fetch") == 0) return Fetch(argv[2], argc >= 4 ? std::atoi(argv[3]) : 1);
  std::fprintf(stderr, "usage: zc_api_bench serve PORT CERT KEY BYTES | fetch SERVER_URL [COUNT]\n");
  return 2;
}
