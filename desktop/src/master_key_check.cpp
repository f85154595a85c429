#include "master_key_check.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "shell/shell.hpp"
#include "shell/threads.hpp"

namespace kestro::desktop {

namespace {

// What a sign-in and the saved keys come to without the keyring, and that
// nothing is lost.
constexpr std::string_view kWithoutKeyring =
    "登录只在本次运行中有效（保存在内存里），关闭 KESTRO 后需要重新登录；已保存的密钥暂时无法使用。"
    "已保存的内容不会丢失，也不会被覆盖；";

// The one notice over the window that the check's news change.
constexpr std::string_view kNoticeId = "keyring";

}  // namespace

std::string keyring_notice(MasterKeyCheck::Kind kind, std::chrono::milliseconds waited) {
  using Kind = MasterKeyCheck::Kind;
  switch (kind) {
    case Kind::Silent:
      return fmt::format("没有可用的密钥环：系统的 Secret Service 在 {} 秒内没有应答（没有已解锁的密钥环）。{}"
                         "解锁或启动密钥环后重新打开 KESTRO，一切照旧。",
                         std::chrono::duration_cast<std::chrono::seconds>(waited).count(), kWithoutKeyring);
    case Kind::Failed:
      return fmt::format("没有可用的密钥环：系统的 Secret Service 无法使用（没有已解锁的密钥环）。{}"
                         "解锁或启动密钥环后重新打开 KESTRO，一切照旧。",
                         kWithoutKeyring);
    case Kind::Waiting:
      return "密钥环已锁定，正在等你解锁：请在系统弹出的解锁窗口中输入密钥环的密码。解锁之前，已保存的登录和密钥"
             "都要等它；解锁之后一切照常。如果取消那个窗口，登录只在本次运行中有效（保存在内存里）。";
    case Kind::Refused:
      return fmt::format("密钥环没有解锁：系统的解锁窗口被取消了。{}点“{}”可以再解锁一次，本次的登录随后存入密钥环。",
                         kWithoutKeyring, kUnlockAgain);
    case Kind::Unlocked:
      return "密钥环已解锁：已保存的登录和密钥照常可用。";
    case Kind::Answered:
      return "密钥环有应答了：已保存的登录和密钥照常可用。";
  }
  return {};
}

MasterKeyCheck::MasterKeyCheck(std::shared_ptr<CredentialNote> note, std::unique_ptr<SecretStore> store,
                               KeyCheckOptions options)
    : started_(Clock::now()), options_(std::move(options)) {
  auto work = [shared = shared_, note = std::move(note), store = std::shared_ptr<SecretStore>(std::move(store)),
               state = options_.state, on_success = options_.on_success] {
    auto present = credentials::ensure_master_key(*store);
    // Neither step waits on another thread: the note's lock and ours are
    // only ever held to copy a few bytes.
    note->publish(master_key_note(present));
    const bool refused = !present && state && state() == credentials::win::StoreState::LeftLocked;
    if (present && on_success) on_success();
    {
      std::lock_guard lock(shared->mutex);
      shared->finished = true;
      shared->refused = refused;
      if (!present) shared->failure = present.error().display();
    }
    shared->ended.notify_all();
  };
  try {
    thread_ = std::thread([work] {
      threads::Named role(threads::Role::KeyCheck);
      work();
    });
  } catch (const std::system_error&) {
    work();  // no thread to be had: the start waits after all
  }
}

MasterKeyCheck::~MasterKeyCheck() {
  if (!thread_.joinable()) return;
  if (finished())
    thread_.join();
  else
    thread_.detach();  // it holds all it uses; the store ends it, or the process does
}

std::optional<MasterKeyCheck::Notice> MasterKeyCheck::due(Clock::time_point now) {
  threads::expect(threads::Role::Loop);
  if (told_ == Told::Outcome) return std::nullopt;
  const auto notice = [&](Kind kind, std::optional<std::string> cause = std::nullopt) {
    return Notice{kind, keyring_notice(kind, options_.wait), std::move(cause)};
  };
  std::unique_lock lock(shared_->mutex);
  if (shared_->finished) {
    const Told before = told_;
    told_ = Told::Outcome;
    if (!shared_->failure) {
      if (before == Told::Waiting) return notice(Kind::Unlocked);
      if (before == Told::Silent) return notice(Kind::Answered);
      if (options_.asked_for) return notice(Kind::Unlocked);
      return std::nullopt;
    }
    if (shared_->refused) return notice(Kind::Refused, shared_->failure);
    if (before == Told::Silent) return std::nullopt;  // the silence said it
    return notice(Kind::Failed, shared_->failure);
  }
  lock.unlock();
  if (now - started_ < options_.wait) return std::nullopt;
  const bool window_open = options_.state && options_.state() == credentials::win::StoreState::UnlockPromptOpen;
  if (window_open && told_ != Told::Waiting) {
    told_ = Told::Waiting;
    return notice(Kind::Waiting);
  }
  if (!window_open && told_ == Told::Nothing) {
    told_ = Told::Silent;
    return notice(Kind::Silent);
  }
  return std::nullopt;
}

bool MasterKeyCheck::finished() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->finished;
}

bool MasterKeyCheck::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->ended.wait_for(lock, limit, [&] { return shared_->finished; });
}

std::optional<std::string> MasterKeyCheck::outcome() const {
  threads::expect_not(threads::Role::Loop);  // the user may leave the system's window open for long
  std::unique_lock lock(shared_->mutex);
  shared_->ended.wait(lock, [&] { return shared_->finished; });
  if (!shared_->failure) return std::nullopt;
  // The store's own words are for standard error: the page gets the cause.
  if (shared_->refused) return std::string("密钥环没有解锁：系统的解锁窗口被取消了。");
  if (credentials::win::store_silent()) return std::string("密钥环没有解锁：系统的 Secret Service 没有应答。");
  return std::string("密钥环没有解锁：系统的 Secret Service 无法使用。");
}

// ---- the window's side ---------------------------------------------------------

KeyringWatch::KeyringWatch(std::shared_ptr<CredentialNote> note,
                           std::function<std::unique_ptr<SecretStore>()> make_store, KeyCheckOptions options)
    : note_(std::move(note)),
      make_store_(std::move(make_store)),
      options_(std::move(options)),
      check_(std::make_shared<MasterKeyCheck>(note_, make_store_(), options_)) {}

KeyringWatch::~KeyringWatch() { stop(); }

void KeyringWatch::watch(shell::App& app) {
  threads::expect(threads::Role::Loop);
  app_ = &app;
  attach();
}

void KeyringWatch::stop() {
  if (source_ == nullptr) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
  app_ = nullptr;
}

void KeyringWatch::attach() {
  if (source_ != nullptr || app_ == nullptr) return;
  source_ = g_timeout_source_new(100);
  g_source_set_callback(source_, &KeyringWatch::tick, this, nullptr);
  g_source_attach(source_, nullptr);
}

gboolean KeyringWatch::tick(gpointer self) {
  auto* w = static_cast<KeyringWatch*>(self);
  const bool ended = w->check_->finished();  // read first: an outcome after it is told next time
  if (auto notice = w->check_->due(MasterKeyCheck::Clock::now())) w->tell(*notice);
  if (!ended || w->source_ == nullptr) return G_SOURCE_CONTINUE;
  // Everything of this check is told; a check asked for again attaches anew.
  g_source_unref(w->source_);
  w->source_ = nullptr;
  return G_SOURCE_REMOVE;
}

void KeyringWatch::tell(const MasterKeyCheck::Notice& notice) {
  using Kind = MasterKeyCheck::Kind;
  if (notice.cause)
    std::fprintf(stderr, "kestro: %s (%s)\n", notice.text.c_str(), notice.cause->c_str());
  else
    std::fprintf(stderr, "kestro: %s\n", notice.text.c_str());
  std::fflush(stderr);
  shell::Window* main = app_ ? app_->window("main") : nullptr;
  if (main == nullptr) return;
  // Good news only changes a notice still open, unless the user asked for
  // the unlock: one who closed the notice has seen the system's window do
  // its work.
  const bool good = notice.kind == Kind::Unlocked || notice.kind == Kind::Answered;
  if (good && !main->notice_open(kNoticeId) && !options_.asked_for) return;
  if (notice.kind == Kind::Refused)
    main->show_notice(kNoticeId, notice.text, std::string(kUnlockAgain), [this] { (void)ask_again(); });
  else
    main->show_notice(kNoticeId, notice.text);
  // The page read the sign-in while the keyring was refused and shows its
  // gate; started afresh, it finds the sign-in the keyring kept. A page past
  // the gate has a sign-in already, which has just gone to the keyring.
  if (notice.kind == Kind::Unlocked && options_.asked_for)
    main->eval("(function () { var g = document.getElementById('authGate'); if (g && !g.hidden) location.reload(); })();");
}

std::shared_ptr<MasterKeyCheck> KeyringWatch::ask_again() {
  threads::expect(threads::Role::Loop);
  if (!check_->finished()) return check_;
  credentials::win::allow_unlock_prompt();
  options_.asked_for = true;
  check_ = std::make_shared<MasterKeyCheck>(note_, make_store_(), options_);
  attach();
  return check_;
}

namespace {
KeyringWatch* g_keyring_watch = nullptr;  // the loop thread's alone
}  // namespace

KeyringWatch* current_keyring_watch() {
  threads::expect(threads::Role::Loop);
  return g_keyring_watch;
}

void set_current_keyring_watch(KeyringWatch* watch) {
  threads::expect(threads::Role::Loop);
  g_keyring_watch = watch;
}

}  // namespace kestro::desktop
