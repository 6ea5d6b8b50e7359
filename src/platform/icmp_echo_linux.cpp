#include "platform/icmp_echo_linux.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <random>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/icmp_packet.h"
#include "util/async.h"
#include "util/clock.h"

namespace Halvorn::Client::Platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t ReceiveBuffer = 65536;
constexpr int SocketBufferBytes = 1 << 20;
// Failed reads in a row that end a drain: a datagram socket reports a pending ICMP error
// once on an ordinary read, anything else that repeats is no reason to spin.
constexpr int MaxFailedReads = 16;
// Sends of one request on a datagram socket (see Start).
constexpr int MaxSendAttempts = 3;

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

// The fragmentation mode, which Linux keeps per socket: don't fragment in probe mode (the
// packet goes out at its full size whatever the path MTU cache holds), or fragments allowed.
bool SetFragmentMode(int fd, bool v6, bool dontFragment) {
  if (v6) {
    int pmtu = dontFragment ? IPV6_PMTUDISC_PROBE : IPV6_PMTUDISC_DONT;
    int dontfrag = dontFragment ? 1 : 0;
    return SetOption(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, pmtu) && SetOption(fd, IPPROTO_IPV6, IPV6_DONTFRAG, dontfrag);
  }
  int pmtu = dontFragment ? IP_PMTUDISC_PROBE : IP_PMTUDISC_DONT;
  return SetOption(fd, IPPROTO_IP, IP_MTU_DISCOVER, pmtu);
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

EchoResult StatusOnly(EchoStatus status) {
  EchoResult r;
  r.Status = status;
  return r;
}

// A failed send as an outcome.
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

// Runs `work` on the loop: at once when this is the loop, else posted there. A cancellation
// may come from any thread (the one that ends the loop, a test's virtual clock), and so may a
// virtual clock's timer; the steady clock's timers and every answer are on the loop already.
template <class Work>
void OnLoop(Work work) {
  if (Util::OnLoopThread())
    work();
  else
    asio::post(Util::LoopExecutor(), std::move(work));
}

// How an echo hands over its outcome, exactly once, on the loop. `mayRunHere`: the caller is
// a receive loop or the timer table, so the echo's waiter may go on at once; otherwise
// (inside the send, or a cancellation) it is posted.
class Finisher {
 public:
  virtual ~Finisher() = default;
  virtual void Finish(std::optional<EchoResult> outcome, bool mayRunHere) = 0;
};

template <class F>
class FinisherOf final : public Finisher {
 public:
  explicit FinisherOf(F f) : f_(std::move(f)) {}
  void Finish(std::optional<EchoResult> outcome, bool mayRunHere) override { f_(std::move(outcome), mayRunHere); }

 private:
  F f_;
};

template <class F>
std::unique_ptr<Finisher> MakeFinisher(F f) {
  return std::make_unique<FinisherOf<F>>(std::move(f));
}

// Which echo an answer is for: the family, the request's identifier and its sequence.
struct Key {
  bool V6 = false;
  std::uint16_t Id = 0;
  std::uint16_t Sequence = 0;
  auto operator<=>(const Key&) const = default;
};

// One echo in flight; touched on the loop only.
struct Waiter {
  Key At;
  IcmpPacket::Expected Expected;

  bool Finished = false;
  std::unique_ptr<Finisher> Done;
  Util::CancelRegistration Registration;
  Util::Clock::TimerId Timer = 0;
  timespec SentReal{};
  SteadyClock::time_point SentSteady{};
};

// The echoes in flight of one engine, by key, and the end of each: its answer, its limit or
// its cancellation, whichever comes first. Used on the loop only.
class Waiters : public std::enable_shared_from_this<Waiters> {
 public:
  Waiters(std::uint16_t firstSequence, std::shared_ptr<Util::Clock> clock)
      : clock_(clock ? std::move(clock) : Util::SteadyClock()), nextSequence_(firstSequence) {}

  // Gives `waiter` the next free sequence of (family, id) and files it; false when every
  // sequence is in flight.
  bool Add(const std::shared_ptr<Waiter>& waiter, bool v6, std::uint16_t id) {
    for (int tries = 0; tries < 65536; ++tries) {
      Key key{v6, id, nextSequence_++};
      if (byKey_.count(key)) continue;  // a long wait still holds it
      waiter->At = key;
      waiter->Expected.Id = id;
      waiter->Expected.Sequence = key.Sequence;
      byKey_.emplace(key, waiter);
      return true;
    }
    return false;
  }

  std::shared_ptr<Waiter> Find(const Key& key) {
    auto it = byKey_.find(key);
    return it == byKey_.end() ? nullptr : it->second;
  }

  // The echo's limit, from now on the engine's clock.
  void SetLimit(const std::shared_ptr<Waiter>& waiter, Util::Clock::Duration limit) {
    std::weak_ptr<Waiters> self = weak_from_this();
    waiter->Timer = clock_->CallAt(clock_->After(limit), [self, waiter] {
      OnLoop([self, waiter] {
        if (auto waiters = self.lock()) waiters->End(waiter, StatusOnly(EchoStatus::Timeout), true, true);
      });
    });
  }

  // Cancellation of `token` ends the echo without an outcome. False when it has ended already.
  bool Watch(const std::shared_ptr<Waiter>& waiter, const Util::CancelToken& token) {
    if (token.CanBeCanceled()) {
      std::weak_ptr<Waiters> self = weak_from_this();
      auto registration = token.Register([self, waiter] {
        OnLoop([self, waiter] {
          if (auto waiters = self.lock()) waiters->End(waiter, std::nullopt, false, false);
        });
      });
      if (waiter->Finished) return false;  // already cancelled; the registration goes with this scope
      waiter->Registration = std::move(registration);
    }
    return !waiter->Finished;
  }

  // An answer: its round trip from the kernel's receive stamp when there is one.
  void Answer(const std::shared_ptr<Waiter>& waiter, EchoResult result, std::optional<timespec> received) {
    if (waiter->Finished) return;
    const timespec sentReal = waiter->SentReal;
    const SteadyClock::time_point sentSteady = waiter->SentSteady;
    const double steadyMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - sentSteady).count();
    double ms = steadyMs;
    if (received) {
      // The kernel's stamp leaves out our own wake-up delay. It is on the real-time clock, so
      // a clock step during the echo could make it nonsense: the stopwatch then stands in.
      const double stamped = MsBetween(sentReal, *received);
      if (stamped >= 0 && stamped <= steadyMs + 1.0) ms = stamped;
    }
    result.RttMs = ms;
    End(waiter, std::move(result), true, false);
  }

  // The first end wins; the others find the echo ended.
  void End(const std::shared_ptr<Waiter>& waiter, std::optional<EchoResult> outcome, bool mayRunHere, bool fromTimer) {
    if (waiter->Finished) return;
    waiter->Finished = true;
    std::unique_ptr<Finisher> done = std::move(waiter->Done);
    Util::CancelRegistration registration = std::move(waiter->Registration);
    const Util::Clock::TimerId timer = waiter->Timer;
    auto it = byKey_.find(waiter->At);
    if (it != byKey_.end() && it->second == waiter) byKey_.erase(it);
    // An answered echo's limit leaves the table; it touches no timer.
    if (!fromTimer && timer != 0) clock_->Cancel(timer);
    registration.Reset();
    if (done) done->Finish(std::move(outcome), mayRunHere);
  }

 private:
  std::map<Key, std::shared_ptr<Waiter>> byKey_;
  const std::shared_ptr<Util::Clock> clock_;
  std::uint16_t nextSequence_;
};

// Reads every ICMP message waiting on `fd` (non-blocking) and hands each to `handle` with
// its source (or, from the error queue, the quoted request's destination), the kernel's
// receive stamp and the extended error. Reads until the queue is empty, as the
// edge-triggered readiness of the receive loop needs.
template <class Handle>
void DrainSocket(int fd, std::vector<std::uint8_t>& buffer, bool errorQueue, Handle&& handle) {
  for (int failed = 0; failed < MaxFailedReads;) {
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
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // EINTR; or a datagram socket's pending ICMP error, which an ordinary read reports
      // once (its details are on the error queue).
      ++failed;
      continue;
    }
    failed = 0;
    std::optional<timespec> stamp;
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

// What a datagram socket's error queue says about the request it quotes, if that request is
// `waiter`'s.
std::optional<EchoResult> QueuedError(const Waiter& waiter, bool v6, std::span<const std::uint8_t> data,
                                      const sockaddr* destination, const sock_extended_err* ee) {
  if (!ee) return std::nullopt;
  // Local errors (EMSGSIZE) were already returned by the send itself.
  if (ee->ee_origin != SO_EE_ORIGIN_ICMP && ee->ee_origin != SO_EE_ORIGIN_ICMP6) return std::nullopt;
  // The queued bytes are the request the error quotes, and the name is where that request
  // went: the kernel matched only our identifier.
  if (!IcmpPacket::QueuedErrorMatches(data, FromSockAddr(destination), waiter.Expected)) return std::nullopt;
  const auto* offender = SO_EE_OFFENDER(ee);
  EchoResult r;
  if (offender->sa_family != AF_UNSPEC) r.From = FromSockAddr(offender);
  switch (IcmpPacket::ClassifyError(v6, ee->ee_type, ee->ee_code)) {
    case IcmpPacket::Kind::TimeExceeded: r.Status = EchoStatus::TimeExceeded; break;
    case IcmpPacket::Kind::TooBig:
      r.Status = EchoStatus::TooBig;
      if (ee->ee_info != 0) r.Mtu = static_cast<std::int32_t>(ee->ee_info);
      break;
    case IcmpPacket::Kind::Unreachable: r.Status = EchoStatus::Unreachable; break;
    default: return std::nullopt;
  }
  return r;
}

// One socket of the engine: a family, a fragmentation mode, raw or datagram. A socket that
// receives runs one receive loop for the engine's life, a task of the loop under the engine's
// token: the engine's destruction or the loop's end cancels it.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(bool v6, bool raw, std::uint16_t id, Fd fd, bool receives) : v6_(v6), raw_(raw), id_(id), native_(fd.Get()) {
    if (receives) {
      descriptor_.emplace(Util::LoopExecutor(), fd.Release());
      buffer_.resize(ReceiveBuffer);
    } else {
      sendOnly_ = std::move(fd);
    }
  }

  std::uint16_t Id() const { return id_; }
  bool Raw() const { return raw_; }
  // The socket to send on.
  int Native() const { return native_; }

  void Start(std::shared_ptr<Waiters> waiters, const Util::CancelToken& stop) {
    if (!descriptor_) return;
    Util::Spawn(stop, [self = shared_from_this(), waiters = std::move(waiters)](Util::CancelToken token) {
      return ReceiveLoop(self, waiters, std::move(token));
    });
  }

 private:
  static asio::awaitable<void> ReceiveLoop(std::shared_ptr<Channel> self, std::shared_ptr<Waiters> waiters,
                                           Util::CancelToken stop) {
    asio::posix::stream_descriptor& descriptor = *self->descriptor_;
    // An error queue entry wakes a read wait too (the socket polls with POLLERR).
    auto wait = [&descriptor](auto done) {
      return descriptor.async_wait(asio::posix::descriptor_base::wait_read, done);
    };
    try {
      for (;;) {
        auto [ec] = co_await Util::AwaitOp(stop, wait);
        if (ec) break;
        self->Drain(*waiters);
      }
    } catch (const Util::OperationCancelled&) {
      // The engine has gone, or the loop is ending. The socket stays open while the engine
      // may still send on it; it closes with the last share of the channel.
    }
  }

  void Drain(Waiters& waiters) {
    const int fd = descriptor_->native_handle();
    if (!raw_) {
      DrainSocket(fd, buffer_, true,
                  [&](std::span<const std::uint8_t> data, const sockaddr* destination, std::optional<timespec> stamp,
                      const sock_extended_err* ee) {
                    if (data.size() < 8) return;
                    const auto sequence = static_cast<std::uint16_t>(data[6] << 8 | data[7]);
                    auto waiter = waiters.Find({v6_, id_, sequence});
                    if (!waiter) return;
                    if (auto r = QueuedError(*waiter, v6_, data, destination, ee)) waiters.Answer(waiter, *r, stamp);
                  });
    }
    DrainSocket(fd, buffer_, false,
                [&](std::span<const std::uint8_t> data, const sockaddr* from, std::optional<timespec> stamp,
                    const sock_extended_err*) {
                  auto source = FromSockAddr(from);
                  if (!source) return;
                  auto message = v6_ ? IcmpPacket::DecodeV6(data) : IcmpPacket::DecodeV4(data, raw_);
                  if (!message) return;
                  auto waiter = waiters.Find({v6_, message->Id, message->Sequence});
                  if (!waiter || !IcmpPacket::Matches(*message, *source, waiter->Expected)) return;
                  waiters.Answer(waiter, IcmpPacket::ToResult(*message, *source), stamp);
                });
  }

  const bool v6_;
  const bool raw_;
  const std::uint16_t id_;
  const int native_;
  std::optional<asio::posix::stream_descriptor> descriptor_;
  Fd sendOnly_;
  std::vector<std::uint8_t> buffer_;
};

// Unknown means not settled yet, or failed for a reason other than permission; ModeFor then tries
// again, while the other three are kept for the engine's life.
enum class Mode { Unknown, Raw, Datagram, None };

class LinuxIcmpEcho final : public IcmpEcho {
 public:
  explicit LinuxIcmpEcho(LinuxIcmpOptions options) : options_(options) {
    std::random_device random;
    id_ = static_cast<std::uint16_t>(random());
    waiters_ = std::make_shared<Waiters>(static_cast<std::uint16_t>(random()), options_.Time);
    for (auto& b : tag_) b = static_cast<std::uint8_t>(random());
  }
  // The receive loops end with the engine.
  ~LinuxIcmpEcho() override { stop_.Cancel(); }

  asio::awaitable<EchoResult> EchoAsync(EchoRequest request, Util::CancelToken cancel) override {
    cancel.ThrowIfCancellationRequested();
    // Named, not written inside the co_await: g++ 12 miscompiles by-value lambdas there.
    auto initiation = [this, request = std::move(request), cancel](auto handler) mutable {
      auto done = [handler = std::move(handler)](std::optional<EchoResult> outcome, bool mayRunHere) mutable {
        auto executor = asio::get_associated_executor(handler);
        auto resume = [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
          std::move(handler)(std::move(outcome));
        };
        if (mayRunHere)
          asio::dispatch(executor, std::move(resume));
        else
          asio::post(executor, std::move(resume));
      };
      Start(std::move(request), cancel, MakeFinisher(std::move(done)));
    };
    auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<EchoResult>)>(
        std::move(initiation), asio::use_awaitable);
    if (!outcome) throw Util::OperationCancelled();
    co_return *outcome;
  }

  void StartEcho(EchoRequest request, Util::CancelToken cancel, EchoDone done) override {
    auto finish = [done = std::move(done)](std::optional<EchoResult> outcome, bool) { done(std::move(outcome)); };
    Start(std::move(request), std::move(cancel), MakeFinisher(std::move(finish)));
  }

 private:
  // Sends the request now; `done` learns the outcome once. On the loop.
  void Start(EchoRequest request, Util::CancelToken cancel, std::unique_ptr<Finisher> done) {
    auto early = [&](EchoResult r) { done->Finish(std::move(r), false); };
    const bool v6 = request.Target.is_v6();
    if (request.PayloadBytes < 0 || request.PayloadBytes > 65507 || request.Ttl < 1 || request.Ttl > 255)
      return early(StatusOnly(EchoStatus::Failed));
    EchoStatus failure = EchoStatus::Failed;
    auto channel = ChannelFor(v6, request.DontFragment, failure);
    if (!channel) return early(StatusOnly(failure));

    auto waiter = std::make_shared<Waiter>();
    waiter->Expected.Target = request.Target;
    waiter->Expected.PayloadTag = tag_;
    waiter->Done = std::move(done);
    if (!waiters_->Add(waiter, v6, channel->Id())) {
      waiters_->End(waiter, StatusOnly(EchoStatus::Failed), false, false);
      return;
    }
    const auto packet = IcmpPacket::EncodeEchoRequest(v6, waiter->Expected.Id, waiter->Expected.Sequence, tag_,
                                                      static_cast<std::size_t>(request.PayloadBytes));
    const auto target = ToSockAddr(request.Target);
    // The limit counts from the send.
    waiters_->SetLimit(waiter, request.Limit);
    if (!waiters_->Watch(waiter, cancel)) return;

    // The TTL goes with the packet, so echoes of any TTL share the socket.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{const_cast<std::uint8_t*>(packet.data()), packet.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(target.Get());
    msg.msg_namelen = target.length;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
    c->cmsg_type = v6 ? IPV6_HOPLIMIT : IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int ttl = request.Ttl;
    std::memcpy(CMSG_DATA(c), &ttl, sizeof ttl);
    waiter->SentReal = RealNow();
    waiter->SentSteady = SteadyClock::now();
    // A datagram socket with IP_RECVERR keeps the error of the last ICMP error message it got
    // (a router's answer to another echo, or a forged one) and fails the next send with it,
    // once: a send is tried again, and only a failure that repeats is this echo's.
    for (int attempt = 1;; ++attempt) {
      if (::sendmsg(channel->Native(), &msg, MSG_DONTWAIT) >= 0) break;
      const int error = errno;
      if (channel->Raw() || attempt == MaxSendAttempts) {
        waiters_->End(waiter, SendFailure(error), false, false);
        break;
      }
    }
  }

  struct Family {
    Mode Kind = Mode::Unknown;
    // By don't-fragment setting. In raw mode Channels[0] also receives for the family.
    std::shared_ptr<Channel> Channels[2];
  };

  // The socket for this family and fragmentation mode, opened on first use; none with the
  // echo's outcome in `failure`.
  std::shared_ptr<Channel> ChannelFor(bool v6, bool dontFragment, EchoStatus& failure) {
    Family& family = families_[v6 ? 1 : 0];
    const int slot = dontFragment ? 1 : 0;
    if (family.Channels[slot]) return family.Channels[slot];
    if (family.Kind == Mode::Unknown) family.Kind = Choose(v6);
    switch (family.Kind) {
      case Mode::None: failure = EchoStatus::NotPermitted; return nullptr;
      case Mode::Unknown: failure = EchoStatus::Failed; return nullptr;
      case Mode::Raw:
        // Every raw socket of the family sees every answer: the one that sends with
        // fragments allowed receives them all; the don't-fragment one receives nothing.
        if (!family.Channels[0]) family.Channels[0] = OpenRaw(v6, false);
        if (dontFragment && family.Channels[0]) family.Channels[1] = OpenRaw(v6, true);
        break;
      case Mode::Datagram: family.Channels[slot] = OpenDatagram(v6, dontFragment); break;
    }
    if (!family.Channels[slot]) failure = EchoStatus::Failed;
    return family.Channels[slot];
  }

  // Raw where allowed, else datagram where allowed; Unknown after a failure that is no
  // refusal (tried again by the next echo).
  Mode Choose(bool v6) {
    bool denied = false;
    if (options_.AllowRaw) {
      Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, Proto(v6)));
      if (fd) return Mode::Raw;
      if (!IsPermissionError(errno)) return Mode::Unknown;
      denied = true;
    }
    if (options_.AllowDatagram) {
      Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, Proto(v6)));
      if (fd) return Mode::Datagram;
      if (!IsPermissionError(errno)) return Mode::Unknown;
      denied = true;
    }
    if (denied || (!options_.AllowRaw && !options_.AllowDatagram)) return Mode::None;
    return Mode::Unknown;
  }

  std::shared_ptr<Channel> OpenRaw(bool v6, bool dontFragment) {
    Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, Proto(v6)));
    if (!fd || !SetFragmentMode(fd.Get(), v6, dontFragment)) return nullptr;
    const bool receives = !dontFragment;
    bool ok;
    if (v6) {
      icmp6_filter filter;
      ICMP6_FILTER_SETBLOCKALL(&filter);
      if (receives) {
        // Only what can answer an echo request.
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
        ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter);
        ICMP6_FILTER_SETPASS(ICMP6_PACKET_TOO_BIG, &filter);
        ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
      }
      ok = SetOption(fd.Get(), IPPROTO_ICMPV6, ICMP6_FILTER, filter);
    } else {
      icmp_filter filter{receives ? ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_TIME_EXCEEDED))
                                  : ~0u};
      ok = SetOption(fd.Get(), SOL_RAW, ICMP_FILTER, filter);
    }
    if (receives) {
      int on = 1;
      int buffer = SocketBufferBytes;
      SetOption(fd.Get(), SOL_SOCKET, SO_RCVBUF, buffer);
      ok = ok && SetOption(fd.Get(), SOL_SOCKET, SO_TIMESTAMPNS, on);
    }
    if (!ok) return nullptr;
    auto channel = std::make_shared<Channel>(v6, true, id_, std::move(fd), receives);
    channel->Start(waiters_, stop_.Token());
    return channel;
  }

  std::shared_ptr<Channel> OpenDatagram(bool v6, bool dontFragment) {
    Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, Proto(v6)));
    if (!fd) return nullptr;
    int on = 1;
    // Answers and queued errors of all the run's echoes share the socket's receive buffer.
    int buffer = SocketBufferBytes;
    SetOption(fd.Get(), SOL_SOCKET, SO_RCVBUF, buffer);
    bool ok =
        SetFragmentMode(fd.Get(), v6, dontFragment) && SetOption(fd.Get(), SOL_SOCKET, SO_TIMESTAMPNS, on) &&
        (v6 ? SetOption(fd.Get(), IPPROTO_IPV6, IPV6_RECVERR, on) : SetOption(fd.Get(), IPPROTO_IP, IP_RECVERR, on));
    if (!ok) return nullptr;
    // Binding to port 0 makes the kernel choose the socket's identifier now; it writes it into
    // every request and delivers here only the answers that carry it.
    SockAddr any;
    any.storage.ss_family = static_cast<sa_family_t>(v6 ? AF_INET6 : AF_INET);
    any.length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::bind(fd.Get(), any.Get(), any.length) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
      return nullptr;
    const auto id = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    auto channel = std::make_shared<Channel>(v6, false, id, std::move(fd), true);
    channel->Start(waiters_, stop_.Token());
    return channel;
  }

  LinuxIcmpOptions options_;
  std::uint16_t id_ = 0;
  IcmpPacket::Tag tag_{};
  std::shared_ptr<Waiters> waiters_;
  Family families_[2];
  Util::CancelSource stop_;  // the receive loops' token
};

}  // namespace

std::shared_ptr<IcmpEcho> MakeLinuxIcmpEcho(LinuxIcmpOptions options) {
  return std::make_shared<LinuxIcmpEcho>(options);
}

}  // namespace Halvorn::Client::Platform
