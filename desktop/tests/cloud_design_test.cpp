// ctest-labels: integration
// Design renders and revisions against a loopback design base, the choice of
// the design base and token, and the image upload: its refusals, its size
// boundary, and its multipart body as an independent parser (Python's
// `email` package) reads it back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "cloud/design.hpp"
#include "commands/cloud.hpp"
#include "kestro/process.hpp"
#include "loopback_server.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Finds the command's body among the cloud bindings, which are built once into a static, and runs
// it with the given strings as positional arguments. A name that no binding has throws instead of
// returning an error, so a misspelled command cannot pass as an expected refusal.
commands::Answer call(std::string_view name, std::vector<json::Value> args) {
  static const auto bindings = commands::cloud_bindings();
  for (const auto& b : bindings) {
    if (b.name == name) {
      commands::Call c;
      c.args = std::move(args);
      return b.body(c);
    }
  }
  throw std::runtime_error(fmt::format("no body for {}", name));
}

// The body is whatever follows the first CRLF CRLF, the blank line that ends the headers.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }
std::string line_of(const std::string& request) { return request.substr(0, request.find("\r\n")); }
// The search includes the leading CRLF, so the name must start a header line and the request line
// never matches. The value starts 4 bytes past the name (CRLF plus ": "); for "Authorization" (13
// chars) that is at+17. An absent header gives an empty string, which the tests use to check that
// no token was sent.
std::string header(const std::string& request, std::string_view name) {
  const auto at = request.find(fmt::format("\r\n{}: ", name));
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 4;
  return request.substr(from, request.find("\r\n", from) - from);
}

test::ScriptedReply reply(std::string_view status, std::string_view body) {
  return {test::http_reply(fmt::format("HTTP/1.1 {}", status), body)};
}

// The eight-byte PNG signature, given with an explicit length, followed by 64 zero bytes. Only the
// leading signature matters to the content check.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0');

// No design or cloud settings from the machine running the tests.
class Design : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the temporary home exists before the HOME guard
  // reads its path. Each nullopt guard below clears a variable that the design or cloud lookup
  // reads.
  test::TempDir home_{"kestro-design-home"};
  test::EnvGuard h_{"HOME", home_.path().string()};
  test::EnvGuard appdata_{"APPDATA", std::nullopt};
  test::EnvGuard config_{"KESTRO_DESIGN_CONFIG", std::nullopt};
  test::EnvGuard api_{"KESTRO_DESIGN_API", std::nullopt};
  test::EnvGuard token_{"KESTRO_DESIGN_TOKEN", std::nullopt};
  test::EnvGuard allow_{"KESTRO_DESIGN_ALLOW_CLOUD_TOKEN", std::nullopt};
  test::EnvGuard cloud_api_{"KESTRO_CLOUD_API", std::nullopt};
  test::EnvGuard router_{"KESTRO_ROUTER_ENDPOINT", std::nullopt};
  test::EnvGuard cloud_token_{"KESTRO_CLOUD_TOKEN", std::nullopt};
  test::EnvGuard staging_{"KESTRO_STAGING_TOKEN", std::nullopt};
};

TEST_F(Design, RenderAndReviseOnAPlainBaseWithoutAToken) {
  test::LoopbackServer server({reply("200 OK", R"({"render_id":"r1"})"), reply("404 Not Found", R"({"message":"x"})")});
  test::EnvGuard base("KESTRO_DESIGN_API", fmt::format(" http://127.0.0.1:{}// ", server.port()));
  auto render = call("design_render", {R"({"product_positioning":"健康App"})", R"("just a string")"});
  ASSERT_TRUE(render) << render.error();
  EXPECT_EQ(json::dump(*render), R"({"body":{"render_id":"r1"},"ok":true,"status":200})");
  auto revise = call("design_revise", {" r1 ", " home ", " 圆角大一点 "});
  ASSERT_TRUE(revise) << revise.error();
  EXPECT_EQ(json::dump(*revise), R"({"body":{"message":"x"},"ok":false,"status":404})");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(line_of(reqs[0]), "POST /api/v1/design/render HTTP/1.1");
  EXPECT_EQ(body_of(reqs[0]), R"({"pages":"just a string","requirement":{"product_positioning":"健康App"}})");
  EXPECT_EQ(line_of(reqs[1]), "POST /api/v1/design/render/r1/revise HTTP/1.1");
  EXPECT_EQ(body_of(reqs[1]), R"({"feedback":"圆角大一点","page_id":"home"})");
  for (const auto& r : reqs) {
    EXPECT_EQ(header(r, "Authorization"), "");
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
  }
}

// The closed port guarantees that any attempt to connect would give the connection message, so the
// not-configured message proves nothing was sent. The allow flag is compared untrimmed, so " 1 "
// is refused and only "1" lets the account token through.
TEST_F(Design, RefusalsBeforeSending) {
  // An https design base without a token: refused without connecting (nothing listens there).
  test::EnvGuard base("KESTRO_DESIGN_API", fmt::format("https://127.0.0.1:{}", test::closed_port()));
  test::EnvGuard cloud_token("KESTRO_CLOUD_TOKEN", "account-token");
  const std::string not_configured = "设计服务还没有配置好，请先完成客户端设置后再试。";
  EXPECT_EQ(call("design_render", {"{}", "[]"}).error(), not_configured);
  EXPECT_EQ(call("design_revise", {"r", "p", "f"}).error(), not_configured);
  // Allowing the account token takes exactly "1"; with it, the request goes out (and finds nobody).
  {
    test::EnvGuard allow("KESTRO_DESIGN_ALLOW_CLOUD_TOKEN", " 1 ");
    EXPECT_EQ(call("design_render", {"{}", "[]"}).error(), not_configured);
  }
  {
    test::EnvGuard allow("KESTRO_DESIGN_ALLOW_CLOUD_TOKEN", "1");
    EXPECT_TRUE(call("design_render", {"{}", "[]"}).error().starts_with("连接云端失败 127.0.0.1:"));
  }
  EXPECT_TRUE(call("design_render", {"{", "["}).error().starts_with("requirement 非法 JSON: "));
  EXPECT_TRUE(call("design_render", {"{}", "[1,"}).error().starts_with("pages 非法 JSON: "));
  EXPECT_TRUE(call("design_revise", {"r/../x", "p", "f"}).error().starts_with("render_id 不合法："));
}

// Both api_base and token from the file are trimmed. A token from the environment wins over the
// file's token, as the second request shows.
TEST_F(Design, BaseAndTokenFromTheConfigurationFile) {
  test::LoopbackServer server({reply("200 OK", "{}"), reply("200 OK", "{}")});
  const fs::path file = home_ / "cfg/design.json";
  test::write_text(file, fmt::format(R"({{"api_base":" http://127.0.0.1:{}/ ","token":" cfg-token "}})", server.port()));
  test::EnvGuard config("KESTRO_DESIGN_CONFIG", file.string());
  EXPECT_EQ(cloud::design_api_base(), fmt::format("http://127.0.0.1:{}", server.port()));
  EXPECT_TRUE(call("design_render", {"{}", "[]"}));
  {
    test::EnvGuard env_token("KESTRO_DESIGN_TOKEN", " env-token ");
    EXPECT_TRUE(call("design_revise", {"r", "p", "f"}));
  }
  const auto reqs = server.requests();
  EXPECT_EQ(header(reqs[0], "Authorization"), "Bearer cfg-token");
  EXPECT_EQ(header(reqs[1], "Authorization"), "Bearer env-token");

  // A named file that is missing does not fall back on the home's file.
  test::write_text(home_ / ".kestro/design.json", R"({"api_base":"https://home.example","token":"home"})");
  // The missing-file guard stays alive while the next guard unsets the variable. Only then does
  // the lookup reach the home's .kestro/design.json.
  test::EnvGuard missing("KESTRO_DESIGN_CONFIG", (home_ / "nope.json").string());
  EXPECT_EQ(cloud::design_config_string("token"), std::nullopt);
  test::EnvGuard unset("KESTRO_DESIGN_CONFIG", std::nullopt);
  EXPECT_EQ(cloud::design_config_string("token"), "home");
  // A blank token counts as none; the cloud base is the last resort.
  test::write_text(home_ / ".kestro/design.json", R"({"token":"   "})");
  EXPECT_EQ(cloud::design_token(), std::nullopt);
  EXPECT_EQ(cloud::design_api_base(), cloud::cloud_api_base());
}

// Checks run in the order name, extension, reading, then content; a name of "" fails on the name,
// and "image" fails on the extension. Errors ending in ": " are prefixes because the system's own
// message follows them.
TEST_F(Design, UploadRefusalsFromATable) {
  test::TempDir dir;
  test::write_text(dir / "ok.png", kPng);
  test::write_text(dir / "jpeg.png", "\xff\xd8\xff" + std::string(10, 'j'));
  test::write_text(dir / "two.png", "\x89P");
  test::write_text(dir / "riff.webp", std::string("RIFF\0\0\0\0WEBP", 12));
  const std::string ok = (dir / "ok.png").string();
  const std::string fifo = (dir / "fifo.png").string();
  // A named pipe in place of the file must be refused as not a regular file. Reading from it would
  // wait for a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string_view name;
    std::string path;
    std::string error;  // a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"", ok, "文件名不合法：仅允许字母/数字/点/下划线/连字符"},
      {"../evil.png", ok, "文件名不合法：仅允许字母/数字/点/下划线/连字符"},
      {"a b.png", ok, "文件名不合法：仅允许字母/数字/点/下划线/连字符"},
      {"图.png", ok, "文件名不合法：仅允许字母/数字/点/下划线/连字符"},
      {"x.gif", ok, "扩展名不支持：仅支持 png/jpeg/webp"},
      {"jpg.txt", ok, "扩展名不支持：仅支持 png/jpeg/webp"},
      {"image", ok, "扩展名不支持：仅支持 png/jpeg/webp"},
      {"a.png", (dir / "missing.png").string(), fmt::format("读文件失败 {}: ", (dir / "missing.png").string())},
      {"a.png", dir.path().string(), fmt::format("读文件失败 {}: ", dir.path().string())},
      {"a.png", fifo, fmt::format("读文件失败 {}: not a regular file (a FIFO)", fifo)},
      {"a.png", (dir / "two.png").string(), "图片内容非法：仅支持 png/jpeg/webp"},
  };
  // With the cloud pointed at a closed port, an input that passes every local check fails only at
  // connecting. That makes "连接云端失败" the sign of acceptance.
  test::EnvGuard nowhere("KESTRO_CLOUD_API", fmt::format("http://127.0.0.1:{}", test::closed_port()));
  for (const auto& c : cases) {
    auto r = call("asset_upload", {"p", "reference", std::string(c.name), c.path});
    ASSERT_FALSE(r) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  // Accepted names and contents reach the (absent) cloud.
  for (auto [name, file] : {std::pair{"png", "ok.png"}, {"A.PNG", "ok.png"}, {"x.JPEG", "jpeg.png"}, {"y.webp", "riff.webp"}}) {
    EXPECT_TRUE(call("asset_upload", {"p", "r", name, (dir / file).string()}).error().starts_with("连接云端失败"))
        << name;
  }
  EXPECT_EQ(cloud::image_media_type("\xff\xd8\xff"), "image/jpeg");
  EXPECT_EQ(cloud::image_media_type(std::string("RIFF\0\0\0\0WEBP", 12)), "image/webp");
  // This literal has no length, so the string stops at its first NUL and is just "RIFF". That is
  // too short to be sniffed as webp.
  EXPECT_EQ(cloud::image_media_type("RIFF\0\0\0\0WEB"), std::nullopt);
}

// A file of exactly kMaxUploadBytes is sent, while one byte more is refused locally. The single
// recorded request proves over.png never left. The body sent is larger than the limit because of
// the multipart framing around the file. A 413 from the cloud is passed back as ok false, not as
// an error.
TEST_F(Design, UploadSizeBoundary) {
  test::TempDir dir;
  std::string bytes = kPng;
  bytes.resize(cloud::kMaxUploadBytes, 'z');
  test::write_text(dir / "max.png", bytes);
  bytes.push_back('z');
  test::write_text(dir / "over.png", bytes);
  test::LoopbackServer server({reply("413 Payload Too Large", R"({"error":"too big"})")});
  test::EnvGuard base("KESTRO_CLOUD_API", fmt::format("http://127.0.0.1:{}", server.port()));
  EXPECT_EQ(call("asset_upload", {"p", "r", "over.png", (dir / "over.png").string()}).error(), "文件超过 20MB 限制");
  auto r = call("asset_upload", {"p", "r", "max.png", (dir / "max.png").string()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::dump(*r), R"({"body":{"error":"too big"},"ok":false,"status":413})");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_GT(body_of(reqs[0]).size(), cloud::kMaxUploadBytes);
}

// The body as the server received it, read back by Python's email parser.
TEST_F(Design, UploadBodyReadsBackAsMultipartForm) {
  test::TempDir dir;
  // The JPEG magic makes the content sniff as image/jpeg despite the .png name. The loop adds 16
  // of each byte value except CR and LF, 4064 bytes in all; with the 3 magic bytes and 18 trailing
  // bytes the image is 4085 bytes.
  std::string image = std::string("\xff\xd8\xff", 3);
  // Every byte value but the line ends, which the parser would normalise.
  for (int i = 0; i < 4096; ++i) {
    const int b = i % 256;
    if (b != '\r' && b != '\n') image += static_cast<char>(b);
  }
  // Boundary-like text inside the file checks that the part is not ended early.
  image += "--not-a-boundary--";
  test::write_text(dir / "photo.png", image);
  test::LoopbackServer server({reply("200 OK", R"({"asset_id":"a1"})")});
  test::EnvGuard base("KESTRO_CLOUD_API", fmt::format("http://127.0.0.1:{}", server.port()));
  test::EnvGuard token("KESTRO_CLOUD_TOKEN", "tok");
  // Every argument is padded with spaces. The expected parts show them trimmed: project_id is 6
  // bytes, purpose 9, and the filename is photo.png.
  auto r = call("asset_upload", {" proj-1 ", " reference ", " photo.png ", " " + (dir / "photo.png").string() + " "});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::dump(*r), R"({"body":{"asset_id":"a1"},"ok":true,"status":200})");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(line_of(reqs[0]), "POST /api/v1/assets/upload HTTP/1.1");
  EXPECT_EQ(header(reqs[0], "Authorization"), "Bearer tok");
  const std::string type = header(reqs[0], "Content-Type");
  EXPECT_TRUE(type.starts_with("multipart/form-data; boundary=----KestroBoundary")) << type;
  const std::string body = body_of(reqs[0]);
  EXPECT_EQ(header(reqs[0], "Content-Length"), std::to_string(body.size()));

  // Prefixing the Content-Type header and a blank line turns the received body into a whole MIME
  // message that the email parser can read.
  test::write_text(dir / "message", fmt::format("Content-Type: {}\r\n\r\n", type) + body);
  // For each part, in body order, the script prints the name, the filename, the content type (None
  // when the part has no Content-Type header) and the decoded size. It adds the text of the text
  // parts and writes the file part's bytes to the third argument. sort_keys fixes the key order so
  // the output can be compared as a string.
  test::write_text(dir / "parse.py", R"(import email, email.policy, json, sys
msg = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.HTTP)
assert msg.is_multipart(), 'not multipart'
parts = []
for part in msg.iter_parts():
    parts.append({'name': part.get_param('name', header='content-disposition'),
                  'filename': part.get_filename(),
                  'type': part.get_content_type() if part.get('content-type') else None,
                  'size': len(part.get_payload(decode=True))})
    if part.get_filename():
        open(sys.argv[2], 'wb').write(part.get_payload(decode=True))
    else:
        parts[-1]['text'] = part.get_payload(decode=True).decode()
print(json.dumps(parts, sort_keys=True))
)");
  const CmdSpec spec = CmdSpec::make("python3", dir.path())
                           .arg((dir / "parse.py").string())
                           .arg((dir / "message").string())
                           .arg((dir / "file-part").string());
  // ProcessManager needs an operation context; this one uses an admin scope, and the run is
  // limited to 60 seconds.
  const OpContext ctx = OpContext::make("t", "t", context::PermissionScope::Admin, "t");
  auto out = ProcessManager().run(ctx, spec, 60s);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->exit_code, 0) << out->stderr_text;
  // The text parts carry no Content-Type. The file part's type comes from sniffing its content,
  // not from its name.
  EXPECT_EQ(out->stdout_text,
            fmt::format(R"([{{"filename": null, "name": "project_id", "size": 6, "text": "proj-1", "type": null}}, )"
                        R"({{"filename": null, "name": "purpose", "size": 9, "text": "reference", "type": null}}, )"
                        R"({{"filename": "photo.png", "name": "file", "size": {}, "type": "image/jpeg"}}])"
                        "\n",
                        image.size()));
  // A byte-for-byte match shows the multipart encoding altered no byte of the image.
  EXPECT_EQ(test::read_text(dir / "file-part"), image);
}

}  // namespace
}  // namespace kestro
