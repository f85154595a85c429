// The master key check of the window's start, run beside the window rather
// than before it. The Secret Service can take its full time-out to answer, or
// never answer at all (no keyring daemon on the session bus), and a locked
// keyring waits for the user in the system's unlock window for as long as
// that window is open; the window does not wait for any of it.
//
// What the check meets is told the user in plain words, on standard error
// and in a notice over the window, as it changes: a keyring that has not
// answered within a few seconds, a keyring waiting to be unlocked in the
// system's window, then what came of it. The check marks its result the
// moment the store answers, before anything that could wait on another
// thread, and it never takes the application state's lock (a command may
// hold that for seconds at start): a keyring that answered is never
// reported silent. Nothing stored is touched by a failed check: the key is
// only ever written when the store answered that there is none, so a later
// start with a working keyring finds everything as it was.
#pragma once

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app_runtime.hpp"
#include "kestro/credentials.hpp"

namespace kestro::shell {
class App;
}

namespace kestro::desktop {

// How long the start waits for the Secret Service before it tells the user.
inline constexpr std::chrono::milliseconds kKeyCheckWait{4000};

// How the master key check goes about it.
struct KeyCheckOptions {
  // How long it waits before it tells the user.
  std::chrono::milliseconds wait = kKeyCheckWait;
  // Where the check learns whether the system's unlock window is open, and
  // whether it was dismissed.
  std::function<credentials::win::StoreState()> state = credentials::win::store_state;
  // Runs on the check's thread when the key was there or could be made,
  // before the check counts as finished.
  std::function<void()> on_success;
  // A check the user asked for: its success is worth a word even when
  // nothing was told before it.
  bool asked_for = false;
};

class MasterKeyCheck {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWait = kKeyCheckWait;

  // Starts the check in `store` on a thread of its own (the master key
  // check); when it ends, its status line is published in `note`.
  MasterKeyCheck(std::shared_ptr<CredentialNote> note, std::unique_ptr<SecretStore> store,
                 KeyCheckOptions options = {});
  // Waits for the thread when the check has ended; otherwise leaves it to
  // the end of the process (it holds all it uses).
  ~MasterKeyCheck();
  MasterKeyCheck(const MasterKeyCheck&) = delete;
  MasterKeyCheck& operator=(const MasterKeyCheck&) = delete;

  enum class Kind {
    Silent,    // no answer `wait` after the start, and no unlock window open
    Waiting,   // no answer yet, and the system's unlock window is open
    Failed,    // the check failed
    Refused,   // the check failed: the unlock window was dismissed
    Unlocked,  // it succeeded after Waiting, or when asked for
    Answered,  // it succeeded after Silent
  };
  struct Notice {
    Kind kind;
    std::string text;                  // for the user, in plain words
    std::optional<std::string> cause;  // the store's error, for standard error
  };
  // The notice to give now, when what the user should know has changed since
  // the last one: Silent or Waiting once `wait` has passed without an answer
  // (Waiting also after Silent, when the window opens late), then the
  // outcome. Success is worth a word only after one of those or when the
  // check was asked for; a failure by time-out adds nothing to Silent. Never
  // the same notice twice, nothing after the outcome. On the loop thread
  // only.
  std::optional<Notice> due(Clock::time_point now);
  // Whether the check has ended (and due() has at most its outcome left to
  // say). Any thread.
  bool finished() const;
  // Waits up to `limit` for the check to end.
  bool wait_for(std::chrono::milliseconds limit) const;
  // Waits for the check to end, for as long as the system's unlock window
  // stays open; never on the loop thread. Then none when the key was there
  // or could be made, else why not, in the user's words: the unlock window
  // was dismissed, the Secret Service did not answer, or it cannot be used.
  std::optional<std::string> outcome() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable ended;
    bool finished = false;
    bool refused = false;                // the failure was a dismissed unlock window
    std::optional<std::string> failure;  // the store's error text
  };
  enum class Told { Nothing, Silent, Waiting, Outcome };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  Clock::time_point started_;
  KeyCheckOptions options_;
  Told told_ = Told::Nothing;
  std::thread thread_;
};

// The notice of each kind; `waited` is the wait of a Silent one.
std::string keyring_notice(MasterKeyCheck::Kind kind, std::chrono::milliseconds waited);
// The button of the Refused notice, which asks for the unlock window again.
inline constexpr std::string_view kUnlockAgain = "解锁密钥环";

// The window's side of the check: starts it, tells the user what it meets
// (standard error, and one notice over the main window that changes with
// it), and after a dismissed unlock window offers to ask again, which
// starts a check of its own. On the loop thread only.
class KeyringWatch {
 public:
  // Starts the first check at once (`make_store` makes the store of each
  // check); nothing is told before watch().
  KeyringWatch(std::shared_ptr<CredentialNote> note, std::function<std::unique_ptr<SecretStore>()> make_store,
               KeyCheckOptions options = {});
  ~KeyringWatch();
  KeyringWatch(const KeyringWatch&) = delete;
  KeyringWatch& operator=(const KeyringWatch&) = delete;

  // Starts telling, over `app`'s main window; stop() ends it (before the
  // app goes).
  void watch(shell::App& app);
  void stop();
  // Whether the current check has ended.
  bool finished() const { return check_->finished(); }
  // Asks the system's unlock window again, as the notice's button does (the
  // page's sign-in gate offers the same): a new check, told like the first,
  // unless one is still under way. The check to wait for either way.
  std::shared_ptr<MasterKeyCheck> ask_again();

 private:
  static gboolean tick(gpointer self);
  void tell(const MasterKeyCheck::Notice& notice);
  void attach();

  std::shared_ptr<CredentialNote> note_;
  std::function<std::unique_ptr<SecretStore>()> make_store_;
  KeyCheckOptions options_;
  std::shared_ptr<MasterKeyCheck> check_;
  shell::App* app_ = nullptr;
  GSource* source_ = nullptr;
};

// The one watch of the running window, for the page's `keyring_unlock`;
// null outside the windowed program. Read and set on the loop thread only.
KeyringWatch* current_keyring_watch();
void set_current_keyring_watch(KeyringWatch* watch);

}  // namespace kestro::desktop
