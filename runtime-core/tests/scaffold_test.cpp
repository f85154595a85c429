/*
 * Tests the scaffold assembler, which takes a manifest of Swift sources in a workspace and writes
 * a project folder, Info.plist, shared scheme and asset catalogs, and also tests its helper
 * functions. Most cases copy a fixture workspace through SwiftWorkspace, call assemble, and then
 * check the result against golden files, outside validators or an expected error. Cases that
 * expect a refusal also check that no project folder and no Resources folder was written. The
 * remaining tests cover the pure helpers: path containment, manifest normalization, quoting,
 * object ids, the pbxproj self-check and the recursive Swift collector.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kestro/scaffold.hpp"
#include "test_support.hpp"
#include "xcode_fixture.hpp"

namespace kestro {
namespace {
namespace fs = std::filesystem;
using scaffold::PbxprojIssueKind;
using scaffold::ScaffoldOptions;

// A workspace with Sources/App.swift and Sources/ContentView.swift.
struct SwiftWorkspace {
  // Members are initialized in declaration order, so dir must come before ws, which is built from
  // it.
  test::TempDir dir{"kestro-scaffold"};
  fs::path ws = dir / "ws";
  // Every instance gets its own fresh copy of the fixture input, so a case that changes the
  // workspace cannot affect another case.
  SwiftWorkspace() { test::copy_tree(test::xcode_fixture("swift/input"), ws); }
};

// below gives the path relative to the root only when every component of the root matches. A plain
// string-prefix test is not enough.
TEST(PathBelow, ComponentWise) {
  using scaffold::below;
  EXPECT_EQ(below("/w", "/w/a/b.swift"), fs::path("a/b.swift"));
  // A trailing separator on the root uses up no component of the path.
  EXPECT_EQ(below("/w/", "/w/a/b.swift"), fs::path("a/b.swift"));
  // "/w" is a textual prefix of "/wx/a.swift", but the first components "w" and "wx" differ, so
  // the result is nullopt.
  EXPECT_EQ(below("/w", "/wx/a.swift"), std::nullopt);
  EXPECT_EQ(below("/w/a", "/w"), std::nullopt);
  // Equal paths give an empty relative path. This differs from nullopt, which means the path is
  // outside the root.
  EXPECT_EQ(below("/w", "/w"), fs::path());
}

TEST(XcodeAssembly, MatchesGoldenFilesAndIsRepeatable) {
  SwiftWorkspace w;
  // The first entry carries the project folder as a prefix. The assembler strips that prefix, so
  // both entries resolve under Sources/.
  const std::vector<std::string> manifest = {"TravelTracker/Sources/App.swift", "Sources/ContentView.swift"};
  auto out = scaffold::assemble("TravelTracker", w.ws, manifest, {});
  ASSERT_TRUE(out) << out.error().display();
  // An empty mismatch list means every expected file exists in the workspace with the same bytes.
  EXPECT_EQ(test::golden_mismatches(test::xcode_fixture("swift/expected"), w.ws), std::vector<std::string>{});
  // The manifest names no catalog, yet Assets.xcassets is listed, because the standard catalog is
  // created when the workspace has none.
  EXPECT_EQ(out->files, (std::vector<std::string>{"Assets.xcassets", "Sources/App.swift", "Sources/ContentView.swift"}));
  EXPECT_EQ(out->project_name, "TravelTracker");
  EXPECT_EQ(out->xcodeproj, w.ws / "TravelTracker.xcodeproj");
  EXPECT_EQ(out->pbxproj, w.ws / "TravelTracker.xcodeproj/project.pbxproj");
  EXPECT_EQ(out->info_plist, w.ws / "Resources/Info.plist");
  EXPECT_EQ(out->pbxproj_text, test::read_text(out->pbxproj));

  // The identifiers the format is known by.
  EXPECT_NE(out->pbxproj_text.find("\t\t8DA764858832C5020DFF07E5 /* TravelTracker */ = {\n"), std::string::npos);
  EXPECT_NE(out->pbxproj_text.find("\t\tCEB64AE7DE82902E4540FAFF /* App.swift in Sources */ = {isa = PBXBuildFile; "
                                   "fileRef = 80E19686D8080A5757AD7ECA /* App.swift */; };\n"),
            std::string::npos);

  // A second run rewrites the same bytes, nothing more.
  const auto files_before = test::relative_files(w.ws);
  // The second assemble must succeed, leave the golden comparison clean and add no files, which
  // shows the output is deterministic.
  ASSERT_TRUE(scaffold::assemble("TravelTracker", w.ws, manifest, {}));
  EXPECT_EQ(test::golden_mismatches(test::xcode_fixture("swift/expected"), w.ws), std::vector<std::string>{});
  EXPECT_EQ(test::relative_files(w.ws), files_before);
}

// An empty complaint string means xmllint accepted the file, and list_project must be able to read
// back the target, its sources and both configurations.
TEST(XcodeAssembly, OutsideToolsAcceptTheFiles) {
  SwiftWorkspace w;
  auto out = scaffold::assemble("TravelTracker", w.ws, {"Sources/App.swift", "Sources/ContentView.swift"}, {});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(test::xmllint_complaint(out->info_plist), "");
  EXPECT_EQ(test::xmllint_complaint(w.ws / "TravelTracker.xcodeproj/xcshareddata/xcschemes/TravelTracker.xcscheme"), "");
  EXPECT_EQ(test::list_project(out->pbxproj),
            R"({"targets":[{"name":"TravelTracker","sources":["Sources/App.swift","Sources/ContentView.swift"],)"
            R"("configurations":["Debug","Release"]}],"configurations":["Debug","Release"]})"
            "\n");
}

TEST(XcodeAssembly, ManifestEntriesResolveToOneFileEach) {
  SwiftWorkspace w;
  // The folder has a .swift ending, so it tests that only a regular file can satisfy a manifest
  // entry.
  test::write_text(w.ws / "MyApp.swift/keep", "");  // a folder named like a source
  struct Case {
    std::vector<std::string> manifest;
    std::vector<std::string> files;  // empty: expect `error`
    std::string error = {};
  };
  // A leading backslash, "./", the project-folder prefix and a leading slash all resolve to the
  // same file, and the four entries produce one entry in files.
  const Case cases[] = {
      {{"\\Sources\\App.swift", "./Sources/App.swift", "TravelTracker/Sources/App.swift", "/Sources/App.swift"},
       {"Assets.xcassets", "Sources/App.swift"}},
      // Skipped without a message: not a .swift/.xcassets ending, or nothing
      // but the project folder.
      {{" Sources/App.swift ", "Sources/App.SWIFT", "Assets.xcassets/", "TravelTracker", "MyApp", "", "Sources/App.swift"},
       {"Assets.xcassets", "Sources/App.swift"}},
      {{"Sources/Missing.swift"}, {}, "not found: 清单条目不在工作区或不存在: Sources/Missing.swift"},
      {{"MyApp.swift"}, {}, "not found: 清单条目不在工作区或不存在: MyApp.swift"},
      {{"Assets.xcassets"}, {}, "清单中无 *.swift 文件，无法组装"},
      {{"README.md"}, {}, "清单中无 *.swift 文件，无法组装"},
  };
  for (const auto& c : cases) {
    auto out = scaffold::assemble("TravelTracker", w.ws, c.manifest, {});
    // The first manifest entry labels each failure message so the failing case can be found.
    const std::string label = c.manifest.front();
    if (c.files.empty()) {
      ASSERT_FALSE(out) << label;
      EXPECT_EQ(out.error().display(), c.error) << label;
    } else {
      ASSERT_TRUE(out) << label << ": " << out.error().display();
      EXPECT_EQ(out->files, c.files) << label;
    }
  }
}

// The entry is checked through its walk-up candidates, and the first one that exists decides the
// outcome. Here that is ../Other/App.swift, which is outside the workspace. So the run fails with
// the entry as written, even though ws/App.swift would match a later candidate.
TEST(XcodeAssembly, FirstExistingCandidateDecidesEvenOutside) {
  test::TempDir dir("kestro-scaffold");
  test::write_text(dir / "ws/App.swift", "");
  test::write_text(dir / "Other/App.swift", "");
  auto out = scaffold::assemble("Demo", dir / "ws", {"../Other/App.swift"}, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::OutOfWorkspace);
  EXPECT_EQ(out.error().path(), "../Other/App.swift");
  EXPECT_FALSE(fs::exists(dir / "ws/Demo.xcodeproj"));
}

// An existing empty catalog receives the standard contents. A catalog that already has a
// Contents.json is kept as it is. A catalog inside a .xcodeproj folder is ignored.
TEST(XcodeAssembly, CatalogsAreFilledOnceAndAllBecomeProjectFiles) {
  test::TempDir dir("kestro-scaffold");
  const fs::path ws = dir / "ws";
  test::write_text(ws / "App.swift", "");
  test::write_text(ws / "B.xcassets/Contents.json", "mine");
  fs::create_directories(ws / "A.xcassets");
  fs::create_directories(ws / "Old.xcodeproj/Hidden.xcassets");
  auto out = scaffold::assemble("Demo", ws, {"App.swift"}, {});
  ASSERT_TRUE(out) << out.error().display();
  // Every catalog found becomes a project file, even though the manifest lists only App.swift.
  EXPECT_EQ(out->files, (std::vector<std::string>{"A.xcassets", "App.swift", "B.xcassets"}));
  EXPECT_EQ(test::relative_files(ws / "A.xcassets"),
            (std::vector<std::string>{"AccentColor.colorset/Contents.json", "AppIcon.appiconset/Contents.json",
                                      "Contents.json"}));
  EXPECT_EQ(test::relative_files(ws / "B.xcassets"), std::vector<std::string>{"Contents.json"});
  // The existing Contents.json is neither replaced nor extended with standard entries.
  EXPECT_EQ(test::read_text(ws / "B.xcassets/Contents.json"), "mine");
  // No standard catalog is added, because the workspace already has catalogs of its own.
  EXPECT_FALSE(fs::exists(ws / "Assets.xcassets"));

  // A catalog-only manifest still lays down the standard catalog before it
  // is refused.
  test::TempDir other("kestro-scaffold");
  fs::create_directories(other / "ws");
  // With an empty manifest, the catalogs are filled before the Swift check runs, so the refused
  // run still leaves Assets.xcassets on disk.
  auto refused = scaffold::assemble("Demo", other / "ws", {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "清单中无 *.swift 文件，无法组装");
  EXPECT_TRUE(fs::exists(other / "ws/Assets.xcassets/AppIcon.appiconset/Contents.json"));
  EXPECT_FALSE(fs::exists(other / "ws/Demo.xcodeproj"));
}

// Blank names and bundle ids are refused outright. A name or id containing a space gets through to
// generation, and then the pbxproj self-check refuses it. In every case nothing is written.
TEST(XcodeAssembly, RefusedNamesWriteNoProject) {
  struct Case {
    std::string name;
    std::string bundle_id;
    std::string error;
  };
  const Case cases[] = {
      {"My App", "com.example.a",
       "pbxproj 自检未通过，拒绝产出：UnquotedToken: path = My App.app 未加引号且含特殊字符；UnquotedToken: name = "
       "My App 未加引号且含特殊字符；UnquotedToken: productName = My App 未加引号且含特殊字符"},
      {" \t", "com.example.a", "project_name 不能为空"},
      {"Demo", "   ", "bundle_id 不能为空"},
      {"Demo", "com.example a",
       "pbxproj 自检未通过，拒绝产出：UnquotedToken: PRODUCT_BUNDLE_IDENTIFIER = com.example a 未加引号且含特殊字符；"
       "UnquotedToken: PRODUCT_BUNDLE_IDENTIFIER = com.example a 未加引号且含特殊字符"},
  };
  for (const auto& c : cases) {
    SwiftWorkspace w;
    ScaffoldOptions options;
    options.bundle_id = c.bundle_id;
    auto out = scaffold::assemble(c.name, w.ws, {"Sources/App.swift"}, options);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind(), ErrorKind::Other);
    EXPECT_EQ(out.error().message(), c.error);
    EXPECT_FALSE(fs::exists(w.ws / "Resources")) << c.name;
    EXPECT_FALSE(fs::exists(w.ws / (c.name + ".xcodeproj"))) << c.name;
  }
  // generate_pbxproj_from_lists works without touching disk. A "{" in the name unbalances the
  // braces, and the test checks only the message prefix because the counts depend on the text.
  auto brace = scaffold::generate_pbxproj_from_lists("A{", {"a.swift"}, {}, {});
  ASSERT_FALSE(brace);
  EXPECT_TRUE(brace.error().message().starts_with("pbxproj 自检未通过，拒绝产出：BracketMismatch: 大括号不配平："))
      << brace.error().message();
}

TEST(XcodeAssembly, NamesAreEscapedInXml) {
  SwiftWorkspace w;
  auto out = scaffold::assemble("A&B", w.ws, {"Sources/App.swift"}, {});
  ASSERT_TRUE(out) << out.error().display();
  // "&" is escaped in the plist and in the scheme's attributes, while the file names on disk keep
  // the raw "&".
  EXPECT_NE(test::read_text(out->info_plist).find("\t<string>A&amp;B</string>\n"), std::string::npos);
  const std::string scheme = test::read_text(w.ws / "A&B.xcodeproj/xcshareddata/xcschemes/A&B.xcscheme");
  EXPECT_NE(scheme.find("BlueprintName = \"A&amp;B\" ReferencedContainer = \"container:A&amp;B.xcodeproj\""),
            std::string::npos);
  EXPECT_EQ(test::xmllint_complaint(out->info_plist), "");
  // All five XML special characters map to entities.
  EXPECT_EQ(scaffold::xml_escape(R"(<"a"&'b'>)"), "&lt;&quot;a&quot;&amp;&apos;b&apos;&gt;");
}

TEST(XcodeAssembly, DeploymentTargetIsWrittenButNotJudged) {
  ScaffoldOptions blank;
  blank.deployment_target = "";
  auto text = scaffold::generate_pbxproj_from_lists("Demo", {"a.swift"}, {}, blank);
  ASSERT_TRUE(text) << text.error().display();
  // An empty deployment target is written out as it is, since the self-check raises no issue for
  // an empty value.
  EXPECT_NE(text->find("\t\t\t\tIPHONEOS_DEPLOYMENT_TARGET = ;\n"), std::string::npos);
  ScaffoldOptions spaced;
  spaced.deployment_target = "16 .0";
  // "16 .0" contains a space and is unquoted, so the self-check refuses the text and generation
  // fails.
  EXPECT_FALSE(scaffold::generate_pbxproj_from_lists("Demo", {"a.swift"}, {}, spaced));
  // Without catalogs the Info.plist and Products group are still there.
  EXPECT_NE(text->find("/* Info.plist */,\n\t\t\t\t"), std::string::npos);
  // With an empty catalog list, no asset catalog reference appears in the text.
  EXPECT_EQ(text->find("folder.assetcatalog"), std::string::npos);

  // The disk-free companion classifies like the assembler.
  auto listed = scaffold::generate_pbxproj("TravelTracker", {"TravelTracker/Sources/App.swift", "x.txt"}, {});
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find("path = \"Sources/App.swift\""), std::string::npos);
  EXPECT_EQ(scaffold::generate_pbxproj("Demo", {"Assets.xcassets"}, {}).error().message(),
            "清单中无 *.swift 文件，无法组装");
}

// A Resources link that points outside the workspace must fail with OutOfWorkspace before anything
// is written through it.
TEST(XcodeAssembly, LinksCannotCarryWritesOutOfTheWorkspace) {
  SwiftWorkspace w;
  test::TempDir outside("kestro-outside");
  fs::create_directory_symlink(outside.path(), w.ws / "Resources");
  auto out = scaffold::assemble("TravelTracker", w.ws, {"Sources/App.swift"}, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::OutOfWorkspace);
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A dangling link where a catalog file belongs is left alone, not
  // written through.
  SwiftWorkspace v;
  fs::create_directories(v.ws / "Assets.xcassets");
  // The link points to a file that does not exist. ensure_standard_assets still succeeds, but it
  // must not create that target.
  fs::create_symlink(outside / "planted.json", v.ws / "Assets.xcassets/Contents.json");
  ASSERT_TRUE(scaffold::ensure_standard_assets(v.ws));
  EXPECT_FALSE(fs::exists(outside / "planted.json"));
}

TEST(XcodeAssembly, ManifestPathHelpers) {
  struct Norm {
    std::string entry;
    std::string want;
  };
  // Each pair is a worked example of normalize_manifest_path. Backslashes become slashes, "./"
  // segments drop, "//" stays, the project prefix and "MyApp" are stripped, and "Apps" is kept.
  const Norm norms[] = {
      {"\\TravelTracker\\Sources\\App.swift", "Sources/App.swift"},
      {"././a", "a"},
      {"a//b", "a//b"},
      {"travelTRACKER/MyApp/x.swift", "x.swift"},
      {"MyApp", ""},
      {"Apps/x.swift", "Apps/x.swift"},
      {"ÄPFEL/x.swift", "x.swift"},    // the project name compares case-insensitively beyond ASCII
  };
  for (const auto& n : norms) {
    // The entry is upper case and the project name is lower case, so a match shows that case
    // folding covers non-ASCII letters.
    const std::string project = n.entry.starts_with("ÄPFEL") ? "äpfel" : "TravelTracker";
    EXPECT_EQ(scaffold::normalize_manifest_path(project, n.entry), n.want) << n.entry;
  }
  // Each candidate drops one more leading component, so a three-component entry yields three
  // candidates.
  EXPECT_EQ(scaffold::walk_up_candidates("TravelTracker/Sources/App.swift"),
            (std::vector<std::string>{"TravelTracker/Sources/App.swift", "Sources/App.swift", "App.swift"}));
  // A path made only of separators yields a single empty candidate.
  EXPECT_EQ(scaffold::walk_up_candidates("//"), std::vector<std::string>{""});
  // quote escapes the backslash and the double quote, then wraps the whole value in double quotes.
  EXPECT_EQ(scaffold::quote(R"(a"b\c)"), R"("a\"b\\c")");
  EXPECT_EQ(scaffold::object_id("TARGET:TravelTracker"), "8DA764858832C5020DFF07E5");
}

TEST(XcodeAssembly, WalksSkipProjectFoldersAndEndOnLinkCycles) {
  test::TempDir dir("kestro-scaffold");
  const fs::path ws = dir / "ws";
  test::write_text(ws / "a/b.swift", "");
  test::write_text(ws / "a.b/c.swift", "");
  test::write_text(ws / ".hidden/h.swift", "");
  test::write_text(ws / "Demo.xcodeproj/gen.swift", "");
  // The link points back to the workspace root. The walk must still end, and the loop must add no
  // duplicate entries.
  fs::create_directory_symlink(ws, ws / "a/loop");
  auto manifest = scaffold::collect_swift_manifest(ws);
  ASSERT_TRUE(manifest) << manifest.error().display();
  // Hidden folders are walked, and .xcodeproj folders are skipped. The order is component-wise:
  // "a" sorts before "a.b", whereas byte order would put "a.b/c.swift" first because '.' precedes
  // '/'.
  EXPECT_EQ(*manifest, (std::vector<std::string>{".hidden/h.swift", "a/b.swift", "a.b/c.swift"}));

  test::TempDir outside("kestro-outside");
  test::write_text(outside / "x.swift", "");
  // Unlike the loop back inside the workspace, a link to an outside folder makes the whole
  // collection fail.
  fs::create_directory_symlink(outside.path(), ws / "linked");
  auto escaped = scaffold::collect_swift_manifest(ws);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().kind(), ErrorKind::OutOfWorkspace);

  // The error for a missing workspace directory names that directory.
  auto missing = scaffold::collect_swift_files(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "not found: 工作区目录不存在: " + (dir / "nope").string());
}

TEST(PbxprojSelfCheck, FindingsInOrder) {
  using K = PbxprojIssueKind;
  struct Case {
    std::string text;
    std::vector<scaffold::PbxprojIssue> want;
  };
  // Quoted strings and comments do not count toward brackets, and an unterminated string or
  // comment hides everything after it. A drive-letter path is absolute even when quoted. "Path"
  // does not get the absolute-path check that "path" gets. Non-ASCII letters may appear unquoted,
  // but U+3000 may not. Spaces inside lists and comments raise no issue.
  const Case cases[] = {
      {"", {}},
      {"a = { b = (c); };", {}},
      {"a = { b = (c; };", {{K::BracketMismatch, "圆括号不配平：( 1 ) 0"}}},
      {"a = {{\n", {{K::BracketMismatch, "大括号不配平：{ 2 } 0"}}},
      {"x = \"{\" /* ( */ ;", {}},
      {"path = /tmp/App.swift;",
       {{K::AbsolutePath, "path = /tmp/App.swift 是绝对路径"}, {K::UnquotedToken, "path = /tmp/App.swift 未加引号且含特殊字符"}}},
      {R"(INFOPLIST_FILE = "C:\Projects\Info.plist";)", {{K::AbsolutePath, R"(INFOPLIST_FILE = C:\Projects\Info.plist 是绝对路径)"}}},
      {R"(INFOPLIST_FILE = "Resources/Info.plist";)", {}},
      {"name = My App;", {{K::UnquotedToken, "name = My App 未加引号且含特殊字符"}}},
      {"name = 旅行;", {}},
      {"name = a\u3000b;", {{K::UnquotedToken, "name = a\u3000b 未加引号且含特殊字符"}}},
      {"x = a;y = c d;", {{K::UnquotedToken, "y = c d 未加引号且含特殊字符"}}},
      {"ID /* a b */ = { isa = X; };", {}},
      {"children = (\n a b,\n);", {}},
      {"Path = /x;", {{K::UnquotedToken, "Path = /x 未加引号且含特殊字符"}}},
      {"a = \"unterminated { (", {}},
      {"/* open { (", {}},
      {"a = b // c d\n", {}},
      {"q = \"a\\\"b c\";", {}},
  };
  // The issues must match in kind, message and order.
  for (const auto& c : cases) EXPECT_EQ(scaffold::validate_pbxproj(c.text), c.want) << c.text;
}

TEST(ScaffoldTool, Definition) {
  const ToolDef def = scaffold::tool_def();
  EXPECT_EQ(def.name, "scaffold");
  EXPECT_EQ(def.version, "0.1.0");
  EXPECT_EQ(def.platform, "all");
  EXPECT_EQ(def.source, "built-in:runtime-core/scaffold");
  // This pins the recorded hash, so any change to the tool's definition needs this value updated.
  EXPECT_EQ(def.sha256, "92f6c2280a58b322320bb8934ed5fa629d0b32680e86f33fb480d4564f873745");
  EXPECT_EQ(def.required_scope, context::PermissionScope::WriteWorkspace);
}

}  // namespace
}  // namespace kestro
