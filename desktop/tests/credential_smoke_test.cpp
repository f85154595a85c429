// ctest-labels: selftest
// ctest-wrapper: keyring
// The credential self-test against the real Secret Service of a private
// keyring session: the master key is created by the first run and reused
// by the next, and a key of the wrong length fails the verdict.
#include <gtest/gtest.h>

#include <string>

#include "kestro/credentials.hpp"
#include "selftest_run.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

const std::string kHeader = "=== B-P2-02 桌面端凭据安全存储真实运行（--credential-smoke）===";

std::vector<std::string> course(std::string_view key_line, std::string_view verdict) {
  return {
      kHeader,
      std::string(key_line),
      "[wincred] 已写入 target=KESTRO/p2-02-desk-*",
      "[wincred] 读回一致=true",
      "[wincred] 删除后不存在=true",
      "[dpapi] protect->unprotect 往返一致=true",
      "[脱敏] masked=password=[REDACTED] token=[REDACTED] 零明文=true",
      std::string(verdict),
  };
}

TEST(CredentialSmoke, MasterKeyCreatedThenReused) {
  WinCredStore store;
  ASSERT_TRUE(store.remove(credentials::kMasterKeyItem));
  test::TempDir root;

  const auto first = test::run_switch("--credential-smoke", root.path());
  EXPECT_EQ(first.status, 0) << first.err;
  test::expect_lines(first, course("[master_key] 首次启动初始化=CREATED(首次初始化) 长度=64(预期64) 幂等复用=true",
                                   "[结论] B-P2-02 桌面端凭据安全存储全链通过"));
  const auto key = store.get(credentials::kMasterKeyItem);
  ASSERT_TRUE(key && *key);

  const auto second = test::run_switch("--credential-smoke", root.path());
  EXPECT_EQ(second.status, 0) << second.err;
  test::expect_lines(second, course("[master_key] 首次启动初始化=EXISTING(复用) 长度=64(预期64) 幂等复用=true",
                                    "[结论] B-P2-02 桌面端凭据安全存储全链通过"));
  // Reused, never rewritten; and each run's test item is gone again.
  EXPECT_EQ(store.get(credentials::kMasterKeyItem).value(), *key);
  for (const auto* run : {&first, &second}) {
    const std::string& written = run->lines.at(2);
    const std::string target = written.substr(written.find("target=") + 7);
    EXPECT_EQ(store.get(target).value(), std::nullopt) << target;
  }
}

TEST(CredentialSmoke, KeyOfAnotherLengthFailsTheVerdict) {
  WinCredStore store;
  ASSERT_TRUE(store.set(credentials::kMasterKeyItem, std::string(32, 'a')));
  test::TempDir root;
  const auto r = test::run_switch("--credential-smoke", root.path());
  EXPECT_EQ(r.status, 1) << r.err;
  test::expect_lines(r, course("[master_key] 首次启动初始化=EXISTING(复用) 长度=32(预期64) 幂等复用=true", "[结论] FAILED"));
  ASSERT_TRUE(store.remove(credentials::kMasterKeyItem));
}

}  // namespace
}  // namespace kestro
