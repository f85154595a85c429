#include "kestro/credentials.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// ---- finding where the stages could act ------------------------------------
//
// Logs are mostly clean, so the work is finding the few places where a
// stage could act and copying the rest as it is. Each word and prefix is
// found through an anchor: a few of its bytes at a fixed offset, which
// every occurrence shows ("arer" two bytes into "Bearer "). Separators
// (':' and '=') are anchors of their own for the key stage. An anchor is
// only a hint: needles_at and secret_key_before decide.

struct Needle {
  std::string_view text;
  std::size_t anchor;  // offset of the anchor bytes within the text
  std::uint32_t bit;
};

constexpr auto kNeedles = [] {
  std::array<Needle, kAuthWords.size() + kServicePrefixes.size()> all{};
  for (std::size_t i = 0; i < kAuthWords.size(); ++i) {
    const std::string_view w = kAuthWords[i];
    all[i] = {w, w.starts_with("Bearer") || w.starts_with("bearer") ? std::size_t{2} : std::size_t{1},
              std::uint32_t{1} << i};
  }
  for (std::size_t i = 0; i < kServicePrefixes.size(); ++i) {
    all[kAuthWords.size() + i] = {kServicePrefixes[i], 0, std::uint32_t{1} << (kAuthWords.size() + i)};
  }
  return all;
}();

// The needles that occur with their anchor at `i`.
std::uint32_t needles_at(std::string_view s, std::size_t i) {
  // Needles by the first byte of their anchor.
  struct ByAnchor {
    std::array<std::array<std::uint8_t, kNeedles.size() + 1>, 256> lists{};  // indices, then 0xFF
    constexpr ByAnchor() {
      for (auto& l : lists) l.fill(0xFF);
      std::array<std::size_t, 256> used{};
      for (std::size_t k = 0; k < kNeedles.size(); ++k) {
        const auto c = static_cast<unsigned char>(kNeedles[k].text[kNeedles[k].anchor]);
        lists[c][used[c]++] = static_cast<std::uint8_t>(k);
      }
    }
  };
  static constexpr ByAnchor kByAnchor{};
  std::uint32_t bits = 0;
  for (const std::uint8_t k : kByAnchor.lists[static_cast<unsigned char>(s[i])]) {
    if (k == 0xFF) break;
    const Needle& n = kNeedles[k];
    if (i < n.anchor) continue;
    const std::size_t start = i - n.anchor;
    if (s.size() - start < n.text.size()) continue;
    bool same = true;
    for (std::size_t j = 0; j < n.text.size() && same; ++j) same = s[start + j] == n.text[j];
    if (same) bits |= n.bit;
  }
  return bits;
}

// The anchor test at one position, bounds checked; the vector scans below
// test the same bytes 16 or 32 positions at a time.
bool anchor_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return i + k < s.size() ? s[i + k] : '\0'; };
  const auto is = [&](std::string_view w) { return s.size() - i >= w.size() && s.substr(i, w.size()) == w; };
  const char c = s[i];
  return c == ':' || c == '=' || is("arer") || is("asic") || is("oken") ||
         (c == 'g' && b(1) == 'h' && b(3) == '_') || is("gith") || is("sk-") || is("xox") || is("ak_");
}

// Vector scans: each tests a stride of positions at once and answers the
// first stride at or after `i` with an anchor, its bit mask in `mask`, or
// (mask 0) where strides stop fitting: the loads reach one byte before a
// position and three after it, and `i` is at least 1.
using StrideScan = std::size_t (*)(const char* p, std::size_t i, std::size_t n, std::uint32_t& mask);

#if defined(__x86_64__)
std::size_t scan16(const char* p, std::size_t i, std::size_t n, std::uint32_t& mask) {
  const auto load = [](const char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  const auto eq = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const auto both = [](__m128i a, __m128i b) { return _mm_and_si128(a, b); };
  const auto either = [](__m128i a, __m128i b) { return _mm_or_si128(a, b); };
  for (; i + 16 + 3 <= n; i += 16) {
    const char* q = p + i;
    const __m128i v0 = load(q), v1 = load(q + 1), v2 = load(q + 2), v3 = load(q + 3);
    const __m128i a0 = eq(v0, 'a'), k1 = eq(v1, 'k'), e2 = eq(v2, 'e');
    const __m128i sep = either(eq(v0, ':'), eq(v0, '='));
    const __m128i arer = both(both(a0, eq(v1, 'r')), both(e2, eq(v3, 'r')));
    const __m128i asic = both(both(a0, eq(v1, 's')), both(eq(v2, 'i'), eq(v3, 'c')));
    const __m128i oken = both(both(eq(v0, 'o'), k1), both(e2, eq(v3, 'n')));
    const __m128i gh = both(eq(v0, 'g'), either(both(eq(v1, 'h'), eq(v3, '_')),
                                                both(both(eq(v1, 'i'), eq(v2, 't')), eq(v3, 'h'))));
    const __m128i sk = both(both(eq(v0, 's'), k1), eq(v2, '-'));
    const __m128i xox = both(both(eq(v0, 'x'), eq(v1, 'o')), eq(v2, 'x'));
    const __m128i ak = both(both(a0, k1), eq(v2, '_'));
    const __m128i any =
        either(either(either(sep, arer), either(asic, oken)), either(either(gh, sk), either(xox, ak)));
    mask = static_cast<std::uint32_t>(_mm_movemask_epi8(any));
    if (mask != 0) return i;
  }
  mask = 0;
  return i;
}

#pragma GCC push_options
#pragma GCC target("avx2")
// Twice the stride, and a separator counts only when the byte before it
// could end a secret-like key (d, e, l, n, t, y in either case) or be a
// blank or quote between key and separator (the rest never reaches the
// key test's first look).
inline __m256i load(const char* q) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)); }
inline __m256i eq(__m256i v, char c) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)); }
inline __m256i both(__m256i a, __m256i b) { return _mm256_and_si256(a, b); }
inline __m256i either(__m256i a, __m256i b) { return _mm256_or_si256(a, b); }

std::size_t scan32(const char* p, std::size_t i, std::size_t n, std::uint32_t& mask) {
  for (; i + 32 + 3 <= n; i += 32) {
    const char* q = p + i;
    const __m256i v0 = load(q), v1 = load(q + 1), v2 = load(q + 2), v3 = load(q + 3);
    const __m256i before = _mm256_or_si256(load(q - 1), _mm256_set1_epi8(0x20));  // ASCII letters lower-cased
    const __m256i key_end =
        either(either(either(eq(before, 'd'), eq(before, 'e')), either(eq(before, 'l'), eq(before, 'n'))),
               either(either(eq(before, 't'), eq(before, 'y')),
                      either(either(eq(before, ' '), eq(before, static_cast<char>('\t' | 0x20))),
                             either(eq(before, '"'), eq(before, '\'')))));
    const __m256i a0 = eq(v0, 'a'), k1 = eq(v1, 'k'), e2 = eq(v2, 'e');
    const __m256i sep = both(either(eq(v0, ':'), eq(v0, '=')), key_end);
    const __m256i arer = both(both(a0, eq(v1, 'r')), both(e2, eq(v3, 'r')));
    const __m256i asic = both(both(a0, eq(v1, 's')), both(eq(v2, 'i'), eq(v3, 'c')));
    const __m256i oken = both(both(eq(v0, 'o'), k1), both(e2, eq(v3, 'n')));
    const __m256i gh = both(eq(v0, 'g'), either(both(eq(v1, 'h'), eq(v3, '_')),
                                                both(both(eq(v1, 'i'), eq(v2, 't')), eq(v3, 'h'))));
    const __m256i sk = both(both(eq(v0, 's'), k1), eq(v2, '-'));
    const __m256i xox = both(both(eq(v0, 'x'), eq(v1, 'o')), eq(v2, 'x'));
    const __m256i ak = both(both(a0, k1), eq(v2, '_'));
    const __m256i any =
        either(either(either(sep, arer), either(asic, oken)), either(either(gh, sk), either(xox, ak)));
    mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(any));
    if (mask != 0) return i;
  }
  mask = 0;
  return i;
}
#pragma GCC pop_options

struct Stride {
  StrideScan scan;
  std::size_t width;
};

Stride pick_stride() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return {scan32, 32};
  return {scan16, 16};
}
#endif

// Set by tests, so the narrow scan of processors without the wide one is
// checked on every machine.
std::atomic<bool> g_narrow_scan{false};

// Calls visit(i) for every anchor at or after `from`, in order, until
// visit answers true; answers whether it did. The vector scans may pass
// over separators that cannot have a secret-like key before them.
template <class F>
bool for_each_anchor(std::string_view s, std::size_t from, F&& visit) {
  std::size_t i = from;
  if (i == 0 && !s.empty()) {  // the vector loads start one byte back
    if (anchor_at(s, 0) && visit(0)) return true;
    i = 1;
  }
#if defined(__x86_64__)
  static const Stride picked = pick_stride();
  const Stride stride = g_narrow_scan.load(std::memory_order_relaxed) ? Stride{scan16, 16} : picked;
  while (true) {
    std::uint32_t m = 0;
    i = stride.scan(s.data(), i, s.size(), m);
    if (m == 0) break;
    while (m != 0) {
      if (visit(i + static_cast<std::size_t>(__builtin_ctz(m)))) return true;
      m &= m - 1;
    }
    i += stride.width;
  }
#endif
  for (; i < s.size(); ++i) {
    if (anchor_at(s, i) && visit(i)) return true;
  }
  return false;
}

// The first ':' or '=' at or after `from`, or the text's size.
std::size_t find_separator(std::string_view s, std::size_t from) {
  std::size_t i = from;
#if defined(__x86_64__)
  const __m128i colon = _mm_set1_epi8(':'), equals = _mm_set1_epi8('=');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const auto m = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, colon), _mm_cmpeq_epi8(v, equals))));
    if (m != 0) return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
#endif
  while (i < s.size() && s[i] != ':' && s[i] != '=') ++i;
  return i;
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

constexpr std::uint32_t pack3(char a, char b, char c) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 | static_cast<unsigned char>(c);
}

// The last three letters of every listed key and ending, packed, each once.
struct SecretEndings3 {
  std::array<std::uint32_t, kSecretKeys.size() + kSecretKeyEndings.size()> packed{};
  std::size_t count = 0;
  constexpr SecretEndings3() {
    const auto add = [&](std::string_view w) {
      const std::uint32_t x = pack3(w[w.size() - 3], w[w.size() - 2], w[w.size() - 1]);
      for (std::size_t i = 0; i < count; ++i) {
        if (packed[i] == x) return;
      }
      packed[count++] = x;
    };
    for (std::string_view k : kSecretKeys) add(k);
    for (std::string_view e : kSecretKeyEndings) add(e);
  }
};

bool is_secret_key(std::string_view key) {
  if (key.size() < 3) return false;
  // Every secret-like key ends in one of these letters: most keys are out
  // after one look.
  switch (key.back() | 0x20) {
    case 'd': case 'e': case 'l': case 'n': case 't': case 'y': break;
    default: return false;
  }
  // A key not ending in the last three letters of a listed key or ending
  // ("request_id", "priority") is out after one more look.
  static constexpr SecretEndings3 kEndings3{};
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const std::size_t z = key.size();
  const std::uint32_t last3 = pack3(lower(key[z - 3]), lower(key[z - 2]), lower(key[z - 1]));
  bool ending_known = false;
  for (std::size_t i = 0; i < kEndings3.count; ++i) ending_known |= kEndings3.packed[i] == last3;
  if (!ending_known) return false;
  // Only the tail decides: no listed key or ending is longer than it.
  constexpr std::size_t kTail = 16;
  char buf[kTail];
  const std::size_t n = std::min(key.size(), kTail);
  for (std::size_t i = 0; i < n; ++i) {
    const char c = key[key.size() - n + i];
    buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Plain loops: these compares run for many keys of a log, and a library
  // call per compare costs more than the compare.
  const auto same = [&](const char* at, std::string_view w) {
    for (std::size_t j = 0; j < w.size(); ++j) {
      if (at[j] != w[j]) return false;
    }
    return true;
  };
  if (key.size() <= kTail) {
    for (std::string_view k : kSecretKeys) {
      if (k.size() == n && same(buf, k)) return true;
    }
  }
  for (std::string_view e : kSecretKeyEndings) {
    if (e.size() <= n && same(buf + n - e.size(), e)) return true;
  }
  return false;
}

// Whether a separator at `sep` has a secret-like key before it: the key
// stage's own reading of a key (quotes and blanks between it and the
// separator skipped).
bool secret_key_before(std::string_view in, std::size_t sep) {
  std::size_t key_end = sep;
  while (key_end > 0 && (in[key_end - 1] == ' ' || in[key_end - 1] == '\t' || in[key_end - 1] == '"' ||
                         in[key_end - 1] == '\'')) {
    --key_end;
  }
  if (key_end == 0) return false;
  switch (in[key_end - 1] | 0x20) {  // the first look of is_secret_key, before walking the key
    case 'd': case 'e': case 'l': case 'n': case 't': case 'y': break;
    default: return false;
  }
  std::size_t key_start = key_end;
  while (key_start > 0 && is_key_char(in[key_start - 1])) --key_start;
  return is_secret_key(in.substr(key_start, key_end - key_start));
}

// A value ends at any white space, as the runs of the other stages do:
// ended only at ASCII blanks, a value followed by a no-break or
// ideographic space ran on over the next key, whose secret then stayed.
bool is_value_end(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return c == ',' || c == ';' || (c >= 0x09 && c <= 0x0D) || c == ' ';
  return space_len(s, i) != 0;
}

// The white space left standing between the separator and the value: tabs
// and blanks, and any other white space but line feed, form feed and
// carriage return (which have always ended the value where it would
// begin). Were a value to begin at a no-break space, it would be empty and
// the secret behind that space would stay.
std::size_t leading_blank_len(std::string_view s, std::size_t i) {
  const char c = s[i];
  if (c == ' ' || c == '\t' || c == '\v') return 1;
  return static_cast<unsigned char>(c) >= 0x80 ? space_len(s, i) : 0;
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
    const std::size_t sep = find_separator(in, scan);
    if (sep >= in.size()) break;
    scan = sep + 1;
    if (!secret_key_before(in, sep)) continue;

    if (!changed) {
      out.clear();
      out.reserve(in.size() + kMarker.size());
      changed = true;
    }
    std::size_t v = sep + 1;
    while (v < in.size()) {
      const std::size_t blank = leading_blank_len(in, v);
      if (blank == 0) break;
      v += blank;
    }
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
    while (end < in.size() && !is_value_end(in, end)) ++end;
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
  std::uint32_t present = 0;
  for_each_anchor(block, 0, [&](std::size_t i) {
    present |= needles_at(block, i);
    return false;
  });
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

// Whether the stages could change anything in the line holding anchor `i`.
bool acts_at(std::string_view text, std::size_t i) {
  const char c = text[i];
  if (c == ':' || c == '=') return secret_key_before(text, i);
  return needles_at(text, i) != 0;
}

std::string redact(std::string_view text) {
  // Lines are independent, and a line where no stage could act comes out as
  // it went in. So the text is copied as it is up to the next line where a
  // stage could act; that line, with any such lines right after it, goes
  // through the stages as one block, kept small enough to stay in cache
  // while all stages pass over it.
  constexpr std::size_t kBlock = 64 * 1024;
  std::string out;
  out.reserve(text.size() + 64);
  std::string scratch[2];
  std::size_t copied = 0;  // everything before this is in `out`; a line start
  const auto next_active_line = [&](std::size_t from) -> std::size_t {
    std::size_t found = std::string_view::npos;
    for_each_anchor(text, from, [&](std::size_t i) {
      if (!acts_at(text, i)) return false;
      found = i;
      return true;
    });
    return found;
  };
  const auto line_end = [&](std::size_t i) {
    const void* lf = std::memchr(text.data() + i, '\n', text.size() - i);
    return lf == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
  };
  std::size_t hit = next_active_line(0);
  while (hit != std::string_view::npos) {
    std::size_t start = copied;
    if (hit > copied) {
      if (const void* lf = ::memrchr(text.data() + copied, '\n', hit - copied)) {
        start = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
      }
    }
    std::size_t end = line_end(hit);
    hit = end < text.size() ? next_active_line(end) : std::string_view::npos;
    // The next active line joins the block when it follows right after.
    while (hit != std::string_view::npos && end - start < kBlock &&
           std::memchr(text.data() + end, '\n', hit - end) == nullptr) {
      end = line_end(hit);
      hit = end < text.size() ? next_active_line(end) : std::string_view::npos;
    }
    out.append(text.substr(copied, start - copied));
    redact_block(text.substr(start, end - start), scratch, out);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

bool detail::use_narrow_scan(bool narrow) { return g_narrow_scan.exchange(narrow); }

}  // namespace credentials
}  // namespace kestro
