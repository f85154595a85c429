// A value behind one mutex, shared by every command handler of the window.
//
// A holder that leaves by an exception nobody answers for may have left the
// value half-changed; the lock then counts as poisoned and every later
// attempt to take it fails, as the command texts expect. An exception that
// unwinds inside a ContainedFailures scope does not poison: the scope's owner
// catches it and fails that one piece of work (see ContainedFailures).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "kestro/error.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kestro::shell {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// While one lives on a thread, an exception that unwinds out of a Guarded
// lock taken on that thread leaves the lock usable. Whoever makes the scope
// promises to catch everything thrown inside it and to fail just that piece
// of work (the command thread does, for each command body). The application
// state keeps its own consistency across such a failure as it does across a
// failed result: its stores commit each statement or file whole, and its
// plain fields change in the same steps a failed result may stop between.
class ContainedFailures {
 public:
  ContainedFailures() { ++depth(); }
  ~ContainedFailures() { --depth(); }
  ContainedFailures(const ContainedFailures&) = delete;
  ContainedFailures& operator=(const ContainedFailures&) = delete;
  static bool active() { return depth() > 0; }

 private:
  static int& depth() {
    thread_local int d = 0;
    return d;
  }
};

// The lock of a Guarded value: a mutex whose holder can be waited for with a
// time limit. It is made of a plain mutex and a condition variable rather
// than std::timed_mutex, whose timed wait ThreadSanitizer does not follow
// (it would take every exit-path lock for an unlock of an unlocked mutex);
// under ThreadSanitizer it also tells the tool that it is a lock, so the
// tool's lock-order check counts it like any other.
class WaitableMutex {
 public:
  WaitableMutex() { annotate(Step::Create, 0); }
  ~WaitableMutex() { annotate(Step::Destroy, 0); }
  WaitableMutex(const WaitableMutex&) = delete;
  WaitableMutex& operator=(const WaitableMutex&) = delete;

  void lock() {
    annotate(Step::PreLock, 0);
    {
      std::unique_lock g(m_);
      free_.wait(g, [&] { return !held_; });
      held_ = true;
    }
    annotate(Step::PostLock, 0);
  }
  // False when the lock stayed taken for `wait`.
  bool try_lock_for(std::chrono::milliseconds wait) {
    annotate(Step::PreLock, kTry);
    bool got = false;
    {
      std::unique_lock g(m_);
      got = free_.wait_for(g, wait, [&] { return !held_; });
      if (got) held_ = true;
    }
    annotate(Step::PostLock, got ? kTry : kTry | kTryFailed);
    return got;
  }
  void unlock() {
    annotate(Step::PreUnlock, 0);
    {
      std::lock_guard g(m_);
      held_ = false;
    }
    free_.notify_one();
    annotate(Step::PostUnlock, 0);
  }

 private:
  enum class Step { Create, Destroy, PreLock, PostLock, PreUnlock, PostUnlock };
#if defined(__SANITIZE_THREAD__)
  static constexpr unsigned kTry = __tsan_mutex_try_lock;
  static constexpr unsigned kTryFailed = __tsan_mutex_try_lock_failed;
  // The lock as the tool knows it lives at `held_`: the address of `m_`
  // is the inner mutex's own, which the tool watches already.
  void annotate(Step step, unsigned flags) {
    void* self = &held_;
    switch (step) {
      case Step::Create: __tsan_mutex_create(self, 0); break;
      case Step::Destroy: __tsan_mutex_destroy(self, 0); break;
      case Step::PreLock: __tsan_mutex_pre_lock(self, flags); break;
      case Step::PostLock: __tsan_mutex_post_lock(self, flags, 0); break;
      case Step::PreUnlock: __tsan_mutex_pre_unlock(self, flags); break;
      case Step::PostUnlock: __tsan_mutex_post_unlock(self, flags); break;
    }
  }
#else
  static constexpr unsigned kTry = 0, kTryFailed = 0;
  void annotate(Step, unsigned) {}
#endif

  std::mutex m_;
  std::condition_variable free_;
  bool held_ = false;
};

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
      if (std::uncaught_exceptions() > unwinding_ && !ContainedFailures::active()) owner_->poisoned_.store(true);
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

  // As lock(), but gives up after `wait`: none when the lock stayed taken
  // that long or is poisoned (poisoned() tells which).
  std::optional<Lock> try_lock_for(std::chrono::milliseconds wait) {
    if (!mutex_.try_lock_for(wait)) return std::nullopt;
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Lock(this);
  }

  // Never takes the lock, so a holder may ask too.
  bool poisoned() const { return poisoned_.load(); }

 private:
  WaitableMutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace kestro::shell
