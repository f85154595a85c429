/*
 * Tests the embedded page and how request paths resolve to it, which URLs count as the app's own
 * origin or as external links, the fields of the assembled context, and how page_assembly inlines
 * local style and script files into one page while refusing files it cannot inline.
 */
#include "app_context.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "page_assembly.hpp"
#include "shell/page_library.hpp"
#include "shell/serving.hpp"
#include "test_support.hpp"

namespace kestro::app_context {
namespace {

namespace fs = std::filesystem;

// Without KESTRO_SOURCE_DIR the ui folder is looked for under the current directory.
fs::path source_dir() {
  const char* s = std::getenv("KESTRO_SOURCE_DIR");
  return s ? fs::path(s) : fs::path(".");
}

std::string compress(std::string_view in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  size_t size = out.size();
  // Quality 5 into a buffer of the encoder's worst-case size, which is then shrunk to the bytes
  // actually produced.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const std::uint8_t*>(in.data()), &size, reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST(EmbeddedPage, DecompressesToTheAssembledUiPage) {
  auto assembled = page_assembly::assemble(source_dir() / "ui");
  ASSERT_TRUE(assembled) << assembled.error().display();
  AssetProvider provider(embedded_assets());
  ASSERT_EQ(provider.entries().size(), 1u);
  ASSERT_TRUE(provider.entries().contains("/index.html"));
  auto page = provider.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, *assembled);
  // Stored compressed, and decompressed afresh on every call.
  EXPECT_LT(provider.entries().at("/index.html").size(), page->size());
  EXPECT_EQ(provider.get("/index.html"), page);
  // get matches keys exactly, so a path without the leading slash finds nothing.
  EXPECT_FALSE(provider.get("index.html"));
  EXPECT_FALSE(provider.get("/favicon.ico"));
  EXPECT_TRUE(provider.csp_hashes("/index.html").empty());
}

// A half stream, a stream with one byte after its end, and non-Brotli bytes each serve nothing,
// while the intact entry still decompresses.
TEST(EmbeddedPage, DamagedStreamServesNothing) {
  std::string good = compress("<html>page</html>");
  std::string truncated = good.substr(0, good.size() / 2);
  std::string trailing = good + "x";
  AssetTable t;
  t.entries.emplace("/good.html", good);
  t.entries.emplace("/truncated.html", truncated);
  t.entries.emplace("/trailing.html", trailing);
  t.entries.emplace("/garbage.html", std::string_view("\xff\xff\xff\xff not brotli"));
  AssetProvider p(std::move(t));
  EXPECT_EQ(p.get("/good.html"), "<html>page</html>");
  EXPECT_FALSE(p.get("/truncated.html"));
  EXPECT_FALSE(p.get("/trailing.html"));
  EXPECT_FALSE(p.get("/garbage.html"));
}

// The embedded table holds only "/index.html", so every path, including bad escapes and "//",
// falls back to it as text/html.
TEST(RequestResolution, EveryLocalPathGetsThePage) {
  AssetProvider provider(embedded_assets());
  auto page = provider.get("/index.html");
  ASSERT_TRUE(page);
  for (std::string_view path : {"", "/", "index.html", "/index.html", "/index.html/", "/%69ndex.html",
                                "/%2Findex.html", "/favicon.ico", "/no/such/page", "/%zz", "//"}) {
    auto served = shell::serve(provider, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, "/index.html") << path;
    EXPECT_EQ(served->bytes, *page) << path;
    EXPECT_EQ(served->mime, "text/html") << path;
  }
}

TEST(RequestResolution, CandidateOrder) {
  struct Case {
    std::string_view path;
    std::vector<std::string> keys;
  };
  // Each path is percent-decoded with a trailing slash dropped, then tried as is, with ".html", as
  // a folder's index.html, and last as "/index.html"; "%FF" becomes U+FFFD and an incomplete "%4"
  // stays literal.
  const Case cases[] = {
      {"", {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
      {"/about/", {"/about", "/about.html", "/about/index.html", "/index.html"}},
      {"/a%20b", {"/a b", "/a b.html", "/a b/index.html", "/index.html"}},
      {"/%E4%B8%AD", {"/中", "/中.html", "/中/index.html", "/index.html"}},
      {"/%FF", {"/\xEF\xBF\xBD", "/\xEF\xBF\xBD.html", "/\xEF\xBF\xBD/index.html", "/index.html"}},
      {"/%4", {"/%4", "/%4.html", "/%4/index.html", "/index.html"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::candidate_keys(c.path), c.keys) << c.path;

  // A page of its own under a folder is found by the folder's path.
  std::string sub = compress("sub");
  AssetTable t;
  t.entries.emplace("/docs/index.html", sub);
  AssetProvider p(std::move(t));
  auto served = shell::serve(p, "/docs/");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, "/docs/index.html");
  // With no "/index.html" in the table, a path matching no candidate serves nothing.
  EXPECT_FALSE(shell::serve(p, "/other"));  // no "/index.html" in this table
}

TEST(Origin, OnlyTheAppOriginIsLocal) {
  struct Case {
    std::string_view url;
    bool app, external;
  };
  const Case cases[] = {
      {"kestro://localhost/index.html", true, false},
      {"KESTRO://LOCALHOST/", true, false},
      {"kestro://localhost", true, false},
      {"kestro://localhost:80/", false, false},
      {"kestro://evil@localhost/", false, false},
      {"kestro://other/", false, false},
      {"https://localhost/", false, true},
      {"http://example.com/x", false, true},
      {"HTTPS://example.com", false, true},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"mailto:a@b.c", false, false},
      {"data:text/html,hi", false, false},
      {"http:/no-authority", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::is_app_origin(c.url), c.app) << c.url;
    EXPECT_EQ(shell::is_external_link(c.url), c.external) << c.url;
  }
  EXPECT_EQ(shell::app_url("index.html"), "kestro://localhost/index.html");
}

TEST(ContextAssembly, Fields) {
  // Clears KESTRO_STANDIN for this test, so only the page library is expected among the scripts.
  test::EnvGuard standin{"KESTRO_STANDIN", std::nullopt};
  auto ctx = assemble_on_context_thread(embedded_assets());
  ASSERT_TRUE(ctx) << ctx.error().display();
  EXPECT_EQ(ctx->config.product_name, "KESTRO Desktop");
  ASSERT_TRUE(ctx->assets);
  EXPECT_TRUE(ctx->assets->get("/index.html"));
  ASSERT_TRUE(ctx->default_window_icon);
  EXPECT_FALSE(ctx->app_icon_image);
  EXPECT_EQ(ctx->package.version.pre, "beta");
  EXPECT_EQ(ctx->pattern, InvocationPattern::Direct);
  // The granted authority is pinned at 93 entries.
  EXPECT_EQ(ctx->authority.granted.size(), 93u);
  ASSERT_TRUE(ctx->page_scripts);
  ASSERT_EQ(ctx->page_scripts->size(), 1u);
  EXPECT_EQ(ctx->page_scripts->front(), shell::page_library());
}

// The stand-in of scripts/run sets KESTRO_STANDIN=1 for the program; the page
// is told, and only then.
TEST(ContextAssembly, ThePageLearnsItRunsAgainstTheStandIn) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true}, {"0", false}, {"", false}, {" 1", false}, {"yes", false}};
  for (const auto& [value, told] : cases) {
    test::EnvGuard standin{"KESTRO_STANDIN", value};
    auto ctx = assemble(embedded_assets());
    ASSERT_TRUE(ctx) << ctx.error().display();
    note_standin(*ctx);
    std::vector<std::string> want{std::string(shell::page_library())};
    if (told) want.emplace_back(kStandinScript);
    EXPECT_EQ(*ctx->page_scripts, want) << value.value_or("(unset)");
  }
}

class PageAssembly : public ::testing::Test {
 protected:
  test::TempDir dir;
};

// A local stylesheet becomes a style element while the remote link stays; the script becomes a
// strict IIFE with a header line naming its file, and its CRLF line ends are kept.
TEST_F(PageAssembly, InlinesLocalStyleAndScript) {
  test::write_text(dir / "index.html",
                   "<head>\r\n<link rel=\"stylesheet\" href=\"style.css\">\r\n"
                   "<link rel=\"stylesheet\" href=\"https://cdn.example/x.css\">\r\n</head>\r\n"
                   "<body><script src=\"js/app.js\"></script></body>\r\n</html>\r\n");
  test::write_text(dir / "style.css", "body{color:red}");
  test::write_text(dir / "js/app.js", "var a = 1 < 2;\r\n");
  auto page = page_assembly::assemble(dir.path());
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(*page,
            "<head>\r\n<style>body{color:red}</style>\r\n"
            "<link rel=\"stylesheet\" href=\"https://cdn.example/x.css\">\r\n</head>\r\n"
            "<body><script>(function () {\n\"use strict\";\n// ---- js/app.js ----\nvar a = 1 < 2;\r\n})();\n</script>"
            "</body>\r\n</html>\r\n");
}

// Local scripts separated only by whitespace join into one scope and the whitespace between them
// goes; content without a final newline gets one; the paragraph starts a new run, and the remote
// script is left as it was.
TEST_F(PageAssembly, JoinsARunOfScriptsIntoOneStrictScope) {
  test::write_text(dir / "index.html",
                   "<script src=\"a.js\"></script>\n  <script src=\"b.js\"></script>\n<p>x</p>"
                   "<script src=\"c.js\"></script><script src=\"https://cdn.example/d.js\"></script>");
  test::write_text(dir / "a.js", "const A = 1;");
  test::write_text(dir / "b.js", "const B = A + 1;\n");
  test::write_text(dir / "c.js", "f();");
  auto page = page_assembly::assemble(dir.path());
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(*page,
            "<script>(function () {\n\"use strict\";\n// ---- a.js ----\nconst A = 1;\n"
            "// ---- b.js ----\nconst B = A + 1;\n})();\n</script>\n<p>x</p>"
            "<script>(function () {\n\"use strict\";\n// ---- c.js ----\nf();\n})();\n</script>"
            "<script src=\"https://cdn.example/d.js\"></script>");
}

// Each case fails with a message holding the needle: a missing file, a path that climbs out or is
// absolute, and content holding its own closing tag, matched regardless of case.
TEST_F(PageAssembly, RefusesWhatItCannotInlineSafely) {
  struct Case {
    std::string_view index, file, body, needle;
  };
  const Case cases[] = {
      {"<script src=\"missing.js\"></script>", "", "", "missing.js"},
      {"<script src=\"../outside.js\"></script>", "", "", "not a plain name"},
      {"<script src=\"/abs.js\"></script>", "", "", "not a plain name"},
      {"<script src=\"bad.js\"></script>", "bad.js", "document.write('</SCRIPT>')", "cannot be inlined"},
      {"<link rel=\"stylesheet\" href=\"bad.css\">", "bad.css", "a{}</style><b>", "cannot be inlined"},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    test::write_text(d / "index.html", c.index);
    if (!c.file.empty()) test::write_text(d / std::string(c.file), c.body);
    auto page = page_assembly::assemble(d.path());
    ASSERT_FALSE(page) << c.index;
    EXPECT_NE(page.error().display().find(c.needle), std::string::npos) << page.error().display();
  }
  // A folder that does not exist fails too.
  EXPECT_FALSE(page_assembly::assemble(dir / "nowhere"));
}

}  // namespace
}  // namespace kestro::app_context
