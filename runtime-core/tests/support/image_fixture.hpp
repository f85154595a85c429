// Real picture files for the asset tests, made without the image library the
// product uses: a small PNG writer (stored deflate blocks) and JPEGs from the
// ImageMagick command line; and an independent PNG reader in Python.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestro::test {

// A PNG of `colour_type` (0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA)
// and `depth` (8 or 16; palettes use 8), filled with a gradient.
std::string png_bytes(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type, std::uint8_t depth = 8);
// Signature, IHDR claiming width x height, one tiny IDAT and IEND.
std::string png_header_only(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type = 2);
// A JPEG of the given size, written by `convert`.
void write_jpeg(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height);

struct PngFacts {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int colour_type = -1;
  bool operator==(const PngFacts&) const = default;
};
// Decodes the files with Python's zlib and struct (one interpreter for all):
// every chunk's CRC, the whole pixel stream's length. All zero (colour type
// -1) for a file that fails a check.
std::vector<PngFacts> read_pngs(const std::vector<std::filesystem::path>& paths);

// stdout of a shell command; empty on failure.
std::string shell_output(const std::string& command);

}  // namespace kestro::test
