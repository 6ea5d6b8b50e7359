/*
 * Sends ICMP echo requests through Linux sockets and waits for the answers in coroutines.
 * EchoAsync calls Send, which gets the family's mode from ModeFor, fills the echo's Pending and
 * sends; Wait then sleeps on Pending's timer until an answer, the limit or a cancellation. In raw
 * mode one RawReceiver per family reads for that family's echoes and finds the Pending by
 * identifier and sequence; in datagram mode each echo has its own socket and DatagramReadLoop.
 * Both readers end in Pending::Deliver, which stores the first result and wakes the wait.
 */
#include "platform/icmp_echo_linux.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/icmp_packet.h"
#include "util/async.h"

namespace Halvorn::Client::Platform {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
using Key = std::pair<std::uint16_t, std::uint16_t>;  // identifier, sequence

constexpr std::size_t ReceiveBuffer = 65536;
constexpr int SocketBufferBytes = 1 << 20;

using Fd = Util::UniqueFd;

int Proto(bool v6) { return v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP); }

// Separates a refusal from other failures: these two errors lead to NotPermitted, the rest to
// Failed.
bool IsPermissionError(int e) { return e == EPERM || e == EACCES; }

// The option's size comes from T, so the caller must pass a variable of exactly the type the
// kernel expects, such as int or icmp_filter.
template <class T>
bool SetOption(int fd, int level, int name, const T& value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// The per-echo options: TTL and the fragmentation mode.
bool SetEchoOptions(int fd, bool v6, int ttl, bool dontFragment) {
  if (v6) {
    // PROBE forbids fragments and DONT allows them. IPv6 also needs IPV6_DONTFRAG, or our own
    // stack would split a large packet instead of failing the send with EMSGSIZE.
    int pmtu = dontFragment ? IPV6_PMTUDISC_PROBE : IPV6_PMTUDISC_DONT;
    int dontfrag = dontFragment ? 1 : 0;
    return SetOption(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, ttl) &&
           SetOption(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, pmtu) && SetOption(fd, IPPROTO_IPV6, IPV6_DONTFRAG, dontfrag);
  }
  int pmtu = dontFragment ? IP_PMTUDISC_PROBE : IP_PMTUDISC_DONT;
  return SetOption(fd, IPPROTO_IP, IP_TTL, ttl) && SetOption(fd, IPPROTO_IP, IP_MTU_DISCOVER, pmtu);
}

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SockAddr ToSockAddr(const asio::ip::address& address) {
  SockAddr s;
  if (address.is_v6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&s.storage);
    sin6->sin6_family = AF_INET6;
    auto bytes = address.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), 16);
    // A link-local target such as fe80::1%2 names its interface only through the scope id.
    sin6->sin6_scope_id = static_cast<std::uint32_t>(address.to_v6().scope_id());
    s.length = sizeof(sockaddr_in6);
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&s.storage);
    sin->sin_family = AF_INET;
    auto bytes = address.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, bytes.data(), 4);
    s.length = sizeof(sockaddr_in);
  }
  return s;
}

// Gives nothing for other families, which covers the zeroed name of a message that came without a
// source.
std::optional<asio::ip::address> FromSockAddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return asio::ip::address_v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    return asio::ip::address_v6(b, sin6->sin6_scope_id);
  }
  return std::nullopt;
}

timespec RealNow() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

double MsBetween(const timespec& from, const timespec& to) {
  // The nanosecond part may be negative and corrects the seconds: from 10 s 999,000,000 ns to 11 s
  // 1,000,000 ns is 1000 - 998 = 2 ms.
  return static_cast<double>(to.tv_sec - from.tv_sec) * 1e3 + static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e6;
}

// One echo in flight. Its strand runs the waiting side; answers arrive from the readers.
struct Pending : std::enable_shared_from_this<Pending> {
  explicit Pending(asio::any_io_executor executor) : strand(asio::make_strand(executor)), timer(strand) {}

  Strand strand;
  asio::steady_timer timer;
  IcmpPacket::Expected expected;
  // Two readings of the send time: the real-time one is compared with the kernel's stamp, the
  // steady one starts the limit and the stopwatch.
  timespec sentReal{};
  SteadyClock::time_point sentSteady{};

  std::mutex mutex;
  std::optional<EchoResult> result;

  // The first answer wins; `received` is the kernel's receive time when it gave one.
  void Deliver(EchoResult r, std::optional<timespec> received) {
    double steadyMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - sentSteady).count();
    double ms = steadyMs;
    if (received) {
      // The kernel's stamp leaves out our own wake-up delay. It is on the real-time clock, so
      // a clock step during the echo could make it nonsense: the stopwatch then stands in.
      double stamped = MsBetween(sentReal, *received);
      // With 12.4 ms on the stopwatch, a stamp of 12.1 ms is taken; one of -5 ms or 3600012 ms
      // lies outside 0 to 13.4, and 12.4 stays.
      if (stamped >= 0 && stamped <= steadyMs + 1.0) ms = stamped;
    }
    r.RttMs = ms;
    {
      std::lock_guard lock(mutex);
      // A later answer, such as a duplicate reply, changes nothing.
      if (result) return;
      result = std::move(r);
    }
    Wake();
  }
  // Wait holds the strand from its check of the state until it sleeps on the timer. A cancel
  // posted to the same strand therefore cannot fall between the two: it runs before the check,
  // which then sees the new state, or after the sleep began, which it ends.
  void Wake() {
    asio::post(strand, [self = shared_from_this()] { self->timer.cancel(); });
  }
  // Returns a copy and leaves the result in place, so DatagramReadLoop can look at it and Wait
  // still finds it.
  std::optional<EchoResult> Take() {
    std::lock_guard lock(mutex);
    return result;
  }
};

// Reads every ICMP message waiting on `fd` (non-blocking) and hands each to `handle`
// with its source and the kernel's receive stamp. `errorQueue`: the socket's error queue.
template <class Handle>
void DrainSocket(int fd, std::vector<std::uint8_t>& buffer, bool errorQueue, Handle&& handle) {
  for (;;) {
    // Set up anew for each message, because recvmsg overwrites the name and control lengths.
    sockaddr_storage from{};
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[512];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | (errorQueue ? MSG_ERRQUEUE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: drained; anything else: nothing to read now
    }
    std::optional<timespec> stamp;
    // Points into control, as data points into buffer: both hold only until handle returns, so a
    // handler must copy what it keeps.
    const sock_extended_err* extended = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec t;
        std::memcpy(&t, CMSG_DATA(c), sizeof t);
        stamp = t;
      } else if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                 (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
        extended = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
      }
    }
    std::span<const std::uint8_t> data(buffer.data(), static_cast<std::size_t>(n));
    handle(data, reinterpret_cast<const sockaddr*>(&from), stamp, extended);
  }
}

// The shared receive socket of one family in raw mode: every ICMP message of the host
// arrives here once and goes to the echo whose identifier, sequence and target it matches.
class RawReceiver : public std::enable_shared_from_this<RawReceiver> {
 public:
  RawReceiver(bool v6, int fd)
      : v6_(v6), strand_(asio::make_strand(Util::PoolExecutor())), descriptor_(strand_, fd), buffer_(ReceiveBuffer) {}

  void Start() {
    // The loop holds a shared_ptr to the receiver, which therefore lives until Stop closes the
    // descriptor or a wait fails. Start needs an object that a shared_ptr already owns, so the
    // constructor cannot call it.
    auto loop = ReadLoop(shared_from_this());
    asio::co_spawn(strand_, std::move(loop), asio::detached);
  }
  void Stop() {
    // Posted because ReadLoop uses the descriptor on this strand. The close ends the pending wait
    // with an error, and that ends the loop.
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->descriptor_.close(ignored);
    });
  }
  void Add(Key key, const std::shared_ptr<Pending>& pending) {
    std::lock_guard lock(mutex_);
    pending_[key] = pending;
  }
  void Remove(Key key) {
    std::lock_guard lock(mutex_);
    pending_.erase(key);
  }

 private:
  static asio::awaitable<void> ReadLoop(std::shared_ptr<RawReceiver> self) {
    for (;;) {
      boost::system::error_code ec;
      // Waits for readiness only; Drain does the reading and empties the socket before the next
      // wait.
      co_await self->descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !self->descriptor_.is_open()) co_return;
      self->Drain();
    }
  }

  void Drain() {
    DrainSocket(descriptor_.native_handle(), buffer_, false,
                [this](std::span<const std::uint8_t> data, const sockaddr* from, std::optional<timespec> stamp,
                       const sock_extended_err*) {
                  auto source = FromSockAddr(from);
                  if (!source) return;
                  // A raw IPv4 socket delivers the IP header in front of the ICMP message, a raw
                  // IPv6 socket does not.
                  auto message = v6_ ? IcmpPacket::DecodeV6(data) : IcmpPacket::DecodeV4(data, true);
                  if (!message) return;
                  std::shared_ptr<Pending> pending;
                  {
                    std::lock_guard lock(mutex_);
                    auto it = pending_.find({message->Id, message->Sequence});
                    if (it == pending_.end()) return;
                    pending = it->second.lock();
                  }
                  // The raw socket also sees answers to other programs' requests, which may share
                  // our identifier and sequence, so the lookup alone does not settle it.
                  if (!pending || !IcmpPacket::Matches(*message, *source, pending->expected)) return;
                  pending->Deliver(IcmpPacket::ToResult(*message, *source), stamp);
                });
  }

  bool v6_;
  Strand strand_;
  asio::posix::stream_descriptor descriptor_;
  std::vector<std::uint8_t> buffer_;
  std::mutex mutex_;
  // Weak pointers, so the table does not keep an echo alive whose wait is gone.
  std::map<Key, std::weak_ptr<Pending>> pending_;
};

// What a datagram socket's error queue says about our request.
void HandleQueuedError(const std::shared_ptr<Pending>& pending, bool v6, std::span<const std::uint8_t> data,
                       const sockaddr* destination, std::optional<timespec> stamp, const sock_extended_err* ee) {
  if (!ee) return;
  // Local errors (EMSGSIZE) were already returned by sendto itself.
  if (ee->ee_origin != SO_EE_ORIGIN_ICMP && ee->ee_origin != SO_EE_ORIGIN_ICMP6) return;
  // The queued bytes are the request the error quotes, and the name is where that request
  // went: the kernel matched only our identifier.
  if (!IcmpPacket::QueuedErrorMatches(data, FromSockAddr(destination), pending->expected)) return;
  const auto* offender = SO_EE_OFFENDER(ee);
  std::optional<asio::ip::address> from;
  // AF_UNSPEC means the kernel does not know who sent the error; From then stays empty.
  if (offender->sa_family != AF_UNSPEC) from = FromSockAddr(offender);
  EchoResult r;
  r.From = from;
  switch (IcmpPacket::ClassifyError(v6, ee->ee_type, ee->ee_code)) {
    case IcmpPacket::Kind::TimeExceeded: r.Status = EchoStatus::TimeExceeded; break;
    case IcmpPacket::Kind::TooBig:
      r.Status = EchoStatus::TooBig;
      // For this kind ee_info carries the next-hop MTU; 0 means none was given.
      if (ee->ee_info != 0) r.Mtu = static_cast<std::int32_t>(ee->ee_info);
      break;
    case IcmpPacket::Kind::Unreachable: r.Status = EchoStatus::Unreachable; break;
    // Other error types leave the echo waiting for its answer or the limit.
    default: return;
  }
  pending->Deliver(std::move(r), stamp);
}

// One request's own socket in datagram mode; the kernel delivers only the answers to its
// identifier here, and ICMP errors to its error queue.
struct DatagramSocket {
  DatagramSocket(Strand strand, int fd) : descriptor(std::move(strand), fd), buffer(ReceiveBuffer) {}
  asio::posix::stream_descriptor descriptor;
  std::vector<std::uint8_t> buffer;
};

// Holds its own references to the socket and the echo, so the buffer outlives the close in Wait
// until the loop has ended.
asio::awaitable<void> DatagramReadLoop(std::shared_ptr<DatagramSocket> socket, std::shared_ptr<Pending> pending,
                                       bool v6) {
  for (;;) {
    boost::system::error_code ec;
    // An error queue entry wakes a read wait too (the socket polls with POLLERR).
    co_await socket->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !socket->descriptor.is_open()) co_return;
    int fd = socket->descriptor.native_handle();
    // Both queues are read after each wake-up, since the wait does not tell which one has
    // something; the error queue goes first.
    DrainSocket(fd, socket->buffer, true,
                [&](std::span<const std::uint8_t> data, const sockaddr* destination, std::optional<timespec> stamp,
                    const sock_extended_err* ee) { HandleQueuedError(pending, v6, data, destination, stamp, ee); });
    DrainSocket(fd, socket->buffer, false,
                [&](std::span<const std::uint8_t> data, const sockaddr* from, std::optional<timespec> stamp,
                    const sock_extended_err*) {
                  auto source = FromSockAddr(from);
                  if (!source) return;
                  // A datagram ICMP socket delivers the message without an IP header, for IPv4
                  // too.
                  auto message = v6 ? IcmpPacket::DecodeV6(data) : IcmpPacket::DecodeV4(data, false);
                  if (!message || !IcmpPacket::Matches(*message, *source, pending->expected)) return;
                  pending->Deliver(IcmpPacket::ToResult(*message, *source), stamp);
                });
    // A message that did not match leads to another wait, which the close in Wait ends at the
    // latest.
    if (pending->Take()) co_return;
  }
}

// Unknown means not settled yet, or failed for a reason other than permission; ModeFor then tries
// again, while the other three are kept for the engine's life.
enum class Mode { Unknown, Raw, Datagram, None };

EchoResult StatusOnly(EchoStatus status) {
  EchoResult r;
  r.Status = status;
  return r;
}

// A failed sendto as an outcome.
EchoResult SendFailure(int error) {
  // From stays empty, as no other host answered. A 2000-byte don't-fragment echo on a link with an
  // MTU of 1500 gives EMSGSIZE.
  switch (error) {
    case EMSGSIZE: return StatusOnly(EchoStatus::LocalTooBig);
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EADDRNOTAVAIL: return StatusOnly(EchoStatus::Unreachable);
    default: return StatusOnly(EchoStatus::Failed);
  }
}

// Settles one mode per address family and hands out the sequence numbers. The identifier and the
// tag are drawn once and shared by the engine's echoes, so in raw mode the sequence tells them
// apart.
class LinuxIcmpEcho final : public IcmpEcho, public std::enable_shared_from_this<LinuxIcmpEcho> {
 public:
  explicit LinuxIcmpEcho(LinuxIcmpOptions options) : options_(options) {
    // Random starts keep these echoes apart from those of other processes, whose answers reach the
    // same raw socket.
    std::random_device random;
    id_ = static_cast<std::uint16_t>(random());
    sequence_ = static_cast<std::uint16_t>(random());
    for (auto& b : tag_) b = static_cast<std::uint8_t>(random());
  }
  ~LinuxIcmpEcho() override {
    // Each receiver's loop holds a reference to it, so dropping the pointers alone would leave the
    // loop and its socket running.
    for (auto& r : receivers_)
      if (r) r->Stop();
  }

  asio::awaitable<EchoResult> EchoAsync(EchoRequest request, Util::CancelToken cancel) override {
    // Checked before Send, so an echo cancelled beforehand sends no packet.
    cancel.ThrowIfCancellationRequested();
    auto pending = std::make_shared<Pending>(Util::PoolExecutor());
    // The request goes out from the caller's thread at once; the hop to the echo's strand
    // for the wait then overlaps with the round trip.
    auto sent = Send(*pending, request);
    if (sent.Early) co_return *sent.Early;
    auto wait = Wait(pending, std::move(sent), request.Target.is_v6(), request.Limit, cancel);
    co_return co_await Util::RunOn(pending->strand, std::move(wait));
  }

 private:
  // What Send left for the wait: an outcome already, or the socket the answer comes to.
  struct Sent {
    // Exactly one of Early, Receiver and Datagram is set when Send returns.
    std::optional<EchoResult> Early;
    // Keeps the receiver alive for the Remove in Wait, even when the engine is gone by then.
    std::shared_ptr<RawReceiver> Receiver;  // raw mode: the family's receive socket
    Key RawKey{};
    Fd Datagram;  // datagram mode: the echo's own socket
  };

  Sent Send(Pending& pending, const EchoRequest& request) {
    Sent out;
    auto early = [](EchoStatus status) {
      Sent s;
      s.Early = StatusOnly(status);
      return s;
    };
    const bool v6 = request.Target.is_v6();
    // 65507 is 65535 less a 20-byte IPv4 header and the 8-byte ICMP header; IPv6 gets the same
    // bound. Values out of range fail before a socket is opened.
    if (request.PayloadBytes < 0 || request.PayloadBytes > 65507 || request.Ttl < 1 || request.Ttl > 255)
      return early(EchoStatus::Failed);
    pending.expected.Target = request.Target;
    pending.expected.PayloadTag = tag_;
    std::uint16_t sequence = NextSequence();
    pending.expected.Sequence = sequence;
    auto packet =
        IcmpPacket::EncodeEchoRequest(v6, id_, sequence, tag_, static_cast<std::size_t>(request.PayloadBytes));
    auto target = ToSockAddr(request.Target);

    std::shared_ptr<RawReceiver> receiver;
    Mode mode = ModeFor(v6, receiver);
    if (mode == Mode::None) return early(EchoStatus::NotPermitted);
    if (mode == Mode::Unknown) return early(EchoStatus::Failed);

    if (mode == Mode::Raw) {
      // One socket per echo, because TTL and fragmentation are socket options and echoes in flight
      // may differ in both. It closes when Send returns.
      Fd sender(::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, Proto(v6)));
      if (!sender) return early(IsPermissionError(errno) ? EchoStatus::NotPermitted : EchoStatus::Failed);
      // The sender never reads: all answers go to the family's receive socket.
      bool filtered;
      if (v6) {
        icmp6_filter filter;
        ICMP6_FILTER_SETBLOCKALL(&filter);
        filtered = SetOption(sender.Get(), IPPROTO_ICMPV6, ICMP6_FILTER, filter);
      } else {
        icmp_filter filter{~0u};
        filtered = SetOption(sender.Get(), SOL_RAW, ICMP_FILTER, filter);
      }
      if (!filtered || !SetEchoOptions(sender.Get(), v6, request.Ttl, request.DontFragment))
        return early(EchoStatus::Failed);
      pending.expected.Id = id_;
      out.RawKey = {id_, sequence};
      // Registered before the send: a loopback reply can arrive before sendto returns and would
      // find no entry. The expected identifier must be set by then, as the reader compares it.
      receiver->Add(out.RawKey, pending.shared_from_this());
      pending.sentReal = RealNow();
      pending.sentSteady = SteadyClock::now();
      if (::sendto(sender.Get(), packet.data(), packet.size(), MSG_DONTWAIT, target.Get(), target.length) < 0) {
        // Saved first, since Remove may change errno.
        int error = errno;
        receiver->Remove(out.RawKey);
        out.Early = SendFailure(error);
        return out;
      }
      out.Receiver = std::move(receiver);
      return out;
    }

    Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, Proto(v6)));
    if (!fd) return early(IsPermissionError(errno) ? EchoStatus::NotPermitted : EchoStatus::Failed);
    int on = 1;
    // RECVERR makes the kernel queue ICMP errors with their sender and type; without it a router's
    // time-exceeded would not reach HandleQueuedError.
    bool ok =
        SetEchoOptions(fd.Get(), v6, request.Ttl, request.DontFragment) &&
        SetOption(fd.Get(), SOL_SOCKET, SO_TIMESTAMPNS, on) &&
        (v6 ? SetOption(fd.Get(), IPPROTO_IPV6, IPV6_RECVERR, on) : SetOption(fd.Get(), IPPROTO_IP, IP_RECVERR, on));
    if (!ok) return early(EchoStatus::Failed);
    pending.sentReal = RealNow();
    pending.sentSteady = SteadyClock::now();
    if (::sendto(fd.Get(), packet.data(), packet.size(), MSG_DONTWAIT, target.Get(), target.length) < 0) {
      out.Early = SendFailure(errno);
      return out;
    }
    // The kernel put its own identifier (the socket's port) into the request.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return early(EchoStatus::Failed);
    // Known only after the send has bound the socket. That is early enough: Wait starts
    // DatagramReadLoop later, and an answer already here stays queued in the socket.
    pending.expected.Id = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    out.Datagram = std::move(fd);
    return out;
  }

  // Runs on the echo's strand: waits for the answer, the limit or the caller's cancellation.
  static asio::awaitable<EchoResult> Wait(std::shared_ptr<Pending> pending, Sent sent, bool v6,
                                          std::chrono::milliseconds limit, Util::CancelToken cancel) {
    std::shared_ptr<DatagramSocket> datagram;
    if (sent.Datagram) {
      datagram = std::make_shared<DatagramSocket>(pending->strand, sent.Datagram.Release());
      auto loop = DatagramReadLoop(datagram, pending, v6);
      asio::co_spawn(pending->strand, std::move(loop), asio::detached);
    }
    {
      // Registered before IsCancellationRequested is checked; the other way round, a cancellation
      // between the two would go unnoticed until the limit.
      auto registration = cancel.Register([pending] { pending->Wake(); });
      // The limit counts from the send.
      pending->timer.expires_at(pending->sentSteady + limit);
      if (!pending->Take() && !cancel.IsCancellationRequested()) {
        boost::system::error_code ec;
        co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    // Needed on timeout and cancellation too, or the table would grow with each lost echo.
    if (sent.Receiver) sent.Receiver->Remove(sent.RawKey);
    if (datagram) {
      boost::system::error_code ignored;
      // Ends a DatagramReadLoop that still waits; both run on the echo's strand, so the close
      // cannot meet a read in progress.
      datagram->descriptor.close(ignored);
    }
    // Looked at first, so an answer that came in just as the timer fired or the caller cancelled
    // still counts.
    if (auto result = pending->Take()) co_return *result;
    if (cancel.IsCancellationRequested()) throw Util::OperationCancelled();
    co_return StatusOnly(EchoStatus::Timeout);
  }

  // Wraps from 65535 to 0, so a sequence repeats only after 65536 echoes of this engine.
  std::uint16_t NextSequence() { return static_cast<std::uint16_t>(sequence_.fetch_add(1)); }

  // The family's mode, opening its shared receive socket on first use.
  Mode ModeFor(bool v6, std::shared_ptr<RawReceiver>& receiver) {
    // Held throughout, so two first echoes cannot open two receive sockets for one family.
    std::lock_guard lock(mutex_);
    int f = v6 ? 1 : 0;
    if (modes_[f] == Mode::Raw) receiver = receivers_[f];
    if (modes_[f] != Mode::Unknown) return modes_[f];
    bool denied = false;
    if (options_.AllowRaw) {
      Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, Proto(v6)));
      if (fd) {
        int on = 1;
        int buffer = SocketBufferBytes;
        // The result is ignored, as a refused size leaves a usable default buffer; the time stamps
        // and the filter must succeed.
        SetOption(fd.Get(), SOL_SOCKET, SO_RCVBUF, buffer);
        bool ok = SetOption(fd.Get(), SOL_SOCKET, SO_TIMESTAMPNS, on);
        // Only what can answer an echo request.
        if (v6) {
          icmp6_filter filter;
          ICMP6_FILTER_SETBLOCKALL(&filter);
          ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
          ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter);
          ICMP6_FILTER_SETPASS(ICMP6_PACKET_TOO_BIG, &filter);
          ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
          ok = ok && SetOption(fd.Get(), IPPROTO_ICMPV6, ICMP6_FILTER, filter);
        } else {
          // A set bit blocks its type, so the three wanted ones are cleared: bits 0, 3 and 11 make
          // 0x809, and its complement is 0xfffff7f6.
          icmp_filter filter{~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_TIME_EXCEEDED))};
          ok = ok && SetOption(fd.Get(), SOL_RAW, ICMP_FILTER, filter);
        }
        if (!ok) return Mode::Unknown;
        receivers_[f] = std::make_shared<RawReceiver>(v6, fd.Release());
        receivers_[f]->Start();
        receiver = receivers_[f];
        return modes_[f] = Mode::Raw;
      }
      if (!IsPermissionError(errno)) return Mode::Unknown;
      denied = true;
    }
    if (options_.AllowDatagram) {
      // Only a trial: the socket closes at the end of this block, and Send opens one for each
      // echo.
      Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, Proto(v6)));
      if (fd) return modes_[f] = Mode::Datagram;
      if (!IsPermissionError(errno)) return Mode::Unknown;
      denied = true;
    }
    // This answer is kept: later echoes of the family end as NotPermitted without another socket
    // call.
    if (denied || (!options_.AllowRaw && !options_.AllowDatagram)) return modes_[f] = Mode::None;
    return Mode::Unknown;
  }

  LinuxIcmpOptions options_;
  std::uint16_t id_ = 0;
  std::atomic<std::uint32_t> sequence_{0};
  IcmpPacket::Tag tag_{};
  std::mutex mutex_;
  // Index 0 is IPv4 and 1 is IPv6, here and in receivers_; mutex_ guards both in ModeFor.
  Mode modes_[2] = {Mode::Unknown, Mode::Unknown};
  std::shared_ptr<RawReceiver> receivers_[2];
};

}  // namespace

std::shared_ptr<IcmpEcho> MakeLinuxIcmpEcho(LinuxIcmpOptions options) {
  return std::make_shared<LinuxIcmpEcho>(options);
}

}  // namespace Halvorn::Client::Platform
