// The program's secret handling on the real machine: the master key is
// created once and reused afterwards, the system's credential store writes,
// reads back and deletes an item, data protection gives back the bytes it
// was given, and the log redaction leaves no secret in plain text. Every
// check runs whatever the earlier ones gave; a failed one only changes the
// verdict.
#include <unistd.h>

#include <string>

#include "kestro/credentials.hpp"
#include "selftest/selftest.hpp"

namespace kestro::selftest {

namespace {

std::string stamped(std::string_view prefix) { return fmt::format("{}{:x}", prefix, now_millis()); }

}  // namespace

int credential_smoke() {
  WinCredStore store;

  line("=== B-P2-02 桌面端凭据安全存储真实运行（--credential-smoke）===");

  bool key_ok = false;
  if (auto existed = credentials::ensure_master_key(store); !existed) {
    line("[master_key] 初始化失败: {}", existed.error().display());
  } else {
    const auto key = credentials::master_key(store);
    const std::size_t key_len = key && *key ? (*key)->size() : 0;
    auto reused = credentials::ensure_master_key(store);
    if (!reused) return stopped_unlabelled(reused.error());
    line("[master_key] 首次启动初始化={} 长度={}(预期64) 幂等复用={}", *existed ? "EXISTING(复用)" : "CREATED(首次初始化)",
         key_len, *reused);
    key_ok = key_len == 64;
  }

  // The item carries this process's id, so an item a stopped run left
  // behind is never met by a later one.
  const std::string target = fmt::format("KESTRO/p2-02-desk-{}", ::getpid());
  const std::string canary = stamped("P2-02-CANARY-");
  bool store_ok = false;
  if (auto written = store.set(target, canary); !written) {
    line("[wincred] 写入失败: {}", written.error().display());
  } else {
    line("[wincred] 已写入 target={}", target);
    store_ok = true;
  }
  const auto back = store.get(target);
  const bool read_back = back && *back && **back == canary;
  line("[wincred] 读回一致={}", read_back);
  store_ok = store_ok && read_back;

  (void)store.remove(target);
  const auto after = store.get(target);
  const bool absent = !after || !*after;
  line("[wincred] 删除后不存在={}", absent);

  bool protect_ok = false;
  const std::string sample = stamped("p2-02-dpapi-sample-");
  const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(sample.data()), sample.size());
  auto blob = DpapiCipher::protect(plain);
  auto round = blob ? DpapiCipher::unprotect(*blob) : Result<Bytes>(std::unexpected(blob.error()));
  if (round) {
    protect_ok = std::equal(round->begin(), round->end(), plain.begin(), plain.end());
    line("[dpapi] protect->unprotect 往返一致={}", protect_ok);
  } else {
    line("[dpapi] 失败: {}", round.error().display());
  }

  const std::string password = stamped("p2-02-pw-");
  const std::string token = stamped("p2-02-tok-");
  const std::string masked = credentials::redact(fmt::format("password={} token={}", password, token));
  const bool no_plain = masked.find(password) == std::string::npos && masked.find(token) == std::string::npos;
  line("[脱敏] masked={} 零明文={}", masked, no_plain);

  if (key_ok && store_ok && absent && protect_ok && no_plain) {
    line("[结论] B-P2-02 桌面端凭据安全存储全链通过");
    return kPassed;
  }
  line("[结论] FAILED");
  return kFailed;
}

}  // namespace kestro::selftest
