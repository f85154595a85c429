// Release manifests, the HMAC release signature and the offline upgrade.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "kestro/appinstall.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/text.hpp"

#ifndef KESTRO_BUILTIN_RELEASE_KEY
#error "KESTRO_BUILTIN_RELEASE_KEY must be set by the build"
#endif

namespace kestro::appinstall {

namespace fs = std::filesystem;

namespace {

// Absent values become JSON null rather than an omitted key, so every serialised record always
// carries the same set of keys.
json::Ordered optional_text(const std::optional<std::string>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

Result<std::optional<std::string>> read_optional_text(const json::Value& v) {
  return json::as_optional(v, json::as_string);
}

// Views the same bytes as characters without copying, so the view is only valid while the
// underlying buffer lives; sign_hex uses it within one expression on a local digest.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

json::Ordered latest_json(const LatestInfo& l) {
  json::Ordered j = json::Ordered::object();
  j["version"] = l.version;
  j["min_supported_version"] = l.min_supported_version;
  j["force_min_version"] = l.force_min_version;
  j["released_at"] = l.released_at;
  j["notes"] = l.notes;
  return j;
}

json::Ordered channel_json(const ChannelEntry& c) {
  json::Ordered j = json::Ordered::object();
  j["name"] = c.name;
  j["version"] = c.version;
  j["url"] = c.url;
  j["sha256"] = c.sha256;
  j["size"] = c.size;
  j["signature"] = c.signature;
  j["published_at"] = c.published_at;
  j["ed25519_signature"] = optional_text(c.ed25519_signature);
  return j;
}

// All five latest-release fields are required strings; a missing or non-string field fails the
// whole read.
Result<LatestInfo> read_latest(const json::Value& v) {
  using L = LatestInfo;
  return json::read_record<L>(v, "struct LatestInfo",
                              {json::required("version", &L::version, json::as_string),
                               json::required("min_supported_version", &L::min_supported_version, json::as_string),
                               json::required("force_min_version", &L::force_min_version, json::as_string),
                               json::required("released_at", &L::released_at, json::as_string),
                               json::required("notes", &L::notes, json::as_string)});
}

// Only ed25519_signature is read with field instead of required, so an entry may omit it or set it
// to null; size must be an unsigned 64-bit number.
Result<ChannelEntry> read_channel(const json::Value& v) {
  using C = ChannelEntry;
  return json::read_record<C>(v, "struct ChannelEntry",
                              {json::required("name", &C::name, json::as_string),
                               json::required("version", &C::version, json::as_string),
                               json::required("url", &C::url, json::as_string),
                               json::required("sha256", &C::sha256, json::as_string),
                               json::required("size", &C::size, json::as_u64),
                               json::required("signature", &C::signature, json::as_string),
                               json::required("published_at", &C::published_at, json::as_string),
                               json::field("ed25519_signature", &C::ed25519_signature, read_optional_text)});
}

Result<std::vector<ChannelEntry>> read_channels(const json::Value& v) { return json::as_list(v, read_channel); }

// Constant-time equality of two texts of the same length.
bool same_text(std::string_view a, std::string_view b) {
  // A length mismatch returns at once; only the content comparison below runs in constant time.
  if (a.size() != b.size()) return false;
  // XOR bits are OR-ed into one byte, so the loop always walks the full length and the result says
  // nothing about where the first difference was.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Returns the first channel with a matching name, or null; the pointer refers into channels and
// stays valid only while that vector is not modified.
const ChannelEntry* UpgradeManifest::channel(std::string_view name) const {
  for (const auto& c : channels)
    if (c.name == name) return &c;
  return nullptr;
}

json::Ordered UpgradeManifest::to_json() const {
  json::Ordered j = json::Ordered::object();
  j["schema"] = schema;
  j["latest"] = latest_json(latest);
  json::Ordered list = json::Ordered::array();
  for (const auto& c : channels) list.push_back(channel_json(c));
  j["channels"] = std::move(list);
  j["manifest_signature"] = optional_text(manifest_signature);
  j["manifest_ed25519_signature"] = optional_text(manifest_ed25519_signature);
  return j;
}

// Both manifest signatures are optional, so an unsigned manifest parses successfully; upgrade is
// what rejects it.
Result<UpgradeManifest> UpgradeManifest::from_json(const json::Value& v) {
  using M = UpgradeManifest;
  return json::read_record<M>(
      v, "struct UpgradeManifest",
      {json::required("schema", &M::schema, json::as_u32), json::required("latest", &M::latest, read_latest),
       json::required("channels", &M::channels, read_channels),
       json::field("manifest_signature", &M::manifest_signature, read_optional_text),
       json::field("manifest_ed25519_signature", &M::manifest_ed25519_signature, read_optional_text)});
}

Result<UpgradeManifest> UpgradeManifest::parse(std::string_view text) {
  return from_json(TRY(json::parse_strict(text)));
}

// The signed text covers schema, the latest block and every channel in list order, one line each
// with channel fields joined by '|'; the manifest signatures and the ed25519 signatures are left
// out, so a signature never covers itself and reordering channels changes the payload.
std::string manifest_signature_payload(const UpgradeManifest& m) {
  std::string out = fmt::format(
      "schema={}\nlatest.version={}\nlatest.min_supported_version={}\nlatest.force_min_version={}\n"
      "latest.released_at={}\nlatest.notes={}\n",
      m.schema, m.latest.version, m.latest.min_supported_version, m.latest.force_min_version, m.latest.released_at,
      m.latest.notes);
  for (const auto& c : m.channels)
    out += fmt::format("channel={}|{}|{}|{}|{}|{}|{}\n", c.name, c.version, c.url, c.sha256, c.size, c.signature,
                       c.published_at);
  return out;
}

Digest sha256_digest(std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  // A digest failure aborts the process instead of returning an error, so callers always get a
  // filled digest.
  if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1) std::abort();
  return d;
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  // OpenSSL's HMAC is RFC 2104 over SHA-256 exactly: 64-byte blocks, a
  // longer key hashed first, a shorter one zero-padded. A null key pointer
  // with length 0 would mean "reuse the previous key", so the empty key is
  // passed through a real (empty) buffer.
  static const std::uint8_t kEmpty[1] = {0};
  Digest d{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? kEmpty : key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data(), &len))
    std::abort();
  return d;
}

// Produces the HMAC of data as lowercase hex, the form verify_signature compares against.
std::string sign_hex(std::span<const std::uint8_t> key, std::string_view data) {
  const Digest d = hmac_sha256(key, data);
  return text::hex_lower(as_text(d));
}

std::string sign_manifest(const UpgradeManifest& manifest, std::span<const std::uint8_t> key) {
  return sign_hex(key, manifest_signature_payload(manifest));
}

// The given signature is trimmed and its ASCII capitals lowered before comparison, so "AB12 " and
// "ab12" verify the same; any other character difference or length difference fails.
bool verify_signature(std::span<const std::uint8_t> key, std::string_view data, std::string_view signature_text) {
  const std::string expected = sign_hex(key, data);
  std::string given(text::trim(signature_text));
  for (char& c : given)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return same_text(expected, given);
}

bool verify_manifest_signature(const UpgradeManifest& manifest, std::span<const std::uint8_t> key,
                               std::string_view signature_text) {
  return verify_signature(key, manifest_signature_payload(manifest), signature_text);
}

// The SHA-256 check runs on the file by path, then the file is read again in full for the HMAC
// check; a SHA mismatch returns before the read.
Status verify_package(std::span<const std::uint8_t> key, const fs::path& package, std::string_view expected_sha256,
                      std::string_view signature_text) {
  if (!TRY(environment::verify_sha256(package, expected_sha256))) return fail(Error::other("升级包 SHA256 校验失败"));
  auto bytes = fsutil::read_file(package);
  if (!bytes) return fail(Error::io(fmt::format("read package {}: {}", package.string(), bytes.error().message())));
  if (!verify_signature(key, *bytes, signature_text)) return fail(Error::other("升级包发布密钥签名校验失败"));
  return ok();
}

std::optional<ReleaseKey> hex_to_key(std::string_view text) {
  std::string_view t = text::trim(text);
  // Exactly 64 characters after trimming are required, giving the 32 key bytes; anything shorter
  // or longer is rejected before parsing.
  if (t.size() != 64) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ReleaseKey key{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = digit(t[2 * i]), lo = digit(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Each pair of hex digits becomes one byte, high digit first: "a3" gives 10*16+3 = 163; upper
    // and lower case digits are both accepted.
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

Result<ReleaseKey> release_key() {
  // A set KESTRO_RELEASE_KEY replaces the build-time key; if it is not valid UTF-8 or not 64 hex
  // digits the call fails instead of falling back to the built-in key.
  if (const char* env = std::getenv("KESTRO_RELEASE_KEY")) {
    const std::string_view value = env;
    auto key = text::is_valid_utf8(value) ? hex_to_key(value) : std::nullopt;
    if (!key) return fail(Error::invalid_state("KESTRO_RELEASE_KEY 不是合法的发布密钥（需要 64 位十六进制）"));
    return *key;
  }
  // The built-in key comes from a compile-time macro that the #error above makes mandatory; it
  // still has to parse as 64 hex digits.
  auto key = hex_to_key(KESTRO_BUILTIN_RELEASE_KEY);
  if (!key) return fail(Error::invalid_state("测试密钥为合法 64 hex"));
  return *key;
}

json::Ordered UpdateDecision::to_json() const {
  json::Ordered j = json::Ordered::object();
  j["current_version"] = optional_text(current_version);
  j["update_available"] = update_available;
  j["force"] = force;
  j["target_version"] = target_version;
  j["channel"] = channel;
  return j;
}

Result<UpdateDecision> UpdateDecision::from_json(const json::Value& v) {
  using D = UpdateDecision;
  return json::read_record<D>(v, "struct UpdateDecision",
                              {json::required("current_version", &D::current_version, read_optional_text),
                               json::required("update_available", &D::update_available, json::as_bool),
                               json::required("force", &D::force, json::as_bool),
                               json::required("target_version", &D::target_version, json::as_string),
                               json::required("channel", &D::channel, json::as_string)});
}

Result<UpdateDecision> check_update(const std::optional<std::string>& current, std::string_view channel,
                                    const UpgradeManifest& manifest) {
  // Only schema 1 is understood; any other value fails before a channel is looked up.
  if (manifest.schema != 1)
    return fail(Error::invalid_state(fmt::format("版本清单 schema {} 不支持（期望 {}）", manifest.schema, 1)));
  const ChannelEntry* entry = manifest.channel(channel);
  if (!entry) return fail(Error::not_found(fmt::format("渠道不存在：{}", channel)));
  UpdateDecision d;
  // With no recorded version, or an empty one, an install is always offered and never forced, and
  // current_version stays unset so it serialises as null.
  if (!current || current->empty()) {
    d.update_available = true;
    d.force = false;
  } else {
    d.current_version = current;
    // Update is offered when compare_versions ranks the channel version above the current one;
    // force compares against latest.force_min_version, not the channel version. Example: current
    // 1.2.0, channel 1.3.0, force_min 1.2.5 gives update_available and force both true.
    d.update_available = compare_versions(entry->version, *current) > 0;
    d.force = compare_versions(*current, manifest.latest.force_min_version) < 0;
  }
  d.target_version = entry->version;
  d.channel = std::string(channel);
  return d;
}

json::Ordered UpgradeOutcome::to_json() const {
  json::Ordered j = json::Ordered::object();
  j["decision"] = decision.to_json();
  j["manifest_signature_ok"] = manifest_signature_ok;
  j["package_sha256_ok"] = package_sha256_ok;
  j["package_signature_ok"] = package_signature_ok;
  install.put_json(j);
  return j;
}

Result<UpgradeOutcome> UpgradeOutcome::from_json(const json::Value& v) {
  using U = UpgradeOutcome;
  // The four outcome fields are read first; the remaining data is then handed to
  // InstallOutcome::from_json.
  UpgradeOutcome out = TRY(json::read_record<U>(
      v, "struct UpgradeOutcome",
      {json::required("decision", &U::decision, UpdateDecision::from_json),
       json::required("manifest_signature_ok", &U::manifest_signature_ok, json::as_bool),
       json::required("package_sha256_ok", &U::package_sha256_ok, json::as_bool),
       json::required("package_signature_ok", &U::package_signature_ok, json::as_bool)}));
  // For an object, every key, including the four already read, is copied into a fresh object for
  // InstallOutcome to parse.
  if (v.is_object()) {
    json::Value rest = json::Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) rest[it.key()] = it.value();
    out.install = TRY(InstallOutcome::from_json(rest));
  } else if (v.is_array() && v.size() >= 4) {
    json::Value rest = json::Value::array();
    for (std::size_t i = 4; i < v.size(); ++i) rest.push_back(v[i]);
    out.install = TRY(InstallOutcome::from_json(rest));
  }
  return out;
}

Result<UpgradeOutcome> upgrade(const AppPaths& paths, std::span<const std::uint8_t> key, const UpgradeManifest& manifest,
                               std::string_view channel, const fs::path& package) {
  // Nothing in the manifest is used until its HMAC signature is present and verifies against the
  // payload, so the channel, version and hash below come only from a verified manifest.
  if (!manifest.manifest_signature) return fail(Error::other("版本清单未签名，拒绝信任"));
  if (!verify_manifest_signature(manifest, key, *manifest.manifest_signature))
    return fail(Error::other("版本清单发布密钥签名校验失败，拒绝升级"));
  const std::optional<std::string> current = current_version(paths);
  UpgradeOutcome out;
  out.decision = TRY(check_update(current, channel, manifest));
  out.manifest_signature_ok = true;
  out.install.target_version = out.decision.target_version;
  out.install.previous_version = out.decision.current_version;
  // When no update is available the package file is never read, and the outcome reports only the
  // decision and a note step.
  if (!out.decision.update_available) {
    out.install.steps.emplace_back("当前已是最新版本，无需升级");
    return out;
  }
  // check_update succeeded for this channel, so the lookup cannot return null here.
  const ChannelEntry& entry = *manifest.channel(channel);
  // One read: the digest, the signature and the install all see the same bytes.
  auto bytes = fsutil::read_file(package);
  if (!bytes) return fail(Error::io(fmt::format("read package: {}", bytes.error().message())));
  // Checks run in order SHA-256, then HMAC, then install; each flag is set only after its check
  // passes, and any failure returns an error instead of a partial outcome.
  if (!TRY(environment::verify_sha256_bytes(*bytes, entry.sha256))) return fail(Error::other("升级包 SHA256 校验失败"));
  out.package_sha256_ok = true;
  if (!verify_signature(key, *bytes, entry.signature)) return fail(Error::other("升级包发布密钥签名校验失败"));
  out.package_signature_ok = true;
  // The package path is passed alongside the bytes already verified, and the channel's version,
  // not the latest block's, becomes the installed version.
  out.install = TRY(install_package_bytes(paths, *bytes, package, entry.version));
  return out;
}

}  // namespace kestro::appinstall
