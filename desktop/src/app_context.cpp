/*
 * Builds the application context on a thread of its own with an 8 MiB stack, and serves embedded
 * assets by brotli-decompressing their stored streams on each lookup. assemble_on_context_thread
 * passes the asset table to context_thread through a Job on its own stack, blocks the stop
 * signals, joins, and returns what assemble produced or the error an exception became. assemble
 * fills the context in a fixed order and stops at the first failing step; note_standin may then
 * append one more page script.
 */
#include "app_context.hpp"

#include <brotli/decode.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <exception>

#include "cloud/project.hpp"
#include "shell/page_library.hpp"

namespace kestro::app_context {

std::optional<std::string> brotli_decompress(std::string_view stream) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  size_t avail_in = stream.size();
  BrotliDecoderResult r;
  // Each pass decodes into the 64 KiB stack buffer and appends what was written; it repeats only
  // while the decoder reports a full buffer, so a truncated stream ends with NEEDS_MORE_INPUT and
  // a damaged one with ERROR, and both are refused below.
  do {
    std::uint8_t buf[64 * 1024];
    std::uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Trailing bytes after the stream's end count as damage too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> AssetProvider::get(std::string_view key) const {
  auto it = table_.entries.find(key);
  if (it == table_.entries.end()) return std::nullopt;
  return brotli_decompress(it->second);
}

Result<Context> assemble(AssetTable table) {
  Context ctx;
  // Each TRY step ends assembly with its own failure, so no partly filled context is returned.
  ctx.config = TRY(app_config::build_configuration());
  ctx.assets = std::make_unique<AssetProvider>(std::move(table));
  ctx.default_window_icon = app_config::load_default_icon();
  ctx.package = TRY(app_config::build_package_info());
  auto catalogue = app_permissions::build_catalogue();
  // Grants are derived from the catalogue before both are moved into the authority, so the
  // catalogue must be built first.
  auto grants = TRY(app_permissions::build_grants(catalogue));
  ctx.authority = app_permissions::build_authority(std::move(catalogue), std::move(grants));
  ctx.page_scripts = std::vector<std::string>{std::string(shell::page_library())};
  return ctx;
}

void note_standin(Context& ctx) {
  if (!cloud::standin_cloud()) return;
  if (!ctx.page_scripts) ctx.page_scripts.emplace();
  ctx.page_scripts->emplace_back(kStandinScript);
}

namespace {

struct Job {
  AssetTable table;
  std::optional<Result<Context>> result;
};

void* context_thread(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // Exceptions are caught so none leaves the thread function, where an escaping one would end the
  // process; every path sets result, which the caller dereferences after the join.
  try {
    job->result = assemble(std::move(job->table));
  } catch (const std::exception& e) {
    job->result = fail(Error::other(e.what()));
  } catch (...) {
    job->result = fail(Error::other("unknown failure"));
  }
  return nullptr;
}

}  // namespace

Result<Context> assemble_on_context_thread(AssetTable table) {
  Job job{std::move(table), std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail(Error::resource_exhausted("unable to create thread with 8MiB stack"));
  pthread_t thread;
  // A stop signal waits the moment the context takes: taken now, its
  // handler would end the process with this thread neither running nor
  // joined. Once the thread is joined, a pending one is taken at once.
  sigset_t stops, previous;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  // Blocked before pthread_create so the new thread inherits the same mask; the previous mask
  // comes back only after the join, or at once when the thread never started.
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  bool started = pthread_attr_setstacksize(&attr, 8 * 1024 * 1024) == 0 &&
                 pthread_create(&thread, &attr, context_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) return fail(Error::resource_exhausted("unable to create thread with 8MiB stack"));
  return std::move(*job.result);
}

}  // namespace kestro::app_context
