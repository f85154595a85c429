/*
 * UTF-8 text helpers built on one validator: valid_sequence checks a single sequence against the
 * well-formed byte ranges, and code_point decodes a sequence only after that check has passed.
 * Decoding, validation, trimming, splitting and character-counted prefixes all walk the input
 * through these two. Each of them treats every maximal invalid prefix as one unit, so invalid
 * bytes either become replacement output or stop the walk. The remaining helpers format durations
 * and bytes and test for NUL.
 */
#include "kestro/text.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace kestro::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at s[i], or 0 with `bad` set to
// the length of the maximal invalid prefix to replace.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // lo and hi narrow only the first continuation byte, and the rest keep 0x80..0xBF. E0 and F0
  // raise the floor to refuse overlong forms, ED lowers the ceiling to refuse surrogates, and F4
  // lowers it so nothing above U+10FFFF passes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5..FF and stray continuation bytes start no sequence, and bad stays 1.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of input is invalid; bad then covers the lead plus every
    // continuation byte already accepted.
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    // Example: for E2 82 41, E2 needs two continuation bytes and 82 is accepted, so bad becomes 2.
    // Then 41 fails, so the caller replaces the two bytes E2 82 and resumes at 41.
    bad = k + 1;
  }
  return need + 1;
}

// Code point of the UTF-8 sequence at s[i] (known valid), and its length.
char32_t code_point(std::string_view s, std::size_t i, std::size_t& len) {
  // Relies on valid_sequence having passed: the lead-byte range alone picks the length, and
  // continuation bytes are not checked again.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  char32_t c = b(i);
  if (c < 0x80) { len = 1; return c; }
  if (c < 0xE0) { len = 2; return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F); }
  if (c < 0xF0) { len = 3; return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F); }
  len = 4;
  return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
}

}  // namespace

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Valid sequences are copied unchanged and each maximal invalid prefix becomes one copy of
// kReplacement, so the output can be longer than the input when a single bad byte expands to
// three.
std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII runs.
    std::size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    out.append(s.substr(i, j - i));
    i = j;
    if (i >= s.size()) break;
    std::size_t bad;
    if (std::size_t n = valid_sequence(s, i, bad)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

// Stops at the first invalid sequence; an empty string is valid.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, bad;
  while (i < s.size()) {
    std::size_t n = valid_sequence(s, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad, len;
    // An invalid sequence is never treated as whitespace, so it ends the trim.
    if (!valid_sequence(s, i, bad)) break;
    if (!is_space(code_point(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  // Walks back at most three continuation bytes to find a lead, then accepts the sequence only if
  // it is valid and ends exactly at end; otherwise trimming stops and any malformed tail stays in
  // place.
  while (end > 0) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t bad, len;
    if (valid_sequence(s, start, bad) != end - start) break;
    if (!is_space(code_point(s, start, len))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// True for empty input and for input made only of is_space code points.
bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string duration_text(std::chrono::nanoseconds d) {
  // Integer part and nanosecond fraction, printed without trailing zeros.
  auto fmt_decimal = [](std::uint64_t whole, std::uint64_t frac, std::uint64_t frac_scale, std::string_view unit) {
    std::string out = fmt::format("{}", whole);
    if (frac) {
      std::string digits;
      // The first digit uses a tenth of the scale, and the loop stops once the remainder is zero.
      // Example: 1,005,000,000 ns gives whole 1 and frac 5,000,000, so the digits are 0, 0, 5 and
      // the result is 1.005s.
      for (std::uint64_t scale = frac_scale / 10; scale > 0 && frac > 0; scale /= 10) {
        digits.push_back(static_cast<char>('0' + frac / scale));
        frac %= scale;
      }
      out += "." + digits;
    }
    return out + std::string(unit);
  };
  // Negative durations print as 0ns.
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  // The largest unit the value reaches is chosen: 999 ns stays 999ns, while 1,500 ns becomes 1.5
  // in the microsecond-scale unit.
  if (ns >= 1'000'000'000) return fmt_decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return fmt_decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return fmt_decimal(ns / 1'000, ns % 1'000, 1'000, "\xC2\xB5s");
  return fmt::format("{}ns", ns);
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two lowercase digits per byte, high nibble first; empty input gives an empty string.
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[c >> 4];
    out[2 * i + 1] = kDigits[c & 0x0F];
  }
  return out;
}

bool contains_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Same walk as decode_lossy, but it yields code points, and each maximal invalid prefix becomes
// one U+FFFD.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad, len;
    if (valid_sequence(s, i, bad)) {
      out.push_back(code_point(s, i, len));
      i += len;
    } else {
      out.push_back(U'\uFFFD');
      i += bad;
    }
  }
  return out;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t bad, len = 0;
    const bool space = valid_sequence(s, i, bad) && is_space(code_point(s, i, len));
    // A non-space step advances by the decoded length for valid text, or by the invalid prefix
    // length and at least one byte, so the loop always progresses.
    if (!space) len = len ? len : std::max<std::size_t>(bad, 1);
    // Runs of whitespace separate words. Invalid bytes count as word bytes, and leading or
    // trailing whitespace produces no empty word.
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

// Counts n characters, with each valid sequence or maximal invalid prefix counting as one, and
// returns that byte prefix; an n past the end returns the whole string.
std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    std::size_t bad;
    const std::size_t len = valid_sequence(s, i, bad);
    i += len ? len : bad;
  }
  return s.substr(0, i);
}

}  // namespace kestro::text
