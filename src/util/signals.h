#pragma once
// The Ctrl+C hook. While a CtrlCHook lives, SIGINT does not end the process: each press
// calls the callback on the loop. Child processes run in
// their own process group, so a terminal's Ctrl+C reaches only this process.
#include <functional>
#include <memory>

namespace Halvorn::Client::Util {

class CtrlCHook {
 public:
  explicit CtrlCHook(std::function<void()> onCtrlC);
  ~CtrlCHook();  // restores the default action, unless KeepUntilExit was called
  CtrlCHook(const CtrlCHook&) = delete;
  CtrlCHook& operator=(const CtrlCHook&) = delete;

  // SIGINT stays caught after this hook is destroyed, for the rest of the process; presses
  // after that call nothing. A run's hook lives until its exit code has been returned, so a
  // Ctrl+C just after the last Enter cannot kill the process on its way out.
  void KeepUntilExit();

  // Number of presses handled so far.
  int Presses() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// SIGTERM and SIGHUP. While a TerminationHook lives, either signal first calls `beforeExit` (on
// the loop) and then ends the process by that same signal with its default action,
// so whoever waits for it sees the usual status. The tools run in process groups of their own
// and would not get the signal; `beforeExit` is where they are ended. Nothing else runs on the
// way out: no destructors, no flushing of buffered output.
class TerminationHook {
 public:
  explicit TerminationHook(std::function<void()> beforeExit);
  ~TerminationHook();  // restores the default actions
  TerminationHook(const TerminationHook&) = delete;
  TerminationHook& operator=(const TerminationHook&) = delete;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Ignores SIGPIPE for the whole process, so writing to a closed pipe (`| head`) gives an
// EPIPE error instead of killing the program. Child processes get the default back.
void IgnoreSigpipe();

}  // namespace Halvorn::Client::Util
