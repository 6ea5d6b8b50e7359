#pragma once
// A scripted ICMP engine for the collectors' Linux branches: each echo is answered by a
// function of the request and of how many echoes that target has had before.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/icmp_echo.h"
#include "platform/system.h"
#include "util/process.h"

namespace ZcTest {

namespace Platform = Halvorn::Client::Platform;

class FakeIcmpEcho final : public Platform::IcmpEcho {
 public:
  using Answer = std::function<Platform::EchoResult(const Platform::EchoRequest&, int nth)>;
  explicit FakeIcmpEcho(Answer answer) : answer_(std::move(answer)) {}

  asio::awaitable<Platform::EchoResult> EchoAsync(Platform::EchoRequest request,
                                                  Halvorn::Client::Util::CancelToken cancel) override {
    cancel.ThrowIfCancellationRequested();
    int nth;
    {
      std::lock_guard lock(mutex_);
      nth = counts_[request.Target.to_string()]++;
      requests_.push_back(request);
    }
    co_return answer_(request, nth);
  }

  std::vector<Platform::EchoRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<Platform::EchoRequest> RequestsTo(const std::string& target) const {
    std::vector<Platform::EchoRequest> out;
    for (auto& r : Requests())
      if (r.Target.to_string() == target) out.push_back(r);
    return out;
  }

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
  std::vector<Platform::EchoRequest> requests_;
};

inline Platform::EchoResult Reply(const Platform::EchoRequest& r, double ms) {
  Platform::EchoResult e;
  e.Status = Platform::EchoStatus::Reply;
  e.From = r.Target;
  e.RttMs = ms;
  return e;
}

inline Platform::EchoResult Status(Platform::EchoStatus s, std::optional<asio::ip::address> from = std::nullopt,
                                   std::optional<double> ms = std::nullopt) {
  Platform::EchoResult e;
  e.Status = s;
  e.From = from;
  e.RttMs = ms;
  return e;
}

// A Linux bundle with this engine, or a macOS bundle whose tools answer from `runner`.
inline std::shared_ptr<const Platform::System> LinuxSystem(std::shared_ptr<Platform::IcmpEcho> icmp) {
  auto s = std::make_shared<Platform::System>();
  s->Os = Platform::OsKind::Linux;
  s->Icmp = std::move(icmp);
  return s;
}
inline std::shared_ptr<const Platform::System> MacSystem(Halvorn::Client::Util::ProcessRunner& runner) {
  auto s = std::make_shared<Platform::System>();
  s->Os = Platform::OsKind::Macos;
  s->Processes = std::shared_ptr<Halvorn::Client::Util::ProcessRunner>(&runner, [](auto*) {});
  return s;
}

}  // namespace ZcTest
