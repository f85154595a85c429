/*
 * Builds, checks and reads adapter drafts. generate_draft refuses input that lacks a required
 * part, returning the first failing check's error; otherwise it trims the language and entry file
 * and moves the rest into a draft marked pending validation. validate_draft does not stop at the
 * first problem: it reports every blank or malformed field by its path, with an index for list
 * elements. The JSON readers rebuild each part of a draft with read_record, one required key per
 * field. read_adapter_draft composes them and maps the status name back to its enum through the
 * same table that draft_status_name uses.
 */
#include "kestro/adapter_draft.hpp"

#include <array>

#include <fmt/format.h>

#include "kestro/text.hpp"

namespace kestro::adapter_draft {
namespace {

// Status names indexed by enum value. The same table serves draft_status_name and
// read_draft_status, so its order must match the enum.
constexpr std::array<std::string_view, 1> kStatusNames = {"草稿-待校验"};

}  // namespace

// at() throws std::out_of_range for a status whose value lies past the table, rather than reading
// beyond it.
std::string_view draft_status_name(DraftStatus status) { return kStatusNames.at(static_cast<std::size_t>(status)); }

// Accepts exactly 64 characters from 0-9, a-f or A-F, so upper and lower case pass alike; an empty
// or 63-character string fails on length before any character is looked at.
bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Checks run in this order, and only the first failure is returned. Manifest, engine, wiring and
// degradation are not checked here, so a draft built from such input can still fail
// validate_draft.
Result<AdapterDraft> generate_draft(DraftInput input) {
  if (text::is_blank(input.language)) return fail(Error::other("草稿语言名不能为空"));
  if (text::is_blank(input.entry_file)) return fail(Error::other("scaffold 入口文件不能为空"));
  if (text::is_blank(input.build_plan)) return fail(Error::other("scaffold 构建计划不能为空"));
  if (input.g6_tools.empty()) return fail(Error::other("G6 工具链检测条目不能为空"));
  if (input.kinds.empty()) return fail(Error::other("G8 kind 清单不能为空"));
  if (input.sources.empty()) return fail(Error::other("官方来源引用不能为空"));
  AdapterDraft d;
  // Only the language and the entry file are trimmed; build_plan is moved as given, surrounding
  // whitespace included.
  d.language = std::string(text::trim(input.language));
  // Every new draft starts pending validation, whatever the input holds.
  d.status = DraftStatus::PendingValidation;
  d.scaffold = ScaffoldDraft{std::string(text::trim(input.entry_file)), std::move(input.build_plan),
                             std::move(input.manifest)};
  d.static_check = StaticCheckDraft{std::move(input.engine), std::move(input.wiring), std::move(input.degradation)};
  d.g6_tools = std::move(input.g6_tools);
  d.g8_kind_map = KindMapDraft{std::move(input.kinds)};
  d.sources = std::move(input.sources);
  return d;
}

// Collects every failing field; valid is true only when the list stays empty. Paths are dotted and
// indices start at zero: for example, a second tool whose hash has 63 characters adds
// "g6_tools[1].sha256" with its suffix.
DraftValidation validate_draft(const AdapterDraft& d) {
  DraftValidation v;
  auto& out = v.failed_fields;
  const auto blank = [](const std::string& s) { return text::is_blank(s); };
  if (blank(d.language)) out.emplace_back("language");
  if (blank(d.scaffold.entry_file)) out.emplace_back("scaffold.entry_file");
  if (blank(d.scaffold.build_plan)) out.emplace_back("scaffold.build_plan");
  if (d.scaffold.manifest.empty()) out.emplace_back("scaffold.manifest");
  if (blank(d.static_check.engine)) out.emplace_back("static_check.engine");
  if (blank(d.static_check.wiring)) out.emplace_back("static_check.wiring");
  if (blank(d.static_check.degradation)) out.emplace_back("static_check.degradation");
  // An empty tool list is reported once under its own name; its elements are checked only when
  // there are some.
  if (d.g6_tools.empty()) {
    out.emplace_back("g6_tools");
  } else {
    for (std::size_t n = 0; n < d.g6_tools.size(); ++n) {
      const auto& t = d.g6_tools[n];
      if (blank(t.name)) out.push_back(fmt::format("g6_tools[{}].name", n));
      if (blank(t.version)) out.push_back(fmt::format("g6_tools[{}].version", n));
      if (blank(t.source_url)) out.push_back(fmt::format("g6_tools[{}].source_url", n));
      if (!is_sha256_hex(t.sha256)) out.push_back(fmt::format("g6_tools[{}].sha256(须64位hex)", n));
      if (t.programs.empty()) out.push_back(fmt::format("g6_tools[{}].programs", n));
    }
  }
  // Only whether the kind list has entries is checked; a blank kind inside it passes.
  if (d.g8_kind_map.kinds.empty()) out.emplace_back("g8_kind_map.kinds");
  if (d.sources.empty()) {
    out.emplace_back("sources");
  } else {
    // A source's label is not checked, so a source with an empty label still passes.
    for (std::size_t n = 0; n < d.sources.size(); ++n) {
      const auto& s = d.sources[n];
      if (blank(s.url)) out.push_back(fmt::format("sources[{}].url", n));
      if (blank(s.version)) out.push_back(fmt::format("sources[{}].version", n));
      if (!is_sha256_hex(s.sha256)) out.push_back(fmt::format("sources[{}].sha256(须64位hex)", n));
    }
  }
  v.valid = out.empty();
  return v;
}

// ---- JSON readers -------------------------------------------------------------

Result<DraftStatus> read_draft_status(const json::Value& v) {
  // as_variant yields the index of the matched name in kStatusNames, which is cast straight back
  // to the enum.
  const std::size_t i = TRY(json::as_variant(v, "enum DraftStatus", kStatusNames));
  return static_cast<DraftStatus>(i);
}

Result<ScaffoldDraft> read_scaffold_draft(const json::Value& v) {
  // All three keys are declared required, each with the reader for its type.
  return json::read_record<ScaffoldDraft>(v, "struct ScaffoldDraft",
                                          {
                                              json::required("entry_file", &ScaffoldDraft::entry_file, json::as_string),
                                              json::required("build_plan", &ScaffoldDraft::build_plan, json::as_string),
                                              json::required("manifest", &ScaffoldDraft::manifest, json::as_string_list),
                                          });
}

Result<StaticCheckDraft> read_static_check_draft(const json::Value& v) {
  return json::read_record<StaticCheckDraft>(
      v, "struct StaticCheckDraft",
      {
          json::required("engine", &StaticCheckDraft::engine, json::as_string),
          json::required("wiring", &StaticCheckDraft::wiring, json::as_string),
          json::required("degradation", &StaticCheckDraft::degradation, json::as_string),
      });
}

Result<ToolchainDraft> read_toolchain_draft(const json::Value& v) {
  return json::read_record<ToolchainDraft>(v, "struct ToolchainDraft",
                                           {
                                               json::required("name", &ToolchainDraft::name, json::as_string),
                                               json::required("version", &ToolchainDraft::version, json::as_string),
                                               json::required("source_url", &ToolchainDraft::source_url, json::as_string),
                                               json::required("sha256", &ToolchainDraft::sha256, json::as_string),
                                               json::required("programs", &ToolchainDraft::programs, json::as_string_list),
                                           });
}

Result<KindMapDraft> read_kind_map_draft(const json::Value& v) {
  return json::read_record<KindMapDraft>(v, "struct KindMapDraft",
                                         {json::required("kinds", &KindMapDraft::kinds, json::as_string_list)});
}

Result<SourceRef> read_source_ref(const json::Value& v) {
  return json::read_record<SourceRef>(v, "struct SourceRef",
                                      {
                                          json::required("url", &SourceRef::url, json::as_string),
                                          json::required("label", &SourceRef::label, json::as_string),
                                          json::required("version", &SourceRef::version, json::as_string),
                                          json::required("sha256", &SourceRef::sha256, json::as_string),
                                      });
}

Result<AdapterDraft> read_adapter_draft(const json::Value& v) {
  // The list fields reuse the element readers through as_list, wrapped so that each one takes a
  // single json::Value like the other field readers.
  const auto tools = [](const json::Value& x) { return json::as_list(x, read_toolchain_draft); };
  const auto sources = [](const json::Value& x) { return json::as_list(x, read_source_ref); };
  return json::read_record<AdapterDraft>(v, "struct AdapterDraft",
                                         {
                                             json::required("language", &AdapterDraft::language, json::as_string),
                                             json::required("status", &AdapterDraft::status, read_draft_status),
                                             json::required("scaffold", &AdapterDraft::scaffold, read_scaffold_draft),
                                             json::required("static_check", &AdapterDraft::static_check,
                                                            read_static_check_draft),
                                             json::required("g6_tools", &AdapterDraft::g6_tools, tools),
                                             json::required("g8_kind_map", &AdapterDraft::g8_kind_map, read_kind_map_draft),
                                             json::required("sources", &AdapterDraft::sources, sources),
                                         });
}

// The field order here does not have to match the JSON text; each key is looked up by name.
Result<DraftValidation> read_draft_validation(const json::Value& v) {
  return json::read_record<DraftValidation>(
      v, "struct DraftValidation",
      {
          json::required("failed_fields", &DraftValidation::failed_fields, json::as_string_list),
          json::required("valid", &DraftValidation::valid, json::as_bool),
      });
}

}  // namespace kestro::adapter_draft
