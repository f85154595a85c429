/*
 * Stores delivered builds and their artifact files on disk, in one folder per customer and project
 * under the delivery root, with a builds manifest file in each folder. Every customer, project and
 * artifact name goes through sanitize_segment before it becomes a path piece. Every read and write
 * goes through a handle opened on the delivery root, so files are reached beneath it. record_build
 * reads the manifest through list_builds, replaces any entry with the same build_id and writes the
 * whole list back atomically. ingest_artifact writes one file and returns its name, size and
 * SHA-256. The list readers treat a missing root, folder or manifest as empty.
 */
#include "kestro/delivery.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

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

// Emits the same keys that read_delivery_build requires, so a recorded build reads back.
json::Ordered to_json(const DeliveryBuild& b) {
  json::Ordered o;
  o["build_id"] = b.build_id;
  o["customer_id"] = b.customer_id;
  o["project_id"] = b.project_id;
  o["status"] = b.status;
  o["created_at_millis"] = b.created_at_millis;
  // Set to an empty array first, so a build with no artifacts still writes the `artifacts` key,
  // which the reader requires.
  o["artifacts"] = json::Ordered::array();
  for (const auto& a : b.artifacts) o["artifacts"].push_back(to_json(a));
  return o;
}

// All three fields are required. The type label is passed along for use in error reports.
Result<DeliveryArtifact> read_delivery_artifact(const json::Value& v) {
  return json::read_record<DeliveryArtifact>(v, "struct DeliveryArtifact",
                                             {
                                                 json::required("name", &DeliveryArtifact::name, json::as_string),
                                                 json::required("size_bytes", &DeliveryArtifact::size_bytes, json::as_u64),
                                                 json::required("sha256", &DeliveryArtifact::sha256, json::as_string),
                                             });
}

Result<DeliveryBuild> read_delivery_build(const json::Value& v) {
  // Each element of the `artifacts` array is read as a DeliveryArtifact.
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

// Trims the segment and then refuses empty, `.`, `..` and anything holding a slash, backslash or
// NUL. For example, `  acme ` becomes `acme`, while `a/b` fails. Errors quote the segment as it
// was given, before trimming.
Result<std::string> sanitize_segment(std::string_view segment) {
  const std::string_view s = text::trim(segment);
  if (s.empty() || s == "." || s == "..") {
    return fail(Error::permission_denied(fmt::format("非法交付路径段: {}", debug_quote(segment))));
  }
  // The explicit length of 3 keeps the NUL in the set of refused characters. A plain literal would
  // end before it.
  if (s.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return fail(Error::permission_denied(fmt::format("交付路径段含分隔符: {}", debug_quote(segment))));
  }
  return std::string(s);
}

}  // namespace delivery

namespace {

// The artifact name rule plus the store's own file, which no artifact may replace.
Result<std::string> artifact_segment(std::string_view name) {
  std::string seg = TRY(delivery::sanitize_segment(name));
  // The check runs on the trimmed segment, so the builds file name padded with spaces is refused
  // too.
  if (seg == delivery::kBuildsFile) {
    return fail(Error::permission_denied(fmt::format("交付产物名与构建清单重名: {}", debug_quote(name))));
  }
  return seg;
}

}  // namespace

// Only builds the path; the folder is not created here.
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

namespace {

// The store's own folder held open: every file below it is opened beneath
// it, so a customer or project folder swapped for a link cannot carry a read
// or a write elsewhere.
// Readers do not create it: none is there yet reads as an empty store.
Result<std::optional<fsutil::Beneath>> open_store(const fs::path& root, bool create) {
  // Only writers create the root, with private permissions.
  if (create) TRY(fsutil::make_private_dirs(root));
  auto store = fsutil::Beneath::open(root);
  // A missing root is recognised by matching the ENOENT error message, and only when not creating.
  if (!store && !create && store.error().message() == Error::from_errno(ENOENT).message())
    return std::optional<fsutil::Beneath>{};
  if (!store) return fail(store.error());
  return std::optional<fsutil::Beneath>{std::move(*store)};
}

// A regular file at `rel` itself, opened without following a final link:
// a link is never an artifact.
Result<std::string> read_regular(const fsutil::Beneath& store, const fs::path& rel) {
  // O_NONBLOCK keeps the open from waiting on a FIFO. require_regular then refuses anything that
  // is not a regular file, and the read is capped at kMaxArtifactBytes.
  fsutil::Fd fd = TRY(store.open(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  TRY(fsutil::require_regular(fd.get()));
  return fsutil::read_all(fd.get(), delivery::kMaxArtifactBytes);
}

}  // namespace

Result<std::vector<DeliveryBuild>> DeliveryStore::list_builds(std::string_view customer_id,
                                                              std::string_view project_id) const {
  const fs::path dir = TRY(delivery_dir(customer_id, project_id));
  // The path is made relative to the root for the handle. For example, root/acme/web becomes
  // acme/web followed by the builds file name.
  const fs::path rel = dir.lexically_relative(delivery_root()) / delivery::kBuildsFile;
  auto store = open_store(delivery_root(), false);
  if (!store) return fail(Error::io(fmt::format("read builds: {}", store.error().message())));
  if (!*store) return std::vector<DeliveryBuild>{};
  auto bytes = (*store)->read_if_exists(rel);
  if (!bytes) return fail(Error::io(fmt::format("read builds: {}", bytes.error().message())));
  if (!*bytes) return std::vector<DeliveryBuild>{};
  // Parsing is strict, so a malformed manifest fails this call and also record_build, which calls
  // it.
  json::Value doc = TRY(json::parse_strict(**bytes));
  auto builds = TRY(json::as_list(doc, read_delivery_build));
  // Newest first. The sort is stable, so builds with equal timestamps keep their order from the
  // file.
  std::stable_sort(builds.begin(), builds.end(),
                   [](const DeliveryBuild& a, const DeliveryBuild& b) { return a.created_at_millis > b.created_at_millis; });
  return builds;
}

Status DeliveryStore::record_build(const DeliveryBuild& build) const {
  const fs::path dir = TRY(delivery_dir(build.customer_id, build.project_id));
  // The existing list arrives sorted newest first, and the new build is appended after it whatever
  // its time. For example, stored times 300 and 100 plus a new 200 are written as 300, 100, 200.
  // list_builds then returns them as 300, 200, 100.
  auto builds = TRY(list_builds(build.customer_id, build.project_id));
  // A build_id seen before replaces its old entry instead of adding a duplicate.
  std::erase_if(builds, [&](const DeliveryBuild& b) { return b.build_id == build.build_id; });
  builds.push_back(build);
  json::Ordered doc = json::Ordered::array();
  for (const auto& b : builds) doc.push_back(to_json(b));
  const fs::path rel = dir.lexically_relative(delivery_root()) / delivery::kBuildsFile;
  auto store = open_store(delivery_root(), true);
  if (!store) return fail(Error::io(fmt::format("write builds: {}", store.error().message())));
  if (auto w = (*store)->write_atomic(rel, json::pretty(doc)); !w) {
    return fail(Error::io(fmt::format("write builds: {}", w.error().message())));
  }
  return {};
}

Result<DeliveryArtifact> DeliveryStore::ingest_artifact(std::string_view customer_id, std::string_view project_id,
                                                        std::string_view name, std::string_view bytes) const {
  const fs::path dir = TRY(delivery_dir(customer_id, project_id));
  std::string seg = TRY(artifact_segment(name));
  const fs::path path = dir / seg;
  // The size is checked before the store is opened, so an oversized artifact leaves nothing on
  // disk.
  if (bytes.size() > delivery::kMaxArtifactBytes) {
    return fail(Error::io(fmt::format("write artifact {}: larger than the limit of {} bytes", path.string(),
                                      delivery::kMaxArtifactBytes)));
  }
  // Written beside and renamed into place: a link standing at the name is
  // replaced by the artifact, never written through.
  auto store = open_store(delivery_root(), true);
  // A failure to open the store is carried into `w`, so both failures get the same message.
  Status w = store ? (*store)->write_atomic(path.lexically_relative(delivery_root()), bytes) : Status(fail(store.error()));
  if (!w) return fail(Error::io(fmt::format("write artifact {}: {}", path.string(), w.error().message())));
  // The returned name is the trimmed segment, not the name as given.
  return DeliveryArtifact{seg, bytes.size(), environment::sha256_hex(bytes)};
}

Result<std::string> DeliveryStore::read_artifact(std::string_view customer_id, std::string_view project_id,
                                                 std::string_view name) const {
  const fs::path path = TRY(artifact_path(customer_id, project_id, name));
  auto store = open_store(delivery_root(), false);
  // Unlike the list methods, a missing root is an ENOENT error here, not an empty result.
  auto bytes = !store  ? fail(store.error())
               : *store ? read_regular(**store, path.lexically_relative(delivery_root()))
                        : fail(Error::from_errno(ENOENT));
  if (!bytes) return fail(Error::io(fmt::format("read artifact {}: {}", path.string(), bytes.error().message())));
  return std::move(*bytes);
}

Result<std::vector<DeliveryArtifact>> DeliveryStore::list_artifacts(std::string_view customer_id,
                                                                    std::string_view project_id) const {
  const fs::path dir = TRY(delivery_dir(customer_id, project_id));
  const fs::path rel = dir.lexically_relative(delivery_root());
  auto opened = open_store(delivery_root(), false);
  if (!opened) return fail(Error::io(fmt::format("read_dir {}: {}", dir.string(), opened.error().message())));
  if (!*opened) return std::vector<DeliveryArtifact>{};
  const fsutil::Beneath& store = **opened;
  // lstat does not follow a link. A missing folder, or anything at that path that is not a
  // directory, yields an empty list.
  if (auto st = store.lstat(rel); !st || !S_ISDIR(st->st_mode)) return std::vector<DeliveryArtifact>{};
  auto entries = store.list(rel);
  if (!entries) return fail(Error::io(fmt::format("read_dir {}: {}", dir.string(), entries.error().message())));
  std::vector<DeliveryArtifact> out;
  for (const auto& [name, st] : *entries) {
    // A link is not one of the store's own files.
    if (name == delivery::kBuildsFile || !S_ISREG(st.st_mode)) continue;
    auto bytes = read_regular(store, rel / name);
    if (!bytes) continue;  // replaced by something else since it was listed
    // The size and hash come from reading each file in full on every listing. Names that are not
    // valid text are decoded lossily.
    out.push_back(DeliveryArtifact{text::decode_lossy(name), bytes->size(), environment::sha256_hex(*bytes)});
  }
  // Sorted by name so the order does not depend on the order of directory entries.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace kestro
