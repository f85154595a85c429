#include "shell/page_library.hpp"

namespace kestro::shell {

// Messages are JSON texts {"cmd", "args"} or {"cmd", "bytes" (base64)}; replies
// are JSON texts {"ok": true, "value"} or {"ok": false, "error"}. A reply that
// is not a text means the program chose never to answer (restart). A batch,
// {"batch": [{"cmd", "args"}, ...]}, is answered with one reply whose value
// holds each call's reply, in order.
//
// The library does not hold the message channel itself: only the relay, in
// its own script world, can see it. A call travels to the relay as a
// "kestro-call" event on the library's document ("<id>\n<message>"); the
// relay cancels the event to say it took the call, and answers with a
// "kestro-reply" event ("<id>\n<reply>", or "<id>!<error>" when the channel
// failed).
std::string_view page_library() {
  static constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__KESTRO__")) return;
  var doc = document;
  var seq = 0;
  var waiting = new Map();
  var MALFORMED = "malformed reply from the desktop bridge";

  doc.addEventListener("kestro-reply", function (e) {
    var d = e.detail;
    if (typeof d !== "string") return;
    var i = 0;
    while (i < d.length && d.charCodeAt(i) >= 48 && d.charCodeAt(i) <= 57) i++;
    var id = d.slice(0, i), kind = d.charAt(i), w = waiting.get(id);
    if (!w || (kind !== "\n" && kind !== "!")) return;
    waiting.delete(id);
    var body = d.slice(i + 1);
    if (kind === "!") { w.reject(body); return; }
    var r;
    try { r = JSON.parse(body); } catch (x) { w.reject(MALFORMED); return; }
    if (r && r.ok) w.resolve(r.value); else w.reject(r ? r.error : MALFORMED);
  });

  function base64(data) {
    var bytes = data instanceof ArrayBuffer ? new Uint8Array(data)
      : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    var s = "";
    for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return btoa(s);
  }

  function invoke(cmd, args) {
    var msg = { cmd: String(cmd) };
    var text;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) msg.bytes = base64(args);
      else msg.args = args === undefined ? {} : args;
      text = JSON.stringify(msg);
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
    return send(text);
  }

  // Several calls ([cmd, args] each, no bytes) in one message; the program
  // runs them one after another in this order. Resolves with one {ok, value}
  // or {ok, error} per call, in order; rejects only when the message itself
  // failed.
  function invokeAll(calls) {
    var text;
    try {
      var list = [];
      for (var i = 0; i < calls.length; i++) {
        var args = calls[i][1];
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) throw new Error("a batch carries no bytes");
        list.push({ cmd: String(calls[i][0]), args: args === undefined ? {} : args });
      }
      text = JSON.stringify({ batch: list });
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
    return send(text).then(function (replies) {
      if (!Array.isArray(replies) || replies.length !== calls.length) throw MALFORMED;
      return replies.map(function (r) {
        return r && r.ok ? { ok: true, value: r.value } : { ok: false, error: r ? r.error : MALFORMED };
      });
    });
  }

  function send(text) {
    return new Promise(function (resolve, reject) {
      var id = String(++seq);
      waiting.set(id, { resolve: resolve, reject: reject });
      var call = new CustomEvent("kestro-call", { detail: id + "\n" + text, cancelable: true });
      if (doc.dispatchEvent(call)) {
        waiting.delete(id);
        reject("the desktop bridge is not available");
      }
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
    core: Object.freeze({ invoke: invoke, invokeAll: invokeAll }),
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

// Runs in every frame, in a script world of its own that the frame's scripts
// cannot reach, so what it reports as the sending frame's origin is the
// frame's own, whatever the page does.
std::string_view bridge_relay() {
  static constexpr std::string_view kScript = R"RELAY((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.kestro;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var doc = document;
  function answer(id, kind, text) {
    doc.dispatchEvent(new CustomEvent("kestro-reply", { detail: id + kind + text }));
  }
  doc.addEventListener("kestro-call", function (e) {
    var d = e.detail;
    if (typeof d !== "string") return;
    var cut = d.indexOf("\n");
    var id = cut > 0 ? d.slice(0, cut) : "";
    if (!/^[0-9]{1,15}$/.test(id)) return;
    e.preventDefault();
    post({ origin: String(self.origin), text: d.slice(cut + 1) }).then(function (reply) {
      if (typeof reply === "string") answer(id, "\n", reply);
    }, function (err) { answer(id, "!", String(err && err.message || err)); });
  });
})();
)RELAY";
  return kScript;
}

}  // namespace kestro::shell
