// ctest-labels: integration
// ctest-timeout: 600
// The page's installation commands on a real application home, with the
// built program as the release: packed by `kestro app pack`, signed with a
// test key, served from loopback and probed with "--self-check".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_runtime.hpp"
#include "commands/install.hpp"
#include "commands/router.hpp"
#include "kestro/process.hpp"
#include "kestro/signing.hpp"
#include "loopback_server.hpp"
#include "test_support.hpp"

namespace kestro::commands::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// RFC 8032's first test key stands in for the release key.
constexpr std::string_view kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// Passed as the public key the self-update checks against (see test_settings); the tests expect
// signatures made with kSeed to verify against it.
constexpr std::string_view kPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The same key packs every release and is pinned as KESTRO_RELEASE_KEY below, so packed manifests
// pass the page's upgrade check; a release packed with any other key is refused, as PageCommands
// shows with a key of 'd's.
const std::string kHmacKey(64, 'c');

// Runs the built program with `args` and a 60 s limit, expects exit code 0, and returns its
// standard output, or "" when it could not be started.
std::string run_cli(const std::vector<std::string>& args) {
  CmdSpec spec = CmdSpec::make(KESTRO_EXE, {});
  spec.args = args;
  process::RawRun how;
  how.timeout = 60s;
  auto r = process::run_raw(spec, how);
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err + r->out : "spawn failed");
  return r ? r->out : "";
}

// Gives each test a fresh application home under its own temporary folder, with the environment
// pinned while the Home lives.
struct Home {
  test::TempDir dir{"kestro-install-cmds"};
  appinstall::AppPaths paths{dir.path() / "home"};
  // The page's upgrade uses the build's key source; the tests pin it.
  test::EnvGuard key{"KESTRO_RELEASE_KEY", kHmacKey};
  // With no display of either kind, a started program that falls into the windowed road fails
  // instead of opening a window; the probe test with an unknown switch relies on this.
  test::EnvGuard display{"DISPLAY", std::nullopt};
  test::EnvGuard wayland{"WAYLAND_DISPLAY", std::nullopt};

  // `kestro app pack` of `program` as `version`; the folder it wrote.
  fs::path pack(const fs::path& program, std::string_view version) {
    // One folder per version, e.g. release-1.1.0, so two packs in one test do not overwrite each
    // other.
    const fs::path out = dir / fmt::format("release-{}", version);
    run_cli({"app", "pack", program.string(), std::string(version), out.string(), "--key", kHmacKey});
    return out;
  }
  fs::path package_of(const fs::path& release, std::string_view version) {
    // For "1.2.0" this gives kestro-1.2.0-linux-x64.pkg, the name `app pack` writes; the same name
    // is spelled out in self_update_manifest and for the other key's release.
    return release / fmt::format("kestro-{}-linux-x64.pkg", version);
  }
  void install_version(std::string_view version) {
    const fs::path rel = pack(KESTRO_EXE, version);
    // Installs straight from the package, bypassing any manifest, so a test starts from a known
    // installed version.
    auto out = appinstall::install(paths, package_of(rel, version), version);
    ASSERT_TRUE(out && out->verified);
  }
};

// The packed manifest made fit for the self-update: a loopback address and
// Ed25519 signatures of the package and of the signing text.
std::string self_update_manifest(const fs::path& release, std::string_view version, std::uint16_t port) {
  // Starts from the manifest `app pack` wrote and changes only what the self-update needs.
  auto m = appinstall::UpgradeManifest::parse(test::read_text(release / "manifest.json")).value();
  const std::string package = test::read_text(release / fmt::format("kestro-{}-linux-x64.pkg", version));
  m.channels[0].url = fmt::format("http://127.0.0.1:{}/desktop/stable/{}/kestro.pkg", port, version);
  // Signs the package's bytes as they lie on disk, so a server handing out other bytes fails the
  // check.
  m.channels[0].ed25519_signature = signing::sign(kSeed, 1, package).value();
  // Made after the channel's edits so that the signed text covers the loopback address and the
  // package signature; signing earlier would leave the manifest signature stale.
  m.manifest_ed25519_signature = signing::sign(kSeed, 1, appinstall::manifest_signature_payload(m)).value();
  return json::dump(m.to_json());
}

// Only the public key is set; every other setting keeps its default, including the probe's
// arguments.
UpdateSettings test_settings() {
  UpdateSettings s;
  s.public_key_hex = std::string(kPub);
  return s;
}

// Installs 1.0.0, then updates to 1.1.0 over loopback; the channel is given padded with spaces and
// still matches "stable".
TEST(SelfUpdateCommand, InstallsAndProbesTheNewProgram) {
  Home h;
  h.install_version("1.0.0");
  const fs::path rel = h.pack(KESTRO_EXE, "1.1.0");
  test::LoopbackServer server({{test::http_reply("HTTP/1.1 200 OK", test::read_text(h.package_of(rel, "1.1.0")))}});
  auto answer = self_update(h.paths, self_update_manifest(rel, "1.1.0", server.port()), " stable ",
                            (h.dir / "downloads").string(), test_settings());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["installed"], true) << answer->dump();
  EXPECT_EQ((*answer)["verified"], true);
  // The server holds one reply, so a single download attempt is all it can serve.
  EXPECT_EQ((*answer)["download_attempts"], 1);
  EXPECT_EQ(*app_version(h.paths), "1.1.0");
  // The installed program is whole and answers for the home.
  EXPECT_EQ(run_cli({"app", "version", "--root", h.paths.root.string()}), "1.1.0\n");

  // The probe really starts the new program with its arguments: one that
  // names no mode of it ends in the windowed road, which fails without a
  // display, and the install is undone.
  const fs::path rel2 = h.pack(KESTRO_EXE, "1.2.0");
  test::LoopbackServer server2({{test::http_reply("HTTP/1.1 200 OK", test::read_text(h.package_of(rel2, "1.2.0")))}});
  UpdateSettings wrong_switch = test_settings();
  // Replaces the probe's arguments, so the probe starts 1.2.0 in no mode it knows and fails, and
  // 1.1.0 stays installed.
  wrong_switch.probe_args = {"--no-such-switch"};
  auto rolled = self_update(h.paths, self_update_manifest(rel2, "1.2.0", server2.port()), "stable",
                            (h.dir / "downloads").string(), wrong_switch);
  ASSERT_TRUE(rolled) << rolled.error();
  EXPECT_EQ((*rolled)["rolled_back"], true);
  EXPECT_EQ(*app_version(h.paths), "1.1.0");
}

TEST(SelfUpdateCommand, ProgramFailingItsSelfCheckIsRolledBack) {
  Home h;
  h.install_version("1.0.0");
  const fs::path script = h.dir / "broken";
  // The script exits 3 with "no page" on stderr only when asked for --self-check and exits 0
  // otherwise, so packing and installing succeed and only the probe fails.
  test::write_text(script, "#!/bin/sh\n[ \"$1\" = --self-check ] && { echo 'no page' >&2; exit 3; }\nexit 0\n");
  const fs::path rel = h.pack(script, "1.1.0");
  test::LoopbackServer server({{test::http_reply("HTTP/1.1 200 OK", test::read_text(h.package_of(rel, "1.1.0")))}});
  auto answer = self_update(h.paths, self_update_manifest(rel, "1.1.0", server.port()), "stable",
                            (h.dir / "downloads").string(), test_settings());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["rolled_back"], true);
  EXPECT_EQ((*answer)["installed"], false);
  // The third step's text carries the probe's exit code and its stderr.
  const std::string step = (*answer)["steps"][2].get<std::string>();
  EXPECT_THAT(step, ::testing::HasSubstr("退出码 3（stderr: no page）"));
  EXPECT_EQ(*app_version(h.paths), "1.0.0");
  EXPECT_EQ(run_cli({"app", "version", "--root", h.paths.root.string()}), "1.0.0\n");
}

// Two tamperings: a package signature over other bytes, and a server that alters the bytes it
// sends. Both are refused with the same message.
TEST(SelfUpdateCommand, TamperedReleasesInstallNothing) {
  Home h;
  const fs::path rel = h.pack(KESTRO_EXE, "1.1.0");
  const std::string package = test::read_text(h.package_of(rel, "1.1.0"));
  {
    test::LoopbackServer server({{test::http_reply("HTTP/1.1 200 OK", package)}});
    auto m = json::parse(self_update_manifest(rel, "1.1.0", server.port())).value();
    // Signs the package with one byte appended, so the signature no longer matches the served
    // package.
    m["channels"][0]["ed25519_signature"] = signing::sign(kSeed, 1, package + "x").value();
    auto answer = self_update(h.paths, json::dump(m), "stable", (h.dir / "dl").string(), test_settings());
    EXPECT_EQ(answer.error(), "升级包 Ed25519 验签失败，拒绝更新");
  }
  {
    // The server hands out other bytes than the ones signed and digested.
    std::string swapped = package;
    // Flips the lowest bit of the middle byte; the manifest and its signatures stay those of the
    // original package.
    swapped[swapped.size() / 2] ^= 1;
    test::LoopbackServer server({{test::http_reply("HTTP/1.1 200 OK", swapped)}});
    auto answer = self_update(h.paths, self_update_manifest(rel, "1.1.0", server.port()), "stable",
                              (h.dir / "dl").string(), test_settings());
    EXPECT_EQ(answer.error(), "升级包 Ed25519 验签失败，拒绝更新");
  }
  EXPECT_FALSE(fs::exists(h.paths.root / "app"));
  // Without any install, the home reports 0.4.0-beta.
  EXPECT_EQ(*app_version(h.paths), "0.4.0-beta");
}

TEST(PageCommands, VersionCheckUpgradeAndReport) {
  Home h;
  EXPECT_EQ(*app_version(h.paths), "0.4.0-beta");
  const fs::path rel = h.pack(KESTRO_EXE, "1.2.0");
  const std::string manifest = test::read_text(rel / "manifest.json");

  // An empty object is rejected at parsing, before any channel is looked up.
  auto empty = check_update(h.paths, "{}", "stable");
  EXPECT_EQ(empty.error(), "missing field `schema`");
  auto decision = check_update(h.paths, manifest, "  stable ");
  ASSERT_TRUE(decision) << decision.error();
  // current_version is null although app_version reports 0.4.0-beta, since nothing is installed in
  // the home yet; the padded channel is trimmed.
  EXPECT_EQ(decision->dump(),
            R"({"channel":"stable","current_version":null,"force":false,"target_version":"1.2.0","update_available":true})");
  EXPECT_EQ(check_update(h.paths, manifest, "beta").error(), "not found: 渠道不存在：beta");

  const std::string package = h.package_of(rel, "1.2.0").string();
  // The package path is trimmed too.
  auto upgraded = upgrade(h.paths, manifest, " " + package + " ", "stable");
  ASSERT_TRUE(upgraded) << upgraded.error();
  EXPECT_EQ((*upgraded)["installed"], true);
  EXPECT_EQ(*app_version(h.paths), "1.2.0");
  // Upgrading to the version already installed does nothing and says so in its single step.
  auto again = upgrade(h.paths, manifest, package, "stable");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["decision"]["update_available"], false);
  EXPECT_EQ((*again)["steps"], json::Value::array({"当前已是最新版本，无需升级"}));

  const fs::path other = h.dir / "other";
  // Packed with a key other than KESTRO_RELEASE_KEY, so the manifest's key signature fails and
  // 1.2.0 stays installed.
  run_cli({"app", "pack", KESTRO_EXE, "1.3.0", other.string(), "--key", std::string(64, 'd')});
  auto refused = upgrade(h.paths, test::read_text(other / "manifest.json"),
                         (other / "kestro-1.3.0-linux-x64.pkg").string(), "stable");
  EXPECT_EQ(refused.error(), "版本清单发布密钥签名校验失败，拒绝升级");
  EXPECT_EQ(*app_version(h.paths), "1.2.0");

  auto report = env_report(h.dir.path());
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["tools"].size(), 13u);
  EXPECT_TRUE((*report)["system"].contains("free_disk_mb"));

  // A blank language falls back to zh-CN.
  auto first = install::first_run(h.paths, "   ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["language"], "zh-CN");
  EXPECT_EQ((*first)["welcome"], "欢迎使用 KESTRO 桌面端");
}

// Through the router: arguments read by the table, the state locked inside
// the bodies.
TEST(PageCommands, BodiesWorkOnTheStatesHome) {
  // The same commands reached by name through the router, with their arguments as JSON payloads.
  Home h;
  // Only the fields the installation bodies read; the rest keeps its defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  desktop::AppRuntime rt{
      .workspace_base = h.dir / "base",
      .controller = ProjectController::open(h.dir / "base" / "data", "exec-test").value(),
      .agent = LocalAgent::with_scope(h.dir / "base" / "agent", "p", context::PermissionScope::Admin).value(),
      .app_paths = h.paths,
  };
#pragma GCC diagnostic pop
  // The state takes the runtime by move; the bodies reach app_paths through it.
  State state(std::move(rt));
  const Router router = Router::make({install_bindings()}).value();
  // Expects every name to be handled, and returns the answer, or a "not handled" error when it is
  // not, so one unhandled command does not stop the later checks.
  const auto call = [&](std::string_view name, json::Value payload) {
    auto answer = router.call(nullptr, &state, name, Payload(std::move(payload)));
    EXPECT_TRUE(answer) << name << " not handled";
    return answer.value_or(Answer(std::unexpected(std::string("not handled"))));
  };
  EXPECT_EQ(*call("app_version", json::Value::object()), "0.4.0-beta");
  // The language is trimmed before use, and the first run writes the config file.
  auto first = call("first_run", {{"language", " en "}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["welcome"], "Welcome to KESTRO Desktop");
  EXPECT_TRUE(fs::exists(h.paths.config_file()));
  const fs::path rel = h.pack(KESTRO_EXE, "1.2.0");
  const std::string manifest = test::read_text(rel / "manifest.json");
  EXPECT_EQ((*call("app_check_update", {{"manifestJson", manifest}, {"channel", "stable"}}))["target_version"], "1.2.0");
  // Without `channel` the router refuses the call before the body runs, naming the missing key.
  EXPECT_EQ(call("app_check_update", {{"manifestJson", manifest}}).error(),
            "invalid args `channel` for command `app_check_update`: command app_check_update missing required key channel");
  auto upgraded = call("app_upgrade", {{"manifestJson", manifest},
                                       {"packagePath", h.package_of(rel, "1.2.0").string()},
                                       {"channel", "stable"}});
  ASSERT_TRUE(upgraded) << upgraded.error();
  EXPECT_EQ(*call("app_version", json::Value::object()), "1.2.0");
  // The build's trusted key signed none of this: refused before any download.
  EXPECT_EQ(call("app_self_update",
                 {{"manifestJson", manifest}, {"channel", "stable"}, {"downloadDir", (h.dir / "dl").string()}})
                .error(),
            "版本清单未 Ed25519 签名，拒绝自更新");
  EXPECT_EQ((*call("env_report", json::Value::object()))["tools"].size(), 13u);
}

TEST(PageCommands, BindingsNameTheSixCommands) {
  std::vector<std::string_view> names;
  for (const auto& b : install_bindings()) names.push_back(b.name);
  // The order is the table's order; index 0 is app_version, used below.
  EXPECT_THAT(names, ::testing::ElementsAre("app_version", "first_run", "env_report", "app_check_update",
                                            "app_upgrade", "app_self_update"));
  Call call;  // no state: refused, never a crash
  // A Call with no state makes the body return a failed answer, not crash.
  EXPECT_FALSE(install_bindings()[0].body(call));
}

}  // namespace
}  // namespace kestro::commands::install
