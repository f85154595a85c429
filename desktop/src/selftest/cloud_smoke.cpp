// The design and project-gate road against the real cloud service, at the
// base and with the token the cloud client itself would use. When any check
// fails, the mock cloud self-test runs in the same process.
#include <filesystem>

#include "cloud/transport.hpp"
#include "selftest/cloud_road.hpp"
#include "selftest/selftest.hpp"

namespace kestro::selftest {

int cloud_smoke() {
  namespace road = cloud_road;
  // Read once: every request of the run goes to the base the header shows.
  const std::string base = cloud::cloud_api_base();
  line("=== B-P7-10 --cloud-smoke 真云 {}（render 1 页真豆包约 0.2 元）===", cloud::shown_address(base));
  bool passed = true;

  // A failed render still sends the revision, with an empty render id.
  const road::Rendered rendered = road::render(base);
  passed &= rendered.passed;
  passed &= road::revise(base, rendered.render_id, road::VersionRule::AtLeastTwo);

  {
    road::TempFile png{std::filesystem::temp_directory_path() / "kestro-cloud-smoke-real.png"};
    if (auto w = road::write_png(png.path); !w) return stopped("write tmp png", w.error());
    passed &= road::upload(base, png.path);
  }

  passed &= road::confirm_gate(base);
  passed &= road::build_gate(base);
  passed &= road::missing_render(base);

  if (passed) {
    line("[结论] 真云全链通过（render/revise/upload/确认门/404）");
    return kPassed;
  }
  line("[结论] 真云 FAILED");
  line("[降级] 真云失败，退回本地 mock（等价 --cloud-smoke-mock）");
  // The fallback shows whether the client itself still works; the real
  // cloud failed all the same, and the status says so. Only a stop of the
  // fallback's own set-up is passed on as it is.
  const int mock = cloud_smoke_mock();
  return mock == kStopped ? kStopped : kFailed;
}

}  // namespace kestro::selftest
