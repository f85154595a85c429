// The design service client (page renders and revisions, at a base URL and
// with a token of its own when configured) and the image upload to the cloud
// service as multipart form data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/transport.hpp"

namespace kestro::cloud {

inline constexpr std::string_view kDesignTokenItem = "KESTRO/design_api_token";
inline constexpr std::size_t kMaxUploadBytes = 20'971'520;

// The key's trimmed, non-empty string value in the design configuration
// file, looked up afresh; none when the file is missing or unreadable.
std::optional<std::string> design_config_string(std::string_view key);
std::string design_api_base();
std::optional<std::string> design_token();
Outcome<HttpReply> design_http(std::string_view path, std::string_view json_body);

Outcome<json::Value> design_render(std::string_view requirement, std::string_view pages);
Outcome<json::Value> design_revise(std::string_view render_id, std::string_view page_id, std::string_view feedback);

// "image/png", "image/jpeg", "image/webp" by the first bytes; none otherwise.
std::optional<std::string_view> image_media_type(std::string_view bytes);
// The multipart body of one upload.
std::string multipart_body(std::string_view boundary, std::string_view project_id, std::string_view purpose,
                           std::string_view file_name, std::string_view media_type, std::string_view bytes);

Outcome<json::Value> asset_upload_with_base(std::string_view base, std::string_view project_id,
                                            std::string_view purpose, std::string_view file_name,
                                            std::string_view source_path);
Outcome<json::Value> asset_upload(std::string_view project_id, std::string_view purpose, std::string_view file_name,
                                  std::string_view source_path);

}  // namespace kestro::cloud
