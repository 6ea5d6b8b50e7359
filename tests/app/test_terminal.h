#pragma once
// A terminal that records what the presenter writes and answers questions from a script.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "console/terminal.h"

namespace Halvorn::Client::Testing {

class TestTerminal : public ConsoleUi::Terminal {
 public:
  explicit TestTerminal(bool redirected = true, std::deque<std::string> answers = {})
      : redirected_(redirected), answers_(std::move(answers)) {}

  void Write(bool toStderr, std::string_view text) override {
    std::lock_guard lock(mutex_);
    (toStderr ? err_ : out_) += text;
  }
  std::optional<std::string> ReadLine() override {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return std::nullopt;
    std::string a = answers_.front();
    answers_.pop_front();
    return a;
  }
  bool StdoutRedirected() const override { return redirected_; }
  bool StdinRedirected() const override { return stdinRedirected_; }
  std::optional<int> WindowWidth() const override { return 100; }
  bool NoColor() const override { return true; }

  void SetStdinRedirected(bool v) { stdinRedirected_ = v; }
  std::string Out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string Err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  mutable std::mutex mutex_;
  bool redirected_;
  bool stdinRedirected_ = false;
  std::deque<std::string> answers_;
  std::string out_, err_;
};

}  // namespace Halvorn::Client::Testing
