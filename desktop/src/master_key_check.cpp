#include "master_key_check.hpp"

#include <fmt/format.h>

#include <system_error>

#include "shell/threads.hpp"

namespace kestro::desktop {

std::string keyring_notice(bool failed, std::chrono::milliseconds waited) {
  const std::string missing =
      failed ? std::string("没有可用的密钥环：系统的 Secret Service 无法使用（没有已解锁的密钥环）。")
             : fmt::format("没有可用的密钥环：系统的 Secret Service 在 {} 秒内没有应答（没有已解锁的密钥环）。",
                           std::chrono::duration_cast<std::chrono::seconds>(waited).count());
  return missing +
         "登录只在本次运行中有效（保存在内存里），关闭 KESTRO 后需要重新登录；已保存的密钥暂时无法使用。"
         "已保存的内容不会丢失，也不会被覆盖；解锁或启动密钥环后重新打开 KESTRO，一切照旧。";
}

MasterKeyCheck::MasterKeyCheck(std::shared_ptr<CredentialNote> note, std::unique_ptr<SecretStore> store,
                               std::chrono::milliseconds wait)
    : started_(Clock::now()), wait_(wait) {
  auto work = [shared = shared_, note = std::move(note), store = std::shared_ptr<SecretStore>(std::move(store))] {
    auto present = credentials::ensure_master_key(*store);
    // Neither step waits on another thread: the note's lock and ours are
    // only ever held to copy a few bytes.
    note->publish(master_key_note(present));
    {
      std::lock_guard lock(shared->mutex);
      shared->finished = true;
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
    thread_.detach();  // it holds all it uses; the store's time-out ends it
}

std::optional<MasterKeyCheck::Notice> MasterKeyCheck::due(Clock::time_point now) {
  threads::expect(threads::Role::Loop);
  if (told_) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  if (shared_->finished) {
    told_ = true;
    if (!shared_->failure) return std::nullopt;
    return Notice{keyring_notice(true, wait_), shared_->failure};
  }
  if (now - started_ < wait_) return std::nullopt;
  told_ = true;
  return Notice{keyring_notice(false, wait_), std::nullopt};
}

bool MasterKeyCheck::finished() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->finished;
}

bool MasterKeyCheck::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->ended.wait_for(lock, limit, [&] { return shared_->finished; });
}

}  // namespace kestro::desktop
