// Drafts of further language adapters: the written plan for a new language
// (skeleton, check wiring and degradation, toolchain detection, diagnostic
// kinds, pinned official sources), generated from an input and validated
// field by field.
#pragma once

#include <string>
#include <vector>

#include "kestro/error.hpp"
#include "kestro/json.hpp"

namespace kestro::adapter_draft {

struct ScaffoldDraft {
  std::string entry_file;
  std::string build_plan;
  std::vector<std::string> manifest;
  bool operator==(const ScaffoldDraft&) const = default;
};

struct StaticCheckDraft {
  std::string engine;
  std::string wiring;
  std::string degradation;
  bool operator==(const StaticCheckDraft&) const = default;
};

struct ToolchainDraft {
  std::string name;
  std::string version;
  std::string source_url;
  std::string sha256;  // 64 hexadecimal digits
  std::vector<std::string> programs;
  bool operator==(const ToolchainDraft&) const = default;
};

struct KindMapDraft {
  std::vector<std::string> kinds;
  bool operator==(const KindMapDraft&) const = default;
};

struct SourceRef {
  std::string url;
  std::string label;
  std::string version;
  std::string sha256;  // 64 hexadecimal digits
  bool operator==(const SourceRef&) const = default;
};

enum class DraftStatus {
  PendingValidation,  // "草稿-待校验"
};
std::string_view draft_status_name(DraftStatus status);

struct AdapterDraft {
  std::string language;
  DraftStatus status = DraftStatus::PendingValidation;
  ScaffoldDraft scaffold;
  StaticCheckDraft static_check;
  std::vector<ToolchainDraft> g6_tools;
  KindMapDraft g8_kind_map;
  std::vector<SourceRef> sources;
  bool operator==(const AdapterDraft&) const = default;
};

struct DraftInput {
  std::string language;
  std::string entry_file;
  std::string build_plan;
  std::vector<std::string> manifest;
  std::string engine;
  std::string wiring;
  std::string degradation;
  std::vector<ToolchainDraft> g6_tools;
  std::vector<std::string> kinds;
  std::vector<SourceRef> sources;
};

struct DraftValidation {
  std::vector<std::string> failed_fields;  // field paths, in rule order
  bool valid = false;
  bool operator==(const DraftValidation&) const = default;
};

// Refuses (Other, first failure only) a blank language, entry file or build
// plan, or an empty toolchain, kind or source list; otherwise the draft with
// language and entry file trimmed and the status "草稿-待校验".
Result<AdapterDraft> generate_draft(DraftInput input);

// Every unacceptable field's path, e.g. "scaffold.manifest",
// "g6_tools[1].name", "sources[0].sha256(须64位hex)". Never fails.
DraftValidation validate_draft(const AdapterDraft& draft);

// A digest: exactly 64 bytes, each 0-9, a-f or A-F; nothing trimmed.
bool is_sha256_hex(std::string_view text);

// JSON readers (objects by key, arrays by position).
Result<AdapterDraft> read_adapter_draft(const json::Value& v);
Result<ScaffoldDraft> read_scaffold_draft(const json::Value& v);
Result<StaticCheckDraft> read_static_check_draft(const json::Value& v);
Result<ToolchainDraft> read_toolchain_draft(const json::Value& v);
Result<KindMapDraft> read_kind_map_draft(const json::Value& v);
Result<SourceRef> read_source_ref(const json::Value& v);
Result<DraftStatus> read_draft_status(const json::Value& v);
Result<DraftValidation> read_draft_validation(const json::Value& v);

}  // namespace kestro::adapter_draft
