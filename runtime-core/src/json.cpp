/*
 * Wraps the JSON library's parsing and dumping in Result-returning functions, and builds serialize
 * errors plus typed readers over parsed values. Every parse first runs check_text, which refuses
 * NUL bytes and nesting deeper than kMaxDepth. Only then does the library parser see the text, and
 * any exception it throws becomes Error::serialize with the bracketed tag removed. parse_strict
 * also collects the keys of each open object through the parser callback, so it can report a
 * duplicate key. The as_* readers and error builders share unexpected() and one_of(), so every
 * message names the found value and the expected alternatives in the same form.
 */
#include "kestro/json.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace kestro::json {
namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ";
// the text after it is what a reader of our errors needs.
std::string strip_exception_tag(std::string_view what) {
  // Only a message that starts with '[' and contains "] " loses its prefix; any other message is
  // returned whole.
  if (!what.empty() && what.front() == '[') {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// The shortest digits that read back as `d`, written as a plain decimal with
// a point ("100000000000000000000.0", "0.0000001"), never with an exponent.
std::string float_text(double d) {
  // fmt may choose exponent form for very large or very small magnitudes, and that form is
  // rewritten below as plain digits.
  std::string s = fmt::format("{}", d);
  const auto e = s.find_first_of("eE");
  if (e != std::string::npos) {
    const int exp = std::stoi(s.substr(e + 1));
    std::string mant = s.substr(0, e);
    std::string sign;
    if (!mant.empty() && mant.front() == '-') {
      sign = "-";
      mant.erase(0, 1);
    }
    const auto dot = mant.find('.');
    std::string digits = mant;
    int int_len = static_cast<int>(mant.size());
    if (dot != std::string::npos) {
      digits.erase(dot, 1);
      int_len = static_cast<int>(dot);
    }
    const int point = int_len + exp;  // digits before the point
    if (point <= 0) {
      s = sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
      s = sign + digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
      // The point falls inside the digits: mant "1.2345" with exp 2 gives point 3 and the text
      // "123.45".
      s = sign + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
  }
  // The check looks for the characters '.', 'i' and 'n', so "inf", "-inf" and "nan" are left
  // alone, while an integral value such as "3" becomes "3.0".
  if (s.find_first_of(".in") == std::string::npos) s += ".0";
  return s;
}

// Values from outside are refused past this depth before they are parsed:
// a deeper value would overflow the stack of every recursive walk over it
// (copy, comparison, writing).
constexpr std::size_t kMaxDepth = 512;

// This is a raw bracket count, not validation. It ignores brackets inside strings, and a closer
// seen at depth 0 is ignored rather than driving the count negative.
Status check_depth(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth)
        return fail(Error::serialize(fmt::format("JSON nested deeper than {} levels at byte {}", kMaxDepth, i)));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

// A raw NUL is invalid anywhere in JSON, but the parser takes it for the end
// of its input: "{"a":1}\0{"a":2}" would read as its first value, whatever
// followed. The text is refused whole instead.
Status check_no_nul(std::string_view text) {
  if (const auto at = text.find('\0'); at != std::string_view::npos)
    return fail(Error::serialize(fmt::format("JSON text holds a NUL byte at byte {}", at)));
  return {};
}

// What every parse checks before the parser sees the text.
Status check_text(std::string_view text) {
  TRY(check_no_nul(text));
  return check_depth(text);
}

// J is Value or Ordered, so both plain and order-keeping parses get the same checks and the same
// error conversion.
template <class J>
Result<J> parse_as(std::string_view text) {
  TRY(check_text(text));
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::serialize(strip_exception_tag(e.what())));
  }
}

}  // namespace

Result<Value> parse(std::string_view text) { return parse_as<Value>(text); }
Result<Ordered> parse_ordered(std::string_view text) { return parse_as<Ordered>(text); }

Result<Value> parse_strict(std::string_view text) {
  // This is a stack with one key list per object that is open. Keys are compared only within their
  // own object, so the same key in a sibling or nested object is not a duplicate.
  std::vector<std::vector<std::string>> open_objects;
  std::optional<std::string> duplicate;
  auto watch = [&](int, Value::parse_event_t event, Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Value::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Value::parse_event_t::key: {
        // A key event always comes inside an object, after its object_start, so back() has an
        // entry.
        auto& keys = open_objects.back();
        const auto& key = parsed.get_ref<const std::string&>();
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
          // Only the first duplicate is kept, and parsing goes on. If a syntax error follows, the
          // exception wins and that error is reported instead.
          if (!duplicate) duplicate = key;
        } else {
          keys.push_back(key);
        }
        break;
      }
      default: break;
    }
    // Returning true keeps every parsed element; the callback only observes.
    return true;
  };
  TRY(check_text(text));
  try {
    Value v = Value::parse(text.begin(), text.end(), watch);
    if (duplicate) return fail(duplicate_field(*duplicate));
    return v;
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::serialize(strip_exception_tag(e.what())));
  }
}

// An indent of -1 writes compact output. The replace handler puts U+FFFD in place of invalid UTF-8
// instead of throwing, so dumping never fails on bad string bytes.
std::string dump(const Value& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string dump(const Ordered& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string pretty(const Value& v) { return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string pretty(const Ordered& v) { return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

// Describes the found value for error messages. Floats go through float_text, so 1e20 shows as
// `100000000000000000000.0`.
std::string unexpected(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Value::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    case Value::value_t::discarded: return "null";
  }
  return "null";
}

Error invalid_type(const Value& found, std::string_view expected) {
  return Error::serialize(fmt::format("invalid type: {}, expected {}", unexpected(found), expected));
}

Error invalid_value(const Value& found, std::string_view expected) {
  return Error::serialize(fmt::format("invalid value: {}, expected {}", unexpected(found), expected));
}

Error invalid_length(std::size_t len, std::string_view expected) {
  return Error::serialize(fmt::format("invalid length {}, expected {}", len, expected));
}

Error missing_field(std::string_view field) { return Error::serialize(fmt::format("missing field `{}`", field)); }

Error duplicate_field(std::string_view field) { return Error::serialize(fmt::format("duplicate field `{}`", field)); }

namespace {
// Gives `a` for one name, `a` or `b` for two, and "one of `a`, `b`, `c`" for more. Callers handle
// the empty case before calling.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}
}  // namespace

Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) return Error::serialize(fmt::format("unknown variant `{}`, there are no variants", variant));
  return Error::serialize(fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected)));
}

Error unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return Error::serialize(fmt::format("unknown field `{}`, there are no fields", field));
  return Error::serialize(fmt::format("unknown field `{}`, expected {}", field, one_of(expected)));
}

Result<std::string> as_string(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> as_bool(const Value& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// The parser stores non-negative integers as unsigned, so those above the i64 maximum, such as
// 9223372036854775808, are refused as invalid values rather than wrapping.
Result<std::int64_t> as_i64(const Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail(invalid_value(v, "i64"));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return fail(invalid_type(v, "i64"));
}

Result<std::uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A value built in code may hold a non-negative number as signed.
  if (v.is_number_integer()) {
    if (auto i = v.get<std::int64_t>(); i >= 0) return static_cast<std::uint64_t>(i);
    return fail(invalid_value(v, "u64"));  // negative
  }
  return fail(invalid_type(v, "u64"));
}

Result<std::uint32_t> as_u32(const Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max()) return fail(invalid_value(v, "u32"));
    return static_cast<std::uint32_t>(u);
  }
  if (v.is_number_integer()) return fail(invalid_value(v, "u32"));
  return fail(invalid_type(v, "u32"));
}

Result<double> as_f64(const Value& v) {
  // Integers are also accepted and converted, so 3 reads as 3.0.
  if (v.is_number()) return v.get<double>();
  return fail(invalid_type(v, "f64"));
}

Result<std::vector<std::string>> as_string_list(const Value& v) { return as_list(v, as_string); }

Result<std::map<std::string, std::string>> as_string_map(const Value& v) {
  if (!v.is_object()) return fail(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  // The first non-string value ends the loop and returns its error through TRY. Object keys are
  // already unique, so emplace never drops an entry.
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), TRY(as_string(it.value())));
  return out;
}

// Accepts either a bare string "A" or a single-key map {"A": ...} and returns the index of that
// name in names. The map's value is not read here.
Result<std::size_t> as_variant(const Value& v, std::string_view type_name, std::span<const std::string_view> names) {
  const Value* name = &v;
  // The key is copied into a local so that name has a Value to point at that lives until the
  // lookup ends.
  Value key;
  if (v.is_object()) {
    // Both an empty map and one with several keys fail here, before any name lookup.
    if (v.size() != 1) return fail(invalid_value(v, "map with a single key"));
    key = v.begin().key();
    name = &key;
  } else if (!v.is_string()) {
    return fail(invalid_type(v, type_name));
  }
  const auto& text = name->get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The first match wins, so a name listed twice resolves to its lower index.
    if (names[i] == text) return i;
  }
  return fail(unknown_variant(text, names));
}

}  // namespace kestro::json
