// Chat, the project gate, the cloud build and the product intake that binds
// the embedded executor to a confirmed cloud project; agent jobs, the vault
// and materials; device builds, their download and App Store delivery.
//
// Ids placed into request paths are trimmed and must be one plain segment.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/transport.hpp"

namespace kestro::cloud {

// ---- chat, projects, intake ------------------------------------------------

Outcome<json::Value> chat_send(std::string_view session_id, std::string_view history, std::string_view message,
                               std::string_view context);
Outcome<json::Value> project_confirm(std::string_view project_id, std::string_view action);
Outcome<json::Value> cloud_build(std::string_view project_id);
Outcome<json::Value> cloud_project_status(std::string_view project_id);

// A project the cloud confirmed, on its way to the build.
struct Confirmed {
  std::string project_id;
  std::string name;
  std::string requirement;
  std::uint16_t confirm_status = 0;
};

// Steps before anything local changes: checks, then the confirm request.
// Either the intake outcome that ends it here (confirm refused), or the
// confirmed project.
Outcome<std::variant<json::Value, Confirmed>> intake_confirm(std::string_view project_id, std::string_view name,
                                                             std::string_view requirement, std::string_view language);

// What the intake needs of the application state, which its caller holds
// locked for the whole of intake_finish.
struct ExecutorBinding {
  // Re-points the executor to the project: the new executor id, or the error text.
  std::function<Outcome<std::string>(std::string_view project_id)> rebind;
  // One online test (the watchdog healthy and holding an executor host).
  std::function<bool()> online;
  std::function<void(std::chrono::milliseconds)> sleep;
};

inline constexpr int kOnlineTests = 50;
inline constexpr std::chrono::milliseconds kOnlinePause{200};

// Binds, waits for the executor online (at most 50 tests, 200 ms apart) and
// asks for the build; the intake outcome.
Outcome<json::Value> intake_finish(const Confirmed& confirmed, const ExecutorBinding& binding);

// The bind outcome: {"executor_id", "ok": true, "online", "project_id"}.
Outcome<json::Value> bind_executor(std::string_view project_id, const ExecutorBinding& binding);

// Refuses a project whose status the cloud answers with 404, naming the
// cloud's own words: no executor is bound to a project the cloud says it
// does not have (no task would ever come, and the executor would leave the
// project it serves for nothing). A status that cannot be read, or any other
// answer, refuses nothing.
Outcome<void> check_project_known(std::string_view project_id);

// ---- agent jobs, vault, materials -----------------------------------------

inline constexpr std::size_t kMaxMaterialBase64 = 29'360'128;

Outcome<json::Value> cloud_agent_status(std::string_view job_id);
Outcome<json::Value> cloud_agent_events(std::string_view job_id, std::uint64_t after_seq, std::uint64_t limit);
Outcome<json::Value> cloud_agent_answer(std::string_view job_id, std::string_view question_id, std::string_view answer,
                                        std::string_view material_id);
Outcome<json::Value> cloud_agent_control(std::string_view job_id, std::string_view action);
Outcome<json::Value> cloud_agent_message(std::string_view job_id, std::string_view message, std::string_view context);
Outcome<json::Value> cloud_job_status(std::string_view job_id);
Outcome<json::Value> cloud_vault_put(std::string_view project_id, std::string_view job_id, std::string_view name,
                                     std::string_view value);
Outcome<json::Value> cloud_material_receive(std::string_view project_id, std::string_view job_id,
                                            std::string_view material_key, std::string_view value);
Outcome<json::Value> cloud_material_upload(std::string_view project_id, std::string_view job_id,
                                           std::string_view material_id, std::string_view filename,
                                           std::string_view content_base64, std::string_view media_type);
Outcome<json::Value> cloud_material_validate(std::string_view project_id, std::string_view material_id);

// ---- device builds, App Store ---------------------------------------------

Outcome<json::Value> cloud_real_build(std::string_view job_id, std::string_view repository,
                                      std::string_view github_token, std::string_view codemagic_token,
                                      std::string_view bundle_id);
Outcome<json::Value> cloud_real_build_auto(std::string_view job_id);
Outcome<json::Value> cloud_real_build_status(std::string_view job_id);
Outcome<json::Value> cloud_device_guide(std::string_view job_id);
Outcome<json::Value> cloud_install_page(std::string_view job_id);
Outcome<json::Value> cloud_appstore_deliver(std::string_view project_id, std::string_view job_id,
                                            std::string_view bundle_id, std::string_view repository);
Outcome<json::Value> cloud_appstore_status(std::string_view project_id, std::string_view job_id);

// The user's download folder: XDG_DOWNLOAD_DIR of "user-dirs.dirs" in the
// XDG configuration folder, else "Downloads" in HOME; read afresh. Fails
// with "找不到用户目录" without a home.
Outcome<std::filesystem::path> download_folder();

struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds io_timeout{180'000};
  std::chrono::milliseconds deadline{3'600'000};
  std::uint64_t max_bytes = 4ull << 30;
};

// Streams the job's installer package into "kestro-{job}.ipa" in the
// download folder: into a pending file beside it (fsutil::PendingFile),
// renamed into place only when complete, so the final name never holds a
// partial package and an end mid-way leaves nothing the user sees. Complete
// means the connection ended cleanly (a TLS close_notify over https) and,
// when the head states a Content-Length, that many bytes arrived.
// {"ok": true, "path", "size"}.
// Against the stand-in (standin_cloud) the file is its demonstration file,
// and the refusals that name the file call it that ("读取演示文件失败: {}",
// "演示文件还没有准备好（{}）：{}", "云端已经没有这个演示文件（项目或任务不存在）", ...).
Outcome<json::Value> cloud_download_real_build(std::string_view job_id, const DownloadLimits& limits = {});

// Whether the program runs against the loopback stand-in of the cloud that
// scripts/run starts: the stand-in starts it with KESTRO_STANDIN "1",
// beside its own address as the cloud's. Read afresh.
bool standin_cloud();

// Removes what downloads cut off by an earlier end left in `folder`: the
// temporary files of ended processes (fsutil::sweep_stale_temporaries) and
// the hidden ".kestro-<job>.ipa.XXXXXX" files of earlier versions, regular
// files of this user only. Call it with the instance lock held: the names
// of earlier versions tell no process. How many went.
std::size_t sweep_download_folder(const std::filesystem::path& folder);

}  // namespace kestro::cloud
