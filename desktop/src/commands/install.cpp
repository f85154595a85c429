/*
 * Binds the install and update commands. Each body is wrapped by locked, which takes the state
 * lock and passes the runtime and the call to the work. The work takes app_paths or workspace_base
 * from the runtime and calls the appinstall or environment functions with trimmed text arguments.
 * Manifests from the page go through read_manifest, and results go from json::Ordered to
 * json::Value through plain. upgrade uses the build's release key, while self_update uses the
 * public key held in UpdateSettings, which is fixed when the bindings are made.
 */
#include "commands/install.hpp"

#include "app_config.hpp"
#include "app_runtime.hpp"
#include "kestro/environment.hpp"
#include "kestro/signing.hpp"
#include "kestro/text.hpp"

namespace kestro::commands {
namespace install {
namespace {

namespace fs = std::filesystem;

// The Error's display text becomes the rejection, which the page receives unchanged.
std::unexpected<std::string> reject(const Error& e) { return std::unexpected(e.display()); }

// A manifest from the page: the reader's own text when it is not one.
Result<appinstall::UpgradeManifest> read_manifest(std::string_view text) {
  auto m = appinstall::UpgradeManifest::parse(text);
  // A parse failure keeps the parser's own message; callers answer error().message(), so the page
  // sees that text.
  if (!m) return fail(Error::other(m.error().message()));
  return m;
}

// Converts by serialising to text and parsing it back into a plain json::Value.
json::Value plain(const json::Ordered& v) { return json::Value::parse(json::dump(v)); }

// The program's own version, answered when nothing is installed.
std::string own_version() {
  auto config = app_config::build_configuration();
  // Falls back to a fixed version string when the build configuration cannot be read.
  return config ? config->version : std::string("0.4.0-beta");
}

// Runs `work` with the state's home and base folder under the state's lock.
template <class F>
Body locked(F work) {
  return [work](Call& call) -> Answer {
    // Unlike the other bodies, this checks for a null state and answers a rejection instead of
    // dereferencing it.
    if (!call.state) return std::unexpected(std::string("this command needs the application state"));
    auto lock = call.state->lock();
    if (!lock) return std::unexpected(lock.error().message());
    return work(**lock, call);
  };
}

}  // namespace

UpdateSettings UpdateSettings::defaults() {
  UpdateSettings s;
  // The key for kTrustedKeyVersion is looked up once; if the lookup gives no value, the key text
  // is left empty.
  s.public_key_hex = signing::trusted_public_key(signing::kTrustedKeyVersion).value_or("");
  return s;
}

Answer app_version(const appinstall::AppPaths& paths) {
  // Answers the installed version when there is one, and otherwise the program's own version.
  return json::Value(appinstall::current_version(paths).value_or(own_version()));
}

Answer first_run(const appinstall::AppPaths& paths, std::string_view language) {
  auto out = appinstall::first_run(paths, text::trim(language));
  if (!out) return reject(out.error());
  return plain(out->to_json());
}

Answer env_report(const fs::path& workspace_base) {
  return plain(environment::collect_report(workspace_base).to_json());
}

Answer check_update(const appinstall::AppPaths& paths, std::string_view manifest_json, std::string_view channel) {
  auto manifest = read_manifest(manifest_json);
  if (!manifest) return std::unexpected(manifest.error().message());
  // The current version goes to check_update exactly as current_version returned it, whether or
  // not one is installed.
  auto decision = appinstall::check_update(appinstall::current_version(paths), text::trim(channel), *manifest);
  if (!decision) return reject(decision.error());
  return plain(decision->to_json());
}

Answer upgrade(const appinstall::AppPaths& paths, std::string_view manifest_json, std::string_view package_path,
               std::string_view channel) {
  auto manifest = read_manifest(manifest_json);
  if (!manifest) return std::unexpected(manifest.error().message());
  // The build's release key only: the page never names a key.
  auto key = appinstall::release_key();
  if (!key) return reject(key.error());
  // The channel and package path are trimmed; the path is built from the trimmed text.
  auto out = appinstall::upgrade(paths, *key, *manifest, text::trim(channel),
                                 fs::path(std::string(text::trim(package_path))));
  if (!out) return reject(out.error());
  return plain(out->to_json());
}

Answer self_update(const appinstall::AppPaths& paths, std::string_view manifest_json, std::string_view channel,
                   std::string_view download_dir, const UpdateSettings& settings) {
  auto manifest = read_manifest(manifest_json);
  if (!manifest) return std::unexpected(manifest.error().message());
  // probe_args and limits come from the settings captured at binding time, not from the page.
  auto out = appinstall::self_update(paths, settings.public_key_hex, *manifest, text::trim(channel),
                                     fs::path(std::string(text::trim(download_dir))), settings.probe_args,
                                     settings.limits);
  if (!out) return reject(out.error());
  return plain(out->to_json());
}

// settings is captured by value into the app_self_update body, so later changes to the caller's
// copy do not reach it.
std::vector<Binding> bindings(UpdateSettings settings) {
  using desktop::AppRuntime;
  return {
      {"app_version", locked([](AppRuntime& rt, Call&) { return install::app_version(rt.app_paths); })},
      {"first_run", locked([](AppRuntime& rt, Call& c) { return install::first_run(rt.app_paths, c.text(0)); })},
      {"env_report", locked([](AppRuntime& rt, Call&) { return install::env_report(rt.workspace_base); })},
      {"app_check_update",
       locked([](AppRuntime& rt, Call& c) { return install::check_update(rt.app_paths, c.text(0), c.text(1)); })},
      {"app_upgrade",
       locked([](AppRuntime& rt, Call& c) { return install::upgrade(rt.app_paths, c.text(0), c.text(1), c.text(2)); })},
      {"app_self_update", locked([settings](AppRuntime& rt, Call& c) {
         return install::self_update(rt.app_paths, c.text(0), c.text(1), c.text(2), settings);
       })},
  };
}

}  // namespace install

// The default settings, trusted key included, are computed once, when the bindings are built.
std::vector<Binding> install_bindings() { return install::bindings(install::UpdateSettings::defaults()); }

}  // namespace kestro::commands
