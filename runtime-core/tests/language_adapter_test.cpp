/*
 * Tests language naming, the adapter registry and the built-in adapters' checks. FakeAdapter tags
 * its answers so registry tests can tell which of two adapters for one language was resolved; the
 * registry takes each adapter through unique_ptr and resolves it by exact language name.
 * kCheckRows drives one check test over four built-in languages. Each compiler variable points
 * first at a missing path, then at a script that passes the version probe but fails without a
 * located diagnostic. The last tests pin NotSupported's key order and the issue kinds each
 * language accepts.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kestro/language_adapter.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using language_adapter::kAllLanguages;
using language_adapter::language_name;
using language_adapter::parse_language;

// Marks which of two adapters for one language answered.
class FakeAdapter : public LanguageAdapter {
 public:
  FakeAdapter(Language lang, std::string tag) : lang_(lang), tag_(std::move(tag)) {}
  Language language() const override { return lang_; }
  // The tag goes into the scaffold response and serves as the engine of every check report, which
  // is what the registry test reads back.
  Result<ScaffoldResponse> scaffold(const fs::path& ws, const ScaffoldRequest&) const override {
    return ScaffoldResponse{ws, tag_, {}, {}, {}, {}};
  }
  CheckReport static_check(const fs::path&) const override { return CheckReport::completed(tag_, {}); }

 private:
  Language lang_;
  std::string tag_;
};

TEST(Language, NamesRoundTripExactly) {
  // kAllLanguages holds the six languages in enum order, so index i is also the enum value and
  // names[i] its exact name.
  const char* names[] = {"swift", "objc", "ts", "python", "kotlin", "rust"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kAllLanguages[i]), i);
    EXPECT_EQ(language_name(kAllLanguages[i]), names[i]);
    EXPECT_EQ(parse_language(names[i]), kAllLanguages[i]);
  }
  // parse_language is exact: other casing, surrounding blanks and long forms are all refused.
  for (const char* other : {"Swift", " swift", "swift ", "typescript", "", "TS"}) {
    EXPECT_FALSE(parse_language(other)) << other;
  }
}

TEST(Language, ReadsFromJsonString) {
  EXPECT_EQ(language_adapter::read_language(json::parse(R"("kotlin")").value()).value(), Language::Kotlin);
  auto unknown = language_adapter::read_language(json::parse(R"("Kotlin")").value());
  ASSERT_FALSE(unknown);
  // An unknown name gives a message containing "variant identifier", and a non-string gives a type
  // error naming enum Language.
  EXPECT_NE(unknown.error().message().find("variant identifier"), std::string::npos);
  auto wrong = language_adapter::read_language(json::parse("4").value());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid type: integer `4`, expected enum Language");
}

TEST(Registry, ResolvesExactNamesAndLaterRegistrationWins) {
  auto reg = LanguageAdapterRegistry::empty();
  EXPECT_TRUE(reg.registered_languages().empty());
  // Registered out of order: the listing still sorts by value.
  reg.register_adapter(std::make_unique<FakeAdapter>(Language::Rust, "rust-1"));
  reg.register_adapter(std::make_unique<FakeAdapter>(Language::Ts, "ts-1"));
  reg.register_adapter(std::make_unique<FakeAdapter>(Language::Swift, "swift-1"));
  EXPECT_EQ(reg.registered_languages(), (std::vector{Language::Swift, Language::Ts, Language::Rust}));

  const LanguageAdapter* ts = reg.resolve("ts");
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(ts->language(), Language::Ts);
  EXPECT_EQ(ts->static_check("w").engine, "ts-1");
  // resolve returns null for any text that is not an exact name. It also returns null for kotlin,
  // a valid name with no adapter in this registry.
  for (const char* miss : {"Swift", " swift", "typescript", "", "kotlin"}) EXPECT_EQ(reg.resolve(miss), nullptr) << miss;

  // A second Ts adapter replaces the first: resolve now answers with ts-2, and the count stays
  // three.
  reg.register_adapter(std::make_unique<FakeAdapter>(Language::Ts, "ts-2"));
  EXPECT_EQ(reg.resolve("ts")->static_check("w").engine, "ts-2");
  EXPECT_EQ(reg.registered_languages().size(), 3u);
  // FakeAdapter does not override adapter_version, so "1.1" comes from LanguageAdapter itself.
  EXPECT_EQ(reg.resolve("ts")->adapter_version(), "1.1");
}

TEST(Registry, BuiltInAdaptersAnswerTheirOwnLanguage) {
  // A default-constructed registry holds the built-in adapters, while empty() gives one with none.
  LanguageAdapterRegistry reg;
  const auto langs = reg.registered_languages();
  EXPECT_TRUE(std::is_sorted(langs.begin(), langs.end()));
  for (Language lang : {Language::Ts, Language::Python, Language::Kotlin, Language::Rust}) {
    EXPECT_NE(std::find(langs.begin(), langs.end(), lang), langs.end()) << language_name(lang);
  }
  for (Language lang : langs) {
    const LanguageAdapter* a = reg.resolve(language_name(lang));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->language(), lang);
    EXPECT_EQ(a->adapter_version(), "1.1");
  }
}

// Per language: its compiler variable, a source it checks, the fallback
// engine, the engine of a compiler run, the tool-failure note.
struct CheckRow {
  const char* lang;
  const char* env;
  const char* file;
  const char* fallback_engine;
  const char* tool_engine;
  const char* failure_note;
};
// Whole reports are compared, so each row's engine names and failure note must match the adapter's
// text exactly.
const CheckRow kCheckRows[] = {
    {"ts", "KESTRO_TSC", "a.ts", "fallback-structural-ts", "tsc-noemit",
     "tsc 存在但 --noEmit 非零退出且无法解析诊断（可能缺 tsconfig/依赖），诊断不可用"},
    {"python", "KESTRO_PYTHON", "a.py", "fallback-structural-py", "py-compile",
     "python3 存在但 py_compile 非零退出且无法解析诊断，诊断不可用"},
    {"kotlin", "KESTRO_KOTLINC", "a.kt", "fallback-structural-kt", "kotlinc",
     "kotlinc 存在但编译非零退出且无法解析诊断，诊断不可用"},
    {"rust", "KESTRO_RUSTC", "a.rs", "fallback-structural-rs", "rustc",
     "rustc 存在但 --emit=metadata 非零退出且无法解析诊断，诊断不可用"},
};

TEST(AdapterChecks, MissingCompilerFallsBackAndUnreadableOutputFails) {
  test::TempDir dir;
  // Passes its version probe, then fails without one located diagnostic.
  const fs::path broken = dir / "broken-compiler";
  // The script answers either spelling of the version flag, then prints an unlocated error and
  // exits 1.
  test::write_text(broken, "#!/bin/sh\ncase \"$1\" in --version|-version) exit 0;; esac\n"
                           "echo 'internal compiler error: boom' >&2\nexit 1\n");
  fs::permissions(broken, fs::perms::owner_all);
  LanguageAdapterRegistry reg;
  for (const auto& row : kCheckRows) {
    test::TempDir ws;
    // Each row gets a fresh workspace holding one file with its extension, so no row sees another
    // row's sources.
    test::write_text(ws / row.file, "ok\n");
    const LanguageAdapter* adapter = reg.resolve(row.lang);
    ASSERT_NE(adapter, nullptr);
    {
      test::EnvGuard env(row.env, "/nonexistent/compiler");
      const auto r = adapter->static_check(ws.path());
      EXPECT_EQ(r.engine, row.fallback_engine);
      EXPECT_EQ(r.status, CheckStatus::Completed);
      ASSERT_TRUE(r.note) << row.lang;
      // Only the start of the fallback note is compared, since the rest differs per language.
      EXPECT_TRUE(r.note->starts_with("本机无 ")) << *r.note;
    }
    test::EnvGuard env(row.env, broken.string());
    EXPECT_EQ(adapter->static_check(ws.path()), CheckReport::failed(row.tool_engine, row.failure_note)) << row.lang;
  }
}

TEST(NotSupported, WritesSortedKeys) {
  // Keys are written sorted, so fallback precedes not_supported.
  EXPECT_EQ(json::dump(NotSupported{"cloud_orchestration", true}.to_json()),
            R"({"fallback":"cloud_orchestration","not_supported":true})");
}

TEST(KindVocabulary, MembershipPerLanguage) {
  using language_adapter::kind::is_registered;
  using language_adapter::kind::normalize;
  // Columns: swift objc ts python kotlin rust.
  struct Row {
    const char* kind;
    bool in[6];
  };
  // Swift accepts only its own lower-case kinds, and no other language accepts those. objc alone
  // uses DUPLICATE_SYMBOL and INVALID_REDECLARATION. UNKNOWN_LANG_KIND and the empty string belong
  // to no language.
  const Row rows[] = {
      {"SYNTAX_ERROR", {false, true, true, true, true, true}},
      {"TYPE_MISMATCH", {false, false, true, true, true, true}},
      {"UNKNOWN_MEMBER", {false, true, true, true, true, false}},
      {"UNDECLARED_TYPE", {false, true, true, true, true, true}},
      {"RESOURCE_MISSING", {false, true, true, true, true, false}},
      {"DUPLICATE_DECLARATION", {false, false, true, true, true, false}},
      {"DUPLICATE_SYMBOL", {false, true, false, false, false, false}},
      {"INVALID_REDECLARATION", {false, true, false, false, false, false}},
      {"swiftc_error", {true, false, false, false, false, false}},
      {"type_mismatch", {true, false, false, false, false, false}},
      {"unknown_member_label", {true, false, false, false, false, false}},
      {"duplicate_declaration", {true, false, false, false, false, false}},
      {"syntax_error", {false, false, false, false, false, false}},
      {"UNKNOWN_LANG_KIND", {false, false, false, false, false, false}},
      {"", {false, false, false, false, false, false}},
  };
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(is_registered(kAllLanguages[i], row.kind), row.in[i]) << row.kind << " / " << language_name(kAllLanguages[i]);
      // normalize returns a registered kind unchanged and maps every other kind to
      // UNKNOWN_LANG_KIND.
      EXPECT_EQ(normalize(kAllLanguages[i], row.kind), row.in[i] ? std::string_view(row.kind) : "UNKNOWN_LANG_KIND");
    }
  }
}

}  // namespace
}  // namespace kestro
