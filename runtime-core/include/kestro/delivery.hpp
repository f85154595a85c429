// What has been delivered to a customer for a project: build records and
// artifact files, side by side in <root>/delivery/<customer>/<project>/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/error.hpp"
#include "kestro/json.hpp"

namespace kestro {

struct DeliveryArtifact {
  std::string name;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  bool operator==(const DeliveryArtifact&) const = default;
};

struct DeliveryBuild {
  std::string build_id;
  std::string customer_id;
  std::string project_id;
  std::string status;
  std::int64_t created_at_millis = 0;
  std::vector<DeliveryArtifact> artifacts;
  bool operator==(const DeliveryBuild&) const = default;
};

json::Ordered to_json(const DeliveryArtifact& a);
json::Ordered to_json(const DeliveryBuild& b);
// Every key required; object or array form (3 and 6 values).
Result<DeliveryArtifact> read_delivery_artifact(const json::Value& v);
Result<DeliveryBuild> read_delivery_build(const json::Value& v);

namespace delivery {

// Trimmed segment, or PermissionDenied "非法交付路径段: {}" (empty, ".", "..")
// or "交付路径段含分隔符: {}" ("/", "\", NUL); the input is shown quoted.
Result<std::string> sanitize_segment(std::string_view segment);

inline constexpr std::string_view kBuildsFile = "builds.json";

// An artifact is held in memory whole (and sent to the page as Base64), so
// none larger than this is stored or read: 256 MiB, above any app package
// a build delivers. Reading a source past it fails with "larger than the
// limit of {} bytes".
inline constexpr std::uint64_t kMaxArtifactBytes = std::uint64_t{256} << 20;

}  // namespace delivery

class DeliveryStore {
 public:
  explicit DeliveryStore(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path delivery_root() const { return root_ / "delivery"; }
  Result<std::filesystem::path> delivery_dir(std::string_view customer_id, std::string_view project_id) const;
  Result<std::filesystem::path> artifact_path(std::string_view customer_id, std::string_view project_id,
                                              std::string_view name) const;

  // Newest created_at_millis first; equal times keep their file order. A
  // missing "builds.json" is an empty list and creates nothing.
  Result<std::vector<DeliveryBuild>> list_builds(std::string_view customer_id, std::string_view project_id) const;
  // Replaces any build with the same build_id, appends, rewrites "builds.json"
  // atomically. An unreadable list stops the call and stays as it was.
  Status record_build(const DeliveryBuild& build) const;
  // Stores (or replaces) one artifact file; the build list is not touched.
  Result<DeliveryArtifact> ingest_artifact(std::string_view customer_id, std::string_view project_id,
                                           std::string_view name, std::string_view bytes) const;
  Result<std::string> read_artifact(std::string_view customer_id, std::string_view project_id,
                                    std::string_view name) const;
  // Regular files of the folder except "builds.json", by name.
  Result<std::vector<DeliveryArtifact>> list_artifacts(std::string_view customer_id,
                                                       std::string_view project_id) const;

 private:
  std::filesystem::path root_;
};

}  // namespace kestro
