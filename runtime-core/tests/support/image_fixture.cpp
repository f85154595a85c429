/*
 * Builds PNG files byte by byte and checks PNG files with an external Python reader, and also
 * makes JPEGs through a shell command. png_bytes lays out filtered gradient rows, wraps them in a
 * zlib stream of uncompressed deflate blocks and frames each chunk with its length and CRC.
 * read_pngs runs one embedded Python script over every path and parses one output line per file
 * back into PngFacts. shell_output is the shared way to run commands; it turns a failed start or a
 * nonzero exit status into an empty string.
 */
#include "image_fixture.hpp"

#include <array>
#include <cstdio>
#include <vector>
#include <fmt/format.h>

namespace kestro::test {
namespace {

// A table-driven CRC-32, the kind PNG uses over each chunk's type and data. The table is built
// once, on the first call.
std::uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Chunk layout: big-endian data length, then type and data, then the CRC of type plus data, but
// not of the length.
void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put32(out, crc32(body));
}

// zlib stream of stored blocks.
std::string zlib_stored(std::string_view raw) {
  std::string out = "\x78\x01";
  std::size_t at = 0;
  do {
    // Splits the input into stored blocks of at most 65535 bytes. For 100000 bytes that gives
    // 65535 and 34465, and only the second has the final flag. Because of the do-while, empty
    // input still yields one empty final block.
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    out += static_cast<char>(last ? 1 : 0);
    // Each stored block gives its length as little-endian LEN followed by its one's complement
    // NLEN, which a decoder checks against each other.
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out += raw.substr(at, n);
    at += n;
  } while (at < raw.size());
  // Adler-32 of the uncompressed bytes, appended big-endian to close the zlib stream.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(out, (b << 16) | a);
  return out;
}

std::string ihdr(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour_type) {
  std::string d;
  put32(d, w);
  put32(d, h);
  d += static_cast<char>(depth);
  d += static_cast<char>(colour_type);
  // Compression, filter and interlace methods all stay zero, so the rows are plain and not
  // interlaced.
  d += std::string(3, '\0');
  return d;
}

}  // namespace

std::string png_bytes(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type, std::uint8_t depth) {
  // Grey and palette use 1 sample per pixel, grey+alpha 2, RGB 3, and RGBA or any other type 4.
  const int channels = colour_type == 0 || colour_type == 3 ? 1 : colour_type == 2 ? 3 : colour_type == 4 ? 2 : 4;
  // Depth 16 gives 2 bytes per sample, and both bytes get the same value.
  const int sample_bytes = depth / 8;
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + width * channels * sample_bytes));
  for (std::uint32_t y = 0; y < height; ++y) {
    // Each row starts with filter byte 0 (no filter), which is why the reserve above counts one
    // extra byte per row.
    raw += '\0';
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        // A horizontal ramp plus a per-row, per-channel offset. With width 3 the ramp is 0, 127
        // and 255, and in row 1 the third channel adds 3. max() keeps a width of 1 from dividing
        // by zero.
        const std::uint32_t v = (x * 255 / std::max<std::uint32_t>(1, width - 1) + y * (c + 1)) & 0xFF;
        for (int s = 0; s < sample_bytes; ++s) raw += static_cast<char>(v);
      }
    }
  }
  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", ihdr(width, height, depth, colour_type));
  if (colour_type == 3) {
    std::string palette;
    // A palette needs all 256 three-byte entries, because palette indices here come from the same
    // 0-255 gradient values.
    for (int i = 0; i < 256; ++i) palette += {static_cast<char>(i), static_cast<char>(255 - i), static_cast<char>(i / 2)};
    chunk(out, "PLTE", palette);
  }
  chunk(out, "IDAT", zlib_stored(raw));
  chunk(out, "IEND", "");
  return out;
}

std::string png_header_only(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type) {
  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", ihdr(width, height, 8, colour_type));
  // The stream always holds 64 zero bytes, whatever width and height the IHDR claims, so larger
  // images have too little pixel data.
  chunk(out, "IDAT", zlib_stored(std::string(64, '\0')));
  chunk(out, "IEND", "");
  return out;
}

std::string shell_output(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A nonzero exit status throws away everything read, so callers cannot tell a failed command
  // from one with empty output.
  if (::pclose(p) != 0) return {};
  return out;
}

void write_jpeg(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
  shell_output(fmt::format("convert -size {}x{} gradient:red-blue 'JPEG:{}'", width, height, path.string()));
}

std::vector<PngFacts> read_pngs(const std::vector<std::filesystem::path>& paths) {
  // For each path the script prints "width height colour_type", or "0 0 -1" when a signature, CRC,
  // decompression or length check fails.
  static constexpr std::string_view kReader = R"PY(
import struct, sys, zlib
def facts(path):
    b = open(path, 'rb').read()
    assert b[:8] == b'\x89PNG\r\n\x1a\n'
    i, idat, ihdr = 8, b'', None
    while True:
        n, = struct.unpack('>I', b[i:i+4]); t = b[i+4:i+8]; d = b[i+8:i+8+n]
        crc, = struct.unpack('>I', b[i+8+n:i+12+n])
        assert zlib.crc32(t + d) & 0xffffffff == crc
        if t == b'IHDR': ihdr = struct.unpack('>IIBBBBB', d)
        if t == b'IDAT': idat += d
        i += 12 + n
        if t == b'IEND': break
    w, h, depth, ct, _, _, interlace = ihdr
    raw = zlib.decompress(idat)
    bits = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ct] * depth
    if interlace == 0: assert len(raw) == h * (1 + (w * bits + 7) // 8)
    return w, h, ct
for path in sys.argv[1:]:
    try: print(*facts(path))
    except Exception: print(0, 0, -1)
)PY";
  std::string args;
  for (const auto& p : paths) args += fmt::format(" '{}'", p.string());
  // The script reaches python3 through a quoted heredoc on stdin ("-"), so the quoted paths become
  // sys.argv[1:] in order.
  const std::string out = shell_output(fmt::format("python3 -{} <<'EOF'\n{}\nEOF\n", args, kReader));
  // Sized to the number of paths up front, so a missing interpreter or short output leaves the
  // unparsed entries at their defaults.
  std::vector<PngFacts> facts(paths.size());
  std::size_t line = 0;
  for (std::size_t at = 0; at < out.size() && line < facts.size(); ++line) {
    auto& f = facts[line];
    // A line that does not parse as three numbers resets its entry to the defaults instead of
    // keeping a partial parse.
    if (std::sscanf(out.c_str() + at, "%u %u %d", &f.width, &f.height, &f.colour_type) != 3) f = {};
    const auto nl = out.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return facts;
}

}  // namespace kestro::test
