#include "kestro/environment.hpp"

#include <openssl/evp.h>

#include "kestro/text.hpp"

namespace kestro::environment {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure, which we treat as fatal.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) std::abort();
  return text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

const std::vector<OfficialSource>& official_sources() {
  // Built-in defaults: the vendors' own download and home pages.
  static const std::vector<OfficialSource> kSources = {
      {"git", "Git", "https://git-scm.com/download/win", "https://git-scm.com/", ""},
      {"rust", "Rust", "https://static.rust-lang.org/rustup/dist/x86_64-pc-windows-gnu/rustup-init.exe",
       "https://rustup.rs/", ""},
      {"node", "Node.js", "https://nodejs.org/dist/", "https://nodejs.org/", ""},
      {"python", "Python", "https://www.python.org/downloads/windows/", "https://www.python.org/", ""},
      {"swift", "Swift", "https://www.swift.org/download/", "https://www.swift.org/", ""},
      {"clang", "ObjC", "https://github.com/llvm/llvm-project/releases", "https://llvm.org/", ""},
      {"xcode", "Xcode", "https://developer.apple.com/xcode/", "https://developer.apple.com/documentation/xcode", ""},
      {"tsc", "TypeScript", "https://www.npmjs.com/package/typescript", "https://www.typescriptlang.org/", ""},
      {"python3", "Python", "https://www.python.org/downloads/windows/", "https://www.python.org/", ""},
      {"kotlinc", "Kotlin", "https://kotlinlang.org/docs/command-line.html", "https://kotlinlang.org/", ""},
      {"jdk", "Java", "https://adoptium.net/temurin/releases/", "https://adoptium.net/", ""},
  };
  return kSources;
}

bool is_official_source(std::string_view tool) {
  for (const auto& s : official_sources()) {
    if (s.tool == tool) return true;
  }
  return false;
}

}  // namespace kestro::environment
