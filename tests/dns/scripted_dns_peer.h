/*
 * Lets a test play the DNS server by hand. Reply turns a query into response bytes: the
 * constructor takes over id and question, the chained calls change flags or append records, and
 * Wire lays out the message. ScriptedPeer owns the loopback sockets and runs a test's script on a
 * second thread, where the script receives queries, builds answers and sends them over UDP or
 * length-prefixed over TCP. The test calls Run once the peer exists and Join before it relies on
 * what the script did; the destructor joins too.
 */
#pragma once
// A DNS server on loopback that follows a script, and a reply builder that works from
// fields and names (independent of the codec under test).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace DnsTestSupport {

using Bytes = std::vector<std::uint8_t>;

// Network byte order, high octet first: 0x1234 gives 12 34. Bits above the 16th are dropped.
inline void Put16(Bytes& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Writes each label behind its length and ends with the zero octet of the root: "a.b" gives 01 61
// 01 62 00. Empty labels are skipped, so a trailing dot changes nothing and "" is the root.
// Compression is never used.
inline Bytes NameWire(const std::string& name) {
  Bytes out;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    if (dot > start) {
      out.push_back(static_cast<std::uint8_t>(dot - start));
      out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
    }
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// A reply to `query`: its id and question copied, the flags given, answers appended.
class Reply {
 public:
  explicit Reply(const Bytes& query, unsigned rcode = 0) {
    id_ = query.size() >= 2 ? static_cast<unsigned>((query[0] << 8) | query[1]) : 0;
    // The question: from offset 12 up to and including QTYPE/QCLASS (no compression in queries).
    std::size_t pos = 12;
    while (pos < query.size() && query[pos] != 0) pos += 1u + query[pos];
    // Steps over the root octet, then type and class. For "a.b" the walk goes 12, 14, 16 and ends
    // at 21, so the question is octets 12 to 20; an EDNS record behind it is not copied.
    pos += 1 + 4;
    // A query too short for this leaves the question empty, and Wire then announces none.
    if (pos <= query.size()) question_.assign(query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(pos));
    rcode_ = rcode;
  }
  Reply& Id(unsigned id) {
    id_ = id;
    return *this;
  }
  Reply& Truncated() {
    tc_ = true;
    return *this;
  }
  Reply& NotAResponse() {
    qr_ = false;
    return *this;
  }
  // The question section in place of the query's (another name, type or class), or none.
  Reply& Question(const std::string& name, unsigned type = 1, unsigned qclass = 1) {
    question_ = NameWire(name);
    Put16(question_, type);
    Put16(question_, qclass);
    return *this;
  }
  Reply& NoQuestion() {
    question_.clear();
    return *this;
  }
  Reply& A(const std::string& owner, const char* address, unsigned rclass = 1) {
    std::uint8_t b[4];
    inet_pton(AF_INET, address, b);
    return Add(owner, 1, Bytes(b, b + 4), rclass);
  }
  Reply& Cname(const std::string& owner, const std::string& target, unsigned rclass = 1) {
    return Add(owner, 5, NameWire(target), rclass);
  }
  // A TXT string holds at most 255 octets, so longer text is split: 600 characters become strings
  // of 255, 255 and 90.
  Reply& Txt(const std::string& owner, const std::string& text) {
    Bytes data;
    for (std::size_t i = 0; i < text.size(); i += 255) {
      const std::string piece = text.substr(i, 255);
      data.push_back(static_cast<std::uint8_t>(piece.size()));
      data.insert(data.end(), piece.begin(), piece.end());
    }
    return Add(owner, 16, data);
  }
  Reply& Add(const std::string& owner, unsigned type, const Bytes& data, unsigned rclass = 1) {
    Bytes rr = NameWire(owner);
    Put16(rr, type);
    Put16(rr, rclass);
    // The TTL is 32 bits wide, written as two halves: 0 and 60 make 60 seconds.
    Put16(rr, 0);
    Put16(rr, 60);
    Put16(rr, static_cast<unsigned>(data.size()));
    rr.insert(rr.end(), data.begin(), data.end());
    answers_.insert(answers_.end(), rr.begin(), rr.end());
    // Becomes the answer count in the header, so it has to grow with each record appended.
    ++count_;
    return *this;
  }
  Bytes Wire() const {
    Bytes out;
    Put16(out, id_);
    // Response, recursion desired, recursion available, truncated, then the code in the low bits:
    // a plain REFUSED is 0x8000 + 0x0100 + 0x0080 + 5 = 0x8185.
    Put16(out, (qr_ ? 0x8000u : 0u) | 0x0100u | 0x0080u | (tc_ ? 0x0200u : 0u) | rcode_);
    Put16(out, question_.empty() ? 0 : 1);
    Put16(out, count_);
    Put16(out, 0);
    Put16(out, 0);
    out.insert(out.end(), question_.begin(), question_.end());
    out.insert(out.end(), answers_.begin(), answers_.end());
    return out;
  }

 private:
  unsigned id_ = 0, rcode_ = 0, count_ = 0;
  bool tc_ = false, qr_ = true;
  Bytes question_, answers_;
};

struct Datagram {
  Bytes Data;
  sockaddr_in From{};
};

// UDP (and TCP on the same port) on 127.0.0.1; the script runs on its own thread.
class ScriptedPeer {
 public:
  using Script = std::function<void(ScriptedPeer&)>;

  explicit ScriptedPeer(bool withTcp = true) {
    // UDP takes whatever port the kernel offers, and TCP needs the same number. If that one is
    // taken, the UDP socket is closed and a new port tried, up to 20 times.
    for (int tries = 0; tries < 20; ++tries) {
      udp_ = Socket(SOCK_DGRAM, "127.0.0.1", 0);
      port_ = LocalPort(udp_);
      if (!withTcp) return;
      tcp_ = Socket(SOCK_STREAM, "127.0.0.1", port_, true);
      if (tcp_ >= 0) {
        ::listen(tcp_, 8);
        return;
      }
      ::close(udp_);
    }
    throw std::runtime_error("no free port pair");
  }
  ~ScriptedPeer() {
    // Before the sockets are closed, as the script may still be using them.
    Join();
    if (udp_ >= 0) ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
  }

  // The thread keeps a pointer to this object. A second Run needs a Join first, because assigning
  // over a running std::thread ends the program.
  void Run(Script script) {
    thread_ = std::thread([this, script = std::move(script)] { script(*this); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t Port() const { return port_; }

  std::optional<Datagram> Receive(int timeoutMs = 5000) {
    pollfd p{udp_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    Datagram d;
    // Larger than any UDP payload, so no datagram is cut; the buffer shrinks to the real size
    // afterwards.
    d.Data.resize(65536);
    socklen_t len = sizeof d.From;
    const ssize_t n = ::recvfrom(udp_, d.Data.data(), d.Data.size(), 0, reinterpret_cast<sockaddr*>(&d.From), &len);
    if (n < 0) return std::nullopt;
    d.Data.resize(static_cast<std::size_t>(n));
    ++datagrams_;
    return d;
  }
  void Send(const Bytes& data, const sockaddr_in& to) {
    ::sendto(udp_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The same datagram from another local address (a spoofing neighbour).
  static void SendFrom(const char* address, const Bytes& data, const sockaddr_in& to) {
    // A fresh socket with a port of its own, so the receiver sees both another address and another
    // port than the peer's.
    const int fd = Socket(SOCK_DGRAM, address, 0);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
  }
  // Accepts one connection; -1 when none came.
  int Accept(int timeoutMs = 5000) {
    // poll ignores a negative descriptor, so without a listener this waits out the timeout and
    // returns -1.
    pollfd p{tcp_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return -1;
    return ::accept(tcp_, nullptr, nullptr);
  }
  // One length-prefixed message from a connection.
  static std::optional<Bytes> ReadFramed(int fd) {
    std::uint8_t head[2];
    if (!ReadAll(fd, head, 2)) return std::nullopt;
    Bytes msg(static_cast<std::size_t>((head[0] << 8) | head[1]));
    if (!ReadAll(fd, msg.data(), msg.size())) return std::nullopt;
    return msg;
  }
  static void WriteAll(int fd, const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a connection closed by the client into an error return, where SIGPIPE
      // would kill the test process.
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  static Bytes Framed(const Bytes& msg) {
    Bytes out(msg.size() + 2);
    out[0] = static_cast<std::uint8_t>(msg.size() >> 8);
    out[1] = static_cast<std::uint8_t>(msg.size());
    std::copy(msg.begin(), msg.end(), out.begin() + 2);
    return out;
  }
  int Datagrams() const { return datagrams_.load(); }
  void CloseTcpListener() {
    ::close(tcp_);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another socket.
    tcp_ = -1;
  }

 private:
  static int Socket(int type, const char* address, std::uint16_t port, bool soft = false) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (type == SOCK_STREAM) {
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      // Only the TCP attempt in the constructor asks for this, to try another port instead of
      // throwing.
      if (soft) return -1;
      throw std::runtime_error("bind failed");
    }
    return fd;
  }
  static std::uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  static bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      // The five seconds apply to each wait, not to the whole read. A timeout, an error and an
      // early close all count as failure.
      if (::poll(&pf, 1, 5000) <= 0) return false;
      const ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  int udp_ = -1, tcp_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the script's thread counts while the test's thread may read.
  std::atomic<int> datagrams_{0};
  std::thread thread_;
};

}  // namespace DnsTestSupport
