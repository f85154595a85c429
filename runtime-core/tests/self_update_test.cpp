// ctest-labels: integration
// The self-update against a scripted loopback HTTP peer: downloads with
// their retries and refusals, signature and digest checks, the start-up
// probe and its rollback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "kestro/appinstall.hpp"
#include "kestro/signing.hpp"
#include "loopback_server.hpp"
#include "test_support.hpp"

namespace kestro::appinstall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LoopbackServer;
using test::ScriptedReply;

// RFC 8032's first test key: a seed the tests may know.
constexpr std::string_view kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The scripted peers answer at once: the read time-out is met only where a
// peer stops sending on purpose, and is long enough for a loaded machine to
// run a peer that does answer.
DownloadLimits quick() {
  DownloadLimits l;
  l.read_timeout = 5s;
  l.attempt_deadline = 10s;
  return l;
}
// For the peer that stops sending: its wait, three times, is the test's.
DownloadLimits stalled() {
  DownloadLimits l = quick();
  l.read_timeout = 1s;
  return l;
}

std::string ok_reply(std::string_view body) { return test::http_reply("HTTP/1.1 200 OK", body); }

TEST(Download, SavesTheBodyUnderTheUrlsLastName) {
  test::TempDir dir;
  LoopbackServer server({{ok_reply("hello")}});
  auto got = download_package(fmt::format("http://127.0.0.1:{}/a/b.pkg?x=1", server.port()), dir / "dl", 3, quick());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->path, dir / "dl" / "b.pkg?x=1");
  EXPECT_EQ(got->bytes, 5u);
  EXPECT_EQ(got->attempts, 1u);
  EXPECT_EQ(test::read_text(got->path), "hello");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /a/b.pkg?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"))
      << requests[0];
  EXPECT_FALSE(fs::exists(dir / "dl" / "b.pkg?x=1.part"));
}

// Interim heads before the answer are read past, their fields with them.
TEST(Download, InterimHeadsAreReadPast) {
  test::TempDir dir;
  LoopbackServer server({{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nContent-Length: 99\r\n\n" +
                          ok_reply("hello")}});
  auto got = download_package(fmt::format("http://127.0.0.1:{}/a.pkg", server.port()), dir.path(), 3, quick());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->attempts, 1u);
  EXPECT_EQ(test::read_text(got->path), "hello");
}

TEST(Download, ShortBodyIsRetriedWithAFreshFile) {
  test::TempDir dir;
  LoopbackServer server({{"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 10\r\n\r\nabcd"}, {ok_reply("0123456789")}});
  auto got = download_package(fmt::format("http://localhost:{}/", server.port()), dir.path(), 3, quick());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->attempts, 2u);
  EXPECT_EQ(got->path, dir / "package.bin");
  EXPECT_EQ(test::read_text(got->path), "0123456789");
}

TEST(Download, RefusalsAfterEveryAttempt) {
  test::TempDir dir;
  struct Case {
    std::vector<ScriptedReply> replies;
    std::string url_tail;
    std::string message;
    DownloadLimits limits = quick();
  };
  const std::vector<Case> cases = {
      {{{test::http_reply("HTTP/1.1 404 Not Found", "no")}}, "/p", "HTTP 状态非 200：HTTP/1.1 404 Not Found"},
      // Three short bodies: the last attempt's error is the answer.
      {{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"}},
       "/p",
       "下载不完整：已收 4 / 期望 10（连接中断，需整包重下）"},
      {{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcd"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcd"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcd"}},
       "/p",
       "下载长度不符：已收 4 / 期望 2"},
      // A peer that stops sending mid-body and keeps the connection open.
      {{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", true}},
       "/p",
       "io error: read body: no data for 1s",
       stalled()},
      {{{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n" + ok_reply("hello")}},
       "/p",
       R"(io error: read status: the reply switched protocols ("HTTP/1.1 101 Switching Protocols"), which no request of this program asks for)"},
      {{{"HTTP/1.1 100 Continue\r\n\r\n"}},
       "/p",
       R"(io error: read status: the connection closed after an interim reply ("HTTP/1.1 100 Continue"), before the final one)"},
  };
  for (const auto& c : cases) {
    const std::size_t expected_attempts = c.replies.size() == 1 ? 3 : c.replies.size();
    std::vector<ScriptedReply> replies = c.replies;
    while (replies.size() < expected_attempts) replies.push_back(replies.back());
    LoopbackServer server(replies);
    const auto start = std::chrono::steady_clock::now();
    auto got = download_package(fmt::format("http://127.0.0.1:{}{}", server.port(), c.url_tail), dir.path(), 3, c.limits);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().display(), c.message);
    EXPECT_EQ(server.requests().size(), expected_attempts);
    // Nothing waits past its attempts' bounds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * c.limits.attempt_deadline);
    EXPECT_FALSE(fs::exists(dir / "p"));
  }
}

TEST(Download, OnlyLoopbackPlainHttp) {
  test::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"https://127.0.0.1/a.zip", "仅支持 http:// 下载源（P7-04 本地实测通道）：https://127.0.0.1/a.zip"},
      {"http://127.0.0.1:99999/a", "端口非法：127.0.0.1:99999"},
      {"http://127.0.0.1:8o/a", "端口非法：127.0.0.1:8o"},
      {"http://example.com/a.zip", "http:// 下载源只允许本机回环地址：http://example.com/a.zip"},
      // User info is refused and never repeated, password included.
      {"http://user@127.0.0.1/a.zip", "http:// 下载源只允许本机回环地址：http://127.0.0.1/a.zip"},
      {"http://user:secret@127.0.0.1:80/a.zip", "http:// 下载源只允许本机回环地址：http://127.0.0.1:80/a.zip"},
      {"https://user:secret@127.0.0.1/a.zip", "仅支持 http:// 下载源（P7-04 本地实测通道）：https://127.0.0.1/a.zip"},
  };
  for (const auto& [url, message] : cases) {
    auto got = download_package(url, dir.path(), 3, quick());
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().display(), message);
  }
  EXPECT_EQ(download_package("http://127.0.0.1/a", dir.path(), 0, quick()).error().message(), "下载失败（0 次尝试）");
}

// A release of a small program served from loopback and signed with the
// test key.
struct Release {
  test::TempDir dir{"kestro-selfupdate"};
  AppPaths paths{dir.path() / "home"};
  std::string package;
  UpgradeManifest manifest;
  std::vector<std::string> probe{"--self-check"};

  explicit Release(std::string_view program, std::string version = "1.1.0") {
    package = fmt::format("{}\nKESTRO-PKG-VERSION={}\n", program, version);
    manifest.latest = {version, "0.1.0", "0.1.0", "t", "n"};
    ChannelEntry e{"stable", version, "", environment::sha256_hex(package), package.size(), "", "t", std::nullopt};
    e.ed25519_signature = signing::sign(kSeed, 1, package).value();
    manifest.channels.push_back(e);
  }
  void serve_at(std::uint16_t port) {
    manifest.channels[0].url = fmt::format("http://127.0.0.1:{}/kestro.pkg", port);
    manifest.manifest_ed25519_signature = signing::sign(kSeed, 1, manifest_signature_payload(manifest)).value();
  }
  Result<SelfUpdateOutcome> run() {
    return self_update(paths, kPub, manifest, "stable", dir / "downloads", probe, quick());
  }
  void install_previous() {
    const fs::path p = dir / "old.pkg";
    test::write_text(p, "#!/bin/sh\nexit 0\n");
    ASSERT_TRUE(install(paths, p, "1.0.0"));
  }
};

TEST(SelfUpdate, InstallsWhenTheProbePasses) {
  Release r("#!/bin/sh\n[ \"$1\" = --self-check ] && exit 0\nexit 9");
  r.install_previous();
  LoopbackServer server({{ok_reply(r.package)}});
  r.serve_at(server.port());
  auto out = r.run();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->install.installed && out->install.verified);
  EXPECT_TRUE(out->replay_protection_ok && out->package_signature_ok && out->package_sha256_ok);
  EXPECT_EQ(out->downloaded_bytes, r.package.size());
  EXPECT_EQ(out->download_attempts, 1u);
  EXPECT_EQ(current_version(r.paths), "1.1.0");
  EXPECT_EQ(test::read_text(r.paths.app_dir("1.1.0") / "kestro"), r.package);
  EXPECT_TRUE(fs::exists(r.dir / "downloads" / "kestro.pkg"));
  const auto j = out->to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("decision", "manifest_signature_ok", "replay_protection_ok",
                                           "downloaded_bytes", "download_attempts", "package_signature_ok",
                                           "package_sha256_ok", "target_version", "previous_version", "installed",
                                           "verified", "rolled_back", "data_preserved", "steps"));
}

TEST(SelfUpdate, AFailingProbeRollsBack) {
  Release r("#!/bin/sh\necho 'broken build' >&2\nexit 3");
  r.install_previous();
  LoopbackServer server({{ok_reply(r.package)}});
  r.serve_at(server.port());
  auto out = r.run();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->install.rolled_back);
  EXPECT_FALSE(out->install.installed);
  const std::string exe = (r.paths.app_dir("1.1.0") / "kestro").string();
  EXPECT_THAT(out->install.steps,
              ::testing::Contains(fmt::format("安装后验证失败：启动验证失败：{} 退出码 3（stderr: broken build）", exe)));
  EXPECT_EQ(current_version(r.paths), "1.0.0");
  EXPECT_FALSE(fs::exists(r.paths.app_dir("1.1.0")));
  EXPECT_TRUE(fs::exists(r.paths.app_dir("1.0.0") / "kestro"));
}

TEST(SelfUpdate, RefusalsInstallNothing) {
  struct Case {
    std::string name;
    std::function<void(Release&)> spoil;  // after the manifest was signed
    std::string message;
    bool downloads;
  };
  const std::vector<Case> cases = {
      {"no manifest signature", [](Release& r) { r.manifest.manifest_ed25519_signature.reset(); },
       "版本清单未 Ed25519 签名，拒绝自更新", false},
      {"channel changed after signing", [](Release& r) { r.manifest.channels[0].size += 1; },
       "版本清单 Ed25519 验签失败，拒绝自更新", false},
      {"tampered package signature",
       [](Release& r) { r.manifest.channels[0].ed25519_signature = signing::sign(kSeed, 1, "other").value(); },
       "升级包 Ed25519 验签失败，拒绝更新", true},
      {"wrong digest",
       [](Release& r) {
         r.manifest.channels[0].sha256 = std::string(64, '0');
         r.manifest.manifest_ed25519_signature =
             signing::sign(kSeed, 1, manifest_signature_payload(r.manifest)).value();
       },
       "升级包 SHA256 校验失败，拒绝更新", true},
      {"unsigned package",
       [](Release& r) { r.manifest.channels[0].ed25519_signature.reset(); }, "升级包未 Ed25519 签名，拒绝安装", true},
  };
  for (const auto& c : cases) {
    Release r("#!/bin/sh\nexit 0");
    LoopbackServer server({{ok_reply(r.package)}});
    r.serve_at(server.port());
    c.spoil(r);
    auto out = r.run();
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.message) << c.name;
    EXPECT_FALSE(fs::exists(r.paths.root / "app")) << c.name;
    EXPECT_FALSE(fs::exists(r.paths.current_version_file())) << c.name;
    EXPECT_EQ(fs::exists(r.dir / "downloads" / "kestro.pkg"), c.downloads) << c.name;
  }
}

TEST(SelfUpdate, NothingNewerMeansNoDownload) {
  Release r("#!/bin/sh\nexit 0", "1.0.0");
  r.install_previous();
  r.serve_at(test::closed_port());
  auto out = r.run();
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_THAT(out->install.steps, ::testing::ElementsAre("当前已是最新版本，无需自更新"));
  EXPECT_EQ(out->download_attempts, 0u);
  EXPECT_FALSE(fs::exists(r.dir / "downloads"));
  EXPECT_EQ(check_replay_protection("1.1.0", "1.1.0").error().message(), "版本回放拒绝：目标 1.1.0 未单调递增于当前 1.1.0");
  EXPECT_TRUE(check_replay_protection(std::nullopt, "0.0.1"));
}

TEST(StartupProbe, HangingProgramIsKilledWithinItsLimit) {
  test::TempDir dir;
  const fs::path exe = dir / "hangs";
  test::write_text(exe, "#!/bin/sh\nsleep 30 & sleep 30\n");
  fs::permissions(exe, fs::perms::owner_all);
  const auto start = std::chrono::steady_clock::now();
  auto probe = startup_probe(exe, std::vector<std::string>{"--self-check"}, 300ms);
  ASSERT_FALSE(probe);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(probe.error().message().starts_with("启动验证失败：")) << probe.error().message();
  auto missing = startup_probe(dir / "none", std::vector<std::string>{});
  EXPECT_TRUE(missing.error().message().starts_with("启动验证：无法拉起 ")) << missing.error().message();
}

// A new version that passes its check but leaves a child behind in a
// session of its own: the probe still ends with nothing of it running.
TEST(StartupProbe, LeavesNothingOfTheNewProgramRunning) {
  test::TempDir dir;
  const fs::path exe = dir / "detaches";
  const fs::path pid_file = dir / "child.pid";
  test::write_text(exe, fmt::format("#!/bin/sh\n"
                                    "setsid sh -c '{}; exec sleep 431' '{}' </dev/null >/dev/null 2>&1 &\n"
                                    "while [ ! -s '{}' ]; do sleep 0.02; done\n"
                                    "exit 0\n",
                                    test::sh_write_pid(test::Whose::Shell, "\"$0\""), pid_file.string(),
                                    pid_file.string()));
  fs::permissions(exe, fs::perms::owner_all);
  auto probe = startup_probe(exe, std::vector<std::string>{"--self-check"}, 30s);
  ASSERT_TRUE(probe) << probe.error().display();
  const int child = test::read_pid(pid_file);
  EXPECT_TRUE(test::process_ends(child)) << "the new program's child " << child << " survived the probe";
}

}  // namespace
}  // namespace kestro::appinstall
