#include "shell/page_library.hpp"

namespace kestro::shell {

// Messages are JSON texts {"cmd", "args"} or {"cmd", "bytes" (base64)}; replies
// are JSON texts {"ok": true, "value"} or {"ok": false, "error"}. A reply that
// is not a text means the program chose never to answer (restart).
std::string_view page_library() {
  static constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__KESTRO__")) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.kestro;
  var post = channel ? channel.postMessage.bind(channel) : null;

  function base64(data) {
    var bytes = data instanceof ArrayBuffer ? new Uint8Array(data)
      : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    var s = "";
    for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return btoa(s);
  }

  function invoke(cmd, args) {
    if (!post) return Promise.reject("the desktop bridge is not available");
    var msg = { cmd: String(cmd) };
    var text;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) msg.bytes = base64(args);
      else msg.args = args === undefined ? {} : args;
      text = JSON.stringify(msg);
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
    return new Promise(function (resolve, reject) {
      post(text).then(function (reply) {
        if (typeof reply !== "string") return;
        var r;
        try { r = JSON.parse(reply); } catch (e) { reject("malformed reply from the desktop bridge"); return; }
        if (r.ok) resolve(r.value); else reject(r.error);
      }, function (e) { reject(String(e && e.message || e)); });
    });
  }

  function op(area, name, args) { return invoke("shell:" + area + "|" + name, args); }

  // The local paths of the files the user picked in the shell's file
  // chooser: the shell reports them (chosen) before it hands the files to the
  // page's file input, whose file objects carry no path. Only the latest
  // choice counts.
  var picked = [];
  function chosen(list) {
    picked = [];
    if (!Array.isArray(list)) return;
    for (var i = 0; i < list.length; i++) {
      var f = list[i];
      if (f && typeof f.path === "string" && typeof f.name === "string")
        picked.push({ path: f.path, name: f.name, size: typeof f.size === "number" ? f.size : -1 });
    }
  }
  function pathOf(file) {
    if (!file) return null;
    for (var i = 0; i < picked.length; i++) {
      var f = picked[i];
      if (f.name === file.name && (f.size < 0 || f.size === file.size)) return f.path;
    }
    return null;
  }

  var current = Object.freeze({
    setTheme: function (theme) { return op("window", "set_theme", { theme: theme === undefined ? null : theme }); },
    theme: function () { return op("window", "theme"); },
    title: function () { return op("window", "title"); },
    scaleFactor: function () { return op("window", "scale_factor"); },
    innerSize: function () { return op("window", "inner_size"); },
    outerSize: function () { return op("window", "outer_size"); },
    innerPosition: function () { return op("window", "inner_position"); },
    outerPosition: function () { return op("window", "outer_position"); },
    isFullscreen: function () { return op("window", "is_fullscreen"); },
    isMinimized: function () { return op("window", "is_minimized"); },
    isMaximized: function () { return op("window", "is_maximized"); },
    isFocused: function () { return op("window", "is_focused"); },
    isDecorated: function () { return op("window", "is_decorated"); },
    isResizable: function () { return op("window", "is_resizable"); },
    isVisible: function () { return op("window", "is_visible"); },
    currentMonitor: function () { return op("window", "current_monitor"); }
  });

  var api = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    files: Object.freeze({ chosen: chosen, pathOf: pathOf }),
    window: Object.freeze({
      getCurrentWindow: function () { return current; },
      getAllWindows: function () { return op("window", "get_all_windows"); },
      availableMonitors: function () { return op("window", "available_monitors"); },
      primaryMonitor: function () { return op("window", "primary_monitor"); }
    }),
    app: Object.freeze({
      getName: function () { return op("app", "name"); },
      getVersion: function () { return op("app", "version"); },
      getIdentifier: function () { return op("app", "identifier"); },
      getShellVersion: function () { return op("app", "shell_version"); }
    })
  });
  Object.defineProperty(window, "__KESTRO__", { value: api, enumerable: true });
})();
)JS";
  return kScript;
}

}  // namespace kestro::shell
