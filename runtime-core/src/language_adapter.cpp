/*
 * Maps each Language value to its name and back, keeps the list of diagnostic kinds accepted for
 * each language, and implements the registry that owns one adapter per language. normalize turns
 * any kind outside a language's list into kUnknownLangKind.
 */
#include "kestro/language_adapter.hpp"

#include "kestro/kt.hpp"
#include "kestro/objc.hpp"
#include "kestro/py.hpp"
#include "kestro/rs.hpp"
#include "kestro/swift_check.hpp"
#include "kestro/ts.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace kestro {
namespace language_adapter {
namespace {

// Indexed by the numeric Language value in both directions, so this order must follow the enum's.
constexpr std::array<std::string_view, 6> kNames = {"swift", "objc", "ts", "python", "kotlin", "rust"};

// Swift's checks write lower-case kinds, every other language upper-case ones.
constexpr std::string_view kSwiftKinds[] = {"swiftc_error",     "type_mismatch",        "unknown_member",
                                            "undeclared_type",  "bracket_mismatch",     "unknown_member_label",
                                            "duplicate_declaration"};
constexpr std::string_view kObjcKinds[] = {"SYNTAX_ERROR",     "UNKNOWN_MEMBER",   "UNDECLARED_TYPE",
                                           "RESOURCE_MISSING", "DUPLICATE_SYMBOL", "INVALID_REDECLARATION"};
// TypeScript, Python and Kotlin share one vocabulary.
constexpr std::string_view kScriptKinds[] = {"SYNTAX_ERROR",    "TYPE_MISMATCH",    "UNKNOWN_MEMBER",
                                             "UNDECLARED_TYPE", "RESOURCE_MISSING", "DUPLICATE_DECLARATION"};
constexpr std::string_view kRustKinds[] = {"SYNTAX_ERROR", "TYPE_MISMATCH", "UNDECLARED_TYPE"};

// A value outside the enum gets an empty list, so no kind is registered for it.
std::span<const std::string_view> kinds_of(Language language) {
  switch (language) {
    case Language::Swift: return kSwiftKinds;
    case Language::Objc: return kObjcKinds;
    case Language::Ts:
    case Language::Python:
    case Language::Kotlin: return kScriptKinds;
    case Language::Rust: return kRustKinds;
  }
  return {};
}

}  // namespace

// at() throws std::out_of_range for a value past the table instead of reading beyond it.
std::string_view language_name(Language language) { return kNames.at(static_cast<std::size_t>(language)); }

// Exact, case-sensitive match: "Kotlin" is not found.
std::optional<Language> parse_language(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Language>(i);
  }
  return std::nullopt;
}

// A JSON value that is not a string fails as a type error; an unknown string fails as a value
// error.
Result<Language> read_language(const json::Value& v) {
  if (!v.is_string()) return fail(json::invalid_type(v, "enum Language"));
  if (auto lang = parse_language(v.get_ref<const std::string&>())) return *lang;
  return fail(json::invalid_value(v, "variant identifier"));
}

namespace kind {

bool is_registered(Language language, std::string_view kind) {
  const auto kinds = kinds_of(language);
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Rust reporting "UNKNOWN_MEMBER" comes back as the unknown kind, and so does a lower-case
// "syntax_error" from Kotlin.
std::string_view normalize(Language language, std::string_view kind) {
  return is_registered(language, kind) ? kind : kUnknownLangKind;
}

}  // namespace kind
}  // namespace language_adapter

// ---- registry ------------------------------------------------------------------

LanguageAdapterRegistry::LanguageAdapterRegistry() {
  // Built-in adapters, in language order.
  register_adapter(std::make_unique<SwiftAdapter>());
  register_adapter(std::make_unique<objc::ObjcAdapter>());
  register_adapter(std::make_unique<ts::TsAdapter>());
  register_adapter(std::make_unique<py::PyAdapter>());
  register_adapter(std::make_unique<kt::KotlinAdapter>());
  register_adapter(std::make_unique<rs::RustAdapter>());
}

LanguageAdapterRegistry LanguageAdapterRegistry::empty() { return LanguageAdapterRegistry(Empty{}); }

// A null adapter is ignored; a second adapter for the same language replaces the first, which is
// destroyed.
void LanguageAdapterRegistry::register_adapter(std::unique_ptr<LanguageAdapter> adapter) {
  if (!adapter) return;
  const Language lang = adapter->language();
  adapters_[lang] = std::move(adapter);
}

// Returns nullptr both for an unknown name and for a known language without an adapter, as in a
// registry made by empty().
const LanguageAdapter* LanguageAdapterRegistry::resolve(std::string_view name) const {
  const auto lang = language_adapter::parse_language(name);
  if (!lang) return nullptr;
  auto it = adapters_.find(*lang);
  return it == adapters_.end() ? nullptr : it->second.get();
}

std::vector<Language> LanguageAdapterRegistry::registered_languages() const {
  std::vector<Language> out;
  for (const auto& [lang, adapter] : adapters_) out.push_back(lang);
  // Sorted by enum value, so the order does not depend on the map's iteration.
  std::sort(out.begin(), out.end());
  return out;
}

json::Value NotSupported::to_json() const {
  json::Value v = json::Value::object();
  v["fallback"] = fallback;
  v["not_supported"] = not_supported;
  return v;
}

}  // namespace kestro
