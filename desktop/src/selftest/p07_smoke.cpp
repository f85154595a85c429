// Read-only checks of the status calls the workbench page's live polling
// rests on: one cloud project's status, and one agent job's status and its
// first events. They change nothing in the cloud and have no fallback.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include <fmt/format.h>

#include "cloud/project.hpp"
#include "cloud/transport.hpp"
#include "kestro/text.hpp"
#include "selftest/selftest.hpp"

namespace kestro::selftest {
namespace {

// A variable's trimmed text; none when unset, not UTF-8 or blank.
std::optional<std::string> env_id(const char* name) {
  auto v = cloud::env_text(name);
  if (!v) return std::nullopt;
  const std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The value at the end of a chain of members; null when a member is missing
// or a step on the way is not an object.
const json::Value& at(const json::Value& record, std::initializer_list<const char*> chain) {
  static const json::Value missing;
  const json::Value* v = &record;
  for (const char* key : chain) {
    if (!v->is_object()) return missing;
    auto it = v->find(key);
    if (it == v->end()) return missing;
    v = &*it;
  }
  return *v;
}

// Values of another type read as the empty text, 0 or false.
std::string text_at(const json::Value& r, std::initializer_list<const char*> chain) {
  const json::Value& v = at(r, chain);
  return v.is_string() ? v.get<std::string>() : std::string();
}
std::size_t count_at(const json::Value& r, std::initializer_list<const char*> chain) {
  const json::Value& v = at(r, chain);
  return v.is_array() ? v.size() : 0;
}
std::uint64_t unsigned_at(const json::Value& r, std::initializer_list<const char*> chain) {
  const json::Value& v = at(r, chain);
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
}
bool flag_at(const json::Value& r, std::initializer_list<const char*> chain) {
  const json::Value& v = at(r, chain);
  return v.is_boolean() && v.get<bool>();
}

constexpr std::string_view kDefaultProjectId = "p061-1796190144803";

}  // namespace

int p07_smoke() {
  const std::string project_id = env_id("KESTRO_P07_PROJECT_ID").value_or(std::string(kDefaultProjectId));
  line("=== P0-7 前端真实状态桥自检（只读）===");
  line("base={} project_id={}", cloud::shown_address(cloud::cloud_api_base()), project_id);

  auto r = cloud::cloud_project_status(project_id);
  if (!r) {
    line("[status] FAILED: {}", r.error());
    return kFailed;
  }
  const bool ok = flag_at(*r, {"ok"});
  const std::string job_state = text_at(*r, {"body", "job", "state"});
  line("[status] ok={} project_stage={} job_state={} build_id={} build_kind={}", ok,
       text_at(*r, {"body", "project", "stage"}), job_state, text_at(*r, {"body", "job", "result", "build", "build_id"}),
       text_at(*r, {"body", "job", "result", "build", "build_id_kind"}));
  return ok && !job_state.empty() ? kPassed : kFailed;
}

int p07b_smoke() {
  const auto job_id = env_id("KESTRO_P07_JOB_ID");
  if (!job_id) {
    line("[P0-7B] 缺少 KESTRO_P07_JOB_ID");
    return kNoJobId;
  }
  line("=== P0-7B Agent 桥自检（只读）===");
  line("base={} job_id={}", cloud::shown_address(cloud::cloud_api_base()), *job_id);

  auto s = cloud::cloud_agent_status(*job_id);
  if (!s) {
    line("[status] FAILED: {}", s.error());
    return kFailed;
  }
  const std::uint64_t status = unsigned_at(*s, {"status"});
  const std::string state = text_at(*s, {"body", "state"});
  line("[status] HTTP {} state={} open_questions={} materials={}", status, state,
       count_at(*s, {"body", "open_questions"}), count_at(*s, {"body", "materials"}));

  auto e = cloud::cloud_agent_events(*job_id, 0, 100);
  if (!e) {
    line("[events] FAILED: {}", e.error());
    return kFailed;
  }
  const std::uint64_t events_status = unsigned_at(*e, {"status"});
  const std::size_t events = count_at(*e, {"body", "events"});
  line("[events] HTTP {} events={} last_seq={} has_more={}", events_status, events,
       unsigned_at(*e, {"body", "last_seq"}), flag_at(*e, {"body", "has_more"}));

  return status == 200 && !state.empty() && events_status == 200 && events > 0 ? kPassed : kFailed;
}

}  // namespace kestro::selftest
