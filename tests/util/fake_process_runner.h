#pragma once
// A scripted ProcessRunner for tests: answers each (file, args) with captured output, so
// a check's macOS branch can be tested on Linux with macOS-form tool output.
//
//   auto fake = std::make_shared<FakeProcessRunner>();
//   fake->Add("/usr/sbin/netstat", {"-rn"}, Proc::Result{0, ZcTest::Fixture("macos/netstat.txt"), "", false});
//   fake->AddMissing("/usr/sbin/arp");            // the tool cannot be started
//   auto system = std::make_shared<Platform::System>();
//   system->Processes = fake;                     // fake: std::shared_ptr<FakeProcessRunner>
//   ... the check under test runs its tools through system->Processes ...
//   EXPECT_EQ(fake->Calls().size(), 1u);
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/process.h"

namespace Halvorn::Client::Util::Testing {

class FakeProcessRunner final : public ProcessRunner {
 public:
  struct Call {
    std::string File;
    std::vector<std::string> Args;
    std::optional<std::chrono::milliseconds> Limit;
  };

  // Answers this exact file and argument list (any argument list when `args` is absent).
  void Add(std::string file, std::optional<std::vector<std::string>> args, std::optional<Proc::Result> result) {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(file), std::move(args), std::move(result)});
  }
  void Add(std::string file, std::vector<std::string> args, std::optional<Proc::Result> result) {
    Add(std::move(file), std::optional<std::vector<std::string>>(std::move(args)), std::move(result));
  }
  void AddOutput(std::string file, std::vector<std::string> args, std::string stdOut, int exitCode = 0) {
    Proc::Result r;
    r.ExitCode = exitCode;
    r.StdOut = std::move(stdOut);
    Add(std::move(file), std::move(args), std::move(r));
  }
  void AddMissing(std::string file) { Add(std::move(file), std::nullopt, std::nullopt); }

  // What an unscripted call gets (default: no value, like a missing tool).
  void SetFallback(std::optional<Proc::Result> result) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(result);
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  asio::awaitable<std::optional<Proc::Result>> RunAsync(std::string file, std::vector<std::string> args,
                                                        std::chrono::milliseconds limit, CancelToken) override {
    co_return Answer(std::move(file), std::move(args), limit);
  }

  // Streams the scripted StdOut line by line; the result's StdOut is empty, as for the
  // real runner.
  asio::awaitable<std::optional<Proc::Result>> RunLinesAsync(std::string file, std::vector<std::string> args,
                                                             std::optional<std::chrono::milliseconds> limit,
                                                             CancelToken, Proc::LineHandler onLine) override {
    auto result = Answer(std::move(file), std::move(args), limit);
    if (result) {
      std::string_view text = result->StdOut;
      while (!text.empty()) {
        auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (onLine) onLine(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
      }
      result->StdOut.clear();
    }
    co_return result;
  }

 private:
  struct Entry {
    std::string File;
    std::optional<std::vector<std::string>> Args;
    std::optional<Proc::Result> Result;
  };

  std::optional<Proc::Result> Answer(std::string file, std::vector<std::string> args,
                                     std::optional<std::chrono::milliseconds> limit) {
    std::lock_guard lock(mutex_);
    calls_.push_back({file, args, limit});
    for (const auto& e : entries_)
      if (e.File == file && (!e.Args || *e.Args == args)) return e.Result;
    return fallback_;
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<Call> calls_;
  std::optional<Proc::Result> fallback_;
};

}  // namespace Halvorn::Client::Util::Testing
