/*
 * Finds the design service's address and token, sends render and revise requests to it as JSON,
 * and uploads images to the cloud as multipart forms. Each setting is taken from the first source
 * that has it: the environment, then the credential store for the token, then a JSON config file,
 * then the cloud account's own base or, when opted into, its token. design_http joins the address
 * and token for the design calls. Uploads use the cloud base and the cloud session token instead.
 * An upload is checked by name, extension, size and leading bytes before anything is sent.
 */
#include "cloud/design.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include <fmt/format.h>

#include "kestro/clock.hpp"
#include "kestro/credentials.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/text.hpp"

namespace kestro::cloud {
namespace {

namespace fs = std::filesystem;

// An unset variable and a whitespace-only one are both treated as absent.
std::optional<std::string> env_trimmed(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  const std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Precedence is KESTRO_DESIGN_CONFIG, then APPDATA/KESTRO, then HOME/.kestro. A blank APPDATA is
// skipped, but HOME is used as given.
std::optional<fs::path> design_config_path() {
  if (auto p = env_trimmed("KESTRO_DESIGN_CONFIG")) return fs::path(*p);
  if (auto appdata = env_text("APPDATA"); appdata && !text::is_blank(*appdata)) {
    return fs::path(*appdata) / "KESTRO" / "design.json";
  }
  if (auto home = env_text("HOME")) return fs::path(*home) / ".kestro" / "design.json";
  return std::nullopt;
}

std::string without_trailing_slashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// A name containing '/' fails, so it cannot carry a directory.
bool valid_file_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// At most `limit` + 1 bytes: enough to tell a file over the limit without
// holding all of it.
// A regular file only, opened without waiting on it (a FIFO, a device).
Outcome<std::string> read_limited(const std::string& path, std::size_t limit) {
  auto fd = fsutil::open_regular(path);
  if (!fd) return refuse(fmt::format("读文件失败 {}: {}", path, fd.error().message()));
  // One byte past the limit: reading that extra byte is how the caller tells an oversized file
  // from one exactly at the limit.
  std::string bytes(limit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(fmt::format("读文件失败 {}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Shrinks the buffer to what was actually read, so a short file carries no trailing zero bytes.
  bytes.resize(got);
  return bytes;
}

}  // namespace

// Rereads and reparses the file on every call. A missing file, bad JSON, a non-string or a blank
// value all yield nothing, with no error reported.
std::optional<std::string> design_config_string(std::string_view key) {
  const auto path = design_config_path();
  if (!path) return std::nullopt;
  auto textual = fsutil::read_file(*path);
  if (!textual) return std::nullopt;
  auto v = json::parse(*textual);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find(std::string(key));
  if (it == v->end() || !it->is_string()) return std::nullopt;
  const std::string_view t = text::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Falls back to the cloud base, so with no setting anywhere the design calls go to the account
// service.
std::string design_api_base() {
  if (auto v = env_trimmed("KESTRO_DESIGN_API")) return without_trailing_slashes(*v);
  if (auto v = design_config_string("api_base")) return without_trailing_slashes(*v);
  return cloud_api_base();
}

std::optional<std::string> design_token() {
  if (auto v = env_trimmed("KESTRO_DESIGN_TOKEN")) return v;
  // Used only when the store answered and holds an entry whose trimmed text is non-empty.
  if (auto stored = WinCredStore().get(kDesignTokenItem); stored && *stored) {
    const std::string_view t = text::trim(**stored);
    if (!t.empty()) return std::string(t);
  }
  if (auto v = design_config_string("token")) return v;
  // The cloud session token is used only when this variable is exactly "1".
  if (auto allow = env_text("KESTRO_DESIGN_ALLOW_CLOUD_TOKEN"); allow && *allow == "1") return cloud_auth_token();
  return std::nullopt;
}

Outcome<HttpReply> design_http(std::string_view path, std::string_view json_body) {
  const std::string base = design_api_base();
  const auto token = design_token();
  // A tokenless request is refused only for an https base; any other base is sent without a token.
  if (!token && base.starts_with("https://")) return refuse("设计服务还没有配置好，请先完成客户端设置后再试。");
  return cloud_http_with_base_auth(base, "POST", path, json_body, "application/json", token);
}

Outcome<json::Value> design_render(std::string_view requirement, std::string_view pages) {
  // Both arguments must parse before anything is sent, and they are embedded as JSON values rather
  // than as strings.
  auto req = json::parse(requirement);
  if (!req) return refuse(fmt::format("requirement 非法 JSON: {}", req.error().message()));
  auto pg = json::parse(pages);
  if (!pg) return refuse(fmt::format("pages 非法 JSON: {}", pg.error().message()));
  json::Value body = json::Value::object();
  body["pages"] = std::move(*pg);
  body["requirement"] = std::move(*req);
  auto reply = design_http("/api/v1/design/render", body_text(body));
  if (!reply) return refuse(std::move(reply.error()));
  return cloud_reply(*reply);
}

Outcome<json::Value> design_revise(std::string_view render_id, std::string_view page_id, std::string_view feedback) {
  const std::string_view id = text::trim(render_id);
  if (auto c = check_path_id("render_id", id); !c) return refuse(std::move(c.error()));
  json::Value body = json::Value::object();
  body["feedback"] = std::string(text::trim(feedback));
  body["page_id"] = std::string(text::trim(page_id));
  auto reply = design_http(fmt::format("/api/v1/design/render/{}/revise", id), body_text(body));
  if (!reply) return refuse(std::move(reply.error()));
  return cloud_reply(*reply);
}

// Decides the type from the leading bytes alone, whatever the file's extension says.
std::optional<std::string_view> image_media_type(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  // WebP needs at least 12 bytes, because its tag is at offsets 8 to 11.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

// Writes project_id, then purpose, then the file part, and closes with the final boundary marked
// by a trailing "--".
std::string multipart_body(std::string_view boundary, std::string_view project_id, std::string_view purpose,
                           std::string_view file_name, std::string_view media_type, std::string_view bytes) {
  std::string body;
  body.reserve(bytes.size() + 512);
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"project_id\"\r\n\r\n{}\r\n", boundary, project_id);
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\n{}\r\n", boundary, purpose);
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                      boundary, file_name, media_type);
  body += bytes;
  body += fmt::format("\r\n--{}--\r\n", boundary);
  return body;
}

Outcome<json::Value> asset_upload_with_base(std::string_view base, std::string_view project_id,
                                            std::string_view purpose, std::string_view file_name,
                                            std::string_view source_path) {
  const std::string_view name = text::trim(file_name);
  if (!valid_file_name(name)) return refuse("文件名不合法：仅允许字母/数字/点/下划线/连字符");
  const std::size_t dot = name.rfind('.');
  // The extension is the text after the last dot, lowercased: "a.JPeG" gives "jpeg".
  const std::string ext = lower_ascii(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "webp") return refuse("扩展名不支持：仅支持 png/jpeg/webp");
  const std::string path(text::trim(source_path));
  // A path with an embedded NUL is refused the same way a failed open is reported.
  if (text::contains_nul(path)) return refuse(fmt::format("读文件失败 {}: {}", path, std::strerror(EINVAL)));
  auto bytes = read_limited(path, kMaxUploadBytes);
  if (!bytes) return refuse(std::move(bytes.error()));
  // Getting more than kMaxUploadBytes is the sign that the file exceeds the limit.
  if (bytes->size() > kMaxUploadBytes) return refuse("文件超过 20MB 限制");
  const auto media = image_media_type(*bytes);
  if (!media) return refuse("图片内容非法：仅支持 png/jpeg/webp");
  // The boundary is the wall clock in hexadecimal milliseconds, so it changes from call to call.
  const std::string boundary = fmt::format("----KestroBoundary{:x}", clock::millis_since_epoch(clock::wall_now()));
  const std::string body =
      multipart_body(boundary, text::trim(project_id), text::trim(purpose), name, *media, *bytes);
  auto reply = cloud_http_with_base_auth(base, "POST", "/api/v1/assets/upload", body,
                                         fmt::format("multipart/form-data; boundary={}", boundary), cloud_auth_token());
  if (!reply) return refuse(std::move(reply.error()));
  return cloud_reply(*reply);
}

Outcome<json::Value> asset_upload(std::string_view project_id, std::string_view purpose, std::string_view file_name,
                                  std::string_view source_path) {
  // Uploads go to the cloud base, not to the design base.
  return asset_upload_with_base(cloud_api_base(), project_id, purpose, file_name, source_path);
}

}  // namespace kestro::cloud
