#include "kestro/credentials.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstring>
#include <string.h>

#include "kestro/text.hpp"

namespace kestro {

Result<std::optional<std::string>> WinCredStore::get(std::string_view name) { return credentials::win::store_get(name); }
Status WinCredStore::set(std::string_view name, std::string_view value) {
  return credentials::win::store_set(name, value);
}
Status WinCredStore::remove(std::string_view name) { return credentials::win::store_delete(name); }

Result<Bytes> DpapiCipher::protect(std::span<const std::uint8_t> plain) { return credentials::win::dpapi_protect(plain); }
Result<Bytes> DpapiCipher::unprotect(std::span<const std::uint8_t> blob) {
  return credentials::win::dpapi_unprotect(blob);
}

namespace credentials {

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hex_encode(std::string_view bytes) { return text::hex_lower(bytes); }

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

bool random_bytes(std::span<std::uint8_t> buffer) {
  // RAND_bytes takes an int count; larger buffers are filled in pieces.
  while (!buffer.empty()) {
    const std::size_t n = std::min<std::size_t>(buffer.size(), INT_MAX);
    if (RAND_bytes(buffer.data(), static_cast<int>(n)) != 1) return false;
    buffer = buffer.subspan(n);
  }
  return true;
}

Result<std::optional<std::string>> master_key(SecretStore& store) { return store.get(kMasterKeyItem); }

Result<bool> ensure_master_key(SecretStore& store) {
  const auto current = TRY(store.get(kMasterKeyItem));
  if (current && !text::is_blank(*current)) return true;
  std::array<std::uint8_t, 32> key{};
  if (!random_bytes(key)) {
    return fail(Error::storage("RAND_bytes failed (no random bytes for the master key)"));
  }
  std::string hex = hex_encode(key);
  const Status stored = store.set(kMasterKeyItem, hex);
  OPENSSL_cleanse(hex.data(), hex.size());
  OPENSSL_cleanse(key.data(), key.size());
  TRY(stored);
  return false;
}


// ---- redaction ------------------------------------------------------------
//
// Every stage keeps lines apart: the words and prefixes hold no line feed,
// each dropped run stops at white space, and the key stage never looks
// past a line's end. So each stage runs over the whole text at once, which
// gives the same result as running the stages line by line.
namespace {

constexpr std::string_view kMarker = "[REDACTED]";

constexpr std::array<std::string_view, 6> kAuthWords = {"Bearer ", "bearer ", "Basic ", "basic ", "Token ", "token "};

constexpr std::array<std::string_view, 13> kServicePrefixes = {
    "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "sk-", "xoxb-", "xoxp-", "xoxr-", "xoxs-", "xoxa-", "ak_"};

constexpr std::array<std::string_view, 24> kSecretKeys = {
    "pwd",         "token",        "passwd",        "secret",        "apikey",        "api_key",
    "api-key",     "password",     "access_key",    "access-key",    "secret_key",    "secret-key",
    "passphrase",  "credential",   "master_key",    "master-key",    "private_key",   "private-key",
    "access_token", "access-token", "refresh_token", "refresh-token", "client_secret", "client-secret"};

constexpr std::array<std::string_view, 12> kSecretKeyEndings = {
    "_token",  "-token",  "_secret",     "-secret",     "_password", "-password",
    "_passwd", "-passwd", "_key",        "-key",        "_credential", "-credential"};

std::size_t find(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  const void* hit = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
}

// Length of the Unicode white-space character at s[i], or 0.
std::size_t space_len(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = b(i);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c < 0xC2) return 0;
  if (c == 0xC2) return b(i + 1) == 0x85 || b(i + 1) == 0xA0 ? 2 : 0;
  if (c == 0xE1) return b(i + 1) == 0x9A && b(i + 2) == 0x80 ? 3 : 0;
  if (c == 0xE2) {
    const unsigned c1 = b(i + 1), c2 = b(i + 2);
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    return c1 == 0x81 && c2 == 0x9F ? 3 : 0;
  }
  if (c == 0xE3) return b(i + 1) == 0x80 && b(i + 2) == 0x80 ? 3 : 0;
  return 0;
}

// End of the run that starts at `i` and stops before white space or one of
// the ASCII `stops`.
std::size_t run_end(std::string_view s, std::size_t i, std::string_view stops) {
  while (i < s.size()) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (stops.find(c) != std::string_view::npos || space_len(s, i) != 0) return i;
    } else if (space_len(s, i) != 0) {
      return i;
    }
    ++i;
  }
  return i;
}

// Stages 1 and 3: every occurrence of `needle` is followed by the marker in
// place of the run after it; `keep_needle` says whether the needle stays.
// Returns false (and leaves `out` alone) when the needle does not occur.
bool mask_after(std::string_view in, std::string_view needle, bool keep_needle, std::string_view stops,
                std::string& out) {
  std::size_t hit = find(in, needle, 0);
  if (hit == std::string_view::npos) return false;
  out.clear();
  out.reserve(in.size() + kMarker.size());
  std::size_t pos = 0;
  while (hit != std::string_view::npos) {
    out.append(in.substr(pos, hit - pos));
    if (keep_needle) out.append(needle);
    out.append(kMarker);
    pos = run_end(in, hit + needle.size(), stops);
    hit = find(in, needle, pos);
  }
  out.append(in.substr(pos));
  return true;
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_secret_key(std::string_view key) {
  if (key.size() < 3) return false;
  // Every secret-like key ends in one of these letters: most keys are out
  // after one look.
  switch (key.back() | 0x20) {
    case 'd': case 'e': case 'l': case 'n': case 't': case 'y': break;
    default: return false;
  }
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view k : kSecretKeys) {
    if (lower == k) return true;
  }
  for (std::string_view e : kSecretKeyEndings) {
    if (lower.ends_with(e)) return true;
  }
  return false;
}

bool is_value_end(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ',' || c == ';';
}

// Stage 2: values of secret-like keys. Returns false when nothing changed.
bool mask_key_values(std::string_view in, std::string& out) {
  bool changed = false;
  std::size_t pos = 0;  // copied up to here
  std::size_t scan = 0;
  // The end of the line a quoted value starts on, looked up once per line:
  // looking it up for every value made long lines quadratic.
  std::size_t line_end = 0;
  bool line_known = false;
  while (true) {
    std::size_t sep = scan;
    while (sep < in.size() && in[sep] != ':' && in[sep] != '=') ++sep;
    if (sep >= in.size()) break;
    scan = sep + 1;

    std::size_t key_end = sep;
    while (key_end > 0 && (in[key_end - 1] == ' ' || in[key_end - 1] == '\t' || in[key_end - 1] == '"' ||
                           in[key_end - 1] == '\'')) {
      --key_end;
    }
    std::size_t key_start = key_end;
    while (key_start > 0 && is_key_char(in[key_start - 1])) --key_start;
    if (!is_secret_key(in.substr(key_start, key_end - key_start))) continue;

    if (!changed) {
      out.clear();
      out.reserve(in.size() + kMarker.size());
      changed = true;
    }
    std::size_t v = sep + 1;
    while (v < in.size() && (in[v] == ' ' || in[v] == '\t')) ++v;
    out.append(in.substr(pos, v - pos));  // up to the separator and the blanks after it
    if (v >= in.size()) {
      out.append(kMarker);
      pos = scan = in.size();
      break;
    }
    const char first = in[v];
    if (first == '"' || first == '\'') {
      if (!line_known || v >= line_end) {
        line_end = in.find('\n', v + 1);
        if (line_end == std::string_view::npos) line_end = in.size();
        line_known = true;
      }
      const std::size_t close = in.substr(0, line_end).find(first, v + 1);
      out.push_back(first);
      out.append(kMarker);
      if (close != std::string_view::npos) {
        out.push_back(first);
        pos = scan = close + 1;
      } else {
        // No closing quote on this line: the rest of the line goes, the
        // line feed stays.
        pos = scan = line_end;
      }
      continue;
    }
    std::size_t end = v;
    while (end < in.size() && !is_value_end(in[end])) ++end;
    out.append(kMarker);
    pos = scan = end;
  }
  if (changed) out.append(in.substr(pos));
  return changed;
}

// Which words and prefixes occur in a block: bit i for kAuthWords[i], bit
// 6 + i for kServicePrefixes[i]. One pass finds them all, so the stages
// below only pass over the block for those present. The masking never makes
// a new occurrence (the marker holds none of their letters in a usable
// order), so what is absent here stays absent.
std::uint32_t needles_present(std::string_view block) {
  struct Table {
    std::array<std::vector<std::pair<std::string_view, std::uint32_t>>, 256> by_first;
    Table() {
      for (std::size_t i = 0; i < kAuthWords.size(); ++i) {
        by_first[static_cast<unsigned char>(kAuthWords[i][0])].emplace_back(kAuthWords[i], 1u << i);
      }
      for (std::size_t i = 0; i < kServicePrefixes.size(); ++i) {
        by_first[static_cast<unsigned char>(kServicePrefixes[i][0])].emplace_back(kServicePrefixes[i],
                                                                                   1u << (kAuthWords.size() + i));
      }
    }
  };
  static const Table table;
  std::uint32_t present = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const auto& candidates = table.by_first[static_cast<unsigned char>(block[i])];
    if (candidates.empty()) continue;
    if (i + 1 >= block.size()) break;  // every needle is longer than one byte
    const std::string_view rest = block.substr(i);
    for (const auto& [needle, bit] : candidates) {
      if (rest[1] == needle[1] && rest.starts_with(needle)) present |= bit;
    }
  }
  return present;
}

// The stages over one block of whole lines; the result is appended to
// `out`. Two scratch buffers take turns as a stage's output.
void redact_block(std::string_view block, std::string (&scratch)[2], std::string& out) {
  const std::uint32_t present = needles_present(block);
  std::string_view cur = block;
  int spare = 0;
  const auto took = [&] {
    cur = scratch[spare];
    spare ^= 1;
  };
  for (std::size_t i = 0; i < kAuthWords.size(); ++i) {
    if ((present >> i & 1) && mask_after(cur, kAuthWords[i], true, "\"',;", scratch[spare])) took();
  }
  if (mask_key_values(cur, scratch[spare])) took();
  for (std::size_t i = 0; i < kServicePrefixes.size(); ++i) {
    if ((present >> (kAuthWords.size() + i) & 1) &&
        mask_after(cur, kServicePrefixes[i], false, "\"')],;}", scratch[spare])) {
      took();
    }
  }
  out.append(cur);
}

}  // namespace

std::string redact(std::string_view text) {
  // Lines are independent, so the text is worked in blocks of whole lines
  // that stay in cache while all stages pass over them.
  constexpr std::size_t kBlock = 64 * 1024;
  std::string out;
  out.reserve(text.size() + 64);
  std::string scratch[2];
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + kBlock);
    if (end < text.size()) {
      const std::size_t last_lf = text.rfind('\n', end - 1);
      if (last_lf != std::string_view::npos && last_lf >= start) {
        end = last_lf + 1;
      } else {  // one line longer than a block
        const std::size_t next_lf = text.find('\n', end);
        end = next_lf == std::string_view::npos ? text.size() : next_lf + 1;
      }
    }
    redact_block(text.substr(start, end - start), scratch, out);
    start = end;
  }
  return out;
}
}  // namespace credentials
}  // namespace kestro
