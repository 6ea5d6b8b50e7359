/*
 * Forwards each static call to one process-wide slot, built on first use, so the flow and the
 * signal thread act on the same cancellation source.
 */
#include "app/watch_cancel.h"

#include "util/cancel.h"

namespace Halvorn::Client {

namespace {

Util::CancelSlot& Slot() {
  static Util::CancelSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<Util::CancelSource> WatchCancel::Get() { return Slot().Get(); }
void WatchCancel::Set(std::shared_ptr<Util::CancelSource> source) { Slot().Set(std::move(source)); }
void WatchCancel::Clear() { Slot().Clear(); }
bool WatchCancel::CancelIfArmed() { return Slot().CancelIfArmed(); }

}  // namespace Halvorn::Client
