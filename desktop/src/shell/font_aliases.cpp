#include "shell/font_aliases.hpp"

#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <utility>

#include "kestro/fsutil.hpp"
#include "kestro/scaffold.hpp"
#include "shell/threads.hpp"

namespace kestro::shell::font_aliases {
namespace {

namespace fs = std::filesystem;

// The page's lists: "Segoe UI Variable Text", "Segoe UI", "Microsoft YaHei
// UI", "Microsoft YaHei", system-ui, -apple-system, "Noto Sans CJK SC",
// "WenQuanYi Micro Hei", sans-serif; and ui-monospace, "Cascadia Mono",
// Consolas, "DejaVu Sans Mono", monospace. Without the aliases the text
// draws with the first of the CJK families that is installed, Latin letters
// included, and code with "DejaVu Sans Mono".
constexpr std::string_view kTextFamilies[] = {"Segoe UI Variable Text", "Segoe UI", "Microsoft YaHei UI",
                                              "Microsoft YaHei"};
constexpr std::string_view kCjkFamilies[] = {"Noto Sans CJK SC", "WenQuanYi Micro Hei"};
constexpr std::string_view kMonoFamilies[] = {"ui-monospace", "Cascadia Mono", "Consolas"};
constexpr std::string_view kMonoFamily = "DejaVu Sans Mono";

std::string alias(std::string_view family, std::string_view prefer) {
  return "  <alias binding=\"strong\"><family>" + std::string(family) + "</family><prefer>" + std::string(prefer) +
         "</prefer></alias>\n";
}

bool g_tried = false;
bool g_armed = false;

}  // namespace

std::string config(std::string_view system_config) {
  std::string out =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
      "  <include ignore_missing=\"yes\">" +
      scaffold::xml_escape(system_config) + "</include>\n";
  std::string cjk;
  for (auto f : kCjkFamilies) cjk += "<family>" + std::string(f) + "</family>";
  for (auto f : kTextFamilies) out += alias(f, cjk);
  for (auto f : kMonoFamilies) out += alias(f, "<family>" + std::string(kMonoFamily) + "</family>");
  out += "</fontconfig>\n";
  return out;
}

void arm(const fs::path& dir) {
  if (std::exchange(g_tried, true) || std::getenv("FONTCONFIG_FILE")) return;
  FcChar8* system = FcConfigFilename(nullptr);
  if (!system) return;
  const std::string text = config(reinterpret_cast<const char*>(system));
  FcStrFree(system);
  const fs::path file = dir / "fonts.conf";
  auto there = fsutil::read_file_if_exists(file, 1 << 16);
  if (!there || *there != text) {
    if (!fsutil::create_private_dirs(dir) || !fsutil::write_file_atomic(file, text)) return;
  }
  threads::expect_alone();
  g_armed = setenv("FONTCONFIG_FILE", file.c_str(), 1) == 0;
}

void disarm() {
  if (!std::exchange(g_armed, false)) return;
  threads::expect_alone();
  unsetenv("FONTCONFIG_FILE");
}

}  // namespace kestro::shell::font_aliases
