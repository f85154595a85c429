// A test CA and certificates it signs, made with the openssl command line in
// a temporary folder: "ca" and "other-ca"; leaves "localhost" (localhost and
// 127.0.0.1, by "ca"), "wrong" (wrong.example, by "ca") and "stranger"
// (localhost and 127.0.0.1, by "other-ca").
#pragma once

#include <filesystem>
#include <string_view>

#include "test_support.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace kestro::test {

class Pki {
 public:
  Pki();
  std::filesystem::path operator/(std::string_view name) const { return dir_ / std::string(name); }
  // A server context serving the named leaf; the caller frees it.
  SSL_CTX* server(std::string_view leaf_name) const;

 private:
  void ca(const std::string& name);
  void leaf(const std::string& name, const std::string& san, const std::string& issuer);

  TempDir tmp_{"kestro-tls"};
  std::filesystem::path dir_ = tmp_.path();
};

}  // namespace kestro::test
