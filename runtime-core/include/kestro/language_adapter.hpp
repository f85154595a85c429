// The target languages, the interface every language adapter offers, and
// the registry that finds an adapter by language name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/error.hpp"
#include "kestro/json.hpp"
#include "kestro/static_check.hpp"

namespace kestro {

// The value fixes the sort order; the lower-case name is the only text form.
enum class Language : std::uint8_t {
  Swift = 0,
  Objc = 1,
  Ts = 2,
  Python = 3,
  Kotlin = 4,
  Rust = 5,
};

// What a scaffold is asked to lay down. Owned by the caller.
struct ScaffoldRequest {
  std::string project_name;
  std::string bundle_id;              // Apple adapters only
  std::vector<std::string> manifest;  // workspace-relative source paths
  std::optional<std::string> app_name;
};

// What a scaffold laid down. The three Xcode paths are empty for adapters
// that make no Xcode project.
struct ScaffoldResponse {
  std::filesystem::path workspace;  // exactly as passed to scaffold
  std::string project_text;         // the principal project/build file's text
  std::vector<std::string> files;   // workspace-relative, "/" separators, byte order
  std::filesystem::path xcodeproj;
  std::filesystem::path pbxproj;
  std::filesystem::path info_plist;
};

// Adapters hold no state: one instance may serve any number of threads.
class LanguageAdapter {
 public:
  virtual ~LanguageAdapter() = default;

  virtual Language language() const = 0;
  // The same text for every adapter.
  virtual std::string_view adapter_version() const { return "1.1"; }
  // Lays down the project skeleton around the workspace's sources. Errors
  // come from the component that failed, unwrapped.
  virtual Result<ScaffoldResponse> scaffold(const std::filesystem::path& workspace,
                                            const ScaffoldRequest& request) const = 0;
  // The language's check with the compiler from the environment or its
  // default name. Never fails: trouble is reported inside the report.
  virtual CheckReport static_check(const std::filesystem::path& workspace) const = 0;
};

// One adapter per language. Built, used and dropped within one caller's
// operation; not shared between threads.
class LanguageAdapterRegistry {
 public:
  // Holds every built-in adapter, registered in language order.
  LanguageAdapterRegistry();
  // A registry holding nothing.
  static LanguageAdapterRegistry empty();

  // Stores the adapter under its language, replacing any earlier one.
  void register_adapter(std::unique_ptr<LanguageAdapter> adapter);
  // The adapter of the language named exactly "swift", "objc", "ts",
  // "python", "kotlin" or "rust"; none for any other text or when that
  // language has no adapter. Valid while the registry lives.
  const LanguageAdapter* resolve(std::string_view name) const;
  // Every registered language, ascending by value.
  std::vector<Language> registered_languages() const;

 private:
  struct Empty {};
  explicit LanguageAdapterRegistry(Empty) {}

  std::map<Language, std::unique_ptr<LanguageAdapter>> adapters_;
};

// The answer for task kinds the local side does not run.
struct NotSupported {
  std::string fallback;
  bool not_supported = true;

  // {"fallback":..,"not_supported":..}, keys in name order.
  json::Value to_json() const;
};

namespace language_adapter {

inline constexpr Language kAllLanguages[] = {Language::Swift,  Language::Objc,   Language::Ts,
                                             Language::Python, Language::Kotlin, Language::Rust};

std::string_view language_name(Language language);
// Exact names only: no trimming, no case folding, no aliases.
std::optional<Language> parse_language(std::string_view name);
// A JSON string holding one of the names; else the reader's error
// ("unknown variant `x`, expected one of ..." or "invalid type: ...,
// expected enum Language").
Result<Language> read_language(const json::Value& v);

// The diagnostic kinds each language's checks may write.
namespace kind {

inline constexpr std::string_view kUnknownLangKind = "UNKNOWN_LANG_KIND";

// True when `kind` is one of the language's kinds, byte for byte.
bool is_registered(Language language, std::string_view kind);
// `kind` itself when registered for the language, else kUnknownLangKind.
std::string_view normalize(Language language, std::string_view kind);

}  // namespace kind
}  // namespace language_adapter
}  // namespace kestro
