// The cloud client along the road of a design and its project gate, against
// the in-process mock cloud on the loopback interface.
#include <filesystem>

#include "cloud/design.hpp"
#include "kestro/cloud_mock.hpp"
#include "selftest/cloud_road.hpp"
#include "selftest/selftest.hpp"

namespace kestro::selftest {

int cloud_smoke_mock() {
  namespace road = cloud_road;
  line("=== B-P7-10 云端 API 桥本地 mock 全链（--cloud-smoke-mock）===");
  auto started = cloud_mock::start();
  if (!started) return stopped("mock start", started.error());
  const std::string base = *started;
  bool passed = true;

  passed &= road::render(base).passed;
  // The mock answers every render id alike, so a fixed one is revised.
  passed &= road::revise(base, "r-mock001", road::VersionRule::ExactlyTwo);

  road::TempFile png{std::filesystem::temp_directory_path() / "kestro-cloud-smoke.png"};
  if (auto w = road::write_png(png.path); !w) return stopped("write tmp png", w.error());
  passed &= road::upload(base, png.path);
  passed &= road::missing_render(base);

  {  // the upload's own refusals: a name that reached the mock would get its 200
    const bool bad_name = !cloud::asset_upload_with_base(base, "p", "reference", "../evil.png", png.path.string());
    line("[校验] 文件名越界拒={}", bad_name);
    const bool bad_ext = !cloud::asset_upload_with_base(base, "p", "reference", "x.gif", png.path.string());
    line("[校验] 扩展名白名单拒={}", bad_ext);
    passed &= bad_name && bad_ext;
  }
  png.remove();

  passed &= road::confirm_gate(base);
  passed &= road::build_gate(base);

  if (passed) {
    line("[结论] 本地 mock 全链通过（render/revise/upload/确认门 + 404 + 客户端校验）");
    return kPassed;
  }
  line("[结论] FAILED");
  return kFailed;
}

}  // namespace kestro::selftest
