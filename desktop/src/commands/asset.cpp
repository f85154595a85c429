/*
 * Binds the local asset and delivery commands to their bodies. All but asset_validate take the
 * state lock through with_state. The project-scoped asset bodies go further through with_assets,
 * which checks the project id in manager_of before building an AssetManager under the workspace's
 * assets folder. Each body reads its arguments by index in the table's order, trimming text, and
 * turns any Error into its display text through refuse. The delivery bodies pass their arguments
 * to the runtime's agent, and delivery_ingest_artifact reads its file before it takes the lock.
 */
#include "commands/asset.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "app_runtime.hpp"
#include "kestro/asset.hpp"
#include "kestro/delivery.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/text.hpp"
#include "kestro/wire_client.hpp"
#include "kestro/workspace.hpp"

namespace kestro::commands {
namespace {

namespace fs = std::filesystem;
using desktop::AppRuntime;

// The Error's display text becomes the rejection, which the page receives unchanged.
std::unexpected<std::string> refuse(const Error& e) { return std::unexpected(e.display()); }

// Converts each item through its own to_json overload; an empty vector answers an empty JSON
// array.
template <class T>
json::Value list_of(const std::vector<T>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(json::Value(to_json(item)));
  return out;
}

// Dereferences call.state without a check, so only bodies of commands the table marks as taking
// the state may use it. If taking the lock fails, the lock error's message is the answer and
// `body` never runs.
template <class F>
Answer with_state(Call& call, F&& body) {
  auto lock = call.state->lock();
  if (!lock) return std::unexpected(lock.error().message());
  return body(**lock);
}

// Copies the trimmed text of argument `i` into an owned string, so the result outlives the call's
// argument storage.
std::string trimmed(const Call& call, std::size_t i) { return std::string(text::trim(call.text(i))); }

// The asset manager of one project, rooted at <base>/assets/<id>. The id must
// name exactly one folder there; it is refused before the disk is touched.
Result<AssetManager> manager_of(const AppRuntime& rt, std::string_view project_id) {
  const fs::path assets = rt.workspace_base / "assets";
  if (!workspace::is_plain_project_id(project_id)) {
    return fail(Error::out_of_workspace(std::string(project_id), assets.string()));
  }
  return AssetManager(assets / std::string(project_id));
}

// Runs `op` on the project's asset manager while the state is locked.
template <class F>
Answer with_assets(Call& call, F&& op) {
  return with_state(call, [&](AppRuntime& rt) -> Answer {
    // Argument 0 is projectId in every table row whose body goes through here (slice_icon, list,
    // preview, replace, backups, restore), so the id is always read from index 0.
    auto am = manager_of(rt, trimmed(call, 0));
    if (!am) return refuse(am.error());
    return op(*am);
  });
}

// ---- asset bodies ----

Answer asset_validate(Call& call) {
  // The table marks this command as not taking the state, so call.state is null and with_state
  // must not be used. Arguments: useKind at 0, sourcePath at 1.
  const auto use = AssetUse::from_text(text::trim(call.text(0)));
  if (!use) return std::unexpected("未知用途（app_icon/launch_image/ui_decoration/content_image）");
  const fs::path source = trimmed(call, 1);
  std::error_code ec;
  // The error_code overload makes a failing filesystem query read as "not a regular file" instead
  // of throwing, so both cases give the same rejection.
  if (fsutil::has_nul(source) || !fs::is_regular_file(source, ec)) {
    return std::unexpected(fmt::format("源文件不存在: {}", source.string()));
  }
  // The read is capped at asset::kMaxSourceBytes; a larger or unreadable file is rejected with the
  // read error's message.
  auto bytes = fsutil::read_file(source, asset::kMaxSourceBytes);
  if (!bytes) return std::unexpected(bytes.error().message());
  const std::string_view format = asset::detect_format(*bytes);
  // A failing inspection rejects the call, while success without a value (a non-PNG source) falls
  // through to the defaults below.
  auto png = asset::inspect_png(*bytes);
  if (!png) return refuse(png.error());
  // For a non-PNG source, width, height and has_alpha report AssetSpec's default values.
  const AssetSpec spec = png->value_or(AssetSpec{});

  std::optional<std::string> reason;
  // Only an app icon gets the extra check, and that check reads the file again by path rather than
  // using the bytes already read.
  if (*use == AssetUse::AppIcon) {
    if (auto icon = asset::validate_app_icon(source); !icon) reason = icon.error().display();
  }
  json::Ordered o;
  // ok needs both no reason and a recognised format; an "unknown" format alone gives ok false with
  // reason still null.
  o["ok"] = !reason && format != "unknown";
  o["reason"] = reason ? json::Ordered(*reason) : json::Ordered(nullptr);
  o["format"] = format;
  o["width"] = spec.width;
  o["height"] = spec.height;
  o["has_alpha"] = spec.has_alpha;
  o["size_bytes"] = static_cast<std::uint64_t>(bytes->size());
  o["use_kind"] = use->text();
  return json::Value(o);
}

Answer asset_import(Call& call) {
  // Uses with_state directly rather than with_assets so the use kind is checked first: an unknown
  // use is answered before the project id is looked at. Arguments: projectId 0, name 1, useKind 2,
  // sourcePath 3.
  return with_state(call, [&](AppRuntime& rt) -> Answer {
    const auto use = AssetUse::from_text(text::trim(call.text(2)));
    if (!use) return std::unexpected("未知用途");
    auto am = manager_of(rt, trimmed(call, 0));
    if (!am) return refuse(am.error());
    auto record = am->import(trimmed(call, 3), trimmed(call, 1), *use);
    if (!record) return refuse(record.error());
    return json::Value(to_json(*record));
  });
}

Answer asset_slice_icon(Call& call) {
  return with_assets(call, [&](const AssetManager& am) -> Answer {
    // Passes the source path (argument 2) first and the name (argument 1) second, the reverse of
    // the table's order.
    auto paths = am.slice_icon(trimmed(call, 2), trimmed(call, 1));
    if (!paths) return refuse(paths.error());
    return json::Value(*paths);
  });
}

Answer asset_list(Call& call) {
  return with_assets(call, [](const AssetManager& am) -> Answer {
    auto manifest = am.read_manifest();
    if (!manifest) return refuse(manifest.error());
    return json::Value(to_json(*manifest));
  });
}

Answer asset_preview(Call& call) {
  return with_assets(call, [](const AssetManager& am) -> Answer {
    auto manifest = am.preview_manifest();
    if (!manifest) return refuse(manifest.error());
    return json::Value(to_json(*manifest));
  });
}

Answer asset_replace(Call& call) {
  return with_assets(call, [&](const AssetManager& am) -> Answer {
    // The target (argument 1) is joined onto the project's asset root; the new source is argument
    // 2.
    auto record = am.replace(am.root() / trimmed(call, 1), trimmed(call, 2));
    if (!record) return refuse(record.error());
    return json::Value(to_json(*record));
  });
}

Answer asset_backups(Call& call) {
  return with_assets(call, [&](const AssetManager& am) -> Answer {
    // list_backups has no failure path here; a target without backups answers an empty array.
    return list_of(am.list_backups(am.root() / trimmed(call, 1)));
  });
}

Answer asset_restore(Call& call) {
  return with_assets(call, [&](const AssetManager& am) -> Answer {
    auto restored = am.restore_last(am.root() / trimmed(call, 1));
    if (!restored) return refuse(restored.error());
    // Answers the path of the file that was put back, as a string.
    return json::Value(restored->string());
  });
}

// ---- delivery bodies ----

Answer delivery_list_builds(Call& call) {
  return with_state(call, [&](AppRuntime& rt) -> Answer {
    // Arguments: customerId at 0, projectId at 1, both trimmed before they reach the agent.
    auto builds = rt.agent.delivery_list_builds(trimmed(call, 0), trimmed(call, 1));
    if (!builds) return refuse(builds.error());
    return list_of(*builds);
  });
}

Answer delivery_list_artifacts(Call& call) {
  return with_state(call, [&](AppRuntime& rt) -> Answer {
    auto artifacts = rt.agent.delivery_list_artifacts(trimmed(call, 0), trimmed(call, 1));
    if (!artifacts) return refuse(artifacts.error());
    return list_of(*artifacts);
  });
}

Answer delivery_record_build(Call& call) {
  return with_state(call, [&](AppRuntime& rt) -> Answer {
    // The record goes to the store as it came, untrimmed.
    auto build = read_delivery_build(call.args.at(0));
    if (!build) return refuse(build.error());
    if (auto recorded = rt.agent.delivery_record_build(*build); !recorded) return refuse(recorded.error());
    // Success carries no data, so the answer is JSON null.
    return json::Value(nullptr);
  });
}

Answer delivery_ingest_artifact(Call& call) {
  // Read before the state is locked: a large file never holds up other
  // commands. Only a regular file, opened without waiting on it, and never
  // more than an artifact may hold.
  const std::string source = trimmed(call, 3);
  auto bytes = fsutil::read_file(source, delivery::kMaxArtifactBytes);
  // The rejection names the trimmed source path along with the read error.
  if (!bytes) return std::unexpected(fmt::format("读源文件失败 {}: {}", source, bytes.error().message()));
  return with_state(call, [&](AppRuntime& rt) -> Answer {
    // The bytes read before locking are captured by reference and handed to the agent with
    // customerId, projectId and fileName.
    auto artifact = rt.agent.delivery_ingest_artifact(trimmed(call, 0), trimmed(call, 1), trimmed(call, 2), *bytes);
    if (!artifact) return refuse(artifact.error());
    return json::Value(to_json(*artifact));
  });
}

Answer delivery_read_artifact(Call& call) {
  return with_state(call, [&](AppRuntime& rt) -> Answer {
    auto bytes = rt.agent.delivery_read_artifact(trimmed(call, 0), trimmed(call, 1), trimmed(call, 2));
    if (!bytes) return refuse(bytes.error());
    // The artifact's raw bytes are base64-encoded so they can travel as a JSON string.
    return json::Value(wire_client::base64_encode(*bytes));
  });
}

}  // namespace

// Each name here is a name in the command table; the router joins these bodies to their table rows
// by name, and a name absent from the table would have no row to join.
std::vector<Binding> asset_bindings() {
  return {
      {"asset_validate", asset_validate},
      {"asset_import", asset_import},
      {"asset_slice_icon", asset_slice_icon},
      {"asset_list", asset_list},
      {"asset_preview", asset_preview},
      {"asset_replace", asset_replace},
      {"asset_backups", asset_backups},
      {"asset_restore", asset_restore},
      {"delivery_list_builds", delivery_list_builds},
      {"delivery_list_artifacts", delivery_list_artifacts},
      {"delivery_record_build", delivery_record_build},
      {"delivery_ingest_artifact", delivery_ingest_artifact},
      {"delivery_read_artifact", delivery_read_artifact},
  };
}

}  // namespace kestro::commands
