// The master key check of the window's start, run beside the window rather
// than before it. The Secret Service can take its full time-out to answer, or
// never answer at all (no keyring daemon on the session bus, or a keyring
// whose unlock prompt cannot be shown), and the window does not wait for it.
//
// When the check fails, or has not answered within a few seconds, the user is
// told in plain words what is missing and what it means: on standard error,
// and in a notice over the window. The check marks its result the moment the
// store answers, before anything that could wait on another thread, and it
// never takes the application state's lock (a command may hold that for
// seconds at start): a keyring that answered is never reported silent. Nothing stored is touched by a failed
// check: the key is only ever written when the store answered that there is
// none, so a later start with a working keyring finds everything as it was.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app_runtime.hpp"
#include "kestro/credentials.hpp"

namespace kestro::desktop {

class MasterKeyCheck {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the start waits for the Secret Service before it tells the user.
  static constexpr std::chrono::milliseconds kWait{4000};

  // Starts the check in `store` on a thread of its own (the master key
  // check); when it ends, its status line is published in `note`.
  MasterKeyCheck(std::shared_ptr<CredentialNote> note, std::unique_ptr<SecretStore> store,
                 std::chrono::milliseconds wait = kWait);
  // Waits for the thread when the check has ended; otherwise leaves it to
  // the end of the process (it is bounded by the store's own time-out).
  ~MasterKeyCheck();
  MasterKeyCheck(const MasterKeyCheck&) = delete;
  MasterKeyCheck& operator=(const MasterKeyCheck&) = delete;

  struct Notice {
    std::string text;                  // for the user, in plain words
    std::optional<std::string> cause;  // the store's error, for standard error
  };
  // The notice to give now, once: when the check failed, or when it has not
  // answered `wait` after it started. None before that, after success, and
  // after the notice was given. On the loop thread only.
  std::optional<Notice> due(Clock::time_point now);
  // Whether the check has ended (and due() can have nothing more to say).
  // Any thread.
  bool finished() const;
  // Waits up to `limit` for the check to end.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable ended;
    bool finished = false;
    std::optional<std::string> failure;  // the store's error text
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  Clock::time_point started_;
  std::chrono::milliseconds wait_;
  bool told_ = false;
  std::thread thread_;
};

// The notice when the check failed (`failed`), or when no keyring answered
// within `waited`.
std::string keyring_notice(bool failed, std::chrono::milliseconds waited);

}  // namespace kestro::desktop
