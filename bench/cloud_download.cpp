// Peak memory of the installer download: a 200 MB package streamed from a
// loopback peer into the download folder. The process's peak resident size
// (VmHWM) may grow by at most 64 MB over its value before the download; the
// growth is printed, and a larger one fails the run (exit code 1).
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "cloud/project.hpp"
#include "file_server.hpp"
#include "test_support.hpp"

namespace {

long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main() {
  using namespace kestro;
  test::TempDir dir("kestro-bench-download");
  const auto served = dir / "served.ipa";
  test::write_pattern_file(served, 200ull << 20);
  test::FileServer server(served);
  setenv("HOME", (dir / "home").c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  setenv("KESTRO_CLOUD_API", fmt::format("http://127.0.0.1:{}", server.port()).c_str(), 1);
  setenv("KESTRO_CLOUD_TOKEN", "bench", 1);
  const long before = peak_kib();
  auto r = cloud::cloud_download_real_build("bench-1");
  const long after = peak_kib();
  if (!r) {
    std::fprintf(stderr, "download failed: %s\n", r.error().c_str());
    return 1;
  }
  const double grown_mb = static_cast<double>(after - before) / 1024.0;
  std::printf("200 MB download: peak resident size grew by %.1f MB (limit 64 MB)\n", grown_mb);
  return grown_mb <= 64.0 ? 0 : 1;
}
