/*
 * Wraps the cloud service's project, chat, agent job, vault, material, device build and App Store
 * endpoints. Each public function trims its text arguments and refuses missing or unfit ids before
 * any request is made. It then builds a JSON body and sends it through `cloud_http`. The `get`,
 * `post` and `post_empty` helpers hand the reply to `cloud_reply`; the intake functions read the
 * reply status themselves. Intake takes two calls in order: `intake_confirm` posts the
 * confirmation and, on a 2xx, returns a `Confirmed` record that `intake_finish` uses to bind the
 * executor, wait for it to come online and start the build. Transport failures become refusals,
 * while cloud-side intake failures come back as values with `ok` false and a `stage`.
 */
#include "cloud/project.hpp"

#include <fmt/format.h>

#include "kestro/text.hpp"

namespace kestro::cloud {
namespace {

// Returns an owned copy, so the trimmed text outlives the view it came from and can be moved into
// JSON bodies and `Confirmed`.
std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// A transport failure becomes a refusal carrying the same error, moved rather than copied. Any
// reply that did arrive, whatever its status, is left to `cloud_reply` to turn into a value.
Outcome<json::Value> reply_of(Outcome<HttpReply> r) {
  if (!r) return refuse(std::move(r.error()));
  return cloud_reply(*r);
}

// A GET sends no body at all, `post` serializes its JSON with `body_text`, and `post_empty` sends
// the literal "{}".
Outcome<json::Value> get(std::string_view path) { return reply_of(cloud_http("GET", path, std::nullopt)); }
Outcome<json::Value> post(std::string_view path, const json::Value& body) {
  return reply_of(cloud_http("POST", path, body_text(body)));
}
Outcome<json::Value> post_empty(std::string_view path) { return reply_of(cloud_http("POST", path, "{}")); }

// Keeps a reply body whether or not it is JSON. Parsable text becomes its JSON value; anything
// else becomes a JSON string of the raw text. For example, a plain "Bad Gateway" page is stored as
// the string "Bad Gateway" under "body".
json::Value parsed_or_text(std::string_view reply_text) {
  auto v = json::parse(reply_text);
  return v ? std::move(*v) : json::Value(std::string(reply_text));
}

// Refuses an id that would not be one path segment, or one query value.
#define CHECK_ID(label, id) \
  if (auto check_ = check_path_id(label, id); !check_) return refuse(std::move(check_.error()))
// Like `CHECK_ID`, this macro returns from the enclosing function, so it only fits functions that
// return an `Outcome`. `check_` is scoped to its own if-statement, so several checks in one
// function do not clash.
#define CHECK_QUERY_ID(label, id) \
  if (auto check_ = check_query_id(label, id); !check_) return refuse(std::move(check_.error()))

}  // namespace

// ---- chat, projects, intake ------------------------------------------------

Outcome<json::Value> chat_send(std::string_view session_id, std::string_view history, std::string_view message,
                               std::string_view context) {
  // `history` and `context` arrive as JSON text and are parsed here. Malformed text is refused
  // locally with the parser's message instead of being sent on as a string. An empty message or
  // session id is not refused.
  auto h = json::parse(history);
  if (!h) return refuse(fmt::format("history 非法 JSON: {}", h.error().message()));
  auto c = json::parse(context);
  if (!c) return refuse(fmt::format("context 非法 JSON: {}", c.error().message()));
  json::Value body = json::Value::object();
  body["context"] = std::move(*c);
  body["history"] = std::move(*h);
  body["message"] = trimmed(message);
  body["session_id"] = trimmed(session_id);
  return post("/api/v1/chat", body);
}

Outcome<json::Value> project_confirm(std::string_view project_id, std::string_view action) {
  const std::string id = trimmed(project_id), act = trimmed(action);
  // The action becomes the last path segment, so it is checked with the same path rule as the id.
  CHECK_ID("project_id", id);
  CHECK_ID("action", act);
  return post_empty(fmt::format("/api/v1/project/{}/{}", id, act));
}

Outcome<json::Value> cloud_build(std::string_view project_id) {
  const std::string id = trimmed(project_id);
  // An empty id gets its own message first; only non-empty ids reach the path check.
  if (id.empty()) return refuse("project_id 不能为空");
  CHECK_ID("project_id", id);
  return post_empty(fmt::format("/api/v1/project/{}/build", id));
}

Outcome<json::Value> cloud_project_status(std::string_view project_id) {
  const std::string id = trimmed(project_id);
  if (id.empty()) return refuse("project_id 不能为空");
  CHECK_ID("project_id", id);
  return get(fmt::format("/api/v1/project/{}/status", id));
}

Outcome<std::variant<json::Value, Confirmed>> intake_confirm(std::string_view project_id, std::string_view name,
                                                             std::string_view requirement, std::string_view language) {
  // `confirm_status` starts at 0 and is filled from the reply only once a reply arrives.
  Confirmed c{trimmed(project_id), trimmed(name), trimmed(requirement), 0};
  if (c.project_id.empty() || c.requirement.empty()) return refuse("project_id/requirement 不能为空");
  CHECK_ID("project_id", c.project_id);
  // Defaults: an empty name becomes "我的应用" and an empty language becomes "swift". The language
  // goes only into the request body, not into `Confirmed`.
  if (c.name.empty()) c.name = "我的应用";
  std::string lang = trimmed(language);
  if (lang.empty()) lang = "swift";
  json::Value body = json::Value::object();
  body["language"] = lang;
  body["name"] = c.name;
  body["requirement"] = c.requirement;
  auto r = cloud_http("POST", fmt::format("/api/v1/project/{}/confirm", c.project_id), body_text(body));
  if (!r) return refuse(std::move(r.error()));
  c.confirm_status = r->status;
  // A non-2xx confirmation is an answer, not a transport failure, so it returns as a value. For
  // example, a 409 gives {"body":…, "ok":false, "stage":"confirm", "status":409}, and no
  // `Confirmed` is produced.
  if (r->status < 200 || r->status > 299) {
    json::Value out = json::Value::object();
    out["body"] = parsed_or_text(r->text);
    out["ok"] = false;
    out["stage"] = "confirm";
    out["status"] = r->status;
    return out;
  }
  return c;
}

Outcome<json::Value> intake_finish(const Confirmed& c, const ExecutorBinding& binding) {
  // The project already exists in the cloud at this point. A failed rebind is therefore reported
  // as a value with `stage` "executor" and the project id, not as a refusal.
  auto bound = binding.rebind(c.project_id);
  if (!bound) {
    json::Value out = json::Value::object();
    out["error"] = bound.error();
    out["message"] = "项目已创建，但本地执行器启动失败；请重试或查看执行器状态";
    out["ok"] = false;
    out["project_id"] = c.project_id;
    out["stage"] = "executor";
    out["status"] = c.confirm_status;
    return out;
  }
  // Tests up to `kOnlineTests` times and pauses `kOnlinePause` after every failed test, including
  // the last one. An executor that never comes online therefore costs `kOnlineTests` pauses before
  // the failure below is returned.
  bool online = false;
  for (int i = 0; i < kOnlineTests && !online; ++i) {
    online = binding.online();
    if (!online) binding.sleep(kOnlinePause);
  }
  if (!online) {
    json::Value out = json::Value::object();
    out["error"] = "EXECUTOR_NOT_ONLINE";
    out["executor_id"] = *bound;
    out["executor_online"] = false;
    out["message"] = "项目已创建，但本地执行器未在上线时限内注册；请检查云端连接后重试";
    out["ok"] = false;
    out["project_id"] = c.project_id;
    out["stage"] = "executor";
    out["status"] = c.confirm_status;
    return out;
  }
  // The build request repeats the name and requirement. `ok` and `status` describe the build
  // reply, and `confirm_status` keeps the earlier confirmation status.
  json::Value body = json::Value::object();
  body["name"] = c.name;
  body["requirement"] = c.requirement;
  auto r = cloud_http("POST", fmt::format("/api/v1/project/{}/build", c.project_id), body_text(body));
  if (!r) return refuse(std::move(r.error()));
  json::Value out = json::Value::object();
  out["body"] = parsed_or_text(r->text);
  out["confirm_status"] = c.confirm_status;
  out["executor_id"] = *bound;
  out["executor_online"] = true;
  out["ok"] = r->status >= 200 && r->status <= 299;
  out["status"] = r->status;
  return out;
}

Outcome<json::Value> bind_executor(std::string_view project_id, const ExecutorBinding& binding) {
  const std::string id = trimmed(project_id);
  // Unlike `intake_finish`, the id is only trimmed before `rebind`, and `online` below is a single
  // test with no waiting.
  auto bound = binding.rebind(id);
  if (!bound) return refuse(std::move(bound.error()));
  json::Value out = json::Value::object();
  out["executor_id"] = *bound;
  out["ok"] = true;
  out["online"] = binding.online();
  out["project_id"] = id;
  return out;
}

Outcome<void> check_project_known(std::string_view project_id) {
  const auto r = cloud_project_status(project_id);
  // Only a definite 404 in the status reply refuses. A transport failure, a value that is not an
  // object, or any other status all let the caller go on as if the project were known.
  if (!r || !r->is_object()) return {};
  const auto status = r->find("status");
  if (status == r->end() || !status->is_number_integer() || status->get<int>() != 404) return {};
  std::string said = "HTTP 404";
  // The refusal quotes the first non-empty `message` or `error` string of the reply body, else
  // "HTTP 404". For example, {"error":"project_not_found"} gives "云端没有这个项目（project_not_found）".
  if (const auto body = r->find("body"); body != r->end() && body->is_object())
    for (const char* key : {"message", "error"})
      if (const auto v = body->find(key); v != body->end() && v->is_string() && !v->get_ref<const std::string&>().empty()) {
        said = v->get<std::string>();
        break;
      }
  return refuse(fmt::format("云端没有这个项目（{}）", said));
}

// ---- agent jobs, vault, materials -----------------------------------------

Outcome<json::Value> cloud_agent_status(std::string_view job_id) {
  const std::string id = trimmed(job_id);
  if (id.empty()) return refuse("job_id 不能为空");
  CHECK_ID("job_id", id);
  return get(fmt::format("/api/v1/agent/jobs/{}", id));
}

Outcome<json::Value> cloud_agent_events(std::string_view job_id, std::uint64_t after_seq, std::uint64_t limit) {
  const std::string id = trimmed(job_id);
  if (id.empty()) return refuse("job_id 不能为空");
  CHECK_ID("job_id", id);
  // Bounds the query. `after_seq` is capped at 1,000,000; a limit of 0 becomes 1 and anything over
  // 500 becomes 500. For example, limit 900 is sent as 500.
  const std::uint64_t after = std::min<std::uint64_t>(after_seq, 1'000'000);
  const std::uint64_t count = limit == 0 ? 1 : std::min<std::uint64_t>(limit, 500);
  return get(fmt::format("/api/v1/agent/jobs/{}/events?after_seq={}&limit={}", id, after, count));
}

Outcome<json::Value> cloud_agent_answer(std::string_view job_id, std::string_view question_id, std::string_view answer,
                                        std::string_view material_id) {
  const std::string job = trimmed(job_id), question = trimmed(question_id);
  if (job.empty() || question.empty()) return refuse("job_id/question_id 不能为空");
  CHECK_ID("job_id", job);
  CHECK_ID("question_id", question);
  json::Value body = json::Value::object();
  // `answer` and `material_id` are sent as given, untrimmed, and may be empty.
  body["answer"] = std::string(answer);
  body["material_id"] = std::string(material_id);
  return post(fmt::format("/api/v1/agent/jobs/{}/questions/{}/answer", job, question), body);
}

Outcome<json::Value> cloud_agent_control(std::string_view job_id, std::string_view action) {
  const std::string job = trimmed(job_id), act = trimmed(action);
  // Only "pause", "resume" or "cancel" pass, so the action needs no separate path check.
  if (job.empty() || (act != "pause" && act != "resume" && act != "cancel")) return refuse("job_id/action 不合法");
  CHECK_ID("job_id", job);
  return post_empty(fmt::format("/api/v1/agent/jobs/{}/{}", job, act));
}

Outcome<json::Value> cloud_agent_message(std::string_view job_id, std::string_view message, std::string_view context) {
  const std::string job = trimmed(job_id);
  // The job id is tested with `is_plain_id` and refused with one fixed message rather than the
  // per-label text of `CHECK_ID`.
  if (!is_plain_id(job)) return refuse("job_id 非法");
  auto c = json::parse(context);
  if (!c) return refuse(fmt::format("context 非法 JSON: {}", c.error().message()));
  json::Value body = json::Value::object();
  body["context"] = std::move(*c);
  body["message"] = trimmed(message);
  return post(fmt::format("/api/v1/agent/jobs/{}/messages", job), body);
}

Outcome<json::Value> cloud_job_status(std::string_view job_id) {
  const std::string id = trimmed(job_id);
  if (id.empty()) return refuse("job_id 不能为空");
  CHECK_ID("job_id", id);
  return get(fmt::format("/api/v1/jobs/{}", id));
}

Outcome<json::Value> cloud_vault_put(std::string_view project_id, std::string_view job_id, std::string_view name,
                                     std::string_view value) {
  const std::string project = trimmed(project_id), job = trimmed(job_id), n = trimmed(name);
  if (project.empty() || job.empty() || n.empty()) return refuse("project_id/job_id/name 不能为空");
  // The credential must not be blank but is sent untrimmed. The job id travels in the body as
  // `build_request_id`, so only the project id is checked as a path segment.
  if (text::is_blank(value)) return refuse("凭据不能为空");
  CHECK_ID("project_id", project);
  json::Value body = json::Value::object();
  body["build_request_id"] = job;
  body["name"] = n;
  body["value"] = std::string(value);
  return post(fmt::format("/api/v1/project/{}/vault", project), body);
}

Outcome<json::Value> cloud_material_receive(std::string_view project_id, std::string_view job_id,
                                            std::string_view material_key, std::string_view value) {
  const std::string project = trimmed(project_id), job = trimmed(job_id), key = trimmed(material_key);
  if (project.empty() || job.empty() || key.empty()) return refuse("project_id/job_id/material_key 不能为空");
  CHECK_ID("project_id", project);
  json::Value body = json::Value::object();
  body["job_id"] = job;
  body["material_key"] = key;
  // The material value is sent as given and may be empty.
  body["value"] = std::string(value);
  return post(fmt::format("/api/v1/project/{}/materials", project), body);
}

Outcome<json::Value> cloud_material_upload(std::string_view project_id, std::string_view job_id,
                                           std::string_view material_id, std::string_view filename,
                                           std::string_view content_base64, std::string_view media_type) {
  const std::string project = trimmed(project_id), job = trimmed(job_id), material = trimmed(material_id),
                    file = trimmed(filename);
  if (project.empty() || job.empty() || material.empty() || file.empty()) {
    return refuse("project_id/job_id/material_id/filename 不能为空");
  }
  // The base64 length is compared with `kMaxMaterialBase64` before any id check, so an oversized
  // file is refused first.
  if (content_base64.size() > kMaxMaterialBase64) return refuse("文件超过 20MB");
  CHECK_ID("project_id", project);
  CHECK_ID("material_id", material);
  std::string media = trimmed(media_type);
  // A missing media type is sent as "application/octet-stream".
  if (media.empty()) media = "application/octet-stream";
  json::Value body = json::Value::object();
  body["content_base64"] = std::string(content_base64);
  body["filename"] = file;
  body["job_id"] = job;
  body["media_type"] = media;
  return post(fmt::format("/api/v1/project/{}/materials/{}/files", project, material), body);
}

Outcome<json::Value> cloud_material_validate(std::string_view project_id, std::string_view material_id) {
  const std::string project = trimmed(project_id), material = trimmed(material_id);
  if (project.empty() || material.empty()) return refuse("project_id/material_id 不能为空");
  CHECK_ID("project_id", project);
  CHECK_ID("material_id", material);
  return post_empty(fmt::format("/api/v1/project/{}/materials/{}/validate", project, material));
}

// ---- device builds, App Store ---------------------------------------------

Outcome<json::Value> cloud_real_build(std::string_view job_id, std::string_view repository,
                                      std::string_view github_token, std::string_view codemagic_token,
                                      std::string_view bundle_id) {
  const std::string job = trimmed(job_id), repo = trimmed(repository), gh = trimmed(github_token),
                    cm = trimmed(codemagic_token), bundle = trimmed(bundle_id);
  // All five values are required after trimming; the two tokens are sent in the request body.
  if (job.empty() || repo.empty() || gh.empty() || cm.empty() || bundle.empty()) return refuse("真实构建资料不完整");
  CHECK_ID("job_id", job);
  json::Value body = json::Value::object();
  body["bundle_id"] = bundle;
  body["codemagic_token"] = cm;
  body["github_token"] = gh;
  body["repository"] = repo;
  return post(fmt::format("/api/v1/agent/jobs/{}/real-build", job), body);
}

namespace {

// Shared by the four job endpoints below: it trims the id, refuses an empty one, checks it as a
// path segment, and returns the id to use.
Outcome<std::string> job_path_id(std::string_view job_id) {
  std::string id = trimmed(job_id);
  if (id.empty()) return refuse("job_id 不能为空");
  CHECK_ID("job_id", id);
  return id;
}

}  // namespace

Outcome<json::Value> cloud_real_build_auto(std::string_view job_id) {
  auto id = job_path_id(job_id);
  if (!id) return refuse(std::move(id.error()));
  json::Value body = json::Value::object();
  // Asks the cloud to take the build credentials from the vault instead of passing tokens, as
  // `cloud_real_build` does.
  body["from_vault"] = true;
  return post(fmt::format("/api/v1/agent/jobs/{}/real-build", *id), body);
}

Outcome<json::Value> cloud_real_build_status(std::string_view job_id) {
  auto id = job_path_id(job_id);
  if (!id) return refuse(std::move(id.error()));
  return get(fmt::format("/api/v1/agent/jobs/{}/real-build", *id));
}

Outcome<json::Value> cloud_device_guide(std::string_view job_id) {
  auto id = job_path_id(job_id);
  if (!id) return refuse(std::move(id.error()));
  return get(fmt::format("/api/v1/agent/jobs/{}/device-guide", *id));
}

Outcome<json::Value> cloud_install_page(std::string_view job_id) {
  auto id = job_path_id(job_id);
  if (!id) return refuse(std::move(id.error()));
  return post_empty(fmt::format("/api/v1/agent/jobs/{}/install-page", *id));
}

Outcome<json::Value> cloud_appstore_deliver(std::string_view project_id, std::string_view job_id,
                                            std::string_view bundle_id, std::string_view repository) {
  const std::string project = trimmed(project_id), job = trimmed(job_id), bundle = trimmed(bundle_id),
                    repo = trimmed(repository);
  if (project.empty() || job.empty() || bundle.empty() || repo.empty()) return refuse("App Store 交付资料不完整");
  CHECK_ID("project_id", project);
  json::Value body = json::Value::object();
  body["bundle_id"] = bundle;
  body["job_id"] = job;
  body["repository"] = repo;
  return post(fmt::format("/api/v1/project/{}/appstore/deliver", project), body);
}

Outcome<json::Value> cloud_appstore_status(std::string_view project_id, std::string_view job_id) {
  const std::string project = trimmed(project_id), job = trimmed(job_id);
  if (project.empty() || job.empty()) return refuse("project_id/job_id 不能为空");
  CHECK_ID("project_id", project);
  // The job id goes into the query string, so it is checked against the query rule rather than the
  // path rule.
  CHECK_QUERY_ID("job_id", job);
  return get(fmt::format("/api/v1/project/{}/appstore/testflight?job_id={}", project, job));
}

}  // namespace kestro::cloud
