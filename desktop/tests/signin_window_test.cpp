// ctest-labels: gui integration page
// ctest-wrapper: keyring-xvfb
// ctest-timeout: 300
//
// The whole windowed program as a new user meets it, against a fake cloud on
// loopback: the sign-in gate holds the page, the e-mail and password are
// typed with real X input (xdotool), the sign-in reloads into the workbench,
// a picture chosen through the shell's real file chooser is uploaded to the
// cloud by its local path, and closing the window ends the program and
// removes its instance lock.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "entry.hpp"
#include "kestro/text.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> header_lines(const std::string& head) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos <= head.size();) {
    auto end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    out.push_back(head.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A cloud account service on 127.0.0.1 that answers by route, one request
// per connection, and keeps what it was sent.
class FakeCloud {
 public:
  struct Request {
    std::string method, path, authorization, body;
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
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeCloud() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool saw(std::string_view path) {
    for (const auto& r : requests())
      if (r.path == path) return true;
    return false;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Request r = read_request(c);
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
        std::string head = data.substr(0, end);
        for (const auto& line : header_lines(head))
          if (lower(line).starts_with("content-length:")) length = std::stoul(std::string(text::trim(std::string_view(line).substr(15))));
        need = end + 4 + length;
      }
    }
    Request r;
    auto end = data.find("\r\n\r\n");
    std::string head = data.substr(0, end);
    auto lines = header_lines(head);
    if (!lines.empty()) {
      auto first = std::string(lines[0]);
      auto sp1 = first.find(' '), sp2 = first.rfind(' ');
      r.method = first.substr(0, sp1);
      r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    for (const auto& line : lines)
      if (lower(line).starts_with("authorization:")) r.authorization = std::string(text::trim(std::string_view(line).substr(14)));
    if (end != std::string::npos) r.body = data.substr(end + 4);
    return r;
  }
  static std::pair<std::string, std::string> answer(const Request& r) {
    const std::string user = R"({"user_id":"u-e2e","email":"ada@example.com","created_at":1765699200})";
    if (r.method == "POST" && r.path == "/api/v1/auth/login")
      return {"200 OK", R"({"user":)" + user + R"(,"session":{"token":"tok-e2e"}})"};
    if (r.path == "/api/v1/auth/me") {
      if (r.authorization != "Bearer tok-e2e") return {"401 Unauthorized", R"({"message":"请先登录"})"};
      return {"200 OK", R"({"user":)" + user + R"(,"entitlement":{"active":false}})"};
    }
    if (r.path == "/api/v1/wallet") return {"200 OK", R"({"display":{"available_credits":3,"total_credits":3}})"};
    if (r.method == "POST" && r.path == "/api/v1/assets/upload") return {"201 Created", R"({"asset_id":"as-1"})"};
    return {"404 Not Found", R"({"message":"not here"})"};
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// Runs on every page load: tells the test, through the page title, what the
// page shows and where to click. The first workbench gets a conversation with
// a project (seeded under the account's scope, then reloaded).
constexpr std::string_view kPageScript = R"JS((async function () {
  const wait = async (f) => { for (let i = 0; i < 600 && !f(); i++) await new Promise((r) => setTimeout(r, 25)); };
  const gate = document.getElementById("authGate");
  const head = () => (document.querySelector("#chatHead .head-title") || {}).textContent;
  await wait(() => !gate.hidden || document.querySelector("#messages .msg") || head() === "记账本");
  const at = await window.__KESTRO__.window.getCurrentWindow().innerPosition();
  const centre = (id) => { const r = document.getElementById(id).getBoundingClientRect();
    return Math.round(at.x + r.x + r.width / 2) + " " + Math.round(at.y + r.y + r.height / 2); };
  if (!gate.hidden) {
    document.title = "gate " + centre("authEmail");
    return;
  }
  if (!localStorage.getItem("p710.sessions.u-e2e")) { document.title = "unscoped"; return; }
  if (head() !== "记账本") {
    localStorage.setItem("p710.sessions.u-e2e", JSON.stringify([{ id: "s-e2e", title: "记账本", product: "记账本",
      stage: "需求", projectId: "p-1", files: [], chatLog: [], messages: [], updatedAt: 1 }]));
    localStorage.setItem("p710.active.u-e2e", "s-e2e");
    location.reload();
    return;
  }
  document.title = "attach " + centre("attachBtn");
  const said = () => document.getElementById("messages").textContent;
  await wait(() => said().includes("「logo.png」已上传。"));
  if (said().includes("「logo.png」已上传。")) document.title = "uploaded";
})();)JS";

WebKitWebView* view_of(shell::App& app) {
  auto* w = app.window("main");
  if (!w) return nullptr;
  return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(static_cast<GtkWidget*>(w->native_handle()))));
}

TEST(SignInWindow, ANewUserSignsInAttachesAPictureAndCloses) {
  ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool is missing (scripts/deps installs it)";
  FakeCloud cloud;
  test::TempDir dir{"kestro-user"};
  test::EnvGuard home{"KESTRO_APP_ROOT", (dir / "home").string()};
  test::EnvGuard workspace{"KESTRO_WORKSPACE_ROOT", (dir / "ws").string()};
  test::EnvGuard api{"KESTRO_CLOUD_API", cloud.base()};
  test::EnvGuard router{"KESTRO_ROUTER_ENDPOINT", std::nullopt};
  test::EnvGuard token{"KESTRO_CLOUD_TOKEN", std::nullopt};
  test::EnvGuard staging{"KESTRO_STAGING_TOKEN", std::nullopt};
  test::EnvGuard ui{"KESTRO_C1_UI", std::nullopt};
  const fs::path lock = dir / "home" / "data" / "app.lock";
  const fs::path picture = dir / "logo.png";
  std::ofstream(picture, std::ios::binary) << "\x89PNG\r\n\x1a\n";

  struct State {
    shell::App* app = nullptr;
    FakeCloud* cloud = nullptr;
    std::string picture;
    std::vector<std::string> titles;
    std::thread input;  // xdotool blocks; the loop must go on meanwhile
    bool lock_seen = false, typed = false, attached = false, closed = false;
    int ticks = 0;
  } st;
  st.cloud = &cloud;
  st.picture = picture.string();

  entry::WindowRun run;
  run.options.ephemeral = true;
  run.observer = [&](shell::App& a, const shell::RunEvent& ev) {
    if (ev.kind == shell::RunEvent::Kind::Ready) {
      st.app = &a;
      st.lock_seen = fs::exists(lock);
      g_timeout_add(
          50,
          [](gpointer p) -> gboolean {
            auto* s = static_cast<State*>(p);
            if (s->closed) return G_SOURCE_REMOVE;
            if (++s->ticks > 1200) {  // a minute
              ADD_FAILURE() << "the run did not finish";
              s->closed = true;
              s->app->exit(99);
              return G_SOURCE_REMOVE;
            }
            WebKitWebView* v = view_of(*s->app);
            const char* t = v ? webkit_web_view_get_title(v) : nullptr;
            std::string title = t ? t : "";
            if (s->titles.empty() || s->titles.back() != title) s->titles.push_back(title);
            if (title.starts_with("gate ") && !s->typed) {
              s->typed = true;
              std::string at = title.substr(5);
              s->input = std::thread([at] {
                // Without a window manager the window gets the keyboard only when told to.
                std::system(("wid=$(xdotool search --onlyvisible --name '^KESTRO Desktop$' | head -n1) && "
                             "xdotool windowfocus --sync \"$wid\" && "
                             "xdotool mousemove " + at + " click 1 && xdotool type --delay 15 'ada@example.com' && "
                             "xdotool key Tab && xdotool type --delay 15 'secret-pass' && xdotool key Return")
                                .c_str());
              });
            } else if (title.starts_with("attach ") && !s->attached) {
              s->attached = true;
              if (s->input.joinable()) s->input.join();
              std::string at = title.substr(7), path = s->picture;
              s->input = std::thread([at, path] {
                std::system(("xdotool mousemove " + at + " click 1 && "
                             "wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^上传文件$' | head -n1) && "
                             "xdotool windowfocus --sync \"$wid\" && xdotool key --clearmodifiers ctrl+l && sleep 0.3 && "
                             "xdotool type --delay 15 '" + path + "' && sleep 0.3 && xdotool key Return")
                                .c_str());
              });
            } else if (title == "uploaded" && s->cloud->saw("/api/v1/assets/upload")) {
              // A picture of the signed-in workbench, for a person to look at.
              fs::path shots = fs::path(KESTRO_EXE).parent_path().parent_path() / "page-artefacts";
              std::error_code ec;
              fs::create_directories(shots, ec);
              std::system(("import -window root '" + (shots / "program-signed-in.png").string() + "' 2>/dev/null").c_str());
              // Closing the window as its user would (the title bar's close).
              s->closed = true;
              gtk_window_close(GTK_WINDOW(s->app->window("main")->native_handle()));
              return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
          },
          &st);
    }
    if (ev.kind == shell::RunEvent::Kind::PageLoaded) a.window("main")->eval(std::string(kPageScript));
  };
  int code = entry::run_window(run);
  if (st.input.joinable()) st.input.join();

  EXPECT_EQ(code, 0) << "closing the window ends the program with 0";
  EXPECT_TRUE(st.lock_seen) << "data/app.lock while the window runs";
  EXPECT_FALSE(fs::exists(lock)) << "closing removes the lock";
  EXPECT_TRUE(st.typed) << "the gate was never shown";
  std::string seen;
  for (const auto& t : st.titles) seen += "\n  " + t;
  EXPECT_TRUE(st.attached) << "the workbench never came up after sign-in; the page showed:" << seen;

  auto reqs = cloud.requests();
  const FakeCloud::Request* login = nullptr;
  const FakeCloud::Request* upload = nullptr;
  for (const auto& r : reqs) {
    if (r.path == "/api/v1/auth/login") login = &r;
    if (r.path == "/api/v1/assets/upload") upload = &r;
  }
  ASSERT_NE(login, nullptr);
  auto body = json::parse(login->body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["email"], "ada@example.com");
  EXPECT_EQ((*body)["password"], "secret-pass");
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->authorization, "Bearer tok-e2e");
  EXPECT_NE(upload->body.find("filename=\"logo.png\""), std::string::npos) << upload->body.substr(0, 400);
  EXPECT_NE(upload->body.find("p-1"), std::string::npos);
  EXPECT_NE(upload->body.find("\x89PNG\r\n\x1a\n"), std::string::npos) << "the file's own bytes";
}

}  // namespace
}  // namespace kestro
