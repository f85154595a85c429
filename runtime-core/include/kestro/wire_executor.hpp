// The wire executor: claims one task of the cloud router at a time, checks
// it against the task contract, acknowledges or refuses it, runs the one
// tool it names inside the task's workspace folder under the task's grants,
// and reports the result, one status change and its log lines back.
//
// Messages the router sees for one accepted task, in order: task_created
// (accepted), heartbeat, the claim log line, the executing log line, the
// scaffold tool's upload (only that tool), result, status_changed (RUNNING
// to VERIFYING or FAILED), the result-ready log line. A refused task gets
// task_created (not accepted), a TOOL_CONTRACT_MISMATCH result and the
// reject log line.
//
// Only the acknowledgement and the result have to arrive. The
// acknowledgement is tried a few times; a task whose acknowledgement the
// router does not take is not run but reported failed. The heartbeat, the
// log lines and the status change are best effort: one the router does not
// take never stops a task. This executor sends each result once; keeping a
// result the router has not heard (see unheard) and sending it again is the
// executor host's part.
//
// Tool handlers never fail: every refusal is a failed WireResult with an
// upper-case code. Only router failures come back as Error values.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/error.hpp"
#include "kestro/file.hpp"
#include "kestro/json.hpp"
#include "kestro/memory.hpp"
#include "kestro/wire.hpp"
#include "kestro/wire_client.hpp"

namespace kestro::wire_executor {

// What one executed and reported task leaves for the caller.
struct ExecutionOutcome {
  std::string task_id;
  std::string tool;
  std::string output;  // empty when the result has none
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  bool ok = false;

  bool operator==(const ExecutionOutcome&) const = default;
};

// What the router is to hear of a task once it has ended: its result and how
// the report closes.
struct Report {
  WireResult result;
  // Set for a task refused rather than run: the error log line that closes
  // its report. Otherwise the status change from RUNNING (to VERIFYING or
  // FAILED) and the result-ready log line close it.
  std::optional<std::string> refusal;

  bool operator==(const Report&) const = default;
};

// How often an acknowledgement is sent before the task is given up, and the
// pause before each further try.
inline constexpr int kAckTries = 3;
inline constexpr std::chrono::milliseconds kAckPause{300};

// Tool names answered at once as run in the cloud.
inline constexpr std::string_view kCloudKinds[] = {"build", "artifact", "detect", "errors"};
// The answer of every memory tool of an executor without a store.
inline constexpr std::string_view kNoMemoryStore = "memory store not configured (use WireExecutor::with_memory)";
inline constexpr std::string_view kDefaultBundleId = "com.example.TravelTracker";

class WireExecutor {
 public:
  // Creates the workspace root with its parents; a failure here is left for
  // the first file operation to report. No memory store.
  static WireExecutor make(WireClient client, std::filesystem::path workspace_root);

  // The same executor with a memory store for the memory tools. The shipped
  // program never attaches one; tests do.
  WireExecutor with_memory(MemoryManager store) &&;

  // The router's next task for this executor, not yet acknowledged; none
  // when it has none. Errors: the poll failed.
  Result<std::optional<WireTask>> poll();
  // Acknowledges a polled task or refuses it. None: the task is accepted
  // (task_created, then the heartbeat and the claim log line, best effort)
  // and is to be run. Otherwise the report to send in its place: a task
  // that breaks the contract is refused (task_created not accepted, best
  // effort; a TOOL_CONTRACT_MISMATCH result closed by the reject line), and
  // one whose acknowledgement the router has not taken after kAckTries tries
  // (kAckPause times the try's number between them; a final refusal is not
  // tried again) fails: EXECUTION_FAILED "the router did not take the
  // acknowledgement of this task: {the last try's error}". Never fails.
  std::optional<Report> admit(const WireTask& task);
  // The executing log line (best effort), then the tool: the task's report.
  Report run(const WireTask& task);

  // poll, then admit; a report in place of the task is sent at once
  // (send_report, its failure ignored) and answers none. None too when the
  // router had no task. Errors: the poll failed.
  Result<std::optional<WireTask>> poll_claim();
  // Runs the task's tool; never fails.
  WireResult execute(const WireTask& task);
  // run, then send_report. Errors: the result's (the closing lines are best
  // effort).
  Result<ExecutionOutcome> execute_and_report(const WireTask& task);
  // poll_claim, then execute_and_report; none when nothing was claimed.
  Result<std::optional<ExecutionOutcome>> run_once();

  // A successful result whose output is the value as compact JSON ("{}" if it
  // cannot be written).
  static WireResult memory_ok(const json::Value& value);
  // The workspace root joined with the task's workspace id.
  std::filesystem::path workspace_dir(const WireTask& task) const;

  WireClient& client() { return client_; }
  const WireClient& client() const { return client_; }
  const std::filesystem::path& workspace_root() const { return root_; }
  bool has_memory() const { return memory_.has_value(); }
  MemoryManager* memory() { return memory_ ? &*memory_ : nullptr; }

  // ---- tool handlers: each takes the task and builds its own result -----
  WireResult exec_list_dir(const WireTask& task);
  WireResult exec_read_file(const WireTask& task);
  WireResult exec_create_file(const WireTask& task);
  WireResult exec_delete_path(const WireTask& task);
  WireResult exec_run_command(const WireTask& task);
  WireResult exec_download(const WireTask& task);
  WireResult exec_install_tool(const WireTask& task);

  WireResult exec_memory_put(const WireTask& task);
  WireResult exec_memory_get(const WireTask& task);
  WireResult exec_memory_list(const WireTask& task);
  WireResult exec_memory_update(const WireTask& task);
  WireResult exec_memory_export(const WireTask& task);
  WireResult exec_memory_share_set(const WireTask& task);
  WireResult exec_knowledge_pool_get(const WireTask& task);
  WireResult exec_knowledge_pool_revoke(const WireTask& task);

  WireResult exec_scaffold(const WireTask& task);

 private:
  WireExecutor(WireClient client, std::filesystem::path root)
      : client_(std::move(client)), root_(root), files_(std::move(root)) {}

  WireClient client_;
  std::filesystem::path root_;
  // Rooted at the workspace root, without a store: the executor's writes
  // leave no timeline.
  FileManager files_;
  std::optional<MemoryManager> memory_;
};

// ---- scaffold uploads ----------------------------------------------------------

// Operating-system failures of the upload steps travel as texts: they end the
// task with EXECUTION_FAILED and the text as its message.
template <class T>
using TextResult = std::expected<T, std::string>;

struct UploadManifestFile {
  std::string path;
  std::uint64_t size_bytes = 0;

  bool operator==(const UploadManifestFile&) const = default;
};

// The record of one scaffold upload, kept in the workspace as
// ".kestro/upload_manifest.json" and rewritten whole by every upload.
struct UploadManifest {
  std::string task_id;
  std::string generated_at;  // UTC, "2024-05-01T12:00:00Z"
  std::vector<UploadManifestFile> files;

  // generated_at is now.
  static UploadManifest make(std::string task_id, std::vector<UploadManifestFile> files);
  // Keys "task_id", "generated_at", "files" (each {"path", "size_bytes"}),
  // indented by two spaces, no final newline.
  std::string to_json_pretty() const;
};

inline constexpr std::string_view kManifestFolder = ".kestro";
inline constexpr std::string_view kManifestName = "upload_manifest.json";

// Writes the manifest of `files` (in their order) and gives its path.
// Errors: "create .kestro: {}", "write upload_manifest.json: {}".
TextResult<std::filesystem::path> write_upload_manifest(const std::filesystem::path& workspace,
                                                        std::string_view task_id,
                                                        const std::vector<UploadFile>& files);

// `file`'s path below the workspace once every link in both is resolved,
// with "/" separators. Errors: the system's text when either cannot be
// resolved, "{file} outside workspace" when it lands elsewhere.
TextResult<std::string> rel_of(const std::filesystem::path& workspace, const std::filesystem::path& file);

// The files a scaffold uploads, read whole and sorted by path bytes: the
// Xcode project file "{project}.xcodeproj/project.pbxproj" when the adapter
// made one, every entry of the adapter's file list (a folder with every
// file below it), then every file below "Resources". Each path once.
// Errors: "read upload dir {}: {}", "read upload file {}: {}", "upload path
// missing: {}" or rel_of's text for a listed entry; trouble below
// "Resources" only leaves the file out. Folder walks follow links but never
// enter a folder twice.
TextResult<std::vector<UploadFile>> collect_scaffold_uploads(const std::filesystem::path& workspace,
                                                             std::string_view project_name,
                                                             const std::vector<std::string>& files,
                                                             bool xcode_project);

// The execution outcome of a task and its result.
ExecutionOutcome outcome_of(const WireTask& task, const WireResult& result);

// What the failure of a report (a result, an acknowledgement) says of it.
enum class Fate : std::uint8_t {
  // The router took it after all: a 2xx answer other than the one the call
  // expects.
  Taken,
  // The router will never take this one, and has no need to: the task has
  // its result already (409 INVALID_STATE, which a router also answers for a
  // task it does not know; 410 Gone) or is unknown there (404).
  Settled,
  // The router has not heard it, and is to be asked again: nothing came
  // back (Io: a connection refused or dropped, a time-out, no reply at
  // all), the router failed to take it in (5xx, 408, 429, an answer
  // without a status line), or it refused the executor's credentials for
  // the moment (401, 403), which a router does while its keys change.
  Unheard,
  // Any other answer: the router cannot take this body (400, 413, 422, ...).
  // Sent again unchanged it would be refused again.
  Refused,
  // The client refuses to send it at all (an id no request path can carry).
  Unsendable,
};
Fate fate_of(const Error& e);

// fate_of(e) is Fate::Unheard: the report is to be sent again.
bool unheard(const Error& e);

// Sends `report` for `task_id` through `client`: the result, then, once the
// router has taken it, the closing lines (send_closing). `pace`, when
// given, is asked before each request: false means no time is left and
// nothing more is sent (before the result: Io "no time left to report task
// {}"). Errors: the result's own.
Status send_report(WireClient& client, std::string_view task_id, const Report& report,
                   const std::function<bool()>& pace = {});
// The lines that close a report whose result the router has, best effort:
// the refusal's error line, or the status change from RUNNING and the
// result-ready line. `pace` as for send_report.
void send_closing(WireClient& client, std::string_view task_id, const Report& report,
                  const std::function<bool()>& pace = {});

// The project a memory tool names in its arguments ("entry.project_id" for
// memory_put, "query.project_id" for memory_get, "project_id" for
// memory_list, memory_export and memory_share_set); none for other tools or
// when it is missing or not a string.
std::optional<std::string> memory_target_project(std::string_view tool, const json::Value& arguments);

}  // namespace kestro::wire_executor

namespace kestro {
using wire_executor::ExecutionOutcome;
using wire_executor::Report;
using wire_executor::WireExecutor;
}  // namespace kestro
