// The macOS program's pinger: its ping tool, one per target, read line by line.
#include <string>
#include <vector>

#include "monitor/monitor_pinger.h"
#include "parsing/ping_parsers.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/process.h"
#include "util/task_group.h"

namespace Halvorn::Client::Monitoring {

namespace {

// One target's tool, until it ends. Never fails: a tool that cannot run records nothing.
asio::awaitable<void> RunTool(std::shared_ptr<Util::ProcessRunner> runner, std::shared_ptr<Platform::Clock> clock,
                              Watched target, std::chrono::milliseconds limit, Util::CancelToken cancel) {
  const bool v6 = target.Address.is_v6();
  std::vector<std::string> args{"-n", "-i", "1", target.Address.to_string()};
  // The runner tells only at the end whether the tool started; it fails at once when it
  // cannot, so the due count starts now and is taken back then.
  const auto started = clock->Now();
  auto recorder = target.Answers;
  recorder->MarkStarted(started);
  Util::Proc::LineHandler onLine = [recorder, clock, started](std::string_view line) {
    auto reply = Parsing::PingParsers::ParseReplyLine(line);
    if (!reply) return;
    // The echo went out about one round trip ago; its sequence number may have wrapped.
    const double sentAt = std::chrono::duration<double>(clock->Now() - started).count() - reply->TimeMs / 1000.0;
    if (auto sample = SampleForSequence(reply->Sequence, sentAt)) recorder->Record(*sample, reply->TimeMs);
  };
  std::optional<Util::Proc::Result> result;
  bool ran = true;
  try {
    result = co_await runner->RunLinesAsync(v6 ? "/sbin/ping6" : "/sbin/ping", std::move(args), limit, cancel,
                                            std::move(onLine));
    ran = result.has_value();
  } catch (...) {
    // A failure while reading ends the reading as if the output had ended.
  }
  if (!ran) recorder->MarkNotStarted();
}

class ToolPinger final : public Pinger {
 public:
  ToolPinger(std::shared_ptr<const Platform::System> system, std::shared_ptr<Platform::Clock> clock)
      : system_(std::move(system)), clock_(std::move(clock)) {}

  asio::awaitable<void> RunAsync(std::vector<Watched> targets, std::chrono::milliseconds limit,
                                 Util::CancelToken cancel) override {
    std::shared_ptr<Util::ProcessRunner> runner = system_ ? system_->Processes : nullptr;
    if (!runner || cancel.IsCancellationRequested() || targets.empty()) {
      for (auto& t : targets) t.Answers->MarkNotStarted();
      co_return;
    }
    // One tool per target, all at once; the pinger ends when every tool has.
    Util::TaskGroup tools(cancel, Util::JoinRule::AllSettle);
    for (auto& t : targets)
      tools.Start([runner, clock = clock_, target = std::move(t), limit](Util::CancelToken token) {
        return RunTool(runner, clock, target, limit, std::move(token));
      });
    try {
      co_await tools.Join();
    } catch (const Util::OperationCancelled&) {
      // The watch has ended: every tool has been stopped and has ended.
    }
  }

 private:
  std::shared_ptr<const Platform::System> system_;
  std::shared_ptr<Platform::Clock> clock_;
};

}  // namespace

std::shared_ptr<Pinger> MakeToolPinger(std::shared_ptr<const Platform::System> system,
                                       std::shared_ptr<Platform::Clock> clock) {
  return std::make_shared<ToolPinger>(std::move(system), std::move(clock));
}

}  // namespace Halvorn::Client::Monitoring
