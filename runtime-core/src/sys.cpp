/*
 * Takes a one-off system snapshot (CPU count, CPU load, memory and disk size) and turns it to and
 * from JSON. `snapshot` pulls every figure through a `Readers` table, so the same code runs
 * against the live readers from `system_readers` or against readers a caller supplies. The live
 * readers parse `/proc/stat` and `/proc/meminfo`, and ask `sched_getaffinity` and `statvfs`. The
 * parsers and unit conversions in `imp` are public so they can be driven with given text. A reader
 * that fails never aborts the snapshot; its figures fall back to 1 core, -1 percent or zero
 * megabytes.
 */
#include "kestro/sys.hpp"

#include <sched.h>
#include <sys/statvfs.h>

#include <charconv>
#include <limits>
#include <thread>

#include "kestro/fsutil.hpp"
#include "kestro/platform.hpp"
#include "kestro/text.hpp"

namespace kestro {

// Keys are written in a fixed order, with the same names that `from_json` requires.
json::Ordered SystemSnapshot::to_json() const {
  json::Ordered j = json::Ordered::object();
  j["os"] = os;
  j["arch"] = arch;
  j["cpu_cores"] = cpu_cores;
  j["cpu_usage_percent"] = cpu_usage_percent;
  j["total_mem_mb"] = total_mem_mb;
  j["avail_mem_mb"] = avail_mem_mb;
  j["total_disk_mb"] = total_disk_mb;
  j["free_disk_mb"] = free_disk_mb;
  return j;
}

std::string SystemSnapshot::to_json_text() const { return json::dump(to_json()); }
std::string SystemSnapshot::to_json_pretty() const { return json::pretty(to_json()); }

// Each of the eight keys is required, and each value must convert with its `as_*` reader;
// otherwise the `Result` holds the error and not a partial snapshot.
Result<SystemSnapshot> SystemSnapshot::from_json(const json::Value& v) {
  using S = SystemSnapshot;
  return json::read_record<S>(v, "struct SystemSnapshot",
                              {json::required("os", &S::os, json::as_string),
                               json::required("arch", &S::arch, json::as_string),
                               json::required("cpu_cores", &S::cpu_cores, json::as_u32),
                               json::required("cpu_usage_percent", &S::cpu_usage_percent, json::as_f64),
                               json::required("total_mem_mb", &S::total_mem_mb, json::as_u64),
                               json::required("avail_mem_mb", &S::avail_mem_mb, json::as_u64),
                               json::required("total_disk_mb", &S::total_disk_mb, json::as_u64),
                               json::required("free_disk_mb", &S::free_disk_mb, json::as_u64)});
}

namespace sys {
namespace {

// Counts the CPUs the calling thread may run on (pid 0 means the caller), which can be fewer than
// the machine has. A failed call or a zero count gives nullopt, and `snapshot` then reports 1
// core.
std::optional<std::uint32_t> affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Only the aggregate first line of `/proc/stat` is used; an unreadable file gives nullopt.
std::optional<CpuTimes> read_cpu_times() {
  auto text = fsutil::read_file("/proc/stat");
  if (!text) return std::nullopt;
  return imp::parse_proc_stat(*text);
}

std::optional<MemoryFigures> read_memory() {
  auto text = fsutil::read_file("/proc/meminfo");
  if (!text) return std::nullopt;
  return imp::parse_meminfo(*text);
}

// A NUL inside `path` would cut the C string short and query another path, so it is refused first.
std::optional<DiskFigures> read_disk(const std::string& path) {
  if (text::contains_nul(path)) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // `f_blocks` and `f_bavail` count fragments of `f_frsize` bytes. `f_bavail` is the space open to
  // unprivileged users, not `f_bfree`. Widening to 64 bits comes before the multiply.
  return DiskFigures{static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                     static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize};
}

// Clamps counter deltas at zero, for example when a counter went backwards between two samples.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : 0; }

// Accepts only a whole run of decimal digits: "12" gives 12, while "", "-1", "12kB" and values
// beyond 2^64-1 give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at blanks and tabs, skipping empty pieces.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// Built once, on first use, and shared afterwards. Its members go in the order cpu_count,
// cpu_times, memory, disk, pause, and the last one really sleeps.
const Readers& system_readers() {
  static const Readers readers{affinity_count, read_cpu_times, read_memory, read_disk,
                               [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return readers;
}

SystemSnapshot snapshot(std::string_view path) { return snapshot(path, system_readers()); }

// CPU usage is sampled last because it blocks for `kCpuSample` between two readings. The other
// figures are taken before that wait.
SystemSnapshot snapshot(std::string_view path, const Readers& readers) {
  SystemSnapshot s;
  s.cpu_cores = readers.cpu_count().value_or(1);
  std::tie(s.total_mem_mb, s.avail_mem_mb) = imp::memory_mb(readers);
  std::tie(s.total_disk_mb, s.free_disk_mb) = imp::disk_mb(path, readers);
  s.os = platform::kOsName;
  // The architecture is a fixed string, not a reading.
  s.arch = "x86_64";
  s.cpu_usage_percent = imp::cpu_usage_percent(readers);
  return s;
}

namespace imp {

// Gives the busy share of all CPU time between two readings, or -1.0 if either reading fails.
// `kernel` already includes idle time (see `parse_proc_stat`), so kernel+user is the total. For
// example, deltas of kernel 300 (idle 200 of it) and user 100 give total 400 and busy 200, which
// is 50%.
double cpu_usage_percent(const Readers& readers) {
  const auto first = readers.cpu_times();
  if (!first) return -1.0;
  readers.pause(kCpuSample);
  const auto second = readers.cpu_times();
  if (!second) return -1.0;
  const std::uint64_t kernel = minus_or_zero(second->kernel, first->kernel);
  const std::uint64_t user = minus_or_zero(second->user, first->user);
  // The sum saturates at the largest uint64 instead of wrapping round.
  const std::uint64_t total = kernel > std::numeric_limits<std::uint64_t>::max() - user
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : kernel + user;
  // No ticks between the readings means no measurable load, so the result is 0.0 and not a
  // division by zero.
  if (total == 0) return 0.0;
  const std::uint64_t idle = minus_or_zero(second->idle, first->idle);
  const std::uint64_t busy = minus_or_zero(total, idle);
  return static_cast<double>(busy) / static_cast<double>(total) * 100.0;
}

std::pair<std::uint64_t, std::uint64_t> memory_mb(const Readers& readers) {
  const auto m = readers.memory();
  if (!m) return {0, 0};
  // Shifting right by 20 turns bytes into whole MiB, rounding down. For example, 16384000 kB is
  // 16777216000 bytes, which gives 16000.
  return {m->total >> 20, m->available >> 20};
}

std::pair<std::uint64_t, std::uint64_t> disk_mb(std::string_view path, const Readers& readers) {
  const auto d = readers.disk(std::string(path));
  if (!d) return {0, 0};
  return {d->total >> 20, d->available >> 20};
}

// Needs "cpu" followed by at least four numbers. Columns past the eighth number are ignored and
// missing ones count as zero. Any non-numeric column among the first eight rejects the whole line.
std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  const std::string_view line = text.substr(0, text.find('\n'));
  const auto f = fields(line);
  // "cpu" user nice system idle [iowait irq softirq steal ...]
  if (f.size() < 5 || f[0] != "cpu") return std::nullopt;
  std::uint64_t v[8] = {};
  for (std::size_t i = 1; i < f.size() && i <= 8; ++i) {
    const auto n = parse_u64(f[i]);
    if (!n) return std::nullopt;
    v[i - 1] = *n;
  }
  const std::uint64_t user = v[0], nice = v[1], system = v[2], idle = v[3], iowait = v[4], irq = v[5],
                      softirq = v[6], steal = v[7];
  CpuTimes t;
  t.idle = idle + iowait;
  t.user = user + nice;
  // Idle and iowait go into `kernel` as well as `idle`, so kernel+user covers all time spent, and
  // `cpu_usage_percent` takes idle out of that again.
  t.kernel = system + irq + softirq + steal + t.idle;
  return t;
}

// Scans every line for `MemTotal:` and `MemAvailable:` and returns bytes. A later duplicate line
// overwrites an earlier one. A unit other than "kB" or a bad number on either key rejects the
// text, and so does a missing key.
std::optional<MemoryFigures> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto f = fields(text.substr(pos, end - pos));
    pos = end + 1;
    if (f.size() < 2) continue;
    std::optional<std::uint64_t>* slot = f[0] == "MemTotal:" ? &total : f[0] == "MemAvailable:" ? &available : nullptr;
    if (slot == nullptr) continue;
    const auto kb = parse_u64(f[1]);
    if (!kb || (f.size() > 2 && f[2] != "kB")) return std::nullopt;
    *slot = *kb * 1024;
  }
  if (!total || !available) return std::nullopt;
  return MemoryFigures{*total, *available};
}

}  // namespace imp
}  // namespace sys
}  // namespace kestro
