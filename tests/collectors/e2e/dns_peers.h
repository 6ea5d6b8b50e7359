#pragma once
// Real resolvers for the DNS check's tests: Debian's unbound started with our own
// configuration (from dns_zones.py), and a socket that takes datagrams and never answers.
// Only inside the harness's namespace (zc-netns-run), never on the host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "dns/dns_client.h"
#include "platform/random_source.h"
#include "util/async.h"

namespace DnsE2e {

namespace fs = std::filesystem;

inline fs::path TestDir() {
  const char* dir = std::getenv("ZC_TEST_DIR");
  if (!dir) throw std::runtime_error("run inside zc-netns-run");
  return fs::path(dir);
}

// The zones and configurations, written once per process.
inline const fs::path& Zones() {
  static const fs::path dir = [] {
    fs::path d = TestDir() / "dns-zones";
    const std::string script = std::string(ZC_TESTS_DIR) + "/collectors/e2e/dns_zones.py";
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string command = python + " '" + script + "' '" + d.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("zone writer failed: " + command);
    return d;
  }();
  return dir;
}

// unbound in the foreground with one of the configurations; stopped with the object.
class Unbound {
 public:
  Unbound(const std::string& config, const std::string& address) : address_(address) {
    const std::string conf = (Zones() / config).string();
    const std::string log = (TestDir() / (config + ".log")).string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execlp("unbound", "unbound", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
    WaitReady();
  }
  ~Unbound() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Unbound(const Unbound&) = delete;
  Unbound& operator=(const Unbound&) = delete;

 private:
  void WaitReady() {
    using namespace std::chrono_literals;
    const auto address = boost::asio::ip::make_address(address_);
    for (int i = 0; i < 100; ++i) {
      auto query = Halvorn::Client::DnsProtocol::DnsClient::QueryAsync(
          Halvorn::Client::Platform::MakeSystemRandom(), address, "www.google.com",
          Halvorn::Client::DnsProtocol::DnsType::A, 100ms, {});
      const auto r = Halvorn::Client::Util::RunSync(std::move(query));
      if (r.Response) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("unbound exited; see " + (TestDir() / "*.log").string());
      }
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("unbound did not answer on " + address_);
  }

  std::string address_;
  pid_t pid_ = -1;
};

// A UDP socket on ADDRESS:53 that takes every datagram and never answers.
class SilentServer {
 public:
  explicit SilentServer(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // The datagrams that have arrived so far (read and counted).
  int Drain() {
    char buffer[4096];
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count_;
    return count_;
  }

 private:
  int fd_ = -1;
  int count_ = 0;
};

}  // namespace DnsE2e
