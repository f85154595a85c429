#include <gtest/gtest.h>

#include "kestro/language_adapter.hpp"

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
  Result<ScaffoldResponse> scaffold(const fs::path& ws, const ScaffoldRequest&) const override {
    return ScaffoldResponse{ws, tag_, {}, {}, {}, {}};
  }
  CheckReport static_check(const fs::path&) const override { return CheckReport::completed(tag_, {}); }

 private:
  Language lang_;
  std::string tag_;
};

TEST(Language, NamesRoundTripExactly) {
  const char* names[] = {"swift", "objc", "ts", "python", "kotlin", "rust"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kAllLanguages[i]), i);
    EXPECT_EQ(language_name(kAllLanguages[i]), names[i]);
    EXPECT_EQ(parse_language(names[i]), kAllLanguages[i]);
  }
  for (const char* other : {"Swift", " swift", "swift ", "typescript", "", "TS"}) {
    EXPECT_FALSE(parse_language(other)) << other;
  }
}

TEST(Language, ReadsFromJsonString) {
  EXPECT_EQ(language_adapter::read_language(json::parse(R"("kotlin")").value()).value(), Language::Kotlin);
  auto unknown = language_adapter::read_language(json::parse(R"("Kotlin")").value());
  ASSERT_FALSE(unknown);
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
  for (const char* miss : {"Swift", " swift", "typescript", "", "kotlin"}) EXPECT_EQ(reg.resolve(miss), nullptr) << miss;

  reg.register_adapter(std::make_unique<FakeAdapter>(Language::Ts, "ts-2"));
  EXPECT_EQ(reg.resolve("ts")->static_check("w").engine, "ts-2");
  EXPECT_EQ(reg.registered_languages().size(), 3u);
  EXPECT_EQ(reg.resolve("ts")->adapter_version(), "1.1");
}

TEST(Registry, BuiltInAdaptersAnswerTheirOwnLanguage) {
  LanguageAdapterRegistry reg;
  const auto langs = reg.registered_languages();
  EXPECT_TRUE(std::is_sorted(langs.begin(), langs.end()));
  for (Language lang : langs) {
    const LanguageAdapter* a = reg.resolve(language_name(lang));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->language(), lang);
    EXPECT_EQ(a->adapter_version(), "1.1");
  }
}

TEST(NotSupported, WritesSortedKeys) {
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
      EXPECT_EQ(normalize(kAllLanguages[i], row.kind), row.in[i] ? std::string_view(row.kind) : "UNKNOWN_LANG_KIND");
    }
  }
}

}  // namespace
}  // namespace kestro
