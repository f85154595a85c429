// Font names of the page that this system does not have.
//
// The page's font lists begin with Windows families ("Segoe UI", "Microsoft
// YaHei", "Consolas", ...). WebKit asks fontconfig for each of them when it
// first sets up a font and drops the answer, unless fontconfig calls the
// family it found a strong alias of the one asked for; the page's first
// layout spends about 100 ms there at every start before it falls back to
// the families further down the lists. A fontconfig configuration of the
// program's own, the system's configuration plus strong aliases from those
// names to the families the page falls back to, makes the first name answer
// at once and draws the same glyphs.
//
// Only the web process reads it: FONTCONFIG_FILE is set while the first
// window of the process is made, which starts that process, and taken out
// of the environment again before the window is shown, so nothing else
// started from the program inherits it. Both changes happen before the
// program starts any thread of its own (checked: an environment change
// races with a getenv on another thread). A web process WebKit starts again
// later (after a crash) goes without the aliases: its first layout is the
// slower, its glyphs are the same. A FONTCONFIG_FILE the user set is left
// alone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestro::shell::font_aliases {

// The configuration: `system_config` included, then the aliases: the
// Windows text families to the page's Linux CJK families in its order, the
// monospace ones to "DejaVu Sans Mono".
std::string config(std::string_view system_config);

// Writes the configuration as "fonts.conf" in `dir` (when it differs from
// what is there) and points FONTCONFIG_FILE at it. Does nothing after its
// first call in the process, when the user set FONTCONFIG_FILE, or when the
// file cannot be written.
void arm(const std::filesystem::path& dir);
// Takes FONTCONFIG_FILE out of the environment again if arm() set it.
void disarm();

}  // namespace kestro::shell::font_aliases
