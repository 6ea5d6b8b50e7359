/*
 * Names the echo statuses for output and builds the callback form of an echo on the awaitable one.
 * StartEcho spawns a task that awaits EchoAsync and passes the outcome to the callback, so an
 * engine that implements just EchoAsync has both forms.
 */
#include "platform/icmp_echo.h"

#include "util/async.h"

namespace Halvorn::Client::Platform {

std::string_view EchoStatusName(EchoStatus status) {
  switch (status) {
    case EchoStatus::Reply: return "reply";
    case EchoStatus::TimeExceeded: return "time-exceeded";
    case EchoStatus::TooBig: return "too-big";
    case EchoStatus::LocalTooBig: return "local-too-big";
    case EchoStatus::Unreachable: return "unreachable";
    case EchoStatus::Timeout: return "timeout";
    case EchoStatus::NotPermitted: return "not-permitted";
    case EchoStatus::Failed: return "failed";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

std::ostream& operator<<(std::ostream& os, EchoStatus status) { return os << EchoStatusName(status); }

namespace {

asio::awaitable<void> EchoThenDone(IcmpEcho* icmp, EchoRequest request, Util::CancelToken cancel,
                                   IcmpEcho::EchoDone done) {
  // Stays empty when the echo is cancelled, which is how the callback tells that from a failure.
  std::optional<EchoResult> outcome;
  try {
    outcome = co_await icmp->EchoAsync(std::move(request), cancel);
  } catch (const Util::OperationCancelled&) {
  } catch (...) {
    outcome = EchoResult{.Status = EchoStatus::Failed};
  }
  // Outside the try block, so an exception from the callback cannot be taken for a failed echo and
  // call it a second time.
  done(std::move(outcome));
}

}  // namespace

void IcmpEcho::StartEcho(EchoRequest request, Util::CancelToken cancel, EchoDone done) {
  // The loop owns the echo: its end cancels it like the caller's token.
  Util::Spawn(std::move(cancel),
              [this, request = std::move(request), done = std::move(done)](Util::CancelToken linked) mutable {
                return EchoThenDone(this, std::move(request), std::move(linked), std::move(done));
              });
}

}  // namespace Halvorn::Client::Platform
