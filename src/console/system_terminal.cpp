/*
 * Implements the presenter's terminal on the process's standard streams: C stdio for output,
 * std::cin for input, and isatty, ioctl and the environment for the facts, which are asked afresh
 * on every call.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "console/terminal.h"

namespace Halvorn::Client::ConsoleUi {
namespace {

class SystemConsole final : public Terminal {
 public:
  void Write(bool toStderr, std::string_view text) override {
    std::FILE* stream = toStderr ? stderr : stdout;
    // A closed pipe (SIGPIPE is ignored) only fails the write; nothing to do about it.
    std::fwrite(text.data(), 1, text.size(), stream);
    // A prompt or status line carries no line feed, so a line-buffered stream would hold it back
    // without this flush.
    std::fflush(stream);
  }

  std::optional<std::string> ReadLine() override {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  bool StdoutRedirected() const override { return isatty(STDOUT_FILENO) == 0; }
  bool StdinRedirected() const override { return isatty(STDIN_FILENO) == 0; }

  std::optional<int> WindowWidth() const override {
    // Standard error is asked second, as it may still be a window when standard output is a pipe.
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      winsize size{};
      if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return static_cast<int>(size.ws_col);
    }
    return std::nullopt;
  }

  bool NoColor() const override { return std::getenv("NO_COLOR") != nullptr; }
};

}  // namespace

std::shared_ptr<Terminal> SystemTerminal() { return std::make_shared<SystemConsole>(); }

}  // namespace Halvorn::Client::ConsoleUi
