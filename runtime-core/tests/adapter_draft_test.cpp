/*
 * Tests the adapter-draft rules. generate_draft stops at the first missing required item, in a
 * fixed order, and trims only the language and entry file. validate_draft lists every failed field
 * path in rule order. is_sha256_hex accepts only 64 hex characters, and the JSON readers accept
 * the records and name their types in error messages.
 */
#include <gtest/gtest.h>

#include "kestro/adapter_draft.hpp"

namespace kestro::adapter_draft {
namespace {

// Sixty-four hex characters, so every digest built from it passes the shape check.
const std::string kDigest(64, 'a');

// Padding on language, entry_file and build_plan lets the tests see which fields generate_draft
// trims.
DraftInput good_input() {
  DraftInput in;
  in.language = "  go  ";
  in.entry_file = " main.go ";
  in.build_plan = " go build ";
  in.manifest = {"go.mod"};
  in.engine = "go-vet";
  in.wiring = "go vet ./...";
  in.degradation = "structural scan";
  in.g6_tools = {ToolchainDraft{"go", "1.22", "https://go.dev/dl", kDigest, {"go"}}};
  in.kinds = {"SYNTAX_ERROR"};
  in.sources = {SourceRef{"https://go.dev", "", "1.22", kDigest}};
  return in;
}

TEST(GenerateDraft, FirstFailureInOrder) {
  struct Case {
    void (*spoil)(DraftInput&);
    const char* message;
  };
  // Most cases spoil two items but expect only the earlier item's message, which shows the checks
  // run in a fixed order and stop at the first failure.
  const Case cases[] = {
      {[](DraftInput& i) { i.language = " \t"; i.entry_file = ""; }, "草稿语言名不能为空"},
      {[](DraftInput& i) { i.entry_file = "  "; i.sources.clear(); }, "scaffold 入口文件不能为空"},
      {[](DraftInput& i) { i.build_plan = ""; i.g6_tools.clear(); }, "scaffold 构建计划不能为空"},
      {[](DraftInput& i) { i.g6_tools.clear(); i.kinds.clear(); }, "G6 工具链检测条目不能为空"},
      {[](DraftInput& i) { i.kinds.clear(); i.sources.clear(); }, "G8 kind 清单不能为空"},
      {[](DraftInput& i) { i.sources.clear(); }, "官方来源引用不能为空"},
  };
  for (const auto& c : cases) {
    DraftInput in = good_input();
    c.spoil(in);
    auto r = generate_draft(std::move(in));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::Other);
    EXPECT_EQ(r.error().display(), c.message);
    EXPECT_EQ(r.error().code(), "EXECUTION_FAILED");
  }
}

TEST(GenerateDraft, TrimsLanguageAndEntryOnly) {
  auto d = generate_draft(good_input());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->language, "go");
  EXPECT_EQ(d->scaffold.entry_file, "main.go");
  // build_plan keeps its spaces, while language and entry_file are trimmed.
  EXPECT_EQ(d->scaffold.build_plan, " go build ");
  EXPECT_EQ(d->status, DraftStatus::PendingValidation);
  EXPECT_EQ(draft_status_name(d->status), "草稿-待校验");
  EXPECT_EQ(validate_draft(*d), (DraftValidation{{}, true}));
}

TEST(ValidateDraft, ListsEveryFailedFieldInRuleOrder) {
  auto in = good_input();
  in.manifest.clear();
  in.engine = " ";
  // Index 1 fails on its blank name, its digest of uppercase G (not hex) and its empty programs;
  // "1" and "u" pass, so version and URL are only checked for blankness.
  in.g6_tools.push_back(ToolchainDraft{" ", "1", "u", std::string(64, 'G'), {}});
  // Fails on the empty url, the empty version and the digest with a trailing space; the label is
  // not among the failures.
  in.sources.push_back(SourceRef{"", "label", "", kDigest + " "});
  auto d = generate_draft(std::move(in)).value();
  EXPECT_EQ(validate_draft(d).failed_fields,
            (std::vector<std::string>{"scaffold.manifest", "static_check.engine", "g6_tools[1].name",
                                      "g6_tools[1].sha256(须64位hex)", "g6_tools[1].programs", "sources[1].url",
                                      "sources[1].version", "sources[1].sha256(须64位hex)"}));

  // An empty draft fails ten entries in rule order; empty g6_tools and sources are reported once
  // by name, not per item.
  AdapterDraft empty;
  EXPECT_EQ(validate_draft(empty).failed_fields,
            (std::vector<std::string>{"language", "scaffold.entry_file", "scaffold.build_plan", "scaffold.manifest",
                                      "static_check.engine", "static_check.wiring", "static_check.degradation",
                                      "g6_tools", "g8_kind_map.kinds", "sources"}));
  EXPECT_FALSE(validate_draft(empty).valid);
}

TEST(ValidateDraft, DigestShape) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(64, 'F'), true},       {std::string(32, '0') + std::string(32, 'b'), true},
      {std::string(63, 'a'), false},      {std::string(65, 'a'), false},
      {std::string(63, 'a') + " ", false}, {std::string(63, 'a') + "g", false},
  };
  for (const auto& [digest, ok] : cases) EXPECT_EQ(is_sha256_hex(digest), ok) << digest;
}

TEST(DraftJson, ReadersAcceptTheRecordsAndNameTheirTypes) {
  const auto v = json::parse(R"({
    "language": "go", "status": "草稿-待校验",
    "scaffold": {"entry_file": "main.go", "build_plan": "go build", "manifest": ["go.mod"]},
    "static_check": ["go-vet", "go vet", "scan"],
    "g6_tools": [{"name": "go", "version": "1", "source_url": "u", "sha256": "x", "programs": ["go"]}],
    "g8_kind_map": {"kinds": ["SYNTAX_ERROR"]},
    "sources": [{"url": "u", "label": "l", "version": "1", "sha256": "x"}]})")
                     .value();
  auto d = read_adapter_draft(v);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->static_check.wiring, "go vet");
  EXPECT_EQ(d->g6_tools[0].programs, std::vector<std::string>{"go"});

  EXPECT_EQ(read_draft_status(json::parse(R"("draft")").value()).error().message(),
            "unknown variant `draft`, expected `草稿-待校验`");
  EXPECT_EQ(read_source_ref(json::parse("1").value()).error().message(), "invalid type: integer `1`, expected struct SourceRef");
  EXPECT_EQ(read_kind_map_draft(json::parse("{}").value()).error().message(), "missing field `kinds`");
  EXPECT_EQ(read_draft_validation(json::parse(R"({"failed_fields":[],"valid":true})").value()).value(),
            (DraftValidation{{}, true}));
}

}  // namespace
}  // namespace kestro::adapter_draft
