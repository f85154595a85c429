#include "kestro/delivery.hpp"

#include <algorithm>

#include "kestro/environment.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/text.hpp"

namespace kestro {
namespace fs = std::filesystem;

json::Ordered to_json(const DeliveryArtifact& a) {
  json::Ordered o;
  o["name"] = a.name;
  o["size_bytes"] = a.size_bytes;
  o["sha256"] = a.sha256;
  return o;
}

json::Ordered to_json(const DeliveryBuild& b) {
  json::Ordered o;
  o["build_id"] = b.build_id;
  o["customer_id"] = b.customer_id;
  o["project_id"] = b.project_id;
  o["status"] = b.status;
  o["created_at_millis"] = b.created_at_millis;
  o["artifacts"] = json::Ordered::array();
  for (const auto& a : b.artifacts) o["artifacts"].push_back(to_json(a));
  return o;
}

Result<DeliveryArtifact> read_delivery_artifact(const json::Value& v) {
  return json::read_record<DeliveryArtifact>(v, "struct DeliveryArtifact",
                                             {
                                                 json::required("name", &DeliveryArtifact::name, json::as_string),
                                                 json::required("size_bytes", &DeliveryArtifact::size_bytes, json::as_u64),
                                                 json::required("sha256", &DeliveryArtifact::sha256, json::as_string),
                                             });
}

Result<DeliveryBuild> read_delivery_build(const json::Value& v) {
  auto artifacts = [](const json::Value& x) { return json::as_list(x, read_delivery_artifact); };
  return json::read_record<DeliveryBuild>(
      v, "struct DeliveryBuild",
      {
          json::required("build_id", &DeliveryBuild::build_id, json::as_string),
          json::required("customer_id", &DeliveryBuild::customer_id, json::as_string),
          json::required("project_id", &DeliveryBuild::project_id, json::as_string),
          json::required("status", &DeliveryBuild::status, json::as_string),
          json::required("created_at_millis", &DeliveryBuild::created_at_millis, json::as_i64),
          json::required("artifacts", &DeliveryBuild::artifacts, artifacts),
      });
}

namespace delivery {

Result<std::string> sanitize_segment(std::string_view segment) {
  const std::string_view s = text::trim(segment);
  if (s.empty() || s == "." || s == "..") {
    return fail(Error::permission_denied(fmt::format("非法交付路径段: {}", debug_quote(segment))));
  }
  if (s.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return fail(Error::permission_denied(fmt::format("交付路径段含分隔符: {}", debug_quote(segment))));
  }
  return std::string(s);
}

}  // namespace delivery

namespace {

Status create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_error_code(ec));
  return {};
}

// The artifact name rule plus the store's own file, which no artifact may replace.
Result<std::string> artifact_segment(std::string_view name) {
  std::string seg = TRY(delivery::sanitize_segment(name));
  if (seg == delivery::kBuildsFile) {
    return fail(Error::permission_denied(fmt::format("交付产物名与构建清单重名: {}", debug_quote(name))));
  }
  return seg;
}

}  // namespace

Result<fs::path> DeliveryStore::delivery_dir(std::string_view customer_id, std::string_view project_id) const {
  std::string customer = TRY(delivery::sanitize_segment(customer_id));
  std::string project = TRY(delivery::sanitize_segment(project_id));
  return delivery_root() / customer / project;
}

Result<fs::path> DeliveryStore::artifact_path(std::string_view customer_id, std::string_view project_id,
                                              std::string_view name) const {
  fs::path dir = TRY(delivery_dir(customer_id, project_id));
  return dir / TRY(delivery::sanitize_segment(name));
}

Result<std::vector<DeliveryBuild>> DeliveryStore::list_builds(std::string_view customer_id,
                                                              std::string_view project_id) const {
  fs::path dir = TRY(delivery_dir(customer_id, project_id));
  auto bytes = fsutil::read_file_if_exists(dir / delivery::kBuildsFile);
  if (!bytes) return fail(Error::io(fmt::format("read builds: {}", bytes.error().message())));
  if (!*bytes) return std::vector<DeliveryBuild>{};
  json::Value doc = TRY(json::parse_strict(**bytes));
  auto builds = TRY(json::as_list(doc, read_delivery_build));
  std::stable_sort(builds.begin(), builds.end(),
                   [](const DeliveryBuild& a, const DeliveryBuild& b) { return a.created_at_millis > b.created_at_millis; });
  return builds;
}

Status DeliveryStore::record_build(const DeliveryBuild& build) const {
  fs::path dir = TRY(delivery_dir(build.customer_id, build.project_id));
  TRY(create_dirs(dir));
  auto builds = TRY(list_builds(build.customer_id, build.project_id));
  std::erase_if(builds, [&](const DeliveryBuild& b) { return b.build_id == build.build_id; });
  builds.push_back(build);
  json::Ordered doc = json::Ordered::array();
  for (const auto& b : builds) doc.push_back(to_json(b));
  if (auto w = fsutil::write_file_atomic(dir / delivery::kBuildsFile, json::pretty(doc)); !w) {
    return fail(Error::io(fmt::format("write builds: {}", w.error().message())));
  }
  return {};
}

Result<DeliveryArtifact> DeliveryStore::ingest_artifact(std::string_view customer_id, std::string_view project_id,
                                                        std::string_view name, std::string_view bytes) const {
  fs::path dir = TRY(delivery_dir(customer_id, project_id));
  std::string seg = TRY(artifact_segment(name));
  TRY(create_dirs(dir));
  const fs::path path = dir / seg;
  if (auto w = fsutil::write_file(path, bytes); !w) {
    return fail(Error::io(fmt::format("write artifact {}: {}", path.string(), w.error().message())));
  }
  return DeliveryArtifact{seg, bytes.size(), environment::sha256_hex(bytes)};
}

Result<std::string> DeliveryStore::read_artifact(std::string_view customer_id, std::string_view project_id,
                                                 std::string_view name) const {
  fs::path path = TRY(artifact_path(customer_id, project_id, name));
  auto bytes = fsutil::read_file(path);
  if (!bytes) return fail(Error::io(fmt::format("read artifact {}: {}", path.string(), bytes.error().message())));
  return std::move(*bytes);
}

Result<std::vector<DeliveryArtifact>> DeliveryStore::list_artifacts(std::string_view customer_id,
                                                                    std::string_view project_id) const {
  fs::path dir = TRY(delivery_dir(customer_id, project_id));
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::vector<DeliveryArtifact>{};
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error::io(fmt::format("read_dir {}: {}", dir.string(), ec.message())));
  std::vector<DeliveryArtifact> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error::io(fmt::format("read_dir entry: {}", ec.message())));
    const std::string name = it->path().filename().string();
    // symlink_status: a link is not one of the store's own files.
    if (name == delivery::kBuildsFile || !fs::is_regular_file(it->symlink_status(ec))) continue;
    std::string bytes = TRY(fsutil::read_file(it->path()));
    out.push_back(DeliveryArtifact{text::decode_lossy(name), bytes.size(), environment::sha256_hex(bytes)});
  }
  if (ec) return fail(Error::io(fmt::format("read_dir entry: {}", ec.message())));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace kestro
