#pragma once
#include <deque>

#include "console/terminal.h"

namespace Halvorn::Client::ConsoleUi::Testing {

// A console that records what was written and answers from a list of lines.
class FakeTerminal final : public Terminal {
 public:
  std::string Out;
  std::string Err;
  std::deque<std::string> Input;
  bool InputClosed = true;  // once Input is empty: end of input
  bool OutRedirected = false;
  bool InRedirected = false;
  std::optional<int> Columns = 80;
  bool NoColorSet = false;

  void Write(bool toStderr, std::string_view text) override { (toStderr ? Err : Out).append(text); }
  std::optional<std::string> ReadLine() override {
    if (Input.empty()) return std::nullopt;
    std::string line = Input.front();
    Input.pop_front();
    return line;
  }
  bool StdoutRedirected() const override { return OutRedirected; }
  bool StdinRedirected() const override { return InRedirected; }
  std::optional<int> WindowWidth() const override { return Columns; }
  bool NoColor() const override { return NoColorSet; }
};

}  // namespace Halvorn::Client::ConsoleUi::Testing
