// A value behind one mutex, shared by every command handler of the window.
//
// A handler that leaves by an exception while it holds the lock may have left
// the value half-changed; the lock then counts as poisoned and every later
// attempt to take it fails, as the command texts expect.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "kestro/error.hpp"

namespace kestro::shell {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    Lock(Lock&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), unwinding_(o.unwinding_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > unwinding_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner) : owner_(owner), unwinding_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int unwinding_;
  };

  // Blocks until the lock is free; fails (and holds nothing) when poisoned.
  Result<Lock> lock() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return fail(Error::other(std::string(kPoisonedLock)));
    }
    return Lock(this);
  }

  // Never takes the lock, so a holder may ask too.
  bool poisoned() const { return poisoned_.load(); }

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace kestro::shell
