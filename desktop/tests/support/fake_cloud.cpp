#include "fake_cloud.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <acl/libacl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "kestro/appinstall.hpp"
#include "kestro/clock.hpp"
#include "kestro/credentials.hpp"
#include "kestro/executor_host.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/json.hpp"
#include "kestro/scaffold.hpp"
#include "kestro/text.hpp"
#include "kestro/wire_client.hpp"

#ifndef KESTRO_PAYMENT_PAGE_PREFIX
#define KESTRO_PAYMENT_PAGE_PREFIX "https://openapi.alipay.com/gateway.do?"
#endif

namespace kestro::e2e {

namespace {

using namespace std::chrono_literals;
using Clock = FakeCloud::Clock;
using json::Value;

// How long the stages of a job take at the least. With the executor's
// 5-second polls the whole road takes about a minute.
constexpr auto kAnalyse = 3s;        // from the build order to the requirement read
constexpr auto kAfterTask = 2s;      // from one local task's step to the next
constexpr auto kSnapshot = 5s;       // from the last local task to the file check
constexpr auto kToTest = 10s;        // from the file check to the test stage
constexpr auto kTest = 25s;          // the test build
constexpr auto kDeviceBuild = 12s;   // a device build from its start to the package
constexpr auto kTestFlight = 20s;    // an App Store delivery to its upload
constexpr auto kProcessed = 10s;     // and on to Apple's processing
constexpr auto kPayment = 5s;        // an order from its creation to its payment
constexpr auto kHoldBound = 60s;     // the longest a held request waits for its release
constexpr std::uint64_t kMaxBody = 40 * 1024 * 1024;  // above the 28 MiB material upload

const std::string kMembershipSku = "vartelo_membership_88_cny_month";
const std::string kTokenCustomSku = "vartelo_token_custom_cny";

struct Reply {
  int status = 200;
  std::string body;
  std::string type = "application/json";
};

Reply reply(int status, const Value& v) { return {status, json::dump(v), "application/json"}; }
Reply message(int status, std::string_view text) { return reply(status, Value{{"message", text}}); }

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string text_of(const Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(std::string(key));
  if (it == v.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

std::int64_t epoch_seconds() { return clock::millis_since_epoch(clock::wall_now()) / 1000; }
std::int64_t epoch_millis() { return clock::millis_since_epoch(clock::wall_now()); }

// A password is kept as PBKDF2-HMAC-SHA256 under a random salt of its
// account: what the stand-in writes to disk holds no password a person may
// also use elsewhere.
constexpr int kDigestRounds = 10000;

std::string digest_of(std::string_view password, std::string_view salt) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kDigestRounds, EVP_sha256(), sizeof out, out) != 1)
    return {};
  return credentials::hex_encode(std::span<const std::uint8_t>(out, sizeof out));
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto end = path.find('/');
    out.push_back(path.substr(0, end));
    if (end == std::string_view::npos) break;
    path.remove_prefix(end);
  }
  return out;
}

// An id as the cloud makes it part of a path: letters, digits, "-" and "_".
std::string safe_id(std::string_view s) {
  std::string out;
  for (char c : s)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') out.push_back(c);
  return out;
}

using scaffold::xml_escape;

// At most `n` code points of `s`.
std::string head(std::string_view s, std::size_t n) { return std::string(text::take_chars(s, n)); }

// ---- the HTTP side -------------------------------------------------------------

std::vector<std::string> header_lines(std::string_view head_text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos <= head_text.size();) {
    auto end = head_text.find("\r\n", pos);
    if (end == std::string_view::npos) end = head_text.size();
    out.emplace_back(head_text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// The method and the request target of a request's first line.
std::pair<std::string, std::string> request_line(std::string_view data) {
  const std::string first(data.substr(0, data.find("\r\n")));
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  std::string method = first.substr(0, sp1), target;
  if (sp1 != std::string::npos && sp2 > sp1) target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  return {std::move(method), std::move(target)};
}

// The body length a head states (its Content-Length header, in any case);
// 0 without one.
std::uint64_t stated_length(std::string_view head) {
  std::uint64_t length = 0;
  for (const auto& line : header_lines(head.substr(0, head.find("\r\n\r\n"))))
    if (lower(line).starts_with("content-length:"))
      length = std::strtoull(std::string(text::trim(std::string_view(line).substr(15))).c_str(), nullptr, 10);
  return length;
}

// One request with its path as below the secret; none when its path is not
// behind the secret.
std::optional<FakeCloud::Request> request_of(std::string_view head, std::string body, std::string_view secret) {
  FakeCloud::Request r;
  r.at = Clock::now();
  std::tie(r.method, r.path) = request_line(head);
  auto inner = wire_mock::behind_secret(r.path, secret);
  if (!inner) return std::nullopt;
  r.path = std::string(*inner);
  for (const auto& line : header_lines(head.substr(0, head.find("\r\n\r\n"))))
    if (lower(line).starts_with("authorization:"))
      r.authorization = std::string(text::trim(std::string_view(line).substr(14)));
  r.body = std::move(body);
  return r;
}

// The page an install link opens. It is outside the secret, since a browser
// that opens it shows its address to every account of the machine (in its
// command line), so it names nothing of the project.
Reply install_page() {
  return {200,
          "<!doctype html><meta charset=\"utf-8\"><title>KESTRO 安装页</title>"
          "<p>这是云端替身的安装页：替身只生成演示文件，它不能安装到设备上；真实云端在这里给出 iPhone 的安装链接。</p>",
          "text/html; charset=utf-8"};
}

bool is_install_page(const FakeCloud::Request& r) {
  const std::string_view path = r.path;
  const auto seg = segments(path.substr(0, path.find('?')));
  return r.method == "GET" && seg.size() == 2 && seg[0] == "install";
}

}  // namespace

// ---- the cloud's state ---------------------------------------------------------------

struct FakeCloud::State {
  struct Account {
    std::string user_id, email;
    std::string salt, digest;  // of the password (see digest_of): it is kept on disk
    std::string token;
    std::int64_t created_at = 0;
    bool member = false;
    std::int64_t credits_fen = 300, total_fen = 300;
  };
  struct Order {
    std::string id, sku, token;  // token: the account that ordered
    std::int64_t amount_fen = 0, created_at = 0;
    std::string status = "pending";
    Clock::time_point made;
  };
  // One piece of work the job hands to the executor on the user's machine.
  struct LocalTask {
    std::string id, tool, label;  // tool: the agent's name for it
    Value document;               // as posted to the router
    bool posted = false, claim_told = false;
  };
  struct Job {
    std::string id, project;
    std::string state = "RUNNING", paused_from;
    std::size_t phase = 0;   // stages done so far
    Clock::time_point due;   // the earliest moment the next stage may come
    Clock::time_point paused_at;
    Value events = Value::array();  // the result's events, by step
    Value files = Value::array();
    std::vector<Value> agent_events;
    std::vector<LocalTask> tasks;
    bool offline_told = false;
    std::string summary;
    std::string real_build = "not_started", appstore;
    Clock::time_point real_build_at, appstore_at;
  };
  struct Project {
    std::string id, name, requirement, language = "swift", state = "design", job;
  };
  struct Render {
    std::string product;
    std::map<std::string, std::pair<std::string, int>> pages;  // id -> (name, version)
  };

  std::optional<MockRouter> router;
  bool seeded_projects = true;
  Clock::duration skipped{};
  std::uint16_t port = 0;
  std::vector<Account> accounts;
  std::map<std::string, Project> projects;
  std::map<std::string, Job> jobs;
  std::vector<Order> orders;
  std::map<std::string, Render> renders;
  std::uint64_t seq = 0;  // for the ids the cloud hands out
  // A mark of this state, new at every fresh start (a deleted standin.json)
  // and kept with the state: a job's id carries it, so the ids of a start
  // afresh never meet those handed out before it, which the page, the
  // executor's kept results and the Downloads folder still hold.
  std::string generation = new_generation();
  // Wall-clock milliseconds minus steady-clock milliseconds, fixed at the
  // start, so that the moments written by snapshot() stay the same text
  // while nothing changes.
  const std::int64_t wall_offset = epoch_millis() - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        clock::mono_now().time_since_epoch())
                                                        .count();

  // A moment of this cloud's clock as wall-clock milliseconds, and back. A
  // moment never set (a job never paused, built or delivered) is 0, the
  // same whatever skip() did to this cloud's clock.
  std::int64_t wall_of(Clock::time_point t) const {
    if (t == Clock::time_point{}) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>((t - skipped).time_since_epoch()).count() +
           wall_offset;
  }
  Clock::time_point time_of(std::int64_t wall) const {
    if (wall == 0) return {};
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(wall - wall_offset))) +
           skipped;
  }

  // Eight letters and digits, random; from the clock should the random
  // source fail.
  static std::string new_generation() {
    std::uint8_t bytes[4];
    if (credentials::random_bytes(bytes)) return credentials::hex_encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
    return fmt::format("{:08x}", static_cast<std::uint32_t>(epoch_millis()));
  }

  State() {
    accounts.push_back(with_password({std::string(kUserId), std::string(kEmail), {}, {}, std::string(kToken), 1765699200},
                                     kPassword));
  }

  Clock::time_point now() const { return clock::mono_now() + skipped; }
  // Without the secret: for the install page only.
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port); }

  Account* account_of(const Request& r) {
    for (auto& a : accounts)
      if (r.authorization == "Bearer " + a.token) return &a;
    return nullptr;
  }

  static Account with_password(Account a, std::string_view password) {
    std::uint8_t salt[16];
    a.salt = credentials::random_bytes(salt) ? credentials::hex_encode(std::span<const std::uint8_t>(salt, sizeof salt))
                                             : std::string("standin");
    a.digest = digest_of(password, a.salt);
    return a;
  }
  static bool password_is(const Account& a, std::string_view password) {
    const std::string d = digest_of(password, a.salt);
    return !d.empty() && d.size() == a.digest.size() && CRYPTO_memcmp(d.data(), a.digest.data(), d.size()) == 0;
  }

  static Value user_of(const Account& a) {
    return Value{{"user_id", a.user_id}, {"email", a.email}, {"created_at", a.created_at}};
  }

  // ---- the job's road ----

  void agent_event(Job& job, std::string_view type, std::string message) {
    job.agent_events.push_back(Value{{"seq", job.agent_events.size() + 1},
                                     {"type", type},
                                     {"message", std::move(message)},
                                     {"created_at", epoch_millis()}});
  }

  void step(Job& job, int number, std::string_view tool, bool ok, std::string error = {}) {
    Value e{{"step", number}, {"event", ok ? "tool" : "tool_error"}, {"tool", tool}, {"ok", ok}};
    if (!error.empty()) e["error"] = std::move(error);
    job.events.push_back(std::move(e));
  }

  static Value task_document(const Job& job, std::string_view id, std::string_view tool, Value arguments) {
    const Value grants = Value::array({"workspace"});
    return Value{
        {"task_id", id},
        {"customer_id", "cust-standin"},
        {"project_id", job.project},
        {"session_id", job.id},
        {"workspace_id", safe_id(job.project)},
        {"language", "swift"},
        {"tool_name", tool},
        {"arguments", std::move(arguments)},
        {"permission_scope",
         {{"read", grants}, {"write", grants}, {"network", false}, {"execute", Value::array({"test"})}}},
        {"timeout", 60},
    };
  }

  // Two real pieces of local work: a file of the project written, then a
  // command run beside it.
  void plan_tasks(Job& job, const Project& p) {
    if (!router) return;
    const std::string readme = fmt::format("# {}\n\n{}\n", p.name, p.requirement);
    job.tasks.push_back({fmt::format("{}-t1", job.id), "executor.create_file", "写入 README.md",
                         task_document(job, fmt::format("{}-t1", job.id), "create_file",
                                       Value{{"path", "README.md"}, {"content", readme}})});
    job.tasks.push_back({fmt::format("{}-t2", job.id), "executor.run_command", "运行检查命令",
                         task_document(job, fmt::format("{}-t2", job.id), "run_command",
                                       Value{{"program", "sh"},
                                             {"args", Value::array({"-c", "ls -l && wc -c README.md"})},
                                             {"category", "test"}})});
  }

  // Posts what is not posted yet: the router takes a task only while an
  // executor of the project is online, so this is tried on every read.
  void post_tasks(Job& job) {
    bool refused = false;
    for (auto& t : job.tasks) {
      if (t.posted) continue;
      auto r = router->with_state([&](MockState& s) {
        return wire_mock::route(wire_mock::Request{"POST", "/task", t.document}, s);
      });
      if (r.status != 200) {
        refused = true;
        break;
      }
      t.posted = true;
    }
    if (refused && !job.offline_told) {
      job.offline_told = true;
      agent_event(job, "job.state_changed", "等待这台电脑上的本地执行器上线");
    }
  }

  // The task's status at the router and, once it ended, its result.
  std::pair<std::string, std::optional<WireResult>> at_router(const LocalTask& t) {
    return router->with_state([&](MockState& s) -> std::pair<std::string, std::optional<WireResult>> {
      auto it = s.tasks.find(t.id);
      if (it == s.tasks.end()) return {"", std::nullopt};
      return {it->second.status, it->second.result};
    });
  }

  // Whether a failed result is the one an executor sends for a task its
  // program's end cut off.
  static bool cut_off(const std::optional<WireResult>& result) {
    return result && result->error && result->error->code == executor_host::kCutTaskCode &&
           result->error->message == executor_host::kCutTaskMessage;
  }

  // A job that ended hands nothing more to the executor: what it posted and
  // the executor has not finished is cancelled at the router.
  void withdraw_tasks(const Job& job) {
    for (const auto& t : job.tasks)
      if (t.posted && router)
        router->with_state([&](MockState& s) {
          return wire_mock::route(wire_mock::Request{"POST", "/cancel/" + t.id, Value()}, s);
        });
  }

  static bool ended_unbuilt(const Job& job) { return job.state == "CANCELLED" || job.state == "FAILED"; }

  // Puts a task back to waiting for the executor it was handed to.
  void hand_out_again(const LocalTask& t) {
    router->with_state([&](MockState& s) {
      auto it = s.tasks.find(t.id);
      if (it == s.tasks.end()) return;
      it->second.status = "CREATED";
      it->second.result.reset();
    });
  }

  // Brings the job up to now. Each stage comes at its time at the earliest
  // (`due`) and a local task's step once the router has its result, so a
  // job read after a long pause catches up at once.
  void advance(Job& job) {
    if (router) post_tasks(job);
    const auto at = now();
    const std::size_t tasks = job.tasks.size();
    const int last_task_step = static_cast<int>(tasks) + 1;
    while (job.state == "RUNNING" || job.state == "VERIFYING") {
      const std::size_t p = job.phase;
      if (p == 0) {
        if (at < job.due) return;
        step(job, 1, "requirement.analyze", true);
        agent_event(job, "tool_call.finished", "需求已理解，开始搭建");
        job.due += tasks ? kAfterTask : kSnapshot;
      } else if (p <= tasks) {
        LocalTask& t = job.tasks[p - 1];
        if (!t.posted) return;
        auto [status, result] = at_router(t);
        if (status != "CREATED" && !status.empty() && !t.claim_told) {
          t.claim_told = true;
          agent_event(job, "tool_call.started", fmt::format("本地执行器已认领：{}", t.label));
        }
        if (status == "FAILED" && cut_off(result)) {
          // The program ended in the middle of the task (a window closed,
          // say) and said so: nothing of it failed, so it is handed to the
          // executor again at its next start, as the job would be left
          // hanging otherwise.
          hand_out_again(t);
          agent_event(job, "tool_call.started", fmt::format("程序在「{}」途中关闭，这项任务会重新交给本地执行器", t.label));
          return;
        }
        if (status != "COMPLETED" && status != "FAILED" && status != "CANCELLED") return;
        if (at < job.due) return;
        const bool ok = status == "COMPLETED" && result && result->ok;
        std::string error;
        if (!ok) error = result && result->error ? result->error->message : status;
        step(job, static_cast<int>(p) + 1, t.tool, ok, error);
        agent_event(job, "tool_call.finished", fmt::format("{}：{}", t.label, ok ? "完成" : "没有成功"));
        if (!ok) {
          job.state = "FAILED";
          withdraw_tasks(job);
          agent_event(job, "job.state_changed", fmt::format("本地任务没有成功：{}", error));
          break;
        }
        if (t.tool == "executor.create_file") job.files.push_back("README.md");
        job.due = at + (p < tasks ? kAfterTask : kSnapshot);
      } else if (p == tasks + 1) {
        if (at < job.due) return;
        step(job, last_task_step + 1, "snapshot_project", true);
        job.due += kToTest;
      } else if (p == tasks + 2) {
        if (at < job.due) return;
        job.state = "VERIFYING";
        agent_event(job, "job.state_changed", "进入测试：模拟一次测试构建");
        job.due += kTest;
      } else {
        if (at < job.due) return;
        step(job, last_task_step + 2, "build.run", true);
        // The stand-in builds nothing a device could install: what the
        // delivery panel makes here is a demonstration file.
        job.summary = fmt::format("{}这是一次模拟构建，没有可安装的产物：右侧可以生成一个演示文件，它不能安装到设备上。",
                                  tasks ? "本地执行器写入了 README.md 并运行了检查命令；已完成测试构建。"
                                        : "已生成工程并完成测试构建。");
        job.events.push_back(Value{{"step", last_task_step + 3}, {"event", "finish"}, {"summary", job.summary}});
        job.state = "DONE";
        agent_event(job, "job.state_changed", "执行完成");
        projects[job.project].state = "done";
      }
      ++job.phase;
    }
  }

  Value job_value(Job& job) {
    advance(job);
    // How many steps the job's plan has, the finish included: a job that
    // stopped on its way is seen to have reached only some of them.
    Value result{{"events", job.events}, {"snapshot", {{"files", job.files}}}, {"steps_planned", job.tasks.size() + 4}};
    Value v{{"job_id", job.id}, {"state", job.state}};
    if (job.state == "DONE") {
      // The job's build is its test build until a device build has made a
      // package; from then on it is that build, so that the job and its
      // device build tell the same story.
      advance_builds(job);
      const bool device = job.real_build == "finished";
      const std::string build = (device ? "adhoc-" : "mock-") + job.id;
      const std::string kind = device ? "ADHOC" : "MOCK";
      v["build_id"] = build;
      v["build_id_kind"] = kind;
      result["build"] = Value{{"build_id", build}, {"build_id_kind", kind}, {"mock", !device}, {"status", "succeeded"}};
    }
    v["result"] = std::move(result);
    return v;
  }

  // A new job for the project, under an id never handed out before, in this
  // state or in any earlier one (see generation). A project sent again after
  // a start afresh gets a job of its own, as on a real cloud.
  Job& start_job(Project& p) {
    const std::string id = fmt::format("job-{}-{}-{}", safe_id(p.id), generation, ++seq);
    Job& job = jobs[id];
    job.id = id;
    job.project = p.id;
    job.due = now() + kAnalyse;
    plan_tasks(job, p);
    agent_event(job, "job.state_changed", "云端已接单，开始理解需求");
    p.job = id;
    p.state = "building";
    return job;
  }

  // What the job's agent answers to a message: development goes on only
  // while the job runs, and a job that ended says so.
  static std::string_view answer_to_message(const Job& job) {
    if (job.state == "DONE") return kFinishedReply;
    if (job.state == "CANCELLED") return "这个任务已经取消，不会再按消息继续开发。";
    if (job.state == "FAILED") return "这个任务没有成功，已经停下了，不会再按消息继续开发。";
    if (job.state == "PAUSED") return "收到。任务现在暂停着，点「继续」后才会接着开发。";
    return kReply;
  }

  // ---- the device build's package ----

  // A small text in place of an installer package, saying what it is: a
  // demonstration file that installs nowhere.
  std::string package_of(const Job& job) {
    const auto& p = projects[job.project];
    std::string out = fmt::format(
        "KESTRO stand-in demonstration file (not an installable package)\n\n"
        "project: {}\nname: {}\njob: {}\nversion: 1.0.0\n\nrequirement:\n{}\n\n",
        p.id, p.name, job.id, p.requirement);
    out += "This file comes from the loopback stand-in of the cloud that scripts/run starts when no cloud is\n"
           "configured. A real cloud builds an installer package (.ipa) of the project here, signed for the\n"
           "devices registered with the account, from the sources the job published.\n\n"
           "这个文件来自 scripts/run 在没有配置云端时启动的本机云端替身。它是一个演示文件，不能安装到设备上。\n"
           "真实的云端会在这里给出项目的安装包（.ipa），用账号登记过的设备签名。\n";
    return out;
  }

  void advance_builds(Job& job) {
    const auto at = now();
    if ((job.real_build == "starting" || job.real_build == "building") && at >= job.real_build_at + kDeviceBuild)
      job.real_build = "finished";
    else if (job.real_build == "starting" && at >= job.real_build_at + 2s)
      job.real_build = "building";
    if (job.appstore == "building" && at >= job.appstore_at + kTestFlight) job.appstore = "testflight_uploaded";
    if (job.appstore == "testflight_uploaded" && at >= job.appstore_at + kTestFlight + kProcessed)
      job.appstore = "finished";
  }

  Value real_build_value(Job& job) {
    advance_builds(job);
    Value v{{"state", job.real_build}};
    if (job.real_build != "not_started") {
      v["ok"] = true;
      v["bundle_id"] = "com.example." + safe_id(job.project);
    }
    if (job.real_build == "finished") v["size"] = package_of(job).size();
    return v;
  }

  // ---- design pictures ----

  static std::string picture(std::string_view product, std::string_view page, std::string_view purpose, int version,
                             std::string_view feedback) {
    std::string svg = fmt::format(
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="390" height="844" viewBox="0 0 390 844">)"
        R"(<rect width="390" height="844" rx="36" fill="#F8FAFC"/>)"
        R"(<rect width="390" height="120" rx="36" fill="#3B82F6"/>)"
        R"(<text x="28" y="84" font-size="28" fill="#fff" font-family="sans-serif">{}</text>)"
        R"(<text x="28" y="168" font-size="18" fill="#334155" font-family="sans-serif">{}</text>)",
        xml_escape(head(page, 12)), xml_escape(head(purpose, 20)));
    for (int i = 0; i < 4; ++i)
      svg += fmt::format(R"(<rect x="24" y="{}" width="342" height="96" rx="12" fill="#fff" stroke="#E2E8F0"/>)",
                         200 + i * 116);
    svg += fmt::format(R"(<text x="28" y="700" font-size="16" fill="#64748B" font-family="sans-serif">{} · v{}</text>)",
                       xml_escape(head(product, 16)), version);
    if (!feedback.empty())
      svg += fmt::format(R"(<text x="28" y="730" font-size="14" fill="#64748B" font-family="sans-serif">{}</text>)",
                         xml_escape(head(feedback, 22)));
    svg += "</svg>";
    return "data:image/svg+xml;base64," + wire_client::base64_encode(svg);
  }

  // ---- conversation ----

  static std::string product_of(std::string_view message) {
    std::string_view m = text::trim(message);
    for (std::string_view lead : {"我想做一个", "帮我做一个", "我要做一个", "做一个", "我想做", "帮我做", "做个", "我要"})
      if (m.starts_with(lead)) {
        m.remove_prefix(lead.size());
        break;
      }
    for (std::string_view stop : {"，", "。", "！", "？", ",", ".", "!", "?", "\n"})
      if (auto at = m.find(stop); at != std::string_view::npos) m = m.substr(0, at);
    std::string out = head(text::trim(m), 40);
    return out.empty() ? "应用" : out;
  }

  static Value plan_for(const std::string& product) {
    auto page = [](std::string_view id, std::string_view name, std::string_view purpose) {
      return Value{{"page_id", id}, {"page_name", name}, {"purpose", purpose}};
    };
    return Value{
        {"product_positioning", product},
        {"feature_list", Value::array({"首页概览", "新建与编辑", "列表与搜索", "本地保存"})},
        {"page_structure", Value::array({page("home", "首页", "概览与快捷入口"), page("list", "列表页", "浏览、搜索、筛选"),
                                         page("detail", "详情页", "查看与编辑"), page("mine", "我的", "设置与数据")})},
        {"main_interactions", Value::array({"点击查看详情", "搜索与筛选"})},
        {"data_needs", "本地数据"},
        {"tech_stack_suggestion", "SwiftUI"},
        {"style_keywords", Value::array({"简约", "卡片式"})},
    };
  }

  static Reply chat(const Value& body) {
    const std::string said = text_of(body, "message");
    if (said.empty()) return message(400, "消息不能为空");
    const Value context = body.is_object() && body.contains("context") ? body["context"] : Value();
    Value plan = context.is_object() && context.contains("plan") && context["plan"].is_object() ? context["plan"]
                                                                                                 : Value();
    const Value chips = Value::array({"就这样，开工", "还想改改方案"});
    if (plan.is_object() && !plan.empty()) {
      for (std::string_view go : {"开工", "开始", "就这样"})
        if (said.find(go) != std::string::npos)
          return reply(200, Value{{"reply", "好，就按这个方案开工：我先建项目，再把任务交给这台电脑上的执行器。"},
                                  {"action", "start_project"}});
      if (said == "还想改改方案")
        return reply(200, Value{{"reply", "好的，想改哪里？直接说，比如「加一个月度统计」。"}});
      Value& features = plan["feature_list"];
      if (!features.is_array()) features = Value::array();
      if (std::find(features.begin(), features.end(), Value(said)) == features.end()) features.push_back(said);
      return reply(200, Value{{"reply", fmt::format("记下了：「{}」。方案更新如下，满意就点「就这样，开工」。", said)},
                              {"action", "propose"},
                              {"requirement", std::move(plan)},
                              {"quick_options", chips}});
    }
    const std::string product = product_of(said);
    return reply(200, Value{{"reply", fmt::format("我理解你想做「{}」。先按这个方案来，你看看：满意就点「就这样，开工」，"
                                                  "想调整直接告诉我。",
                                                  product)},
                            {"action", "propose"},
                            {"requirement", plan_for(product)},
                            {"quick_options", chips}});
  }

  // ---- routing ----

  Reply answer(const Request& r);
  Reply auth(const Request& r, std::string_view what, const Value& body);
  Reply store(const Request& r, Account& a, const std::vector<std::string_view>& seg, const Value& body);
  Reply project(const Request& r, const std::vector<std::string_view>& seg, const Value& body);
  Reply agent_job(const Request& r, const std::vector<std::string_view>& seg, const Value& body);
  Reply design(const std::vector<std::string_view>& seg, const Value& body);
};


namespace {

// The numbers after "after_seq=" and "limit=" of an events query.
std::uint64_t query_number(std::string_view query, std::string_view key, std::uint64_t fallback) {
  for (std::size_t pos = 0; pos < query.size();) {
    auto end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(pos, end - pos);
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=')
      return std::strtoull(std::string(pair.substr(key.size() + 1)).c_str(), nullptr, 10);
    pos = end + 1;
  }
  return fallback;
}

std::string query_text(std::string_view query, std::string_view key) {
  for (std::size_t pos = 0; pos < query.size();) {
    auto end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(pos, end - pos);
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=')
      return std::string(pair.substr(key.size() + 1));
    pos = end + 1;
  }
  return {};
}

// Three steps of the job's agent so far, and the files it wrote.
constexpr std::string_view kSeededResult =
    R"({"events":[{"step":1,"event":"tool","tool":"requirement.analyze"},)"
    R"({"step":2,"event":"tool","tool":"executor.scaffold_project"},)"
    R"({"step":3,"event":"tool","tool":"executor.create_file"}],)"
    R"("snapshot":{"files":["Ledger/App.swift","Ledger/ContentView.swift"]}})";

Value token_skus() {
  Value skus = Value::array();
  skus.push_back(Value{{"sku_code", kMembershipSku}, {"kind", "membership"}, {"title", "月度会员"}, {"amount_fen", 8800}});
  for (int yuan : {100, 300, 500, 1000})
    skus.push_back(Value{{"sku_code", fmt::format("vartelo_token_{}_cny", yuan)},
                         {"kind", "token"},
                         {"title", fmt::format("{} 元积分", yuan)},
                         {"amount_fen", yuan * 100}});
  return skus;
}

Value device_guide() {
  return Value{{"guide",
                {{"title", "Ad Hoc 设备登记"},
                 {"why", "Ad Hoc 安装包只能装到登记过 UDID 的 iPhone 上。"},
                 {"get_udid",
                  Value::array({Value{{"platform", "macOS"},
                                      {"steps", Value::array({"用数据线连接 iPhone", "在访达里选中这台 iPhone",
                                                              "点设备名下方的信息，直到显示 UDID"})}}})},
                 {"add_device", Value::array({"登录 Apple 开发者后台", "在 Devices 里添加设备并填入 UDID",
                                              "回到这里重新生成安装包"})},
                 {"important", Value::array({"这是云端替身的示例说明：替身只生成演示文件，它不能安装到设备上；"
                                             "真实云端会给出你账号下的步骤。"})},
                 {"alternative", {{"name", "TestFlight"}, {"why", "不用登记 UDID，用 TestFlight 邀请测试者即可。"}}}}}};
}

}  // namespace

Reply FakeCloud::State::answer(const Request& r) {
  const std::string_view full = r.path;
  const auto mark = full.find('?');
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : full.substr(mark + 1);
  auto seg = segments(full.substr(0, mark));
  if (is_install_page(r)) return install_page();
  if (seg.size() < 3 || seg[0] != "api" || seg[1] != "v1") return message(404, "not here");
  seg.erase(seg.begin(), seg.begin() + 2);
  const Value body = r.body.empty() ? Value() : json::parse(r.body).value_or(Value());
  const bool get = r.method == "GET", post = r.method == "POST";

  if (seg[0] == "auth" && seg.size() == 2) return auth(r, seg[1], body);
  if (get && seg.size() == 2 && seg[0] == "public" && seg[1] == "pricing")
    return reply(200, Value{{"pricing", {{"tier_label", "平峰时段"}, {"discount_percent", 20}}}});
  // The design service has a token of its own, which a loopback address
  // does not need.
  if (seg[0] == "design") return design(seg, body);

  Account* a = account_of(r);
  if (!a) return message(401, "请先登录");
  if (seg[0] == "wallet" || seg[0] == "skus" || seg[0] == "orders" || seg[0] == "membership")
    return store(r, *a, seg, body);
  if (post && seg.size() == 1 && seg[0] == "chat") return chat(body);
  if (post && seg.size() == 2 && seg[0] == "assets" && seg[1] == "upload")
    return reply(201, Value{{"asset_id", "as-1"}});
  if (seg[0] == "project" && seg.size() >= 3) return project(r, seg, body);
  if (seg[0] == "agent" && seg.size() >= 3 && seg[1] == "jobs") {
    if (seg[2] != kJobId || !seeded_projects) return agent_job(r, seg, body);
    // The job of every project the cloud did not start itself.
    const std::string job(kJobId);
    if (get && seg.size() == 3)
      return reply(200, *json::parse(R"({"run":{"status":"RUNNING"},"job":{"state":"RUNNING"},)"
                                     R"("open_questions":[],"materials":[]})"));
    if (get && seg.size() == 4 && seg[3] == "events") {
      const auto after = query_number(query, "after_seq", 0);
      return reply(200, Value{{"events", Value::array({Value{{"seq", after + 1},
                                                              {"type", "tool_call.finished"},
                                                              {"message", fmt::format("第 {} 步完成", after + 1)}}})}});
    }
    if (get && seg.size() == 4 && seg[3] == "real-build") return reply(200, Value{{"state", "not_started"}});
    if (post && seg.size() == 4 && seg[3] == "messages") return reply(200, Value{{"reply", kReply}});
    return message(404, "not here");
  }
  if (get && seg.size() == 2 && seg[0] == "jobs") {
    auto job = jobs.find(std::string(seg[1]));
    if (job == jobs.end()) return message(404, "任务不存在");
    return reply(200, Value{{"job", job_value(job->second)}});
  }
  return message(404, "not here");
}

Reply FakeCloud::State::auth(const Request& r, std::string_view what, const Value& body) {
  const bool post = r.method == "POST";
  const std::string email = text_of(body, "email");
  const std::string password = body.is_object() && body.contains("password") && body["password"].is_string()
                                   ? body["password"].get<std::string>()
                                   : std::string();
  auto signed_in = [](const Account& acc, int status) {
    return reply(status, Value{{"user", user_of(acc)}, {"session", {{"token", acc.token}}}});
  };
  if (post && what == "login") {
    for (const auto& acc : accounts)
      if (lower(acc.email) == lower(email) && password_is(acc, password)) return signed_in(acc, 200);
    return message(401, "邮箱或密码不正确");
  }
  if (post && what == "register") {
    if (email.find('@') == std::string::npos) return message(400, "请输入有效的邮箱");
    if (password.size() < 8) return message(400, "密码至少 8 位");
    for (const auto& acc : accounts)
      if (lower(acc.email) == lower(email)) return message(409, "这个邮箱已经注册，请直接登录");
    ++seq;
    accounts.push_back(with_password(
        {fmt::format("u-{}", seq), email, {}, {}, fmt::format("tok-{}-{}", seq, epoch_millis()), epoch_seconds()},
        password));
    return signed_in(accounts.back(), 201);
  }
  if (post && what == "logout") return reply(200, Value{{"ok", true}});
  Account* a = account_of(r);
  if (what == "me" && r.method == "GET") {
    if (!a) return message(401, "请先登录");
    return reply(200, Value{{"user", user_of(*a)}, {"entitlement", {{"active", a->member}}}});
  }
  if (post && what == "change-password") {
    if (!a) return message(401, "请先登录");
    if (!password_is(*a, text_of(body, "current_password"))) return message(400, "当前密码不正确");
    const std::string next = body.is_object() && body.contains("new_password") && body["new_password"].is_string()
                                 ? body["new_password"].get<std::string>()
                                 : std::string();
    if (next.size() < 8) return message(400, "新密码至少 8 位");
    *a = with_password(std::move(*a), next);
    return reply(200, Value{{"ok", true}});
  }
  return message(404, "not here");
}

Reply FakeCloud::State::store(const Request& r, Account& a, const std::vector<std::string_view>& seg,
                              const Value& body) {
  const bool get = r.method == "GET", post = r.method == "POST";
  // An order pays itself a few seconds after it was made, as if the person
  // had paid on the payment page.
  auto settle = [&](Order& o) {
    if (o.status != "pending" || now() < o.made + kPayment) return;
    o.status = "fulfilled";
    for (auto& acc : accounts) {
      if (acc.token != o.token) continue;
      if (o.sku == kMembershipSku) {
        acc.member = true;
      } else {
        acc.credits_fen += o.amount_fen;
        acc.total_fen += o.amount_fen;
      }
    }
  };
  auto order_value = [](const Order& o) {
    return Value{{"order_id", o.id},     {"sku_code", o.sku},       {"amount_fen", o.amount_fen},
                 {"status", o.status},   {"created_at", o.created_at}};
  };
  if (get && seg.size() == 1 && seg[0] == "wallet")
    return reply(200, Value{{"display",
                             {{"available_credits", static_cast<double>(a.credits_fen) / 100},
                              {"total_credits", static_cast<double>(a.total_fen) / 100}}}});
  if (get && seg.size() == 1 && seg[0] == "skus") return reply(200, Value{{"skus", token_skus()}});
  if (get && seg.size() == 1 && seg[0] == "membership")
    return reply(200, Value{{"active", a.member}, {"sku_code", kMembershipSku}, {"amount_fen", 8800}});
  if (seg[0] != "orders") return message(404, "not here");
  if (get && seg.size() == 1) {
    Value list = Value::array();
    for (auto it = orders.rbegin(); it != orders.rend(); ++it) {
      if (it->token != a.token) continue;
      settle(*it);
      list.push_back(order_value(*it));
    }
    return reply(200, Value{{"orders", std::move(list)}});
  }
  if (post && seg.size() == 1) {
    const std::string sku = text_of(body, "sku_code");
    std::int64_t amount = 0;
    if (sku == kTokenCustomSku) {
      if (body.contains("amount_fen") && body["amount_fen"].is_number_integer()) amount = body["amount_fen"].get<std::int64_t>();
      if (amount < 100) return message(400, "充值金额需在 1 元以上");
    } else {
      for (const auto& s : token_skus())
        if (s["sku_code"] == sku) amount = s["amount_fen"].get<std::int64_t>();
      if (amount == 0) return message(400, "没有这个商品");
    }
    ++seq;
    Order o{fmt::format("ord_standin_{}", seq), sku, a.token, amount, epoch_seconds(), "pending", now()};
    Value v = order_value(o);
    v["pay_url"] = fmt::format("{}out_trade_no={}", KESTRO_PAYMENT_PAGE_PREFIX, o.id);
    orders.push_back(std::move(o));
    return reply(201, v);
  }
  auto order = std::find_if(orders.begin(), orders.end(), [&](const Order& o) {
    return seg.size() >= 2 && o.id == seg[1] && o.token == a.token;
  });
  if (order == orders.end()) return message(404, "订单不存在");
  settle(*order);
  if (get && seg.size() == 2) return reply(200, order_value(*order));
  if (post && seg.size() == 3 && seg[2] == "refunds") {
    if (order->status != "paid" && order->status != "fulfilled") return message(409, "这笔订单现在不能退款");
    order->status = "refunding";
    ++seq;
    return reply(201, Value{{"refund_id", fmt::format("rf_standin_{}", seq)}, {"order_id", order->id}, {"status", "pending"}});
  }
  return message(404, "not here");
}

Reply FakeCloud::State::project(const Request& r, const std::vector<std::string_view>& seg, const Value& body) {
  const bool get = r.method == "GET", post = r.method == "POST";
  const std::string id(seg[1]);
  const std::string what(seg[2]);
  auto known = projects.find(id);
  if (get && seg.size() == 3 && what == "status") {
    if (known == projects.end()) {
      if (!seeded_projects) return reply(404, Value{{"ok", false}, {"error", "not_found"}, {"message", "项目不存在"}});
      // Every project the cloud did not start is being built by one job.
      return {200,
              fmt::format(R"({{"project":{{"project_id":{},"name":"记账本","status":"building"}},)"
                          R"("job":{{"job_id":"{}","state":"RUNNING","result":{}}}}})",
                          json::dump(Value(id)), kJobId, kSeededResult)};
    }
    Project& p = known->second;
    Value v{{"project", {{"project_id", p.id}, {"name", p.name}, {"state", p.state}, {"status", p.state}}}};
    v["job"] = p.job.empty() ? Value::object() : job_value(jobs[p.job]);
    return reply(200, v);
  }
  if (get && seg.size() == 4 && what == "appstore" && seg[3] == "testflight") {
    const std::string_view full = r.path;
    const auto mark = full.find('?');
    auto job = jobs.find(mark == std::string_view::npos ? std::string() : query_text(full.substr(mark + 1), "job_id"));
    if (job == jobs.end()) return message(404, "任务不存在");
    Job& j = job->second;
    advance_builds(j);
    if (j.appstore.empty()) return reply(200, Value{{"state", "not_started"}});
    Value v{{"state", j.appstore}, {"ok", true}};
    if (j.appstore != "building") v["processing_state"] = j.appstore == "finished" ? "VALID" : "PROCESSING";
    return reply(200, v);
  }
  if (!post) return message(404, "not here");
  if (seg.size() == 3 && what == "confirm") {
    Project& p = projects[id];
    p.id = id;
    if (auto name = text_of(body, "name"); !name.empty()) p.name = name;
    if (p.name.empty()) p.name = "我的应用";
    if (auto req = text_of(body, "requirement"); !req.empty()) p.requirement = req;
    if (auto lang = text_of(body, "language"); !lang.empty()) p.language = lang;
    if (p.job.empty()) p.state = "confirmed";
    return reply(200, Value{{"ok", true}, {"state", p.job.empty() ? "confirmed" : "building"},
                            {"message", "transition confirm ok"}});
  }
  if (seg.size() == 3 && what == "build") {
    if (known == projects.end() || (known->second.state != "confirmed" && known->second.job.empty()))
      return reply(403, Value{{"ok", false}, {"error", "confirm_required"}, {"message", "方案未确认，不得构建"}});
    Project& p = known->second;
    if (auto name = text_of(body, "name"); !name.empty()) p.name = name;
    if (auto req = text_of(body, "requirement"); !req.empty()) p.requirement = req;
    // A job under way or finished is the project's job still, and is
    // answered; one that ended without a build (cancelled, failed) is
    // over, and the project is built by a new one.
    Job* current = p.job.empty() ? nullptr : &jobs[p.job];
    if (current) advance(*current);
    Job& job = !current || ended_unbuilt(*current) ? start_job(p) : *current;
    Value v = job_value(job);
    return reply(200, Value{{"ok", true}, {"job_id", job.id}, {"job", {{"job_id", job.id}, {"state", v["state"]}}}});
  }
  if (seg.size() == 4 && what == "appstore") {
    auto job = jobs.find(text_of(body, "job_id"));
    if (seg[3] != "deliver" || job == jobs.end()) return message(404, "任务不存在");
    advance(job->second);
    if (job->second.state != "DONE") return reply(409, Value{{"ok", false}, {"message", "任务完成后才能上架"}});
    job->second.appstore = "building";
    job->second.appstore_at = now();
    return reply(200, Value{{"ok", true}, {"state", "building"}});
  }
  if (seg.size() == 3 && (what == "vault" || what == "materials")) {
    ++seq;
    return reply(200, Value{{"ok", true}, {"material_id", fmt::format("m-{}", seq)}});
  }
  if (seg.size() >= 4 && what == "materials") return reply(200, Value{{"ok", true}, {"status", "RECEIVED"}});
  if (seg.size() == 3) {
    // The gate's other moves: back to the design while nothing is built.
    if (known != projects.end() && known->second.job.empty()) known->second.state = "design";
    return reply(200, Value{{"ok", true}, {"state", known != projects.end() && !known->second.job.empty()
                                                        ? "building"
                                                        : "design"}});
  }
  return message(404, "not here");
}

Reply FakeCloud::State::agent_job(const Request& r, const std::vector<std::string_view>& seg, const Value& body) {
  const bool get = r.method == "GET", post = r.method == "POST";
  auto found = jobs.find(std::string(seg[2]));
  if (found == jobs.end()) return message(404, "任务不存在");
  Job& job = found->second;
  const std::string what = seg.size() > 3 ? std::string(seg[3]) : std::string();
  if (get && seg.size() == 3) {
    advance(job);
    return reply(200, Value{{"run", {{"status", job.state}}},
                            {"job", {{"job_id", job.id}, {"state", job.state}}},
                            {"open_questions", Value::array()},
                            {"materials", Value::array()}});
  }
  if (get && what == "events" && seg.size() == 4) {
    advance(job);
    const std::string_view full = r.path;
    const auto mark = full.find('?');
    const std::string_view query = mark == std::string_view::npos ? std::string_view() : full.substr(mark + 1);
    const auto after = query_number(query, "after_seq", 0);
    const auto limit = std::max<std::uint64_t>(1, query_number(query, "limit", 100));
    Value events = Value::array();
    for (const auto& e : job.agent_events)
      if (e["seq"].get<std::uint64_t>() > after && events.size() < limit) events.push_back(e);
    return reply(200, Value{{"events", std::move(events)}});
  }
  if (post && what == "messages" && seg.size() == 4) {
    advance(job);
    return reply(200, Value{{"reply", answer_to_message(job)}, {"job_state", job.state}});
  }
  if (post && seg.size() == 4 && (what == "pause" || what == "resume" || what == "cancel")) {
    advance(job);
    const bool live = job.state == "RUNNING" || job.state == "VERIFYING";
    if (what == "pause" && live) {
      job.paused_from = job.state;
      job.state = "PAUSED";
      job.paused_at = now();
      agent_event(job, "job.state_changed", "已暂停");
    } else if (what == "resume" && job.state == "PAUSED") {
      job.state = job.paused_from;
      job.due += now() - job.paused_at;
      agent_event(job, "job.state_changed", "继续执行");
    } else if (what == "cancel" && (live || job.state == "PAUSED")) {
      job.state = "CANCELLED";
      withdraw_tasks(job);
      agent_event(job, "job.state_changed", "已取消");
    } else {
      return reply(409, Value{{"ok", false}, {"message", "任务当前的状态不能这样操作"}, {"state", job.state}});
    }
    return reply(200, Value{{"ok", true}, {"state", job.state}});
  }
  if (post && what == "questions") return reply(200, Value{{"ok", true}});
  if (what == "real-build" && seg.size() == 4) {
    if (get) return reply(200, real_build_value(job));
    if (!post) return message(404, "not here");
    advance(job);
    if (job.state != "DONE")
      return reply(409, Value{{"ok", false}, {"error", "JOB_NOT_DONE"}, {"message", "任务完成后才能生成演示文件"}});
    const bool from_vault = body.is_object() && body.contains("from_vault") && body["from_vault"] == true;
    if (!from_vault) {
      for (std::string_view key : {"repository", "github_token", "codemagic_token", "bundle_id"})
        if (text_of(body, key).empty()) return message(400, "真实构建资料不完整");
    }
    job.real_build = "starting";
    job.real_build_at = now();
    return reply(200, real_build_value(job));
  }
  if (get && what == "real-build" && seg.size() == 5 && seg[4] == "artifact") {
    advance_builds(job);
    if (job.real_build != "finished") return message(404, "这个任务还没有生成演示文件");
    return {200, package_of(job), "application/octet-stream"};
  }
  if (get && what == "device-guide" && seg.size() == 4) return reply(200, device_guide());
  if (post && what == "install-page" && seg.size() == 4) {
    advance_builds(job);
    if (job.real_build != "finished") return message(409, "请先生成演示文件");
    return reply(200, Value{{"install_url", fmt::format("{}/install/{}", base(), job.id)},
                            {"version", "1.0.0"},
                            {"size", package_of(job).size()},
                            {"requires_https", true}});
  }
  return message(404, "not here");
}

Reply FakeCloud::State::design(const std::vector<std::string_view>& seg, const Value& body) {
  const Value tokens{{"primary_color", "#3B82F6"},
                     {"secondary_color", "#10B981"},
                     {"font_family", "PingFang SC"},
                     {"corner_radius", 12},
                     {"component_list", Value::array({"导航栏", "卡片", "列表", "按钮"})}};
  if (seg.size() == 2 && seg[1] == "render") {
    const Value req = body.is_object() && body.contains("requirement") ? body["requirement"] : Value();
    std::string product = text_of(req, "product_positioning");
    if (product.empty()) product = "应用";
    Value pages = body.is_object() && body.contains("pages") && body["pages"].is_array() ? body["pages"] : Value::array();
    if (pages.empty()) pages.push_back(Value{{"page_id", "home"}, {"page_name", "首页"}, {"purpose", "入口"}});
    ++seq;
    const std::string id = fmt::format("r-standin-{}", seq);
    Render& render = renders[id];
    render.product = product;
    Value out = Value::array();
    for (const auto& page : pages) {
      std::string pid = safe_id(text_of(page, "page_id"));
      if (pid.empty()) continue;
      std::string name = text_of(page, "page_name");
      if (name.empty()) name = pid;
      render.pages[pid] = {name, 1};
      out.push_back(Value{{"page_id", pid},
                          {"page_name", name},
                          {"image_url", picture(product, name, text_of(page, "purpose"), 1, "")},
                          {"width", 390},
                          {"height", 844},
                          {"version", 1},
                          {"design_tokens", {{"primary_color", "#3B82F6"}}}});
    }
    return reply(200, Value{{"render_id", id}, {"pages", std::move(out)}, {"design_tokens", tokens},
                            {"revision_history", Value::array()}});
  }
  if (seg.size() == 4 && seg[1] == "render" && seg[3] == "revise") {
    auto render = renders.find(std::string(seg[2]));
    if (render == renders.end())
      return reply(404, Value{{"code", 404}, {"error", "not_found"}, {"message", "render_id 不存在"}});
    auto page = render->second.pages.find(text_of(body, "page_id"));
    if (page == render->second.pages.end()) return message(404, "这一页不存在");
    const int version = ++page->second.second;
    return reply(200, Value{{"page_id", page->first},
                            {"version", version},
                            {"image_url", picture(render->second.product, page->second.first, "按你的意见修改",
                                                  version, text_of(body, "feedback"))},
                            {"design_tokens", {{"primary_color", "#3B82F6"}}}});
  }
  return message(404, "not here");
}

// ---- what the cloud knows, kept between runs ---------------------------------------

namespace {

constexpr int kStateVersion = 1;
// A moment is refused past the year 3000, so a damaged one cannot overflow
// the clock's arithmetic.
constexpr std::int64_t kLastMoment = 32503680000000;

struct Damaged {
  std::string what;
};

// One value of a kept document and where it sits ("jobs[0].due"), so that a
// damaged one is named in the refusal.
class Kept {
 public:
  Kept(const Value& v, std::string where) : v_(v), where_(std::move(where)) {}

  Kept operator[](std::string_view key) const {
    if (!v_.is_object()) damaged("is not an object");
    auto it = v_.find(key);
    const std::string at = where_.empty() ? std::string(key) : fmt::format("{}.{}", where_, key);
    if (it == v_.end()) throw Damaged{fmt::format("{} is missing", at)};
    return Kept(*it, at);
  }
  std::vector<Kept> items() const {
    if (!v_.is_array()) damaged("is not a list");
    std::vector<Kept> out;
    for (std::size_t i = 0; i < v_.size(); ++i) out.emplace_back(v_[i], fmt::format("{}[{}]", where_, i));
    return out;
  }
  std::string text() const {
    if (!v_.is_string()) damaged("is not a text");
    return v_.get<std::string>();
  }
  std::int64_t number() const {
    if (!v_.is_number_integer() || (v_.is_number_unsigned() && v_.get<std::uint64_t>() > INT64_MAX))
      damaged("is not a whole number");
    return v_.get<std::int64_t>();
  }
  std::uint64_t count() const {
    if (!v_.is_number_unsigned()) damaged("is not a count");
    return v_.get<std::uint64_t>();
  }
  std::int64_t moment() const {
    const std::int64_t ms = number();
    if (ms < 0 || ms > kLastMoment) damaged("is not a moment");
    return ms;
  }
  bool flag() const {
    if (!v_.is_boolean()) damaged("is not true or false");
    return v_.get<bool>();
  }
  const Value& list() const {
    if (!v_.is_array()) damaged("is not a list");
    return v_;
  }
  const Value& object() const {
    if (!v_.is_object()) damaged("is not an object");
    return v_;
  }
  const Value& value() const { return v_; }
  [[noreturn]] void damaged(std::string_view what) const { throw Damaged{fmt::format("{} {}", where_, what)}; }

 private:
  const Value& v_;
  std::string where_;
};

// The router's part of a kept document, read before anything is replaced.
struct RouterPart {
  std::map<std::pair<std::string, std::string>, bool> bindings;
  std::map<std::string, wire_mock::MockTask> tasks;
  std::vector<std::string> order;
  std::set<std::string> handed_out_before;
};

RouterPart read_router(const Kept& r) {
  RouterPart out;
  for (const auto& b : r["bindings"].items())
    out.bindings[{b["executor_id"].text(), b["project_id"].text()}] = b["online"].flag();
  for (const auto& t : r["tasks"].items()) {
    auto task = wire::read_task(t["task"].object());
    if (!task) t["task"].damaged(fmt::format("is not a task: {}", task.error().message()));
    wire_mock::MockTask kept{std::move(*task), std::nullopt, t["status"].text(), std::nullopt};
    if (const auto& e = t["executor_id"]; !e.value().is_null()) kept.executor_id = e.text();
    if (const auto& res = t["result"]; !res.value().is_null()) {
      auto result = wire::read_result(res.object());
      if (!result) res.damaged(fmt::format("is not a result: {}", result.error().message()));
      kept.result = std::move(*result);
    }
    const std::string id = kept.task.task_id;
    // Handed out in the earlier run but never reported: its executor
    // reports it (a result it kept, or the cut) before it asks for work,
    // and is handed it again if it has nothing of it.
    if (kept.status == "RUNNING") out.handed_out_before.insert(id);
    out.tasks[id] = std::move(kept);
  }
  for (const auto& id : r["order"].items()) out.order.push_back(id.text());
  return out;
}

Value router_value(const MockState& s) {
  Value bindings = Value::array(), tasks = Value::array();
  for (const auto& [key, online] : s.bindings)
    bindings.push_back(Value{{"executor_id", key.first}, {"project_id", key.second}, {"online", online}});
  for (const auto& [id, t] : s.tasks)
    tasks.push_back(Value{{"task", wire::to_value(t.task)},
                          {"executor_id", t.executor_id ? Value(*t.executor_id) : Value()},
                          {"status", t.status},
                          {"result", t.result ? wire::to_value(*t.result) : Value()}});
  return Value{{"bindings", std::move(bindings)}, {"tasks", std::move(tasks)}, {"order", s.order}};
}

}  // namespace

std::string FakeCloud::snapshot() {
  std::lock_guard lock(mu_);
  const State& st = *state_;
  Value accounts = Value::array(), projects = Value::array(), jobs = Value::array(), orders = Value::array(),
        renders = Value::array();
  for (const auto& a : st.accounts)
    accounts.push_back(Value{{"user_id", a.user_id},     {"email", a.email},       {"salt", a.salt},
                             {"digest", a.digest},       {"token", a.token},       {"created_at", a.created_at},
                             {"member", a.member},       {"credits_fen", a.credits_fen}, {"total_fen", a.total_fen}});
  for (const auto& [id, p] : st.projects)
    projects.push_back(Value{{"id", p.id},
                             {"name", p.name},
                             {"requirement", p.requirement},
                             {"language", p.language},
                             {"state", p.state},
                             {"job", p.job}});
  for (const auto& [id, j] : st.jobs) {
    Value tasks = Value::array();
    for (const auto& t : j.tasks)
      tasks.push_back(Value{{"id", t.id},
                            {"tool", t.tool},
                            {"label", t.label},
                            {"document", t.document},
                            {"posted", t.posted},
                            {"claim_told", t.claim_told}});
    jobs.push_back(Value{{"id", j.id},
                         {"project", j.project},
                         {"state", j.state},
                         {"paused_from", j.paused_from},
                         {"phase", j.phase},
                         {"due", st.wall_of(j.due)},
                         {"paused_at", st.wall_of(j.paused_at)},
                         {"events", j.events},
                         {"files", j.files},
                         {"agent_events", j.agent_events},
                         {"tasks", std::move(tasks)},
                         {"offline_told", j.offline_told},
                         {"summary", j.summary},
                         {"real_build", j.real_build},
                         {"real_build_at", st.wall_of(j.real_build_at)},
                         {"appstore", j.appstore},
                         {"appstore_at", st.wall_of(j.appstore_at)}});
  }
  for (const auto& o : st.orders)
    orders.push_back(Value{{"id", o.id},
                           {"sku", o.sku},
                           {"token", o.token},
                           {"amount_fen", o.amount_fen},
                           {"created_at", o.created_at},
                           {"status", o.status},
                           {"made", st.wall_of(o.made)}});
  for (const auto& [id, r] : st.renders) {
    Value pages = Value::array();
    for (const auto& [pid, page] : r.pages)
      pages.push_back(Value{{"id", pid}, {"name", page.first}, {"version", page.second}});
    renders.push_back(Value{{"id", id}, {"product", r.product}, {"pages", std::move(pages)}});
  }
  Value doc{{"version", kStateVersion},       {"seq", st.seq},           {"generation", st.generation},
            {"accounts", std::move(accounts)}, {"projects", std::move(projects)}, {"jobs", std::move(jobs)},
            {"orders", std::move(orders)},     {"renders", std::move(renders)}};
  if (st.router) doc["router"] = st.router->with_state([](const MockState& s) { return router_value(s); });
  return json::pretty(doc) + "\n";
}

Status FakeCloud::restore(std::string_view document) {
  auto parsed = json::parse(document);
  if (!parsed) return fail(Error::other(fmt::format("not JSON: {}", parsed.error().message())));
  std::lock_guard lock(mu_);
  auto fresh = std::make_unique<State>();
  fresh->router = state_->router;
  fresh->seeded_projects = state_->seeded_projects;
  fresh->skipped = state_->skipped;
  fresh->port = state_->port;
  State& st = *fresh;
  std::optional<RouterPart> router;
  try {
    const Kept doc(*parsed, "");
    doc.object();
    if (doc["version"].number() != kStateVersion)
      doc["version"].damaged(fmt::format("is {}, not {}", json::dump(doc["version"].value()), kStateVersion));
    st.seq = doc["seq"].count();
    // A file of an earlier version has none: its jobs' ids carry no mark,
    // so a new one keeps every id to come apart from them.
    if (doc.value().contains("generation")) {
      st.generation = doc["generation"].text();
      const auto plain = [](unsigned char c) { return std::isalnum(c) != 0; };
      if (st.generation.empty() || !std::all_of(st.generation.begin(), st.generation.end(), plain))
        doc["generation"].damaged("is not letters and digits");
    }
    st.accounts.clear();
    for (const auto& a : doc["accounts"].items())
      st.accounts.push_back({a["user_id"].text(), a["email"].text(), a["salt"].text(), a["digest"].text(),
                             a["token"].text(), a["created_at"].number(), a["member"].flag(),
                             a["credits_fen"].number(), a["total_fen"].number()});
    for (const auto& k : doc["projects"].items()) {
      State::Project p{k["id"].text(), k["name"].text(), k["requirement"].text(), k["language"].text(),
                       k["state"].text(), k["job"].text()};
      const std::string id = p.id;
      if (!st.projects.emplace(id, std::move(p)).second) k["id"].damaged("is there twice");
    }
    for (const auto& k : doc["jobs"].items()) {
      State::Job j;
      j.id = k["id"].text();
      j.project = k["project"].text();
      j.state = k["state"].text();
      j.paused_from = k["paused_from"].text();
      j.phase = k["phase"].count();
      j.due = st.time_of(k["due"].moment());
      j.paused_at = st.time_of(k["paused_at"].moment());
      j.events = k["events"].list();
      j.files = k["files"].list();
      // The events route reads each one's number.
      for (const auto& e : k["agent_events"].items()) {
        e["seq"].count();
        j.agent_events.push_back(e.object());
      }
      for (const auto& t : k["tasks"].items())
        j.tasks.push_back({t["id"].text(), t["tool"].text(), t["label"].text(), t["document"].object(),
                           t["posted"].flag(), t["claim_told"].flag()});
      // The last stage (the test build's end) counts too: a finished job
      // has passed tasks + 4 of them.
      if (j.phase > j.tasks.size() + 4) k["phase"].damaged("is past the job's last stage");
      j.offline_told = k["offline_told"].flag();
      j.summary = k["summary"].text();
      j.real_build = k["real_build"].text();
      j.real_build_at = st.time_of(k["real_build_at"].moment());
      j.appstore = k["appstore"].text();
      j.appstore_at = st.time_of(k["appstore_at"].moment());
      // A project has one job at a time; the ones before it ended unbuilt.
      auto project = st.projects.find(j.project);
      if (project == st.projects.end() || (project->second.job != j.id && !State::ended_unbuilt(j)))
        k["project"].damaged("names no project of the job");
      const std::string id = j.id;
      if (!st.jobs.emplace(id, std::move(j)).second) k["id"].damaged("is there twice");
    }
    for (const auto& [id, p] : st.projects)
      if (!p.job.empty() && !st.jobs.contains(p.job))
        throw Damaged{fmt::format("the job {} of project {} is missing", p.job, id)};
    for (const auto& k : doc["orders"].items()) {
      State::Order o{k["id"].text(),         k["sku"].text(),    k["token"].text(), k["amount_fen"].number(),
                     k["created_at"].number(), k["status"].text(), {}};
      o.made = st.time_of(k["made"].moment());
      st.orders.push_back(std::move(o));
    }
    for (const auto& k : doc["renders"].items()) {
      State::Render& r = st.renders[k["id"].text()];
      r.product = k["product"].text();
      for (const auto& page : k["pages"].items())
        r.pages[page["id"].text()] = {page["name"].text(), static_cast<int>(page["version"].count() & 0x7fffffff)};
    }
    if (st.router) router = read_router(doc["router"]);
  } catch (const Damaged& d) {
    return fail(Error::other(d.what));
  } catch (const json::Value::exception& e) {
    return fail(Error::other(e.what()));
  }
  if (router)
    st.router->with_state([&](MockState& s) {
      s.bindings = std::move(router->bindings);
      s.tasks = std::move(router->tasks);
      s.order = std::move(router->order);
      s.handed_out_before = std::move(router->handed_out_before);
    });
  state_ = std::move(fresh);
  return ok();
}

namespace {

using fsutil::Fd;

// The account database's entries through NSS, read into buffers that grow
// until an entry fits (a long member list needs more than a page).
template <typename Entry, typename Read>
int read_entry(Entry& entry, std::vector<char>& buf, Entry*& found, Read read) {
  for (;;) {
    const int err = read(&entry, buf.data(), buf.size(), &found);
    if (err != ERANGE || buf.size() >= (1u << 20)) return err;
    buf.resize(buf.size() * 2);
  }
}

// Whether a group is the private group of an account: the group's name
// (empty when it has none) and, when it is not, why, said of the group
// ("has other members (alice)").
struct GroupVerdict {
  std::string name;
  std::optional<std::string> why;
};

// As OpenSSH on Debian judges a folder its group may write: the account is
// the group's one member, counting the member lists of every entry of the
// group database with that gid (a second entry, as `groupadd -o` makes,
// lets its members write just as well) and the accounts whose primary group
// it is (none but the account). A group nobody belongs to is not the
// account's either: a set-group-id program may write with it.
GroupVerdict group_not_private_uncached(gid_t gid, uid_t me) {
  GroupVerdict v;
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* group = nullptr;
  if (const int err = read_entry(gr, buf, group, [gid](auto... a) { return ::getgrgid_r(gid, a...); }); err != 0) {
    v.why = fmt::format("cannot be looked up: {}", std::strerror(err));
    return v;
  }
  if (!group) {
    v.why = "is no group this machine knows";
    return v;
  }
  v.name = group->gr_name ? group->gr_name : "";
  std::vector<std::string> listed;
  for (char** m = group->gr_mem; m && *m; ++m) listed.emplace_back(*m);

  std::vector<char> pwbuf(16384);
  struct passwd pw {};
  struct passwd* mine = nullptr;
  if (const int err = read_entry(pw, pwbuf, mine, [me](auto... a) { return ::getpwuid_r(me, a...); }); err != 0) {
    v.why = fmt::format("cannot be judged: the account uid {} cannot be looked up: {}", me, std::strerror(err));
    return v;
  }
  if (!mine) {
    v.why = fmt::format("is not the user's: the account uid {} is not in the account database, so no group is its own",
                        me);
    return v;
  }
  const std::string my_name = mine->pw_name ? mine->pw_name : "";
  bool member = mine->pw_gid == gid;

  std::vector<std::string> others;
  for (const auto& m : listed) {
    if (m == my_name)
      member = true;
    else
      others.push_back(m);
  }
  if (!others.empty()) {
    v.why = fmt::format("has other members ({})", fmt::join(others, ", "));
    return v;
  }

  // The walks' position is shared by the whole process, so no two walks
  // may overlap.
  static std::mutex walk;
  std::lock_guard hold(walk);

  // Every entry of the group database with this gid, not only the first.
  ::setgrent();
  std::vector<std::pair<std::string, std::vector<std::string>>> doubles;  // another entry's name, its other members
  int groups_failed = 0;
  for (;;) {
    struct group* next = nullptr;
    const int err = read_entry(gr, buf, next, [](auto... a) { return ::getgrent_r(a...); });
    if (err == ENOENT || (err == 0 && !next)) break;
    if (err != 0) {
      groups_failed = err;
      break;
    }
    if (next->gr_gid != gid) continue;
    std::vector<std::string> theirs;
    for (char** m = next->gr_mem; m && *m; ++m) {
      if (*m == my_name)
        member = true;
      else
        theirs.emplace_back(*m);
    }
    // The entry getgrgid found has no other member (judged above): any
    // found here are another entry's, whatever its name.
    if (!theirs.empty()) doubles.emplace_back(next->gr_name ? next->gr_name : "", std::move(theirs));
  }
  ::endgrent();
  if (!doubles.empty()) {
    std::vector<std::string> said;
    for (const auto& [entry, members] : doubles)
      said.push_back(
          fmt::format("{} through {}, another group entry of the same gid", fmt::join(members, ", "), entry));
    v.why = fmt::format("has other members ({})", fmt::join(said, "; "));
    return v;
  }

  // The primary groups of every account.
  ::setpwent();
  std::vector<std::string> primary;
  int accounts_failed = 0;
  for (;;) {
    struct passwd* next = nullptr;
    const int err = read_entry(pw, pwbuf, next, [](auto... a) { return ::getpwent_r(a...); });
    if (err == ENOENT || (err == 0 && !next)) break;
    if (err != 0) {
      accounts_failed = err;
      break;
    }
    if (next->pw_gid == gid && next->pw_uid != me) primary.emplace_back(next->pw_name ? next->pw_name : "");
  }
  ::endpwent();
  if (!primary.empty()) {
    v.why = fmt::format("is the primary group of another account ({})", fmt::join(primary, ", "));
    return v;
  }
  if (groups_failed != 0) {
    v.why = fmt::format("cannot be judged: the groups of its gid cannot be listed: {}", std::strerror(groups_failed));
    return v;
  }
  if (accounts_failed != 0) {
    v.why = fmt::format("cannot be judged: the accounts whose primary group it is cannot be listed: {}",
                        std::strerror(accounts_failed));
    return v;
  }
  if (!member) v.why = fmt::format("is not one {} belongs to", my_name);
  return v;
}

// group_not_private_uncached, asked once per group and account for the
// process: a folder is judged on every save, and the account database may be
// a slow network service.
GroupVerdict group_not_private(gid_t gid) {
  static std::mutex mu;
  static std::map<std::pair<uid_t, gid_t>, GroupVerdict> known;
  const uid_t me = ::geteuid();
  {
    std::lock_guard hold(mu);
    if (auto it = known.find({me, gid}); it != known.end()) return it->second;
  }
  auto verdict = group_not_private_uncached(gid, me);
  std::lock_guard hold(mu);
  return known.emplace(std::pair{me, gid}, std::move(verdict)).first->second;
}

// "group staff (gid 50)", or "group (gid 50)" for a gid without a name.
std::string group_named(const GroupVerdict& v, gid_t gid) {
  return v.name.empty() ? fmt::format("group (gid {})", gid) : fmt::format("group {} (gid {})", v.name, gid);
}

// "user nobody (uid 65534)", or "user (uid 65534)" for a uid without a name.
std::string user_named(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (read_entry(pw, buf, found, [uid](auto... a) { return ::getpwuid_r(uid, a...); }) == 0 && found &&
      found->pw_name)
    return fmt::format("user {} (uid {})", found->pw_name, uid);
  return fmt::format("user (uid {})", uid);
}

// Who the entries of a folder's extended access ACL let write, the mask
// applied: the owning group's entry, and the named users and groups.
struct AclWriters {
  bool owning_group = false;
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
};

struct AclHeld {
  acl_t acl;
  ~AclHeld() { ::acl_free(acl); }
};

// The writers of the folder `fd`'s access ACL; none when it has no extended
// entries (only the mode's owner, group and others), or its file system
// has no ACLs. A folder on the way is open as a path only, whose ACL is read
// through /proc's link to that very folder.
Result<std::optional<AclWriters>> acl_writers(int fd) {
  acl_t acl = ::acl_get_fd(fd);
  if (!acl && errno == EBADF) acl = ::acl_get_file(fmt::format("/proc/self/fd/{}", fd).c_str(), ACL_TYPE_ACCESS);
  if (!acl) {
    if (errno == ENOTSUP || errno == ENOSYS) return std::optional<AclWriters>{};
    return fail(Error::from_errno(errno));
  }
  const AclHeld held{acl};
  AclWriters writers;
  bool extended = false, mask_writes = false;
  acl_entry_t entry = nullptr;
  int at = ACL_FIRST_ENTRY;
  for (;; at = ACL_NEXT_ENTRY) {
    const int got = ::acl_get_entry(acl, at, &entry);
    if (got == 0) break;
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    acl_permset_t perms = nullptr;
    if (got < 0 || ::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &perms) != 0)
      return fail(Error::from_errno(errno));
    const bool writes = ::acl_get_perm(perms, ACL_WRITE) == 1;
    if (tag == ACL_MASK) {
      extended = true;
      mask_writes = writes;
    } else if (tag == ACL_GROUP_OBJ) {
      writers.owning_group = writes;
    } else if ((tag == ACL_USER || tag == ACL_GROUP) && writes) {
      void* id = ::acl_get_qualifier(entry);
      if (!id) return fail(Error::from_errno(errno));
      if (tag == ACL_USER)
        writers.users.push_back(*static_cast<uid_t*>(id));
      else
        writers.groups.push_back(*static_cast<gid_t*>(id));
      ::acl_free(id);
    }
  }
  if (!extended) return std::optional<AclWriters>{};
  if (!mask_writes) return std::optional<AclWriters>{AclWriters{}};
  return std::optional<AclWriters>{std::move(writers)};
}

// Why a folder on the way to the kept file is not the user's alone, or
// nothing when it is. Above the file's folder, a folder may belong to root
// (as "/" and "/home" do) and others may write to it when it has the
// sticky bit (as /tmp has): no one else can then move or replace the
// user's folders in it. The file's own folder is the user's, writable by no
// one else, since whoever can write there can put a file of tasks in it.
// Either way a folder its group may write is the user's alone when that
// group is the user's private group (group_not_private), as ~/.local and
// ~/.local/share are under a umask of 002, and nothing else grants write:
// with an extended access ACL the mode's group bits are only its mask, and
// each entry that lets someone write is judged, a named user being fine
// when it is the user and a named group when it is the user's private
// group (its one member is the user, so it lets no one else in, as the
// owning group does).
std::optional<std::string> not_private(int fd, const struct stat& st, const std::string& shown, bool own_folder) {
  const uid_t me = ::geteuid();
  if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", shown);
  if (st.st_uid != me && (own_folder || st.st_uid != 0))
    return fmt::format("{} belongs to another user (uid {})", shown, st.st_uid);
  const mode_t mode = st.st_mode & 07777;
  // This holds with an ACL too: the group bits are then its mask, and a mask
  // without write leaves no entry but the owner's writing.
  if (!(mode & (S_IWGRP | S_IWOTH)) || (!own_folder && (mode & S_ISVTX))) return std::nullopt;
  const std::string writable =
      own_folder ? fmt::format("group or others can write to {} (mode {:04o})", shown, mode)
                 : fmt::format("group or others can write to {} (mode {:04o}), a folder on the way, and it has no "
                               "sticky bit",
                               shown, mode);
  if (mode & S_IWOTH) return writable;
  auto acl = acl_writers(fd);
  if (!acl) return fmt::format("{}; its access ACL cannot be read: {}", writable, acl.error().message());
  if (*acl) {
    for (const uid_t uid : (*acl)->users)
      if (uid != me) return fmt::format("{}; its access ACL lets {} write", writable, user_named(uid));
    for (const gid_t gid : (*acl)->groups)
      if (const auto group = group_not_private(gid); group.why)
        return fmt::format("{}; its access ACL lets {} write, and that group {}", writable, group_named(group, gid),
                           *group.why);
    if (!(*acl)->owning_group) return std::nullopt;
  }
  if (const auto group = group_not_private(st.st_gid); group.why)
    return fmt::format("{}; its {} {}", writable, group_named(group, st.st_gid), *group.why);
  return std::nullopt;
}

// The file's folder, opened from "/" one folder at a time with O_NOFOLLOW
// (a link anywhere on the way is refused, never followed) and each folder
// checked on its own descriptor (not_private), so that what was checked is
// what is used: a folder swapped for another's between a check and an open
// by path is never reached. Missing folders are made 0700 on the way.
Result<Fd> open_private_folder(const std::filesystem::path& folder) {
  if (fsutil::has_nul(folder)) return fail(Error::io("the path contains a NUL byte"));
  const std::filesystem::path path = std::filesystem::absolute(folder).lexically_normal();
  std::vector<std::string> names;
  for (const auto& part : path.relative_path())
    if (!part.empty() && part != ".") names.push_back(part.string());
  Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return fail(Error::io(fmt::format("/ cannot be opened: {}", std::strerror(errno))));
  std::filesystem::path shown = "/";
  struct stat st {};
  for (std::size_t i = 0; i <= names.size(); ++i) {
    const bool own = i == names.size();
    if (::fstat(at.get(), &st) != 0)
      return fail(Error::io(fmt::format("{} cannot be examined: {}", shown.string(), std::strerror(errno))));
    if (auto why = not_private(at.get(), st, shown.string(), own)) return fail(Error::permission_denied(*why));
    if (own) break;
    const std::string& name = names[i];
    shown /= name;
    // The file's own folder is opened for reading, so that its mode can be
    // narrowed and its entries flushed; the folders above need only be
    // passed through.
    const int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | (i + 1 == names.size() ? O_RDONLY : O_PATH);
    Fd next(::openat(at.get(), name.c_str(), flags));
    if (!next && errno == ENOENT) {
      if (::mkdirat(at.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(Error::io(fmt::format("{} cannot be made: {}", shown.string(), std::strerror(errno))));
      next = Fd(::openat(at.get(), name.c_str(), flags));
    }
    if (!next) {
      const int err = errno;
      struct stat entry {};
      if (::fstatat(at.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode))
        return fail(Error::permission_denied(
            fmt::format("{} is a symbolic link, and no link is followed on the way to {}", shown.string(),
                        path.string())));
      if (err == ENOTDIR) return fail(Error::io(fmt::format("{} is not a folder", shown.string())));
      return fail(Error::io(fmt::format("{} cannot be opened: {}", shown.string(), std::strerror(err))));
    }
    at = std::move(next);
  }
  // Others may have been let read it: now they may not.
  if ((st.st_mode & 0077) && ::fchmod(at.get(), st.st_mode & 0700) != 0)
    return fail(Error::io(fmt::format("{} cannot be made private: {}", shown.string(), std::strerror(errno))));
  return at;
}

// Moves `name` in the folder `dir` aside, as fsutil::set_aside does by path
// ("{name}.damaged-YYYYMMDD-HHMMSS", then "-2", "-3", ...), never over
// another file; the new name.
Result<std::string> set_aside_at(int dir, const std::string& name) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock::wall_now());
  std::tm local{};
  char stamp[32] = "00000000-000000";
  if (::localtime_r(&t, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string stem = fmt::format("{}.damaged-{}", name, stamp);
  for (int n = 1; n <= 1000; ++n) {
    const std::string target = n == 1 ? stem : fmt::format("{}-{}", stem, n);
    if (::renameat2(dir, name.c_str(), dir, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) return fail(Error::io(std::strerror(errno)));
  }
  return fail(Error::io("no free name beside it"));
}

constexpr std::uint64_t kStateLimit = 64u << 20;

// The kept file's text, read through its folder's descriptor; none when it
// is not there. Only a regular file that is the user's alone is read:
// whoever else may write it may write tasks into it. So not a link, not a
// file of another account's, not one with a second name (a hard link made
// to it, or of it, elsewhere: the other name may be anyone's to reach, and
// the stand-in's own writes replace the file, so it never has one) and not
// one its group or every account may write (an ACL entry granting write
// shows in the group bits through its mask).
Result<std::optional<std::string>> read_at(int dir, const std::string& name) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(Error::from_errno(errno));
  }
  TRY(fsutil::require_regular(fd.get()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
  if (st.st_uid != ::geteuid())
    return fail(Error::permission_denied(fmt::format("owned by another account (uid {})", st.st_uid)));
  if (st.st_nlink != 1)
    return fail(Error::permission_denied(fmt::format("it has {} names (hard links)", st.st_nlink)));
  if (st.st_mode & S_IWOTH) return fail(Error::permission_denied("every account may write it"));
  if (st.st_mode & S_IWGRP) return fail(Error::permission_denied("its group or an ACL entry may write it"));
  return std::optional<std::string>{TRY(fsutil::read_all(fd.get(), kStateLimit))};
}

}  // namespace

std::filesystem::path StateFile::default_path() {
  return appinstall::AppPaths{appinstall::AppPaths::default_root()}.data_dir() / "standin.json";
}

std::string StateFile::load(FakeCloud& cloud) {
  auto folder = open_private_folder(path_.parent_path());
  if (!folder) {
    frozen_ = true;
    return fmt::format("stand-in: what it knows is neither read nor kept in this run: {}", folder.error().display());
  }
  dir_ = std::move(*folder);
  const std::string name = path_.filename().string();
  auto text = read_at(dir_.get(), name);
  if (text && !*text) {
    last_ = cloud.snapshot();
    return {};
  }
  const std::string why = !text ? text.error().message() : [&] {
    auto restored = cloud.restore(**text);
    return restored ? std::string() : restored.error().message();
  }();
  if (why.empty()) {
    last_ = cloud.snapshot();
    return {};
  }
  // Moved aside, never deleted: the person may want to look at it.
  auto aside = set_aside_at(dir_.get(), name);
  last_ = cloud.snapshot();
  if (!aside) {
    frozen_ = true;
    return fmt::format("stand-in: {} cannot be read ({}) and cannot be moved aside ({}); this run starts afresh and "
                       "leaves the file as it is",
                       path_.string(), why, aside.error().message());
  }
  return fmt::format("stand-in: {} cannot be read ({}); it was moved to {} and this run starts afresh", path_.string(),
                     why, (path_.parent_path() / *aside).string());
}

Status StateFile::save(FakeCloud& cloud) {
  if (frozen_) return ok();
  std::string text = cloud.snapshot();
  if (text == last_) return ok();
  if (!dir_) dir_ = TRY(open_private_folder(path_.parent_path()));
  // Still the user's alone: a folder opened to others since is not written.
  struct stat st {};
  if (::fstat(dir_.get(), &st) != 0) return fail(Error::from_errno(errno));
  if (auto why = not_private(dir_.get(), st, path_.parent_path().string(), true))
    return fail(Error::permission_denied(*why));
  fsutil::PendingFile file = TRY(fsutil::PendingFile::create(dir_.get(), 0600));
  TRY(fsutil::write_all(file.fd(), text));
  TRY(file.commit(path_.filename().string(), true));
  // The rename is on the disk only once the folder is: until then a power
  // cut could bring back the file before it.
  if (::fsync(dir_.get()) != 0)
    return fail(Error::io(fmt::format("{} cannot be flushed: {}", path_.parent_path().string(), std::strerror(errno))));
  last_ = std::move(text);
  return ok();
}

// ---- the server ----------------------------------------------------------------------

namespace {

// The whole HTTP response; every connection carries one request.
std::string response(const Reply& answer) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                answer.status, reason(answer.status), answer.type, answer.body.size());
  out += answer.body;
  return out;
}

// A caller without the secret (another account of the machine, or a guess)
// is answered without anything done or kept; the install page alone is
// shown to it. The other refusals are the server's own.
std::string refusal(std::uint16_t status, std::string_view line) {
  switch (status) {
    case 404: {
      FakeCloud::Request r;
      std::tie(r.method, r.path) = request_line(line);
      return response(is_install_page(r) ? install_page() : message(404, "not here"));
    }
    case 413: return response(message(413, "request body too large"));
    case 431: return response(message(431, "request head too large"));
    default: return response(message(status, "the stand-in could not answer this request"));
  }
}

// A change that could not be kept was undone: the caller hears why, and a
// status it sends again on (a 5xx), since nothing was done.
Reply unkept(const Error& e) {
  return message(503, fmt::format("云端替身没能把这次更改存到磁盘（{}），这次请求没有生效，请稍后再试", e.display()));
}

wire_mock::RouteReply unkept_route(const Error& e) {
  return {503, Value{{"error",
                      {{"code", "UNAVAILABLE"},
                       {"message", fmt::format("the stand-in could not keep this change ({}); nothing was changed, "
                                               "send it again",
                                               e.display())}}}}};
}

}  // namespace

// ---- keeping what a request changed ---------------------------------------------------

// What a request may change: the cloud's state and the router's part of
// the kept document.
struct FakeCloud::Held {
  std::unique_ptr<State> cloud;
  std::map<std::pair<std::string, std::string>, bool> bindings;
  std::map<std::string, wire_mock::MockTask> tasks;
  std::vector<std::string> order;
  std::set<std::string> handed_out_before;
};

struct FakeCloud::Keeping {
  // One change and its keeping at a time, whichever service took the
  // request: a change is undone only while nothing else has seen it.
  std::mutex mu;
  FakeCloud* cloud = nullptr;  // none until keep_with, and once the cloud is gone
  std::function<Status()> keep;

  // Runs `change` and keeps what it changed; when that fails, the change
  // is undone and the failure returned.
  Status run(const std::function<void()>& change) {
    std::lock_guard lock(mu);
    if (!cloud || !keep) {
      change();
      return ok();
    }
    Held before = cloud->held();
    change();
    auto kept = keep();
    if (!kept) cloud->put(std::move(before));
    return kept;
  }
};

FakeCloud::Held FakeCloud::held() {
  std::lock_guard lock(mu_);
  Held h{std::make_unique<State>(*state_), {}, {}, {}, {}};
  if (state_->router)
    state_->router->with_state([&](const MockState& s) {
      h.bindings = s.bindings;
      h.tasks = s.tasks;
      h.order = s.order;
      h.handed_out_before = s.handed_out_before;
    });
  return h;
}

void FakeCloud::put(Held before) {
  std::lock_guard lock(mu_);
  before.cloud->skipped = state_->skipped;  // the clock a test moved meanwhile stays moved
  state_ = std::move(before.cloud);
  if (state_->router)
    state_->router->with_state([&](MockState& s) {
      s.bindings = std::move(before.bindings);
      s.tasks = std::move(before.tasks);
      s.order = std::move(before.order);
      s.handed_out_before = std::move(before.handed_out_before);
    });
}

void FakeCloud::keep_with(std::function<Status()> keep) {
  {
    std::lock_guard lock(keeping_->mu);
    keeping_->cloud = this;
    keeping_->keep = std::move(keep);
  }
  std::optional<MockRouter> router;
  {
    std::lock_guard lock(mu_);
    router = state_->router;
  }
  if (!router) return;
  std::lock_guard lock(router->state->mutex);
  router->state->keeper = [keeping = keeping_](const std::function<wire_mock::RouteReply()>& route) {
    wire_mock::RouteReply reply;
    auto kept = keeping->run([&] { reply = route(); });
    if (!kept) reply = unkept_route(kept.error());
    return reply;
  };
}

Status FakeCloud::keep_now() {
  return keeping_->run([] {});
}

FakeCloud::FakeCloud() : state_(std::make_unique<State>()) { start(); }

FakeCloud::FakeCloud(MockRouter router) : state_(std::make_unique<State>()) {
  state_->router = std::move(router);
  start();
}

FakeCloud::FakeCloud(std::optional<MockRouter> router, Options options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {
  state_->router = std::move(router);
  state_->seeded_projects = options_.seeded_projects;
  start();
}

void FakeCloud::start() {
  keeping_ = std::make_shared<Keeping>();
  wire_mock::ServerHandlers handlers{
      .body_length = stated_length,
      .serve = [this](wire_mock::Received in) -> wire_mock::Answer {
        auto r = request_of(in.head, std::move(in.body), options_.secret);
        if (!r) return {std::chrono::milliseconds(0), [] { return response(message(404, "not here")); }};
        std::chrono::milliseconds wait{0};
        std::shared_ptr<bool> let_go;
        {
          std::lock_guard lock(mu_);
          if (auto it = delays_.find(r->path); it != delays_.end()) wait = it->second;
          if (auto it = holds_.find(r->path); it != holds_.end()) {
            let_go = it->second;
            wait = kHoldBound;
          }
        }
        wire_mock::Answer out{wait, [this, r = std::move(*r)]() mutable {
                  Reply answer;
                  auto kept = keeping_->run([&] {
                    std::lock_guard lock(mu_);
                    answer = state_->answer(r);
                    if (options_.keep_requests) requests_.push_back(std::move(r));
                  });
                  if (!kept) answer = unkept(kept.error());
                  return response(answer);
                }};
        if (let_go)
          out.ready = [this, let_go] {
            std::lock_guard lock(mu_);
            return *let_go;
          };
        return out;
      },
      .refusal = refusal,
  };
  auto server = wire_mock::LoopbackServer::start(0, options_.secret, {.body = kMaxBody}, std::move(handlers));
  if (!server) return;  // port() stays 0: the caller says the cloud cannot listen
  server_ = std::move(*server);
  port_ = server_->port();
  state_->port = port_;
}

// The server goes first: its thread reads the state. The router, which
// serves on, keeps nothing through this cloud any more.
FakeCloud::~FakeCloud() {
  bool kept = false;
  {
    std::lock_guard lock(keeping_->mu);
    kept = keeping_->cloud != nullptr;
    keeping_->cloud = nullptr;
  }
  if (kept && state_->router) {
    std::lock_guard lock(state_->router->state->mutex);
    state_->router->state->keeper = nullptr;
  }
  server_.reset();
}

std::string FakeCloud::base() const {
  std::string out = fmt::format("http://127.0.0.1:{}", port_);
  if (!options_.secret.empty()) out += "/" + options_.secret;
  return out;
}

std::vector<FakeCloud::Request> FakeCloud::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeCloud::saw(std::string_view path) { return count(path) > 0; }

std::size_t FakeCloud::count(std::string_view path) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.path == path;
  return n;
}

void FakeCloud::skip(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  state_->skipped += d;
}

std::string FakeCloud::status_path(std::string_view project) {
  return fmt::format("/api/v1/project/{}/status", project);
}

std::string FakeCloud::message_path() { return fmt::format("/api/v1/agent/jobs/{}/messages", kJobId); }

void FakeCloud::delay(std::string path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delays_[std::move(path)] = delay;
}

void FakeCloud::hold(std::string path) {
  std::lock_guard lock(mu_);
  holds_.try_emplace(std::move(path), std::make_shared<bool>(false));
}

void FakeCloud::release(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    auto it = holds_.find(path);
    if (it == holds_.end()) return;
    *it->second = true;
    holds_.erase(it);
  }
  if (server_) server_->waker()();
}

}  // namespace kestro::e2e
