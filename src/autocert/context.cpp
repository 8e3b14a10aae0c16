/*
 * Contexts form a tree of shared states in which cancellation travels downward: cancelling one
 * runs its subscribers, among them the callback each live child registered with it. Deadlines
 * trigger no callback; a child copies its parent's, and Err() compares it with the clock when
 * asked. A context without state is the background one and never ends.
 */
#include "autocert/context.h"

#include <atomic>
#include <map>

namespace zolt::autocert {

namespace {
const char kCanceledId = 0;
const char kDeadlineId = 0;
}  // namespace

const platform::Error& ErrCanceled() {
  static const platform::Error e = platform::Error::Sentinel("context canceled", &kCanceledId);
  return e;
}

const platform::Error& ErrDeadlineExceeded() {
  static const platform::Error e =
      platform::Error::Sentinel("context deadline exceeded", &kDeadlineId);
  return e;
}

struct Context::State {
  std::optional<Deadline> deadline;
  std::shared_ptr<State> parent;
  std::atomic<uint64_t> parentSub{0};

  std::atomic<bool> canceled{false};
  // Held while callbacks run, so unsubscribe() can promise that a removed
  // callback is not running any more.
  std::mutex mu;
  std::map<uint64_t, std::function<void()>> subs;
  // Starts at 1 because 0 means "not registered".
  uint64_t next = 1;

  // Marks the context ended and runs its callbacks once.
  void cancel() {
    std::lock_guard<std::mutex> g(mu);
    // Parent and owner may both cancel; only the first call gets past this.
    if (canceled.exchange(true)) return;
    auto pending = std::move(subs);
    subs.clear();
    for (auto& [id, fn] : pending) fn();
  }
};

Context::Context() = default;

Context::WithCancelResult Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  if (parent.state_) {
    s->deadline = parent.state_->deadline;
    s->parent = parent.state_;
    // Weak, because the child already holds its parent: a strong reference here would keep both
    // alive in a cycle.
    std::weak_ptr<State> weak = s;
    s->parentSub = parent.subscribe([weak] {
      // Runs under the parent's lock: the child must not unsubscribe from
      // the parent here (the parent drops all subscriptions itself).
      if (auto child = weak.lock()) child->cancel();
    });
    // 0 means the parent was cancelled before the subscription, so no callback will come.
    if (s->parentSub == 0) s->cancel();
  }
  std::shared_ptr<State> owned = s;
  auto cancel = [owned] {
    owned->cancel();
    // Only the first call unsubscribes. The child's lock is free again by now, so the parent's is
    // never taken while holding it, the reverse of the order in a parent's cancel.
    if (uint64_t sub = owned->parentSub.exchange(0); sub != 0) {
      Context(owned->parent).unsubscribe(sub);
    }
  };
  return {Context(std::move(s)), std::move(cancel)};
}

Context::WithCancelResult Context::WithDeadline(const Context& parent, Deadline deadline) {
  auto r = WithCancel(parent);
  auto& dl = r.ctx.state_->deadline;
  // The earlier deadline wins: under a parent with 5 s left, asking for 10 s keeps 5 s and asking
  // for 2 s gives 2 s.
  if (!dl || deadline < *dl) dl = deadline;
  return r;
}

Context::WithCancelResult Context::WithTimeout(const Context& parent,
                                               std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

std::optional<Deadline> Context::deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<platform::Error> Context::Err() const {
  if (!state_) return std::nullopt;
  if (state_->canceled.load()) return ErrCanceled();
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    return ErrDeadlineExceeded();
  }
  return std::nullopt;
}

platform::Status Context::Check() const {
  if (auto err = Err()) return platform::Fail(*err);
  return {};
}

uint64_t Context::subscribe(std::function<void()> fn) const {
  if (!state_) return 0;
  std::lock_guard<std::mutex> g(state_->mu);
  // Tested under the lock cancel() holds, so fn is either stored in time to be run or refused with
  // 0.
  if (state_->canceled.load()) return 0;
  uint64_t id = state_->next++;
  state_->subs.emplace(id, std::move(fn));
  return id;
}

void Context::unsubscribe(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::lock_guard<std::mutex> g(state_->mu);
  state_->subs.erase(id);
}

}  // namespace zolt::autocert
