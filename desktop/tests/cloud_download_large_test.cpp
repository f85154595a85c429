// ctest-labels: integration slow
// A 200 MB installer package streamed into the download folder arrives byte
// for byte (checked with cmp). Peak memory is measured in the benchmark.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "cloud/project.hpp"
#include "file_server.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

TEST(LargeDownload, TwoHundredMegabytesArriveByteForByte) {
  test::TempDir dir;
  const auto served = dir / "served.ipa";
  test::write_pattern_file(served, 200ull << 20);
  test::FileServer server(served);
  test::EnvGuard home("HOME", (dir / "home").string());
  test::EnvGuard config("XDG_CONFIG_HOME", std::nullopt);
  test::EnvGuard api("KESTRO_CLOUD_API", fmt::format("http://127.0.0.1:{}", server.port()));
  test::EnvGuard token("KESTRO_CLOUD_TOKEN", "t");
  auto r = cloud::cloud_download_real_build("big-1");
  ASSERT_TRUE(r) << r.error();
  const auto file = dir / "home/Downloads/kestro-big-1.ipa";
  EXPECT_EQ((*r)["path"], file.string());
  EXPECT_EQ((*r)["size"], 200ull << 20);
  EXPECT_EQ(std::system(fmt::format("cmp -s '{}' '{}'", served.string(), file.string()).c_str()), 0);
}

}  // namespace
}  // namespace kestro
