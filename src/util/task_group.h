#pragma once
// The one way to fan out: a TaskGroup owns the children it starts and joins them by a named
// rule. Its children run on the loop with the group's token, which follows the caller's token
// and the end of the loop; a child still running when its group has stopped waiting belongs
// to the loop, runs on with a cancelled token, and its result is dropped.
//
//   FirstFailureCancelsRest  Join returns when every child has ended, or at the first failure,
//                            which cancels the others and is rethrown. A cancellation of the
//                            caller cancels the children and Join throws OperationCancelled at
//                            once, even while a child ignores it.
//   AllSettle                Join returns only when every child has ended, whatever each did;
//                            a failure does not stop the others. It then rethrows the first
//                            failure (OperationCancelled when the caller was cancelled). A
//                            cancellation of the caller reaches every child; Join still waits.
//
// Settle() is the owner's last wait, by either rule: until every child has ended, never
// throwing (the children's outcomes went to their Pending).
//
// Either rule takes a limit: at most `maxAtOnce` children run at once, the others wait for a
// place in the order started; one whose turn comes after the group was cancelled ends as
// cancelled without running. Everything here runs on the loop, so the group needs no lock.
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "util/async.h"

namespace Halvorn::Client::Util {

enum class JoinRule { FirstFailureCancelsRest, AllSettle };

namespace detail {

struct GroupState {
  GroupState(const CancelToken& parent, JoinRule rule, std::size_t maxAtOnce)
      : Parent(parent), Source(parent, LoopToken()), Rule(rule), MaxAtOnce(maxAtOnce) {}

  CancelToken Parent;
  CancelSource Source;
  JoinRule Rule;
  std::size_t MaxAtOnce;
  std::size_t Running = 0;
  std::size_t Live = 0;  // started and not ended, waiting or running
  std::deque<Job> Waiting;
  std::exception_ptr First;
  std::shared_ptr<Completion> Joinable = std::make_shared<Completion>();
  std::shared_ptr<Completion> Settled = std::make_shared<Completion>();

  bool HasPlace() const { return MaxAtOnce == 0 || Running < MaxAtOnce; }

  void Ended(std::exception_ptr failure) {
    --Running;
    --Live;
    if (failure && !First) {
      First = failure;
      if (Rule == JoinRule::FirstFailureCancelsRest) {
        Source.Cancel();
        Joinable->Set();
      }
    }
    if (Live == 0) {
      Joinable->Set();
      Settled->Set();
    }
    // The next one takes the place (it sees a cancelled group at once).
    if (!Waiting.empty() && HasPlace()) {
      Job next = std::move(Waiting.front());
      Waiting.pop_front();
      next();
    }
  }
};

template <class T, class Work>
asio::awaitable<void> RunChild(std::shared_ptr<GroupState> group, std::shared_ptr<Outcome<T>> outcome, Work work,
                               bool waited) {
  LiveTask live;
  std::exception_ptr failure;
  try {
    // One that waited for a place does not start in a cancelled group; the others start
    // whatever happened since and see the cancelled token themselves.
    if (waited) group->Source.Token().ThrowIfCancellationRequested();
    if constexpr (std::is_void_v<T>) {
      co_await work(group->Source.Token());
      outcome->Store({});
    } else {
      outcome->Store(co_await work(group->Source.Token()));
    }
  } catch (...) {
    failure = std::current_exception();
    outcome->Fail(failure);
  }
  group->Ended(failure);
}

}  // namespace detail

class TaskGroup {
 public:
  // `maxAtOnce` 0: no limit.
  TaskGroup(const CancelToken& parent, JoinRule rule, std::size_t maxAtOnce = 0)
      : state_(std::make_shared<detail::GroupState>(parent, rule, maxAtOnce)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The children's token.
  CancelToken Token() const { return state_->Source.Token(); }
  void Cancel() { state_->Source.Cancel(); }

  // Starts `work(token)` (returning asio::awaitable<T>) as a child, now or when a place is
  // free. `work` must own everything it touches (capture by value or shared_ptr).
  template <class Work>
  Pending<detail::WorkResult<Work>> Start(Work work) {
    using T = detail::WorkResult<Work>;
    auto outcome = std::make_shared<detail::Outcome<T>>();
    // Joined once all had ended, and started again: a new wait.
    if (state_->Live == 0 && !state_->First && state_->Joinable->IsSet())
      state_->Joinable = std::make_shared<detail::Completion>();
    if (state_->Live == 0 && state_->Settled->IsSet()) state_->Settled = std::make_shared<detail::Completion>();
    ++state_->Live;
    const bool waits = !state_->HasPlace();
    detail::Job start([state = state_, outcome, work = std::move(work), waits]() mutable {
      ++state->Running;
      asio::co_spawn(LoopExecutor(), detail::RunChild<T>(state, outcome, std::move(work), waits), asio::detached);
    });
    if (waits)
      state_->Waiting.push_back(std::move(start));
    else
      start();
    return Pending<T>(outcome);
  }

  // Waits by the group's rule (see above).
  asio::awaitable<void> Join() {
    auto state = state_;
    if (state->Live > 0) {
      // Named: g++ 12 destroys a temporary of a conditional inside co_await twice.
      CancelToken stop;
      if (state->Rule == JoinRule::FirstFailureCancelsRest) stop = state->Parent;
      std::shared_ptr<detail::Completion> joinable = state->Joinable;
      const bool done = co_await detail::WaitOrCancel(std::move(joinable), std::move(stop));
      if (!done) {
        state->Source.Cancel();
        throw OperationCancelled();
      }
    }
    if (state->First) {
      state->Source.Cancel();
      state->Parent.ThrowIfCancellationRequested();
      std::rethrow_exception(state->First);
    }
    state->Parent.ThrowIfCancellationRequested();
  }

  // Waits until every child has ended, whatever the rule and the outcomes; never throws.
  asio::awaitable<void> Settle() {
    auto state = state_;
    if (state->Live == 0) co_return;
    std::shared_ptr<detail::Completion> settled = state->Settled;
    co_await detail::WaitOrCancel(std::move(settled), CancelToken());
  }

  // Children started and not ended yet.
  std::size_t Live() const { return state_->Live; }

 private:
  std::shared_ptr<detail::GroupState> state_;
};

namespace detail {

// Every `works[i](token)` as a child of one group joined by `rule`; their values in the order
// given.
template <class Work>
asio::awaitable<std::vector<WorkResult<Work>>> JoinAll(std::vector<Work> works, CancelToken token, JoinRule rule,
                                                       std::size_t maxAtOnce) {
  using T = WorkResult<Work>;
  if (rule == JoinRule::FirstFailureCancelsRest) token.ThrowIfCancellationRequested();
  TaskGroup group(token, rule, maxAtOnce);
  std::vector<Pending<T>> running;
  running.reserve(works.size());
  for (Work& work : works) running.push_back(group.Start(std::move(work)));
  co_await group.Join();
  std::vector<T> results;
  results.reserve(running.size());
  for (Pending<T>& task : running) results.push_back(task.Take());
  co_return results;
}

}  // namespace detail

// Starts every `works[i](token)` at once and returns their values in the order given, by
// FirstFailureCancelsRest (at most `maxAtOnce` at once, 0: all). Work: callable (CancelToken)
// -> asio::awaitable<T>, owning what it touches.
template <class Work>
asio::awaitable<std::vector<detail::WorkResult<Work>>> WhenAll(std::vector<Work> works, CancelToken token,
                                                               std::size_t maxAtOnce = 0) {
  return detail::JoinAll(std::move(works), std::move(token), JoinRule::FirstFailureCancelsRest, maxAtOnce);
}

// WhenAll over `fn(item, token)` for every item, in the items' order.
template <class Item, class Fn>
auto WhenAllOf(std::vector<Item> items, Fn fn, CancelToken token, std::size_t maxAtOnce = 0) {
  auto bind = [&fn](Item item) {
    return [fn, item = std::move(item)](CancelToken t) mutable { return fn(item, std::move(t)); };
  };
  std::vector<decltype(bind(std::declval<Item>()))> works;
  works.reserve(items.size());
  for (Item& item : items) works.push_back(bind(std::move(item)));
  return WhenAll(std::move(works), std::move(token), maxAtOnce);
}

// Starts every `works[i](token)` at once and returns their values in the order given, by
// AllSettle: every one has ended when it returns, and the first failure is rethrown then.
template <class Work>
asio::awaitable<std::vector<detail::WorkResult<Work>>> AllSettled(std::vector<Work> works, CancelToken token) {
  return detail::JoinAll(std::move(works), std::move(token), JoinRule::AllSettle, 0);
}

}  // namespace Halvorn::Client::Util
