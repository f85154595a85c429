/*
 * Turns a page's message text into one call or a batch of calls, checks each call against the
 * caller's grants and answers it through a Responder. dispatch reads the text once: a text without
 * "batch" becomes one Message for dispatch_one, while a batch is checked whole by batch_from and
 * fanned out by dispatch_batch. Names with the built-in prefix run in run_builtin on the calling
 * window. Every other command goes to the router, and one that no router takes is rejected as not
 * found.
 */
#include "shell/bridge.hpp"

#include <exception>
#include <memory>
#include <mutex>

namespace kestro::shell::bridge {
namespace {

namespace perm = app_permissions;

// Bits gather six per character, and a byte is emitted once eight are held. For example, "TQ=="
// loses its padding; T=19 gives bits=6, then Q=16 makes acc=1232 and bits=12, so 1232>>4 = 77 is
// emitted and bits drops to 4. Only the low eight bits are cast out, so the high bits that acc
// shifts off do not matter.
Result<Bytes> base64_decode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (s.ends_with('=')) s.remove_suffix(1);
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = value(c);
    if (v < 0) return fail(Error::other("invalid base64 in the bytes of a page call"));
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

json::Value size_json(Size s) { return {{"height", s.height}, {"width", s.width}}; }
json::Value position_json(Position p) { return {{"x", p.x}, {"y", p.y}}; }
json::Value monitor_json(const std::optional<Monitor>& m) {
  if (!m) return nullptr;
  return {{"name", m->name},
          {"position", position_json(m->position)},
          {"scaleFactor", m->scale_factor},
          {"size", size_json(m->size)}};
}

// The single rejection text for any single call of the wrong shape.
const char* const kShape = "invalid page call: expected {\"cmd\": text, \"args\": value}";

Result<json::Value> read_text(std::string_view text) {
  auto v = json::parse(text);
  // A text refused before parsing (too deep, or holding a NUL) is named as
  // such; other broken texts get the shape.
  if (!v && (v.error().message().starts_with("JSON nested") || v.error().message().starts_with("JSON text holds")))
    return fail(Error::other(fmt::format("invalid page call: {}", v.error().message())));
  // Arrays, strings and numbers parse but are not calls, so they get the shape text too.
  if (!v || !v->is_object()) return fail(Error::other(kShape));
  return std::move(*v);
}

// Takes `v` by non-const reference because the command and args are moved out of it. "bytes" takes
// precedence over "args", and with neither present the payload is an empty object.
Result<Message> message_from(json::Value& v) {
  auto bad = [] { return fail(Error::other(kShape)); };
  if (!v.is_object()) return bad();
  auto cmd = v.find("cmd");
  if (cmd == v.end() || !cmd->is_string()) return bad();
  Message m;
  m.command = std::move(cmd->get_ref<std::string&>());
  if (auto bytes = v.find("bytes"); bytes != v.end()) {
    if (!bytes->is_string()) return bad();
    // A bytes value that is not valid base64 fails the call with the decoder's text, not the shape
    // text.
    m.payload = TRY(base64_decode(bytes->get<std::string>()));
  } else if (auto args = v.find("args"); args != v.end()) {
    m.payload = std::move(*args);
  } else {
    m.payload = json::Value::object();
  }
  return m;
}

Result<std::vector<Message>> batch_from(json::Value& v) {
  auto bad = [] {
    return fail(Error::other(fmt::format(
        "invalid page call: expected {{\"batch\": [{{\"cmd\": text, \"args\": value}}, ...]}} of 1 to {} calls",
        kBatchMost)));
  };
  auto list = v.find("batch");
  // A batch needs 1 to kBatchMost calls: an empty list or 17 calls get the batch-shape text.
  if (list == v.end() || !list->is_array() || list->empty() || list->size() > kBatchMost) return bad();
  std::vector<Message> calls;
  for (auto& one : *list) {
    // Reads only: bytes are uploads, and a batch holds no batch.
    if (!one.is_object() || one.contains("bytes") || one.contains("batch")) return bad();
    auto m = message_from(one);
    // One bad member rejects the whole batch before any of its calls is dispatched.
    if (!m) return bad();
    calls.push_back(std::move(*m));
  }
  return calls;
}

}  // namespace

Result<Message> parse_message(std::string_view text) {
  auto v = TRY(read_text(text));
  return message_from(v);
}

// Builds {"ok": ok} plus "value" or "error"; dispatch_batch builds the same shape for each of its
// calls.
std::string reply_text(bool ok, const json::Value& value) {
  json::Value r = {{"ok", ok}};
  r[ok ? "value" : "error"] = value;
  return json::dump(r);
}

namespace {

void dispatch_one(App& app, const Router& router, const perm::Caller& caller, Result<Message> message,
                  const Responder& responder) {
  // A parse failure arrives here as a failed Message and is rejected with its own text.
  if (!message) {
    responder.reject(message.error().display());
    return;
  }
  const auto& authority = app.context().authority;
  const std::string& name = message->command;

  if (perm::is_builtin(name)) {
    // The grant is checked before the window is looked up.
    if (!authority.allows_builtin(name, caller)) {
      responder.reject(perm::not_allowed_text(name));
      return;
    }
    Window* window = app.window(caller.window);
    if (!window) {
      responder.reject(fmt::format("Command {} not found", name));
      return;
    }
    // A bytes payload gives a built-in an empty object as its args.
    const auto* args = std::get_if<json::Value>(&message->payload);
    auto result = run_builtin(app, *window, name, args ? *args : json::Value::object());
    if (result)
      responder.resolve(std::move(*result));
    else
      responder.reject(result.error().display());
    return;
  }

  if (!authority.allows_app_command(name, caller)) {
    responder.reject(perm::not_allowed_text(name));
    return;
  }
  bool handled = false;
  // An empty router handles nothing, so every granted program command is then "not found".
  if (router) {
    Invocation inv{name, std::move(message->payload), caller.window, caller.webview};
    try {
      handled = router(app, inv, responder);
    } catch (const std::exception& e) {
      // A throwing router counts as handled, so the call gets the exception's text rather than
      // "not found".
      handled = true;
      responder.reject(e.what());
    } catch (...) {
      handled = true;
      responder.reject(fmt::format("command {} failed", name));
    }
  }
  if (!handled) responder.reject(fmt::format("Command {} not found", name));
}

// Each call of a batch goes the one call's way, with its own checks, in the
// batch's order (the router runs them one after another in the order they
// came). The batch is answered once every call is: an array of the calls'
// replies, {"ok", "value"} or {"ok", "error"} each, in the same order. A call
// never answered (restart) leaves the batch unanswered too.
void dispatch_batch(App& app, const Router& router, const perm::Caller& caller, std::vector<Message> calls,
                    const Responder& responder) {
  // Shared by every per-call responder, so it lives until the last reply comes in, even after
  // dispatch_batch has returned.
  struct Gathered {
    std::mutex mutex;
    json::Value replies;
    std::size_t left;
  };
  auto gathered = std::make_shared<Gathered>();
  gathered->replies = json::Value::array();
  // Each slot is filled with null first, so a reply lands at its own index whatever order the
  // replies arrive in.
  for (std::size_t i = 0; i < calls.size(); ++i) gathered->replies.push_back(nullptr);
  gathered->left = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Responder one([gathered, i, responder](bool ok, json::Value value) {
      json::Value all;
      {
        std::lock_guard g(gathered->mutex);
        json::Value reply = {{"ok", ok}};
        reply[ok ? "value" : "error"] = std::move(value);
        gathered->replies[i] = std::move(reply);
        // Only the reply that brings `left` to zero answers the batch: with 3 calls, left goes
        // 3→2→1→0, and the third reply moves the array out under the lock and resolves it after
        // the lock is released. The batch always resolves; failed calls show up only inside the
        // array.
        if (--gathered->left > 0) return;
        all = std::move(gathered->replies);
      }
      responder.resolve(std::move(all));
    });
    dispatch_one(app, router, caller, std::move(calls[i]), one);
  }
}

}  // namespace

void dispatch(App& app, const Router& router, const perm::Caller& caller, std::string_view text,
              const Responder& responder) {
  auto v = read_text(text);
  // A text that fails to parse goes the single-call way carrying its error, as does any object
  // without "batch".
  if (!v || !v->contains("batch")) {
    dispatch_one(app, router, caller, v ? message_from(*v) : Result<Message>(fail(v.error())), responder);
    return;
  }
  auto calls = batch_from(*v);
  if (!calls) {
    responder.reject(calls.error().display());
    return;
  }
  dispatch_batch(app, router, caller, std::move(*calls), responder);
}

Result<json::Value> run_builtin(App& app, Window& w, std::string_view command, const json::Value& args) {
  // Expects a name that perm::is_builtin accepted; the prefix is cut and the rest is matched
  // below.
  auto name = command.substr(perm::kBuiltinPrefix.size());
  const auto& ctx = app.context();
  if (name == "window|set_theme") {
    // An absent or null theme passes std::nullopt to set_theme. Only "light" and "dark" are
    // accepted besides; any other value is rejected and dumped into the error text.
    auto theme = args.is_object() && args.contains("theme") ? args["theme"] : json::Value(nullptr);
    if (theme.is_null()) {
      w.set_theme(std::nullopt);
    } else if (theme == "light" || theme == "dark") {
      w.set_theme(theme == "dark" ? Theme::Dark : Theme::Light);
    } else {
      return fail(Error::other(fmt::format("unknown theme {}, expected \"light\", \"dark\" or null", json::dump(theme))));
    }
    return nullptr;
  }
  if (name == "window|theme") return std::string(app_config::theme_name(w.theme()));
  if (name == "window|title") return w.title();
  if (name == "window|scale_factor") return w.scale_factor();
  if (name == "window|inner_size") return size_json(w.inner_size());
  if (name == "window|outer_size") return size_json(w.outer_size());
  if (name == "window|inner_position") return position_json(w.inner_position());
  if (name == "window|outer_position") return position_json(w.outer_position());
  if (name == "window|current_monitor") return monitor_json(w.current_monitor());
  if (name == "window|primary_monitor") return monitor_json(app.primary_monitor());
  if (name == "window|available_monitors") {
    auto list = json::Value::array();
    for (const auto& m : app.monitors()) list.push_back(monitor_json(m));
    return list;
  }
  if (name == "window|get_all_windows") {
    auto list = json::Value::array();
    for (auto* win : app.windows()) list.push_back(win->label());
    return list;
  }
  auto flags = w.flags();
  struct Flag {
    std::string_view op;
    bool WindowFlags::* member;
  };
  // Maps each flag operation to a WindowFlags member, scanned in order below; the flags are read
  // once before the scan.
  static constexpr Flag kFlags[] = {
      {"window|is_fullscreen", &WindowFlags::fullscreen}, {"window|is_minimized", &WindowFlags::minimized},
      {"window|is_maximized", &WindowFlags::maximized},   {"window|is_focused", &WindowFlags::focused},
      {"window|is_decorated", &WindowFlags::decorated},   {"window|is_resizable", &WindowFlags::resizable},
      {"window|is_visible", &WindowFlags::visible},
  };
  for (const auto& f : kFlags)
    if (name == f.op) return flags.*f.member;
  // The app operations read from the application context, not from the window.
  if (name == "app|name") return ctx.package.name;
  if (name == "app|version") return ctx.config.version;
  if (name == "app|identifier") return ctx.config.identifier;
  if (name == "app|shell_version") return std::string(kShellVersion);
  // Granted, but not an operation this shell offers.
  return fail(Error::other(fmt::format("Command {} not found", command)));
}

}  // namespace kestro::shell::bridge
