#pragma once
// The slot that the Ctrl+C handler reads: while monitor mode runs it holds the watch-only
// cancellation source, so that the first Ctrl+C ends only the watch; empty otherwise.
// Written by the flow, read by the handler on the signal thread.
#include <memory>

namespace Halvorn::Client {
namespace Util {
class CancelSource;
}

struct WatchCancel {
  static std::shared_ptr<Util::CancelSource> Get();
  static void Set(std::shared_ptr<Util::CancelSource> source);
  static void Clear();
  // Cancels the held source when it is not cancelled yet; returns whether it did.
  static bool CancelIfArmed();
};

}  // namespace Halvorn::Client
