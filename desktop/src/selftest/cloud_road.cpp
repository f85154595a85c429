/*
 * Runs the individual requests of the cloud self-test road and turns each reply into a pass or
 * fail. Every request goes through the same POST helper. Reply text is parsed leniently, and
 * members are read through helpers that fall back to empty or null when the reply has the wrong
 * shape, so a malformed reply fails the check instead of throwing. The steps keep no shared state;
 * only revise needs a value from another step, the render id that render returns.
 */
#include "selftest/cloud_road.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "cloud/design.hpp"
#include "cloud/transport.hpp"
#include "kestro/fsutil.hpp"
#include "selftest/selftest.hpp"

namespace kestro::selftest::cloud_road {
namespace {

cloud::Outcome<cloud::HttpReply> post(const std::string& base, std::string_view path, std::string_view body) {
  // Every call sends its body as JSON and fetches the token again at that moment.
  return cloud::cloud_http_with_base_auth(base, "POST", path, body, "application/json", cloud::cloud_auth_token());
}
cloud::Outcome<cloud::HttpReply> post(const std::string& base, std::string_view path, const json::Value& body) {
  // Serializes the document with the cloud client's own body_text, so the bytes match what the
  // client would send.
  return post(base, path, std::string_view(cloud::body_text(body)));
}

// Reply text that is not JSON reads as null.
json::Value as_json(std::string_view reply_text) {
  auto v = json::parse(reply_text);
  return v ? std::move(*v) : json::Value();
}

// Gives the empty string when the value is not an object, the key is missing or the member is not
// a string, so callers test emptiness only.
std::string string_member(const json::Value& v, const char* key) {
  if (v.is_object()) {
    if (auto it = v.find(key); it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Returns a copy of the member, or null when the value is not an object or lacks the key, so calls
// can be chained without checks.
json::Value member(const json::Value& v, const char* key) {
  if (v.is_object()) {
    if (auto it = v.find(key); it != v.end()) return *it;
  }
  return json::Value();
}

// Uses the same page id "home" as the page that render sends.
json::Value feedback_body(std::string_view feedback) {
  json::Value b = json::Value::object();
  b["feedback"] = std::string(feedback);
  b["page_id"] = "home";
  return b;
}

bool version_holds(const json::Value& version, VersionRule rule) {
  // A number with a fraction part is no version; nlohmann reads every
  // non-negative integer as unsigned.
  if (!version.is_number_unsigned()) return false;
  const std::uint64_t v = version.get<std::uint64_t>();
  // Worked example: a version of 3 fails ExactlyTwo and passes AtLeastTwo, while 1 fails both.
  return rule == VersionRule::ExactlyTwo ? v == 2 : v >= 2;
}

}  // namespace

Rendered render(const std::string& base) {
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
    return {};
  }
  Rendered out;
  out.render_id = string_member(as_json(r->text), "render_id");
  line("[render] HTTP {} render_id={}", r->status, out.render_id);
  // A 200 reply without a render id still fails.
  out.passed = r->status == 200 && !out.render_id.empty();
  return out;
}

bool revise(const std::string& base, std::string_view render_id, VersionRule rule) {
  auto r = post(base, fmt::format("/api/v1/design/render/{}/revise", render_id), feedback_body("圆角大一点"));
  if (!r) {
    line("[revise] FAILED: {}", r.error());
    return false;
  }
  const json::Value version = member(as_json(r->text), "version");
  line("[revise] HTTP {} version={}", r->status, json::dump(version));
  return r->status == 200 && version_holds(version, rule);
}

Status write_png(const std::filesystem::path& path) {
  // The string is built with an explicit length of 8 bytes.
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.append(64, '\0');
  return fsutil::write_file(path, bytes);
}

bool upload(const std::string& base, const std::filesystem::path& png) {
  // Unlike post, this call returns a JSON record, whose "status", "ok" and "body" members are read
  // below.
  auto r = cloud::asset_upload_with_base(base, "proj-1", "reference", "icon.png", png.string());
  if (!r) {
    line("[upload] FAILED: {}", r.error());
    return false;
  }
  const json::Value status = member(*r, "status");
  line("[upload] status={} ok={} asset_id={}", json::dump(status), json::dump(member(*r, "ok")),
       json::dump(member(member(*r, "body"), "asset_id")));
  // A status that is not an integer, such as the string "200", fails the check.
  return status.is_number_integer() && status.get<std::int64_t>() == 200;
}

bool missing_render(const std::string& base) {
  auto r = post(base, "/api/v1/design/render/r-nope/revise", feedback_body("x"));
  if (!r) {
    line("[404] FAILED: {}", r.error());
    return false;
  }
  line("[404] HTTP {} body={}", r->status, r->text);
  return r->status == 404;
}

bool confirm_gate(const std::string& base) {
  // Passes the literal "{}" as text, so the string overload sends it without serializing a
  // document.
  auto r = post(base, "/api/v1/project/smoke1/confirm", std::string_view("{}"));
  if (!r) {
    line("[confirm门] FAILED: {}", r.error());
    return false;
  }
  const std::string state = string_member(as_json(r->text), "state");
  line("[confirm门] HTTP {} state={}", r->status, state);
  return r->status == 200 && state == "confirmed";
}

bool build_gate(const std::string& base) {
  auto r = post(base, "/api/v1/project/smoke2/build", std::string_view("{}"));
  if (!r) {
    line("[build门] FAILED: {}", r.error());
    return false;
  }
  line("[build门] HTTP {}（期望 403 confirm_required）", r->status);
  // Only the status is checked; the body's reason is not read.
  return r->status == 403;
}

}  // namespace kestro::selftest::cloud_road
