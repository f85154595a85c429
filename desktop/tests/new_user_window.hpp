// What the tests and benchmarks of the real window share when they play a new
// user: a fake cloud on loopback (account, project status, the job's agent and
// the conversation), the main window's web view, real X input through xdotool
// and pictures of the screen for a person to look at.
//
// Free of GoogleTest, so the benchmarks can use it too.
#pragma once

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kestro/json.hpp"
#include "kestro/text.hpp"
#include "shell/shell.hpp"
#include "test_support.hpp"

namespace kestro::e2e {

// The account the fake cloud knows, and the job its projects run.
inline constexpr std::string_view kUserId = "u-e2e";
inline constexpr std::string_view kToken = "tok-e2e";
inline constexpr std::string_view kJobId = "job-e2e";
// What the fake cloud answers to every chat turn.
inline constexpr std::string_view kReply = "收到，我按这个继续开发。";

// A cloud on 127.0.0.1 that answers by route, one request per connection, and
// keeps what it was sent with the moment it arrived.
class FakeCloud {
 public:
  using Clock = std::chrono::steady_clock;
  struct Request {
    std::string method, path, authorization, body;
    Clock::time_point at;
  };

  FakeCloud() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeCloud() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool saw(std::string_view path) { return count(path) > 0; }
  std::size_t count(std::string_view path) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.path == path;
    return n;
  }

  // Answers requests for `path` (the whole request target) only after
  // `delay`, as a slow cloud would; the requests behind it wait their turn.
  void delay(std::string path, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delays_[std::move(path)] = delay;
  }

  static std::string status_path(std::string_view project) {
    return fmt::format("/api/v1/project/{}/status", project);
  }
  static std::string message_path() { return fmt::format("/api/v1/agent/jobs/{}/messages", kJobId); }

 private:
  static std::vector<std::string> header_lines(const std::string& head) {
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos <= head.size();) {
      auto end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      out.push_back(head.substr(pos, end - pos));
      pos = end + 2;
    }
    return out;
  }
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Request r = read_request(c);
      hold_back(r.path);
      auto [status, body] = answer(r);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      std::string reply = fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                      "Connection: close\r\n\r\n{}",
                                      status, body.size(), body);
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  void hold_back(const std::string& path) {
    std::chrono::milliseconds d{0};
    {
      std::lock_guard lock(mu_);
      if (auto it = delays_.find(path); it != delays_.end()) d = it->second;
    }
    for (auto until = Clock::now() + d; !stop_ && Clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  static Request read_request(int c) {
    std::string data;
    char buf[8192];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || data.size() < need) {
      auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      auto end = data.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        std::size_t length = 0;
        for (const auto& line : header_lines(data.substr(0, end)))
          if (lower(line).starts_with("content-length:"))
            length = std::stoul(std::string(text::trim(std::string_view(line).substr(15))));
        need = end + 4 + length;
      }
    }
    Request r;
    r.at = Clock::now();
    auto end = data.find("\r\n\r\n");
    auto lines = header_lines(data.substr(0, end));
    if (!lines.empty()) {
      const std::string& first = lines[0];
      auto sp1 = first.find(' '), sp2 = first.rfind(' ');
      r.method = first.substr(0, sp1);
      if (sp1 != std::string::npos && sp2 > sp1) r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    for (const auto& line : lines)
      if (lower(line).starts_with("authorization:"))
        r.authorization = std::string(text::trim(std::string_view(line).substr(14)));
    if (end != std::string::npos) r.body = data.substr(end + 4);
    return r;
  }
  // Three steps of the job's agent so far, and the files it wrote.
  static constexpr std::string_view kJobResult =
      R"({"events":[{"step":1,"event":"tool","tool":"requirement.analyze"},)"
      R"({"step":2,"event":"tool","tool":"executor.scaffold_project"},)"
      R"({"step":3,"event":"tool","tool":"executor.create_file"}],)"
      R"("snapshot":{"files":["Ledger/App.swift","Ledger/ContentView.swift"]}})";

  static std::pair<std::string, std::string> answer(const Request& r) {
    const std::string user =
        fmt::format(R"({{"user_id":"{}","email":"ada@example.com","created_at":1765699200}})", kUserId);
    const std::string job = fmt::format("/api/v1/agent/jobs/{}", kJobId);
    const std::string_view path = r.path;
    if (r.method == "POST" && path == "/api/v1/auth/login")
      return {"200 OK", fmt::format(R"({{"user":{},"session":{{"token":"{}"}}}})", user, kToken)};
    if (path == "/api/v1/auth/me") {
      if (r.authorization != fmt::format("Bearer {}", kToken)) return {"401 Unauthorized", R"({"message":"请先登录"})"};
      return {"200 OK", fmt::format(R"({{"user":{},"entitlement":{{"active":false}}}})", user)};
    }
    if (path == "/api/v1/wallet") return {"200 OK", R"({"display":{"available_credits":3,"total_credits":3}})"};
    if (r.method == "POST" && path == "/api/v1/assets/upload") return {"201 Created", R"({"asset_id":"as-1"})"};
    // Every project is being built by the one running job.
    if (r.method == "GET" && path.starts_with("/api/v1/project/") && path.ends_with("/status")) {
      auto id = path.substr(16, path.size() - 16 - 7);
      return {"200 OK", fmt::format(R"({{"project":{{"project_id":{},"name":"记账本","status":"building"}},)"
                                    R"("job":{{"job_id":"{}","state":"RUNNING","result":{}}}}})",
                                    json::dump(json::Value(std::string(id))), kJobId, kJobResult)};
    }
    if (r.method == "GET" && path == job + "/real-build") return {"200 OK", R"({"state":"not_started"})"};
    if (r.method == "GET" && path == job)
      return {"200 OK", R"({"run":{"status":"RUNNING"},"job":{"state":"RUNNING"},"open_questions":[],"materials":[]})"};
    // One new agent event per read, after the cursor the page sends.
    if (r.method == "GET" && path.starts_with(job + "/events?after_seq=")) {
      auto rest = path.substr(job.size() + 18);
      long after = std::atol(std::string(rest.substr(0, rest.find('&'))).c_str());
      return {"200 OK", fmt::format(R"({{"events":[{{"seq":{},"type":"tool_call.finished","message":"第 {} 步完成"}}]}})",
                                    after + 1, after + 1)};
    }
    if (r.method == "POST" && (path == message_path() || path == "/api/v1/chat"))
      return {"200 OK", fmt::format(R"({{"reply":"{}"}})", kReply)};
    return {"404 Not Found", R"({"message":"not here"})"};
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Request> requests_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::thread thread_;
};

inline WebKitWebView* view_of(shell::App& app) {
  auto* w = app.window("main");
  if (!w) return nullptr;
  return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(static_cast<GtkWidget*>(w->native_handle()))));
}

// The page's title, or "" before there is one.
inline std::string page_title(shell::App& app) {
  WebKitWebView* v = view_of(app);
  const char* t = v ? webkit_web_view_get_title(v) : nullptr;
  return t ? t : "";
}

// A point of the page ("x y" in the page's own pixels) as a point of the
// screen, for xdotool.
inline std::string screen_point(shell::App& app, std::string_view page_point) {
  long x = 0, y = 0;
  if (std::sscanf(std::string(page_point).c_str(), "%ld %ld", &x, &y) != 2) return "0 0";
  auto at = app.window("main")->inner_position();
  return fmt::format("{} {}", at.x + x, at.y + y);
}

// Shell words that give the main window the keyboard: without a window
// manager it gets it only when told to.
inline constexpr std::string_view kFocusMain =
    "wid=$(xdotool search --onlyvisible --name '^KESTRO Desktop$' | head -n1) && "
    "xdotool windowfocus --sync \"$wid\"";

// Signs the test account in at the gate's first field (a screen point, "x y"),
// typing as a person would; the keys go on in the background while the
// caller's loop keeps the window answering.
inline std::thread type_sign_in(std::string at) {
  return std::thread([at = std::move(at)] {
    std::system((std::string(kFocusMain) + " && xdotool mousemove " + at +
                 " click 1 && xdotool type --delay 15 'ada@example.com' && xdotool key Tab && "
                 "xdotool type --delay 15 'secret-pass' && xdotool key Return")
                    .c_str());
  });
}

// Where pictures of the page go: build/page-artefacts, beside the folders of
// the test and benchmark executables.
inline std::filesystem::path page_artefacts() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto dir = exe.parent_path().parent_path() / "page-artefacts";
  std::filesystem::create_directories(dir, ec);
  return dir;
}

// A picture of the main window (of the whole screen when the window cannot
// be found) as page-artefacts/<name>.
inline bool screenshot(std::string_view name) {
  auto file = (page_artefacts() / name).string();
  auto cmd = fmt::format(
      "wid=$(xdotool search --onlyvisible --name '^KESTRO Desktop$' | head -n1); "
      "import -window \"${{wid:-root}}\" '{}' 2>/dev/null",
      file);
  return std::system(cmd.c_str()) == 0;
}

// The program's environment for one run as a new user with the seeded
// conversation: its home and workspace under `root`, the fake cloud, the
// mock router, and a cloud token when the gate is to be passed without
// typing. Everything else the program would read is taken away.
struct SeededProgramEnv {
  SeededProgramEnv(const std::filesystem::path& root, const std::string& cloud_base, const std::string& router_url,
                   std::string_view project, std::optional<std::string> cloud_token)
      : home{"KESTRO_APP_ROOT", (root / "home").string()},
        workspace{"KESTRO_WORKSPACE_ROOT", (root / "ws").string()},
        base{"KESTRO_DESKTOP_BASE", std::nullopt},
        api{"KESTRO_CLOUD_API", cloud_base},
        endpoint{"KESTRO_ROUTER_ENDPOINT", router_url},
        executor{"KESTRO_EXECUTOR_ID", std::nullopt},
        project_id{"KESTRO_PROJECT_ID", std::nullopt},
        seed{"KESTRO_P07_GUI_SEED_PROJECT", std::string(project)},
        token{"KESTRO_CLOUD_TOKEN", std::move(cloud_token)},
        staging{"KESTRO_STAGING_TOKEN", std::nullopt},
        ui{"KESTRO_C1_UI", std::nullopt} {}

  test::EnvGuard home, workspace, base, api, endpoint, executor, project_id, seed, token, staging, ui;
};

}  // namespace kestro::e2e
