/*
 * Settles a page's call at most once from any thread: every copy shares one State, and the first
 * resolve or reject_value marks it settled under the mutex and moves the callback out, so every
 * later call returns at once.
 */
#include <mutex>

#include "shell/shell.hpp"

namespace kestro::shell {

struct Responder::State {
  std::mutex mutex;
  bool settled = false;
  Settle settle;
};

Responder::Responder(Settle settle) : state_(std::make_shared<State>()) { state_->settle = std::move(settle); }

void Responder::resolve(json::Value value) const {
  Settle settle;
  {
    std::lock_guard g(state_->mutex);
    if (state_->settled) return;
    state_->settled = true;
    settle = std::move(state_->settle);
  }
  // Called after the lock is released, so a callback that settles the same responder again just
  // returns.
  if (settle) settle(true, std::move(value));
}

void Responder::reject_value(json::Value error) const {
  Settle settle;
  {
    std::lock_guard g(state_->mutex);
    if (state_->settled) return;
    state_->settled = true;
    settle = std::move(state_->settle);
  }
  if (settle) settle(false, std::move(error));
}

bool Responder::settled() const {
  std::lock_guard g(state_->mutex);
  return state_->settled;
}

void Responder::reject(std::string_view text) const { reject_value(json::Value(std::string(text))); }

}  // namespace kestro::shell
