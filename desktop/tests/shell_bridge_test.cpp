/*
 * Tests the page bridge: parsing page calls and reply text, dispatching single and batched calls
 * to a router or to built-in shell operations under per-caller ACL checks, the guarded shared
 * state and its poisoning, the environment rules of process preparation and font aliases, and the
 * Responder's single settle. FakeWindow and FakeApp answer with fixed geometry, titles and
 * monitors, and only the window's label and theme change, so tests read those back to see what an
 * operation did. FakeApp::post runs its function inline. The call helper wraps bridge::dispatch
 * with a Responder that records the answer into a Call.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "shell/font_aliases.hpp"
#include "shell/threads.hpp"
#include "test_support.hpp"

namespace kestro::shell {
namespace {

// Only label_ and theme_ are mutable; every other query returns a constant that the
// BuiltinOperations cases compare against, such as the title "KESTRO Desktop" and the inner size
// 2400x1600.
class FakeWindow final : public Window {
 public:
  const std::string& label() const override { return label_; }
  void* native_handle() const override { return nullptr; }
  Theme theme() const override { return theme_; }
  // A null theme falls back to Light, so set_theme(std::nullopt) reads back as Light, not as the
  // initial Dark.
  void set_theme(std::optional<Theme> t) override { theme_ = t.value_or(Theme::Light); }
  void eval(std::string) override {}
  std::string title() const override { return "KESTRO Desktop"; }
  double scale_factor() const override { return 2; }
  Size inner_size() const override { return {2400, 1600}; }
  Size outer_size() const override { return {2400, 1660}; }
  Position inner_position() const override { return {10, 40}; }
  Position outer_position() const override { return {10, 10}; }
  WindowFlags flags() const override { return {.focused = true, .decorated = true, .resizable = true, .visible = true}; }
  // The position is left defaulted, which is why the current_monitor case expects x 0 and y 0
  // beside the size 3200x2000 and scale 2.
  std::optional<Monitor> current_monitor() const override { return Monitor{"Screen", {}, {3200, 2000}, 2}; }
  std::string url() const override { return "kestro://localhost/index.html"; }
  void load_html(std::string, std::string) override {}
  void show_notice(std::string) override {}
  void show_notice(std::string_view, std::string, std::string, std::function<void()>) override {}
  bool notice_open(std::string_view) const override { return false; }

  std::string label_ = "main";
  Theme theme_ = Theme::Dark;
};

class FakeApp final : public App {
 public:
  // Without a state the type index is void, so state<int>() finds nothing; with one it is int, so
  // only state<int>() resolves, as the SharedState test checks.
  explicit FakeApp(std::shared_ptr<Guarded<int>> state = nullptr)
      : App(state, state ? std::type_index(typeid(int)) : std::type_index(typeid(void))),
        ctx_(app_context::assemble(app_context::embedded_assets()).value()) {}
  const app_context::Context& context() const override { return ctx_; }
  // The lookup compares against the current label_, so renaming the window to "settings" makes
  // "main" resolve to nullptr.
  Window* window(std::string_view label) override { return label == win.label() ? &win : nullptr; }
  std::vector<Window*> windows() override { return {&win}; }
  std::vector<Monitor> monitors() const override { return {*win.current_monitor()}; }
  std::optional<Monitor> primary_monitor() const override { return win.current_monitor(); }
  void exit(int) override {}
  // Any test that reaches restart aborts the test process.
  void restart() override { std::abort(); }
  int run(RunCallback) override { return 0; }
  // Running the function at once means anything dispatch hands to the loop has already happened
  // when dispatch returns.
  void post(std::function<void()> fn) override { fn(); }

  FakeWindow win;

 private:
  app_context::Context ctx_;
};

// One page call through the bridge; the reply as the page library would decode it.
struct Call {
  // Stays empty when the responder never fires, which is how the "silent" case is told apart from
  // a rejection.
  std::optional<bool> ok;
  json::Value value;
};

// The default caller is the main window and web view on the app's own page URL, the caller the ACL
// grants; tests pass a remote URL or another label to see refusals.
Call call(App& app, const Router& router, std::string_view message,
          app_permissions::Caller caller = {"main", "main", true, "kestro://localhost/index.html"}) {
  Call out;
  // The Responder writes into out by reference, so only answers given before dispatch returns land
  // in the returned Call.
  Responder r([&](bool ok, json::Value v) {
    out.ok = ok;
    out.value = std::move(v);
  });
  bridge::dispatch(app, router, caller, message, r);
  return out;
}

TEST(BridgeMessages, Parsing) {
  auto m = bridge::parse_message(R"({"cmd":"project_view","args":{"projectId":"p1"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->command, "project_view");
  EXPECT_EQ(std::get<json::Value>(m->payload), (json::Value{{"projectId", "p1"}}));

  m = bridge::parse_message(R"({"cmd":"project_list"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<json::Value>(m->payload), json::Value::object());

  // A "bytes" field replaces "args": its base64 text is decoded into a Bytes payload instead of a
  // JSON value.
  m = bridge::parse_message(R"({"cmd":"upload","bytes":"AAH/"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<Bytes>(m->payload), (Bytes{0x00, 0x01, 0xff}));

  // A message nested a million levels deep is refused, not copied.
  const std::string deep = R"({"cmd":"x","args":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  m = bridge::parse_message(deep);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(), "invalid page call: JSON nested deeper than 512 levels at byte 529");
  // A call followed by a NUL and more is no call.
  m = bridge::parse_message(std::string(R"({"cmd":"x"})") + '\0' + R"({"cmd":"y"})");
  ASSERT_FALSE(m);
  // The text {"cmd":"x"} is 11 bytes long, occupying offsets 0 to 10, so the NUL sits at offset
  // 11, the byte the error names.
  EXPECT_EQ(m.error().display(), "invalid page call: JSON text holds a NUL byte at byte 11");

  // Each of these lacks a text "cmd" in an object or carries an undecodable or non-text "bytes"
  // field, and parse_message refuses it.
  for (auto bad : {"", "[]", "{}", R"({"cmd":5})", R"({"cmd":"x","bytes":"@@"})", R"({"cmd":"x","bytes":1})", "not json"})
    EXPECT_FALSE(bridge::parse_message(bad)) << bad;
}

TEST(BridgeMessages, ReplyText) {
  EXPECT_EQ(bridge::reply_text(true, json::Value{{"a", 1}}), R"({"ok":true,"value":{"a":1}})");
  // Reply keys come out in alphabetical order: "error" before "ok", and "ok" before "value".
  EXPECT_EQ(bridge::reply_text(false, "boom"), R"({"error":"boom","ok":false})");
}

TEST(BridgeDispatch, ProgramCommandsGoToTheRouter) {
  FakeApp app;
  std::vector<Invocation> seen;
  // Returning true means the router took the command, whether or not it answers; false makes
  // dispatch reject it as "not found", and an exception becomes a rejection carrying its message.
  Router router = [&](App&, const Invocation& inv, const Responder& r) {
    seen.push_back(inv);
    if (inv.command == "echo") {
      r.resolve(std::get<json::Value>(inv.payload));
      return true;
    }
    if (inv.command == "fail") {
      r.reject("it broke");
      return true;
    }
    if (inv.command == "throws") throw std::runtime_error("body threw");
    if (inv.command == "silent") return true;  // never answered
    return false;
  };

  struct Case {
    std::string_view message;
    std::optional<bool> ok;
    json::Value value;
  };
  const Case cases[] = {
      {R"({"cmd":"echo","args":{"x":[1,2]}})", true, json::Value{{"x", {1, 2}}}},
      {R"({"cmd":"fail","args":{}})", false, "it broke"},
      {R"({"cmd":"throws","args":{}})", false, "body threw"},
      {R"({"cmd":"nope","args":{}})", false, "Command nope not found"},
      {R"({"cmd":"silent","args":{}})", std::nullopt, nullptr},
      {R"({"bad":1})", false, "invalid page call: expected {\"cmd\": text, \"args\": value}"},
  };
  for (const auto& c : cases) {
    auto got = call(app, router, c.message);
    EXPECT_EQ(got.ok, c.ok) << c.message;
    EXPECT_EQ(got.value, c.value) << c.message;
  }
  // Five of the six cases reach the router; the malformed message is refused before routing.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].window, "main");
  EXPECT_EQ(seen[0].webview, "main");

  // No router at all: every program command is unknown.
  EXPECT_EQ(call(app, nullptr, R"({"cmd":"echo"})").value, "Command echo not found");
}

// A batch runs its calls in order, each with its own checks and answer, and
// is answered once, when the last of them is.
TEST(BridgeDispatch, BatchesAnswerEachCallOnceAllAre) {
  FakeApp app;
  std::vector<std::string> seen;
  std::vector<Responder> held;
  // A "later" call copies its Responder into held so that the test can settle it after dispatch
  // has returned.
  Router router = [&](App&, const Invocation& inv, const Responder& r) {
    seen.push_back(inv.command);
    if (inv.command == "echo") r.resolve(std::get<json::Value>(inv.payload));
    else if (inv.command == "fail") r.reject("it broke");
    else if (inv.command == "later") held.push_back(r);
    else return false;
    return true;
  };
  Call got;
  Responder r([&](bool ok, json::Value v) {
    got.ok = ok;
    got.value = std::move(v);
  });
  // shell:window|title is a built-in operation, so it never reaches the router and is missing from
  // seen, yet its answer still takes its own slot in the batch result.
  bridge::dispatch(app, router, {"main", "main", true, "kestro://localhost/index.html"},
                   R"({"batch":[{"cmd":"echo","args":{"n":1}},{"cmd":"fail"},{"cmd":"nope"},)"
                   R"({"cmd":"shell:window|title"},{"cmd":"later"},{"cmd":"echo","args":{"n":2}}]})",
                   r);
  EXPECT_EQ(seen, (std::vector<std::string>{"echo", "fail", "nope", "later", "echo"}));
  // got.ok is still empty because the batch answers only when its last call, the held one,
  // settles.
  EXPECT_FALSE(got.ok) << "answered before its held call";
  ASSERT_EQ(held.size(), 1u);
  // Settling the held call completes the batch; the results keep request order, not the order in
  // which calls settled.
  held[0].resolve("done");
  EXPECT_EQ(got.ok, true);
  EXPECT_EQ(got.value, json::parse(R"([{"ok":true,"value":{"n":1}},{"ok":false,"error":"it broke"},)"
                                   R"({"ok":false,"error":"Command nope not found"},{"ok":true,"value":"KESTRO Desktop"},)"
                                   R"({"ok":true,"value":"done"},{"ok":true,"value":{"n":2}}])")
                           .value());

  // Each call is checked as if it came alone.
  got = call(app, router, R"({"batch":[{"cmd":"echo"},{"cmd":"shell:app|exit"}]})",
             {"main", "main", false, "https://example.com/"});
  EXPECT_EQ(got.value, json::parse(R"([{"ok":false,"error":"Command echo not allowed by ACL"},)"
                                   R"({"ok":false,"error":"Command shell:app|exit not allowed by ACL"}])").value());

  // A batch that is not one is refused whole, and nothing of it runs.
  seen.clear();
  // Seventeen calls is one more than the 16 that a batch may hold.
  const std::string seventeen = [] {
    std::string s = R"({"batch":[)";
    for (int i = 0; i < 17; ++i) s += std::string(i ? "," : "") + R"({"cmd":"echo"})";
    return s + "]}";
  }();
  // An empty batch, a non-array batch, an entry with a non-text cmd, an entry with bytes, a nested
  // batch and an oversized batch each get the same refusal, and none of their calls reaches the
  // router.
  for (const std::string& bad : {std::string(R"({"batch":[]})"), std::string(R"({"batch":{"cmd":"echo"}})"),
                                std::string(R"({"batch":[{"cmd":"echo"},{"cmd":5}]})"),
                                std::string(R"({"batch":[{"cmd":"echo"},{"cmd":"upload","bytes":"AAH/"}]})"),
                                std::string(R"({"batch":[{"batch":[{"cmd":"echo"}]}]})"), seventeen}) {
    got = call(app, router, bad);
    EXPECT_EQ(got.ok, false) << bad;
    EXPECT_EQ(got.value,
              "invalid page call: expected {\"batch\": [{\"cmd\": text, \"args\": value}, ...]} of 1 to 16 calls")
        << bad;
  }
  EXPECT_TRUE(seen.empty());
}

TEST(BridgeDispatch, OtherOriginsReachNothing) {
  FakeApp app;
  int routed = 0;
  Router router = [&](App&, const Invocation&, const Responder& r) {
    ++routed;
    r.resolve(nullptr);
    return true;
  };
  // A caller from another origin is refused even read-only built-ins such as title, so routed
  // stays 0 and the theme stays Dark.
  app_permissions::Caller remote{"main", "main", false, "https://example.com/"};
  for (std::string_view cmd : {"project_list", "shell:window|set_theme", "shell:window|title"}) {
    auto got = call(app, router, fmt::format(R"({{"cmd":"{}","args":{{"theme":"light"}}}})", cmd), remote);
    EXPECT_EQ(got.ok, false);
    EXPECT_EQ(got.value, fmt::format("Command {} not allowed by ACL", cmd));
  }
  EXPECT_EQ(routed, 0);
  EXPECT_EQ(app.win.theme_, Theme::Dark);
}

TEST(BridgeDispatch, BuiltinOperations) {
  FakeApp app;
  int routed = 0;
  Router router = [&](App&, const Invocation&, const Responder&) {
    ++routed;
    return false;
  };
  struct Case {
    std::string_view message;
    bool ok;
    json::Value value;
  };
  // The first theme read sees FakeWindow's initial Dark; the set_theme call in between changes
  // what the second read returns.
  const Case cases[] = {
      {R"({"cmd":"shell:window|theme"})", true, "dark"},
      {R"({"cmd":"shell:window|set_theme","args":{"theme":"light"}})", true, nullptr},
      {R"({"cmd":"shell:window|theme"})", true, "light"},
      {R"({"cmd":"shell:window|set_theme","args":{"theme":"purple"}})", false,
       "unknown theme \"purple\", expected \"light\", \"dark\" or null"},
      {R"({"cmd":"shell:window|title"})", true, "KESTRO Desktop"},
      {R"({"cmd":"shell:window|inner_size"})", true, json::Value{{"width", 2400}, {"height", 1600}}},
      {R"({"cmd":"shell:window|is_resizable"})", true, true},
      {R"({"cmd":"shell:window|is_maximized"})", true, false},
      {R"({"cmd":"shell:window|get_all_windows"})", true, json::Value::array({"main"})},
      {R"({"cmd":"shell:window|current_monitor"})", true,
       json::Value{{"name", "Screen"}, {"position", {{"x", 0}, {"y", 0}}}, {"scaleFactor", 2.0}, {"size", {{"width", 3200}, {"height", 2000}}}}},
      {R"({"cmd":"shell:app|version"})", true, "0.4.0-beta"},
      {R"({"cmd":"shell:app|identifier"})", true, "com.kestro2.desktop"},
      {R"({"cmd":"shell:window|close"})", false, "Command shell:window|close not allowed by ACL"},
      {R"({"cmd":"shell:window|set_size","args":{"width":1}})", false, "Command shell:window|set_size not allowed by ACL"},
      {R"({"cmd":"shell:app|exit"})", false, "Command shell:app|exit not allowed by ACL"},
      {R"({"cmd":"shell:window|frobnicate"})", false, "Command shell:window|frobnicate not allowed by ACL"},
      {R"({"cmd":"shell:tray|new"})", false, "Command shell:tray|new not found"},  // granted, not offered here
  };
  for (const auto& c : cases) {
    auto got = call(app, router, c.message);
    EXPECT_EQ(got.ok, c.ok) << c.message;
    EXPECT_EQ(got.value, c.value) << c.message;
  }
  EXPECT_EQ(app.win.theme_, Theme::Light);
  // No shell: command falls through to the router, even the unknown frobnicate.
  EXPECT_EQ(routed, 0);

  // A window without grants gets no built-in operation.
  app.win.label_ = "settings";
  // The window is now labelled "settings", and a caller from that window has no grants, even on
  // the local page.
  auto got = call(app, router, R"({"cmd":"shell:window|theme"})", {"settings", "settings", true, "kestro://localhost/"});
  EXPECT_EQ(got.value, "Command shell:window|theme not allowed by ACL");
}

TEST(SharedState, ReachableByTypeAndPoisonedByAFailedHolder) {
  auto state = std::make_shared<Guarded<int>>(41);
  FakeApp app(state);
  EXPECT_EQ(app.state<int>(), state.get());
  EXPECT_EQ(app.state<long>(), nullptr);
  EXPECT_EQ(FakeApp().state<int>(), nullptr);

  {
    auto lock = state->lock();
    ASSERT_TRUE(lock);
    // lock() returns an expected-like result holding a guard; the first dereference yields the
    // guard and the second the int.
    ++**lock;
    EXPECT_FALSE(state->poisoned());  // asked while held: no deadlock
  }
  EXPECT_EQ(**state->lock(), 42);
  // The exception leaves the scope while the guard is held, and that unwinding marks the state as
  // poisoned.
  try {
    auto lock = state->lock();
    **lock = 0;
    throw std::runtime_error("handler failed mid-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(state->poisoned());
  // After poisoning, every later lock() fails instead of handing out the value that was written
  // mid-way.
  auto again = state->lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "poisoned lock: another task failed inside");
}

// The no-GPU drawing choice is a setting of each web view: nothing lands in
// the environment that the browser and every other child would inherit.
TEST(PrepareProcess, LeavesTheEnvironmentAlone) {
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  prepare_process();
  EXPECT_EQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), nullptr);
}

// The environment changes only while no thread of the program's own runs:
// glibc guards no getenv on another thread against a change.
TEST(FontAliases, AreNeverSetBesideAThreadOfTheProgram) {
  // In threadsafe mode the death test re-runs the test binary, so the helper thread lives only in
  // the child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  test::EnvGuard unset("FONTCONFIG_FILE", std::nullopt);
  EXPECT_DEATH(
      {
        std::promise<void> named;
        std::thread([&named] {
          // The thread registers itself as a Worker and then sleeps forever, so it is still alive
          // when arm checks for running threads of the program.
          threads::Named role(threads::Role::Worker);
          named.set_value();
          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }).detach();
        named.get_future().wait();
        font_aliases::arm(dir.path());
      },
      "font_aliases::arm.* changes the environment while 1 thread of the program runs");
}

TEST(ResponderTest, SettlesOnceFromAnyThread) {
  std::atomic<int> settles = 0;
  json::Value last;
  Responder r([&](bool, json::Value v) {
    ++settles;
    last = std::move(v);
  });
  std::vector<std::thread> threads;
  // Each thread captures its own copy of r, half resolving and half rejecting; settles still ends
  // at 1, so the copies share one settled state.
  for (int i = 0; i < 8; ++i) threads.emplace_back([r, i] { i % 2 ? r.resolve(i) : r.reject("no"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(settles, 1);
  EXPECT_TRUE(r.settled());
}

}  // namespace
}  // namespace kestro::shell
