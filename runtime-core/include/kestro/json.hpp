// JSON on top of nlohmann/json: parsing and writing helpers, and a typed
// reader layer whose failure texts are the reader texts the records quote
// ("missing field `ok`", "invalid type: null, expected struct WireTask",
// "invalid length 0, expected struct WireResult with 8 elements", ...).
//
// Two value types are in use: `Value` keeps object keys sorted (ascending
// byte order), `Ordered` keeps them in insertion order, for records written
// in their declared field order.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestro/error.hpp"

namespace kestro::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Parses one JSON document; failure is Serialize with the parser's text.
// Every parse refuses a value nested deeper than 512 arrays and objects
// ("JSON nested deeper than 512 levels at byte {}"): values from outside
// can then never overflow the stack of a walk over them. A text holding a
// NUL byte anywhere is refused whole ("JSON text holds a NUL byte at byte
// {}"), never read up to it.
Result<Value> parse(std::string_view text);
Result<Ordered> parse_ordered(std::string_view text);
// Like parse, but a key repeated within one object is refused with
// "duplicate field `{}`": records read from text refuse a field given twice,
// where a plain parse would silently keep the last one.
Result<Value> parse_strict(std::string_view text);

// Compact text, no blanks. Invalid UTF-8 inside strings is replaced, never thrown.
std::string dump(const Value& v);
std::string dump(const Ordered& v);
// Indented by two spaces, no trailing newline.
std::string pretty(const Value& v);
std::string pretty(const Ordered& v);

// ---- reader texts -------------------------------------------------------

// How a found value is described: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected(const Value& v);
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_length(std::size_t len, std::string_view expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
Error unknown_field(std::string_view field, std::span<const std::string_view> expected);

// ---- primitive readers ---------------------------------------------------

Result<std::string> as_string(const Value& v);  // expected "a string"
Result<bool> as_bool(const Value& v);           // expected "a boolean"
Result<std::int64_t> as_i64(const Value& v);    // expected "i64"
Result<std::uint64_t> as_u64(const Value& v);   // expected "u64"
Result<std::uint32_t> as_u32(const Value& v);   // expected "u32"
Result<double> as_f64(const Value& v);          // expected "f64"; integers accepted
Result<std::vector<std::string>> as_string_list(const Value& v);  // expected "a sequence"
Result<std::map<std::string, std::string>> as_string_map(const Value& v);  // expected "a map"
inline Result<Value> as_any(const Value& v) { return v; }

// A JSON array read element by element with `read`.
template <class F>
auto as_list(const Value& v, F&& read) -> Result<std::vector<typename std::invoke_result_t<F&, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Value&>::value_type;
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(TRY(read(item)));
  return out;
}

// null reads as absent; anything else through `read`.
template <class F>
auto as_optional(const Value& v, F&& read) -> Result<std::optional<typename std::invoke_result_t<F&, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Value&>::value_type;
  if (v.is_null()) return std::optional<T>{};
  return std::optional<T>{TRY(read(v))};
}

// A unit variant by name: a string, or an object whose single key is the
// name. Returns the index into `names`. `type_name` is e.g. "enum CheckStatus".
Result<std::size_t> as_variant(const Value& v, std::string_view type_name, std::span<const std::string_view> names);

// ---- records -------------------------------------------------------------

// One field of a record reader. `read` fills the field of the record from
// the JSON value found for it.
template <class T>
struct Field {
  std::string_view name;
  std::function<Status(const Value&, T&)> read;
  bool required = false;
};

// A field bound to a member through a value reader such as as_string.
template <class T, class M, class F>
Field<T> field(std::string_view name, M T::*member, F reader, bool required = false) {
  return Field<T>{name,
                  [member, reader](const Value& v, T& rec) -> Status {
                    rec.*member = TRY(reader(v));
                    return {};
                  },
                  required};
}
template <class T, class M, class F>
Field<T> required(std::string_view name, M T::*member, F reader) {
  return field(name, member, reader, true);
}

// Reads a record from an object (by key; unknown keys ignored; required
// fields missing reported in field order) or from an array (by position;
// too short before a required field or too long is refused). Any other JSON
// type is refused with `type_name` ("struct WireTask") as the expectation.
// Fields not met keep their value in `init`.
template <class T>
Result<T> read_record(const Value& v, std::string_view type_name, std::span<const Field<T>> fields, T init = T{}) {
  T rec = std::move(init);
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == it.key()) {
          seen[i] = true;
          TRY(fields[i].read(it.value(), rec));
          break;
        }
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].name));
    }
    return rec;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n) {
        if (fields[i].required) {
          return fail(invalid_length(i, fmt::format("{} with {} elements", type_name, fields.size())));
        }
        continue;
      }
      TRY(fields[i].read(v[i], rec));
    }
    if (n > fields.size()) return fail(invalid_length(n, "fewer elements in array"));
    return rec;
  }
  return fail(invalid_type(v, type_name));
}

template <class T>
Result<T> read_record(const Value& v, std::string_view type_name, std::initializer_list<Field<T>> fields, T init = T{}) {
  return read_record<T>(v, type_name, std::span<const Field<T>>(fields.begin(), fields.size()), std::move(init));
}

}  // namespace kestro::json
