// The device build's installer package, streamed from the cloud into the
// user's download folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "cloud/project.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/json.hpp"
#include "kestro/net.hpp"
#include "kestro/text.hpp"

namespace kestro::cloud {
namespace {

namespace fs = std::filesystem;

// A head longer than this without its blank line is not a reply we read.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Enough bytes of a refusal's body to read a JSON reply whole; a text
// body shows its first 200 characters.
constexpr std::size_t kRefusalBodyBytes = 16 * 1024;
constexpr std::size_t kRefusalChars = 200;

// XDG_DOWNLOAD_DIR="..." of user-dirs.dirs: "$HOME/..." or an absolute path.
std::optional<fs::path> user_dirs_download(const fs::path& config_home, const std::string& home) {
  std::ifstream in(config_home / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view l = text::trim(line);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!l.starts_with(key)) continue;
    std::string_view v = l.substr(key.size());
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    if (v.starts_with("$HOME/")) return fs::path(home) / std::string(v.substr(6));
    if (v == "$HOME") return std::nullopt;  // the home itself is no download folder
    if (v.starts_with('/')) return fs::path(std::string(v));
  }
  return std::nullopt;
}

std::string write_failure(std::string_view file, const Error& e) { return fmt::format("写入{}失败: {}", file, e.message()); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A refusal as a person reads it: the cloud's words (the `message` of a JSON
// body, else its `error` when that is a text; a JSON text itself; the first
// characters of a body that is no JSON) and whether they say that the job or
// its project is not there. Raw JSON is never the words: it names no cause a
// person can act on.
struct Refusal {
  std::string words;
  bool owner_unknown = false;
};

Refusal read_refusal(std::string_view body) {
  Refusal out;
  std::string error;
  const auto words = [](std::string_view s) { return std::string(text::take_chars(text::trim(s), kRefusalChars)); };
  const std::string_view bare = text::trim(body);
  if (auto v = json::parse(bare); v && v->is_object()) {
    for (const char* key : {"message", "error"})
      if (const auto f = v->find(key); f != v->end() && f->is_string()) {
        const std::string said = words(f->get_ref<const std::string&>());
        if (said.empty()) continue;
        if (out.words.empty()) out.words = said;
        if (std::string_view(key) == "error") error = said;
      }
  } else if (v && v->is_string()) {
    out.words = words(v->get_ref<const std::string&>());
  } else if (!v && !bare.starts_with('{') && !bare.starts_with('[')) {
    out.words = words(text::decode_lossy(bare));
  }
  // "任务不存在", "项目不存在", "job not found", {"error":"project_not_found"}:
  // a missing owner, told apart from a package that is not there yet
  // (which the cloud answers with 404 as well).
  const std::string said = ascii_lower(out.words + " " + error);
  const auto has = [&](std::string_view w) { return said.find(w) != std::string::npos; };
  const bool missing = has("不存在") || has("not found") || has("not_found") || has("unknown");
  const bool owner = has("任务") || has("项目") || has("job") || has("project") || has("task");
  out.owner_unknown = missing && owner;
  return out;
}

// ".kestro-<job>.ipa.XXXXXX": what earlier versions named a download under
// way, left for good when the program ended during one.
bool is_legacy_download_temporary(std::string_view name) {
  constexpr std::string_view prefix = ".kestro-", middle = ".ipa.";
  constexpr std::size_t random = 6;  // mkstemp's letters and digits
  if (name.size() < prefix.size() + 1 + middle.size() + random || !name.starts_with(prefix)) return false;
  const std::string_view tail = name.substr(name.size() - random);
  const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!std::all_of(tail.begin(), tail.end(), alnum)) return false;
  const std::string_view job = name.substr(prefix.size(), name.size() - prefix.size() - middle.size() - random);
  return name.substr(name.size() - random - middle.size(), middle.size()) == middle && is_plain_id(job);
}

}  // namespace

Outcome<fs::path> download_folder() {
  const auto home = env_text("HOME");
  if (!home || home->empty()) return refuse("找不到用户目录");
  fs::path config = fs::path(*home) / ".config";
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->starts_with('/')) config = *xdg;
  if (auto dir = user_dirs_download(config, *home)) return *dir;
  return fs::path(*home) / "Downloads";
}

Outcome<json::Value> cloud_download_real_build(std::string_view job_id, const DownloadLimits& limits) {
  // The stand-in's device build is a demonstration file, not a package: the
  // program's own words name it so. The cloud's words quoted after them
  // stay as it said them.
  const std::string_view file = standin_cloud() ? "演示文件" : "安装包";
  const std::string job(text::trim(job_id));
  if (!is_plain_id(job)) return refuse("job_id 非法");
  const std::string base = cloud_api_base();
  auto ep = cloud_endpoint(base);
  if (!ep) return refuse(std::move(ep.error()));

  auto stream = net::Stream::open(ep->host, ep->port,
                                 stream_options(*ep, limits.connect_timeout, limits.io_timeout, limits.deadline));
  if (!stream) {
    const net::Failure& f = stream.error();
    if (f.stage == net::Stage::TlsInit) return refuse(fmt::format("TLS 初始化失败: {}", f.reason));
    if (f.stage == net::Stage::TlsHandshake) return refuse(fmt::format("TLS 连接失败 {}: {}", ep->host, f.reason));
    return refuse(fmt::format("连接云端失败: {}", f.reason));
  }
  std::string head = fmt::format("GET {}/api/v1/agent/jobs/{}/real-build/artifact HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n",
                                 ep->base_path, job, ep->host, ep->port);
  if (auto token = cloud_auth_token()) head += fmt::format("Authorization: Bearer {}\r\n", *token);
  head += "\r\n";
  if (auto w = stream->write_all(head); !w) return refuse(fmt::format("写请求失败: {}", w.error().reason));

  std::string buf;
  std::vector<char> chunk(64 * 1024);
  auto read_more = [&]() -> Outcome<std::size_t> {
    auto n = stream->read_some(chunk.data(), chunk.size());
    if (!n) return refuse(fmt::format("读取{}失败: {}", file, n.error().reason));
    buf.append(chunk.data(), *n);
    return *n;
  };

  // The final head, up to its blank line. Interim heads before it (a front
  // server's 100 Continue, a 103 Early Hints) are read past and dropped,
  // each held to the same cap as the final head.
  std::size_t head_end = std::string::npos;
  std::string read_past;  // the status line of the last interim head dropped
  while (true) {
    const net::ReplyStart start = net::find_final_head(buf, false);
    if (start.kind == net::ReplyStart::Kind::Fault) return refuse(fmt::format("读取{}失败: {}", file, start.fault));
    if (start.at > 0) {
      read_past = std::string(start.last_interim);
      buf.erase(0, start.at);
    }
    if (start.kind == net::ReplyStart::Kind::Final) head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    if (buf.size() > kMaxHeadBytes) return refuse(fmt::format("{}响应格式不正确", file));
    auto n = read_more();
    if (!n) return refuse(std::move(n.error()));
    if (*n == 0) {
      // Ended after interim heads only: no answer came, which is not a
      // malformed one.
      const net::ReplyStart last = net::find_final_head(buf, true);
      if (last.kind == net::ReplyStart::Kind::Fault) return refuse(fmt::format("读取{}失败: {}", file, last.fault));
      if (buf.empty() && !read_past.empty())
        return refuse(fmt::format("读取{}失败: {}", file, net::no_final_fault(read_past)));
      return refuse(fmt::format("{}响应格式不正确", file));
    }
  }
  const std::string_view reply_head = std::string_view(buf).substr(0, head_end);
  const std::uint16_t status = status_of_head(reply_head);
  const std::optional<std::uint64_t> stated = stated_length(reply_head, status);
  buf.erase(0, head_end + 4);

  if (status != 200) {
    // The status is the answer; a body that then fails to arrive whole
    // only shortens the text shown with it.
    while (buf.size() < kRefusalBodyBytes && (!stated || buf.size() < *stated)) {
      auto n = read_more();
      if (!n || *n == 0) break;
    }
    const Refusal r = read_refusal(std::string_view(buf).substr(0, kRefusalBodyBytes));
    // The package went with its job or project: no wait makes it ready.
    if (status == 404 && r.owner_unknown) return refuse(fmt::format("云端已经没有这个{}（项目或任务不存在）", file));
    if (r.words.empty()) return refuse(fmt::format("{}还没有准备好（{}）", file, status));
    return refuse(fmt::format("{}还没有准备好（{}）：{}", file, status, r.words));
  }

  if (stated && *stated > limits.max_bytes) {
    return refuse(fmt::format("读取{}失败: reply larger than {} bytes", file, limits.max_bytes));
  }
  auto folder = download_folder();
  if (!folder) return refuse(std::move(folder.error()));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return refuse(fmt::format("创建下载目录失败: {}", ec.message()));
  const std::string name = fmt::format("kestro-{}.ipa", job);
  // The package shows under its name only when whole: whatever ends the
  // download (a failure, the window closed, the process killed) leaves no
  // half file in the user's folder.
  auto tmp = fsutil::PendingFile::create(*folder, 0644);
  if (!tmp) return refuse(write_failure(file, tmp.error()));

  std::uint64_t size = 0;
  while (true) {
    if (!buf.empty()) {
      size += buf.size();
      if (size > limits.max_bytes) {
        return refuse(fmt::format("读取{}失败: reply larger than {} bytes", file, limits.max_bytes));
      }
      if (auto w = fsutil::write_all(tmp->fd(), buf); !w) return refuse(write_failure(file, w.error()));
      buf.clear();
    }
    auto n = read_more();
    if (!n) return refuse(std::move(n.error()));
    if (*n == 0) break;
  }
  // A package shorter than its stated length is no package: the temporary
  // file goes, and a package saved earlier under the name stays.
  if (stated && size < *stated) return refuse(fmt::format("读取{}失败: {}", file, cut_short_reason(size, *stated)));
  const fs::path target = *folder / name;
  if (auto c = tmp->commit(name, true); !c) return refuse(write_failure(file, c.error()));
  json::Value out = json::Value::object();
  out["ok"] = true;
  out["path"] = target.string();
  out["size"] = size;
  return out;
}

bool standin_cloud() {
  const auto v = env_text("KESTRO_STANDIN");
  return v && *v == "1";
}

std::size_t sweep_download_folder(const fs::path& folder) {
  std::size_t removed = fsutil::sweep_stale_temporaries(folder).value_or(0);
  // The names of earlier versions carry no process id: they are removed
  // only here, once the instance lock shows no other window downloads.
  fsutil::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return removed;
  const int dfd = dir.get();
  DIR* d = ::fdopendir(dir.release());
  if (!d) {
    ::close(dfd);
    return removed;
  }
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(d)) {
    if (!is_legacy_download_temporary(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace kestro::cloud
