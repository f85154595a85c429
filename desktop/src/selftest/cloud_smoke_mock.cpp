// The cloud client along the road of a design and its project gate, against
// the in-process mock cloud on the loopback interface.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "cloud/design.hpp"
#include "cloud/transport.hpp"
#include "kestro/cloud_mock.hpp"
#include "kestro/fsutil.hpp"
#include "selftest/selftest.hpp"

namespace kestro::selftest {
namespace {

namespace fs = std::filesystem;

cloud::Outcome<cloud::HttpReply> post(const std::string& base, std::string_view path, const json::Value& body) {
  return cloud::cloud_http_with_base_auth(base, "POST", path, cloud::body_text(body), "application/json",
                                          cloud::cloud_auth_token());
}
cloud::Outcome<cloud::HttpReply> post(const std::string& base, std::string_view path, std::string_view body) {
  return cloud::cloud_http_with_base_auth(base, "POST", path, body, "application/json", cloud::cloud_auth_token());
}

json::Value as_json(std::string_view reply_text) {
  auto v = json::parse(reply_text);
  return v ? std::move(*v) : json::Value();
}

std::string string_member(const json::Value& v, const char* key) {
  if (v.is_object()) {
    if (auto it = v.find(key); it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

json::Value member(const json::Value& v, const char* key) {
  if (v.is_object()) {
    if (auto it = v.find(key); it != v.end()) return *it;
  }
  return json::Value();
}

json::Value feedback_body(std::string_view feedback) {
  json::Value b = json::Value::object();
  b["feedback"] = std::string(feedback);
  b["page_id"] = "home";
  return b;
}

// Removes the temporary image on every way out of the test.
struct TempFile {
  fs::path path;
  ~TempFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

int cloud_smoke_mock() {
  line("=== B-P7-10 云端 API 桥本地 mock 全链（--cloud-smoke-mock）===");
  auto started = cloud_mock::start();
  if (!started) return stopped("mock start", started.error());
  const std::string base = *started;
  bool passed = true;

  {  // render
    json::Value page = json::Value::object();
    page["page_id"] = "home";
    page["page_name"] = "首页";
    page["purpose"] = "概览";
    json::Value requirement = json::Value::object();
    requirement["product_positioning"] = "健康App";
    requirement["style_keywords"] = json::Value::array({"简约"});
    json::Value body = json::Value::object();
    body["pages"] = json::Value::array({std::move(page)});
    body["requirement"] = std::move(requirement);
    auto r = post(base, "/api/v1/design/render", body);
    if (!r) {
      line("[render] FAILED: {}", r.error());
      passed = false;
    } else {
      const std::string id = string_member(as_json(r->text), "render_id");
      line("[render] HTTP {} render_id={}", r->status, id);
      passed = passed && r->status == 200 && !id.empty();
    }
  }

  {  // revise
    auto r = post(base, "/api/v1/design/render/r-mock001/revise", feedback_body("圆角大一点"));
    if (!r) {
      line("[revise] FAILED: {}", r.error());
      passed = false;
    } else {
      const json::Value version = member(as_json(r->text), "version");
      line("[revise] HTTP {} version={}", r->status, json::dump(version));
      const bool two = version.is_number_integer() && version.get<std::int64_t>() == 2;
      passed = passed && r->status == 200 && two;
    }
  }

  TempFile png{fs::temp_directory_path() / "kestro-cloud-smoke.png"};
  {  // upload
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.append(64, '\0');
    if (auto w = fsutil::write_file(png.path, bytes); !w) return stopped("write tmp png", w.error());
    auto r = cloud::asset_upload_with_base(base, "proj-1", "reference", "icon.png", png.path.string());
    if (!r) {
      line("[upload] FAILED: {}", r.error());
      passed = false;
    } else {
      const json::Value status = member(*r, "status");
      line("[upload] status={} ok={} asset_id={}", json::dump(status), json::dump(member(*r, "ok")),
           json::dump(member(member(*r, "body"), "asset_id")));
      passed = passed && status.is_number_integer() && status.get<std::int64_t>() == 200;
    }
  }

  {  // a render id that does not exist
    auto r = post(base, "/api/v1/design/render/r-nope/revise", feedback_body("x"));
    if (!r) {
      line("[404] FAILED: {}", r.error());
      passed = false;
    } else {
      line("[404] HTTP {} body={}", r->status, r->text);
      passed = passed && r->status == 404;
    }
  }

  {  // the upload's own refusals
    const bool bad_name = !cloud::asset_upload_with_base(base, "p", "reference", "../evil.png", png.path.string());
    line("[校验] 文件名越界拒={}", bad_name);
    const bool bad_ext = !cloud::asset_upload_with_base(base, "p", "reference", "x.gif", png.path.string());
    line("[校验] 扩展名白名单拒={}", bad_ext);
    passed = passed && bad_name && bad_ext;
  }
  {
    std::error_code ec;
    fs::remove(png.path, ec);
  }

  {  // confirm gate
    auto r = post(base, "/api/v1/project/smoke1/confirm", std::string_view("{}"));
    if (!r) {
      line("[confirm门] FAILED: {}", r.error());
      passed = false;
    } else {
      const std::string state = string_member(as_json(r->text), "state");
      line("[confirm门] HTTP {} state={}", r->status, state);
      passed = passed && r->status == 200 && state == "confirmed";
    }
  }

  {  // build gate
    auto r = post(base, "/api/v1/project/smoke2/build", std::string_view("{}"));
    if (!r) {
      line("[build门] FAILED: {}", r.error());
      passed = false;
    } else {
      line("[build门] HTTP {}（期望 403 confirm_required）", r->status);
      passed = passed && r->status == 403;
    }
  }

  if (passed) {
    line("[结论] 本地 mock 全链通过（render/revise/upload/确认门 + 404 + 客户端校验）");
    return kPassed;
  }
  line("[结论] FAILED");
  return kFailed;
}

}  // namespace kestro::selftest
