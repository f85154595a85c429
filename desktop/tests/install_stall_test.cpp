// ctest-labels: integration slow
// ctest-timeout: 300
// A release server that stalls mid-body, with the self-update's real
// limits: each of the three attempts waits out one 30 s read, then the
// update is refused and nothing is installed.
#include <gtest/gtest.h>

#include <chrono>

#include "commands/install.hpp"
#include "kestro/signing.hpp"
#include "loopback_server.hpp"
#include "test_support.hpp"

namespace kestro::commands::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SelfUpdateCommand, StalledServerIsRetriedThenRefused) {
  test::TempDir dir;
  const appinstall::AppPaths paths{dir / "home"};
  const std::string stalled = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst bytes";
  test::LoopbackServer server({{stalled, true}, {stalled, true}, {stalled, true}});
  // A release signed with RFC 8032's first test key.
  const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  appinstall::UpgradeManifest m;
  m.latest = {"1.1.0", "0.1.0", "0.1.0", "t", "n"};
  m.channels.push_back({"stable", "1.1.0", fmt::format("http://127.0.0.1:{}/kestro.pkg", server.port()),
                        std::string(64, 'a'), 1000, "", "t", signing::sign(seed, 1, "pkg").value()});
  m.manifest_ed25519_signature = signing::sign(seed, 1, appinstall::manifest_signature_payload(m)).value();
  UpdateSettings settings;
  settings.public_key_hex = signing::public_key_from_secret(seed).value();

  const auto start = std::chrono::steady_clock::now();
  auto got = self_update(paths, json::dump(m.to_json()), "stable", (dir / "dl").string(), settings);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "io error: read body: no data for 30s");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_GE(took, 89s);
  EXPECT_LT(took, 120s);
  EXPECT_FALSE(fs::exists(dir / "dl" / "kestro.pkg"));
  EXPECT_FALSE(fs::exists(paths.root));
}

}  // namespace
}  // namespace kestro::commands::install
