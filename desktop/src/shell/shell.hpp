// The window shell: one native window per configured window, each showing the
// embedded page in a web view, and the bridge through which the page calls the
// program. This header is the whole interface; the platform code (GTK 3 and
// WebKitGTK) lives behind it in gtk_shell.cpp.
//
// Threads: build(), run() and every callback (setup hook, router, run events,
// built-in operations) run on the thread that builds the application, the
// loop thread (shell/threads.hpp), and so does everything done to an App or
// a Window but post(); each of those functions checks it. The router must
// come back at once: work that takes time belongs on a thread of its own,
// which hands what touches the window back to the loop. Responders may be
// settled from any thread.
//
// Handing work to the loop thread, one name per guarantee:
//   App::post(fn)           never waits: fn runs on the loop thread, at once
//                           when called there, else from the loop's next
//                           turn; dropped when the application or its loop
//                           is gone.
//   commands::Call::run_on_loop_and_wait(fn)
//                           a command body's: blocks the body until fn has
//                           run on the loop thread; false, and fn not run,
//                           without a window or when the program ends first.
//   post_to_main_context(fn) (inside gtk_shell.cpp)
//                           never waits: fn runs on the loop thread even
//                           after the application is gone; for releasing
//                           WebKit objects and settling the page's replies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "app_context.hpp"
#include "kestro/error.hpp"
#include "kestro/json.hpp"
#include "shell/guarded.hpp"

namespace kestro::shell {

using app_config::Theme;
using Bytes = std::vector<std::uint8_t>;

// One call of a program command from the page.
struct Invocation {
  std::string command;                      // as the page sent it, unchanged
  std::variant<json::Value, Bytes> payload; // the argument object, or a body of bytes
  std::string window;                       // label of the calling window
  std::string webview;                      // label of its web view
};

// Settles the page's pending call once; later calls are ignored. Copies share
// the one call. Without any settle the page's call stays pending for good.
class Responder {
 public:
  using Settle = std::function<void(bool ok, json::Value value)>;
  explicit Responder(Settle settle);
  void resolve(json::Value value) const;
  void reject(std::string_view text) const;       // errors are texts
  void reject_value(json::Value error) const;
  bool settled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class App;

// The program's command router: returns true when it knows the command (and
// has then settled the responder, or chosen never to), false to let the shell
// answer "Command {} not found".
using Router = std::function<bool(App&, const Invocation&, const Responder&)>;
// Runs once, after the configured windows exist and before their pages load.
using SetupHook = std::function<Status(App&)>;

struct RunEvent {
  enum class Kind {
    Ready,          // the event loop is about to start
    PageLoaded,     // a window's page finished loading (window = its label)
    ExitRequested,  // an exit was asked for (exit_code)
    Exit,           // final: the loop has ended (exit_code)
  };
  Kind kind;
  std::string window;
  int exit_code = 0;
};
using RunCallback = std::function<void(App&, const RunEvent&)>;

struct Size {
  std::int64_t width = 0, height = 0;
};
struct Position {
  std::int64_t x = 0, y = 0;
};
struct Monitor {
  std::string name;
  Position position;  // physical pixels
  Size size;          // physical pixels
  double scale_factor = 1;
};
struct WindowFlags {
  bool fullscreen = false, minimized = false, maximized = false, focused = false;
  bool decorated = false, resizable = false, visible = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // The platform's window object (a GtkWindow*).
  virtual void* native_handle() const = 0;
  virtual Theme theme() const = 0;
  // Gives the native window, and so its title bar, a theme; nothing follows
  // the system's preference again.
  virtual void set_theme(std::optional<Theme> theme) = 0;
  // Runs a script in the page; held back until the page has finished loading.
  virtual void eval(std::string script) = 0;
  virtual std::string title() const = 0;
  virtual double scale_factor() const = 0;
  virtual Size inner_size() const = 0;  // physical pixels
  virtual Size outer_size() const = 0;
  virtual Position inner_position() const = 0;
  virtual Position outer_position() const = 0;
  virtual WindowFlags flags() const = 0;
  virtual std::optional<Monitor> current_monitor() const = 0;
  // The address of the document the view shows now.
  virtual std::string url() const = 0;
  // Shows a document made by the program under `base_url`. Only the program
  // can do this; the page itself can never leave the application's origin.
  virtual void load_html(std::string html, std::string base_url) = 0;
  // A notice over the window, titled "KESTRO", closed by its user; the
  // window goes on taking input meanwhile.
  virtual void show_notice(std::string text) = 0;
  // The same, named by `id` so that the program can change what it says:
  // shown again under an id whose notice is open, the notice takes the new
  // text in place. `action`, when not empty, is a button beside "知道了";
  // pressing it closes the notice and then runs `on_action` on the loop.
  virtual void show_notice(std::string_view id, std::string text, std::string action = {},
                           std::function<void()> on_action = {}) = 0;
  // Whether the notice named `id` is open: shown, and not closed by its user.
  virtual bool notice_open(std::string_view id) const = 0;
};

class App {
 public:
  virtual ~App() = default;
  virtual const app_context::Context& context() const = 0;
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;
  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;
  // Ends the event loop with `code`: ExitRequested, the windows close, the
  // loop ends, then the final Exit event. Closing the last window and
  // SIGTERM/SIGINT take the same road with code 0, once each window's page
  // has been left (hidden, then unloaded, so that its pagehide handlers
  // store what they keep; two seconds at most). A second stop signal
  // while the pages are being left closes the windows at once.
  virtual void exit(int code) = 0;
  // Closes the windows, starts this executable again with the same arguments
  // and ends this process with code 0. No Exit event is delivered.
  [[noreturn]] virtual void restart() = 0;
  // Runs the event loop until the program exits; returns the exit code.
  virtual int run(RunCallback callback) = 0;
  // Never waits. Runs `fn` on the loop thread: at once when called there,
  // else from the loop's next turn. Any thread may call it; `fn` runs only
  // while the loop runs and never once the application is gone.
  virtual void post(std::function<void()> fn) = 0;
  // The file in which the web view keeps the page's local storage (see
  // page_store.hpp); none when it keeps the storage in memory only (an
  // ephemeral run). Fixed when the application is built: any thread may ask.
  virtual std::optional<std::filesystem::path> page_storage() const { return std::nullopt; }

  // The shared state registered with Builder::manage, or null when none of
  // that type was registered.
  template <class T>
  Guarded<T>* state() const {
    return state_type_ == std::type_index(typeid(T)) ? static_cast<Guarded<T>*>(state_.get()) : nullptr;
  }

 protected:
  App(std::shared_ptr<void> state, std::type_index type) : state_(std::move(state)), state_type_(type) {}

 private:
  std::shared_ptr<void> state_;
  std::type_index state_type_;
};

struct Options {
  // Keep no website data (local storage, caches) on disk.
  bool ephemeral = false;
  // Where website data lives; default: the user's data folder, then the
  // application identifier (XDG_DATA_HOME, else ~/.local/share).
  std::optional<std::filesystem::path> data_dir;
  // Opens an http(s) address outside the program; default: xdg-open.
  std::function<void(const std::string& url)> open_external;
  // Runs on the loop once, when the last window has left the screen on its
  // way to closing (its page is still being left; ExitRequested follows).
  std::function<void()> on_leaving;
};

class Builder {
 public:
  Builder& options(Options o) {
    options_ = std::move(o);
    return *this;
  }
  template <class T>
  Builder& manage(std::shared_ptr<Guarded<T>> state) {
    state_ = std::move(state);
    state_type_ = std::type_index(typeid(T));
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  Builder& router(Router r) {
    router_ = std::move(r);
    return *this;
  }
  // Opens the display, creates the configured windows and runs the setup
  // hook. The pages are requested at once, but nothing of them is shown or
  // run before run() starts the loop. Fails when the display cannot be
  // opened or the setup hook fails.
  Result<std::unique_ptr<App>> build(app_context::Context context);

 private:
  Options options_;
  std::shared_ptr<void> state_;
  std::type_index state_type_ = std::type_index(typeid(void));
  SetupHook setup_;
  Router router_;
};

// Settles process-wide settings of the web view (environment variables read
// by WebKit). Call it first thing, before the program starts a thread of its
// own (checked); build() calls it too, for programs that build the shell
// before starting any thread. The first build() takes the variables out
// again, so it too must come before the program's own threads.
void prepare_process();

// The XDG data folder: XDG_DATA_HOME when absolute, else ~/.local/share.
std::filesystem::path data_home();

}  // namespace kestro::shell
