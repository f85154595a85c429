// The shell's page-side library, added to every web view before the page's
// own script runs. It builds the global object `window.__KESTRO__`:
//
//   __KESTRO__.core.invoke(cmd, args)   -> Promise: resolves with the command's
//       JSON result, rejects with its error value (a plain string for errors).
//       `args` is a JSON value ({} when omitted) or an ArrayBuffer / typed
//       array, which travels as a body of bytes.
//   __KESTRO__.window.getCurrentWindow() -> the calling window, with
//       setTheme("light" | "dark" | null), theme(), title(), scaleFactor(),
//       innerSize(), outerSize(), innerPosition(), outerPosition(),
//       isFullscreen(), isMinimized(), isMaximized(), isFocused(),
//       isDecorated(), isResizable(), isVisible(), currentMonitor().
//   __KESTRO__.window.availableMonitors(), primaryMonitor(), getAllWindows()
//   __KESTRO__.app.getName(), getVersion(), getIdentifier(), getShellVersion()
//
// Built-in operations travel as commands named "shell:<area>|<operation>" and
// are checked against the page's grants.
#pragma once

#include <string_view>

namespace kestro::shell {

// The name of the script message channel between the library and the shell.
inline constexpr std::string_view kMessageChannel = "kestro";

std::string_view page_library();

// The script that carries the library's calls to the message channel and
// names the sending frame's origin with each. The channel exists only in
// `kBridgeWorld`, and the relay runs there, in every frame.
inline constexpr std::string_view kBridgeWorld = "kestro-bridge";
std::string_view bridge_relay();

}  // namespace kestro::shell
