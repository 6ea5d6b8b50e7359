#pragma once
// What the presenter needs from the console: its streams and a few facts about them.
// The system console is the real one; tests hand the presenter a fake.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Halvorn::Client::ConsoleUi {

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Writes text as it is to standard output or standard error and flushes it.
  virtual void Write(bool toStderr, std::string_view text) = 0;
  // One line of standard input without its line end; nothing at the end of input.
  virtual std::optional<std::string> ReadLine() = 0;

  virtual bool StdoutRedirected() const = 0;
  virtual bool StdinRedirected() const = 0;
  // Columns of the console window; nothing when it cannot be read.
  virtual std::optional<int> WindowWidth() const = 0;
  // Whether NO_COLOR is present in the environment (any value, even empty).
  virtual bool NoColor() const = 0;
};

// The process's own console (standard streams, isatty, the window size, the environment).
std::shared_ptr<Terminal> SystemTerminal();

}  // namespace Halvorn::Client::ConsoleUi
