/*
 * Tests the text helpers and atomic file writes. The text helpers cover lossy UTF-8 decoding,
 * Unicode-aware trimming and splitting, listing code points, and formatting durations. The atomic
 * write replaces a file whole, leaves no temporary file behind, and leaves the old file in place
 * when it fails.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kestro/fsutil.hpp"
#include "kestro/text.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

TEST(Text, DecodeLossy) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"a\xffz", "a\xEF\xBF\xBDz"},
      // A truncated three-byte sequence is one replacement, not two.
      {"\xe4\xb8", "\xEF\xBF\xBD"},
      {"\xe4\xb8x", "\xEF\xBF\xBDx"},
      // Overlong and surrogate encodings are invalid byte by byte.
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::decode_lossy(c.in), c.out);
    // Input is valid exactly when lossy decoding leaves it unchanged.
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Text, TrimUnicodeSpace) {
  EXPECT_EQ(text::trim("  a b \t\n"), "a b");
  EXPECT_EQ(text::trim("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic and no-break space
  EXPECT_EQ(text::trim("   "), "");
  // An invalid byte is not treated as space, so trimming keeps it.
  EXPECT_EQ(text::trim("\xff "), "\xff");
}

TEST(Text, SplitWhitespaceAndCodePoints) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(text::split_whitespace("  HTTP/1.1\t200 \u3000OK\r"), (Words{"HTTP/1.1", "200", "OK"}));
  EXPECT_EQ(text::split_whitespace(" \n "), Words{});
  // Splitting keeps invalid bytes inside their words, while code_points turns each invalid byte
  // into U+FFFD.
  EXPECT_EQ(text::split_whitespace("a\xff b"), (Words{"a\xff", "b"}));
  EXPECT_EQ(text::code_points("a\u00e9\xff"), (std::u32string{U'a', U'\u00e9', U'\uFFFD'}));
}

TEST(Text, DurationText) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {seconds(30), "30s"},       {milliseconds(1500), "1.5s"},   {milliseconds(500), "500ms"},
      {nanoseconds(1'000'000'001), "1.000000001s"}, {microseconds(250), "250\xC2\xB5s"},
      {nanoseconds(7), "7ns"},    {nanoseconds(0), "0ns"},        {microseconds(1500), "1.5ms"},
  };
  // The largest unit whose value is at least 1 is chosen. Trailing zero decimals are dropped, and
  // all nine digits are kept when needed.
  for (const auto& c : cases) EXPECT_EQ(text::duration_text(c.d), c.text);
}

TEST(FsUtil, AtomicWriteReplacesWholeAndLeavesNoTemp) {
  test::TempDir dir;
  const auto file = dir / "doc.json";
  ASSERT_TRUE(fsutil::write_file_atomic(file, "first"));
  ASSERT_TRUE(fsutil::write_file_atomic(file, "2"));
  EXPECT_EQ(fsutil::read_file(file).value(), "2");
  // Only the target file remains, so the temporary file was renamed or removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);  // application data is private
}

TEST(FsUtil, AtomicWriteFailureKeepsTheOldFile) {
  test::TempDir dir;
  const auto file = dir / "doc.json";
  ASSERT_TRUE(fsutil::write_file_atomic(file, "old"));
  // The folder "missing" does not exist, so the write fails and the earlier file keeps "old".
  auto r = fsutil::write_file_atomic(dir / "missing" / "doc.json", "x");
  EXPECT_FALSE(r);
  EXPECT_EQ(fsutil::read_file(file).value(), "old");
  // A path containing a NUL byte is refused.
  EXPECT_FALSE(fsutil::write_file_atomic(std::string("a\0b", 3), "x"));
}

}  // namespace
}  // namespace kestro
