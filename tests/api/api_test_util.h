#pragma once
// Helpers of the client's unit tests: running a coroutine to its end on the loop, and raw
// loopback listeners.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/async.h"
#include "util/event_loop.h"

namespace Halvorn::Client::Api::TestUtil {

namespace asio = boost::asio;

// As the program does: a write to a closed connection fails instead of ending the process.
inline const bool SigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Runs the coroutine on the loop and waits, bounded, until everything it left running there
// has ended too (a loser of a race that still connects, say), as a run of the program would.
inline void RunIo(const std::function<asio::awaitable<void>()>& body) {
  const std::size_t before = Util::LiveTasks();
  std::exception_ptr failure;
  try {
    Util::RunSync(body());
  } catch (...) {
    failure = std::current_exception();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Util::LiveTasks() > before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (failure) std::rethrow_exception(failure);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

inline bool FillAddress(int family, const std::string& ip, std::uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return inet_pton(AF_INET, ip.c_str(), &sa->sin_addr) == 1;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  len = sizeof(sockaddr_in6);
  return inet_pton(AF_INET6, ip.c_str(), &sa->sin6_addr) == 1;
}

// A listening socket that never accepts unless asked to.
class Listener {
 public:
  Listener(int family, const std::string& ip, std::uint16_t port, int backlog) {
    fd_ = Fd(::socket(family, SOCK_STREAM, 0));
    if (fd_.Get() < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) ::setsockopt(fd_.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage ss;
    socklen_t len;
    FillAddress(family, ip, port, ss, len);
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error("bind");
    if (::listen(fd_.Get(), backlog) != 0) throw std::runtime_error("listen");
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  std::uint16_t Port() const { return port_; }
  int Get() const { return fd_.Get(); }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

inline bool HasIpv6Loopback() {
  try {
    Listener l(AF_INET6, "::1", 0, 1);
    return true;
  } catch (...) {
    return false;
  }
}

inline std::uint16_t UnusedPort() {
  Listener l(AF_INET, "127.0.0.1", 0, 1);
  return l.Port();  // closed again when `l` goes: connecting to it is refused
}

// An IPv6 listener with the smallest backlog on ::1 and an IPv4 one on 127.0.0.1, same port.
inline std::pair<std::unique_ptr<Listener>, std::unique_ptr<Listener>> ListenerPair() {
  for (int i = 0; i < 50; ++i) {
    auto v6 = std::make_unique<Listener>(AF_INET6, "::1", 0, 0);
    try {
      auto v4 = std::make_unique<Listener>(AF_INET, "127.0.0.1", v6->Port(), 16);
      return {std::move(v6), std::move(v4)};
    } catch (...) {
    }
  }
  throw std::runtime_error("no common port");
}

// Whether a listener's accept queue holds all it takes: for a listening socket the kernel
// reports the queue's length and its bound in tcp_info.
inline bool AcceptQueueFull(const Listener& listener) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listener.Get(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_unacked > info.tcpi_sacked;
}

// Connections that fill the accept queue of `listener` (at `ip`, of `family`), so that later
// connects hang. Returns once the queue is full; throws when it has not filled within 5 s.
inline std::vector<Fd> FillBacklog(const Listener& listener, int family, const std::string& ip, int count) {
  std::vector<Fd> out;
  for (int i = 0; i < count; ++i) {
    Fd fd(::socket(family, SOCK_STREAM, 0));
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
    sockaddr_storage ss;
    socklen_t len;
    FillAddress(family, ip, listener.Port(), ss, len);
    ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len);
    out.push_back(std::move(fd));
  }
  for (int i = 0; i < 5000 && !AcceptQueueFull(listener); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!AcceptQueueFull(listener)) throw std::runtime_error("the listener's accept queue did not fill");
  return out;
}

}  // namespace Halvorn::Client::Api::TestUtil
