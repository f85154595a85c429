// Small text helpers shared by every module.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::text {

// UTF-8 decoding that never fails: each maximal invalid subsequence becomes
// one U+FFFD, as Rust's from_utf8_lossy does.
std::string decode_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Removes Unicode white space (not only ASCII) at both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);

// "30s", "1.5s", "500ms", "1.000000001s", "250µs", "7ns", "0ns".
std::string duration_text(std::chrono::nanoseconds d);

// Lower-case hexadecimal of bytes.
std::string hex_lower(std::string_view bytes);

bool contains_nul(std::string_view s);

// Unicode White_Space (the set trim() removes).
bool is_space(char32_t c);
// The code points of a UTF-8 text; each invalid subsequence is one U+FFFD.
std::u32string code_points(std::string_view s);
// The words between runs of Unicode white space; no empty words.
std::vector<std::string_view> split_whitespace(std::string_view s);
// The first `n` characters (code points; an invalid subsequence counts as one).
std::string_view take_chars(std::string_view s, std::size_t n);

}  // namespace kestro::text
