// The application context: everything the window shell needs to show the
// workbench page, assembled once per process before any window exists.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.hpp"
#include "app_permissions.hpp"
#include "embedded_assets.hpp"
#include "kestro/error.hpp"

namespace kestro::app_context {

// Serves the asset table. Nothing is cached: every get decompresses afresh
// into a buffer of its own, so the provider can be used from any thread.
class AssetProvider {
 public:
  explicit AssetProvider(AssetTable table) : table_(std::move(table)) {}
  void setup() {}
  // Exact key lookup; the decompressed bytes, or nothing for an unknown key or
  // a stream that does not decompress.
  std::optional<std::string> get(std::string_view key) const;
  const std::map<std::string, std::string_view, std::less<>>& entries() const { return table_.entries; }
  std::vector<std::string> csp_hashes(std::string_view) const { return {}; }

 private:
  AssetTable table_;
};

// A whole brotli stream (no framing); nothing when it is damaged or truncated.
std::optional<std::string> brotli_decompress(std::string_view stream);

enum class InvocationPattern { Direct };  // no isolating frame between page and bridge

struct Context {
  app_config::Configuration config;
  std::unique_ptr<AssetProvider> assets;
  std::optional<app_config::Icon> default_window_icon;
  std::optional<app_config::Icon> app_icon_image;  // none
  app_config::PackageInfo package;
  InvocationPattern pattern = InvocationPattern::Direct;
  app_permissions::Authority authority;
  std::optional<std::vector<std::string>> page_scripts;
};

// Builds the context from the asset table. Reads no file, setting or
// environment variable.
Result<Context> assemble(AssetTable table);

// The page script that tells the page it runs against the loopback stand-in
// of the cloud: `window.__KESTRO_STANDIN__` is then true.
inline constexpr std::string_view kStandinScript =
    R"JS(Object.defineProperty(window, "__KESTRO_STANDIN__", { value: true });)JS";

// Adds kStandinScript to the page scripts when KESTRO_STANDIN is exactly "1",
// which the stand-in of scripts/run sets for the program it starts, so that
// the settings name the stand-in instead of a real cloud. Read once, at start.
void note_standin(Context& ctx);

// Runs `assemble` on a thread of its own with an 8 MiB stack and waits for it.
// Errors: ResourceExhausted "unable to create thread with 8MiB stack" when the
// thread cannot be started, otherwise the assembly's own failure.
Result<Context> assemble_on_context_thread(AssetTable table);

}  // namespace kestro::app_context
