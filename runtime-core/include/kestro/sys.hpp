// A picture of the machine: platform names, processors, processor load,
// physical memory, and the space of the volume holding a folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/error.hpp"
#include "kestro/json.hpp"

namespace kestro {

// Members in the order of the JSON form; the keys are the member names.
struct SystemSnapshot {
  std::string os;
  std::string arch;
  // Processors this program may run on; 1 when the system cannot tell.
  std::uint32_t cpu_cores = 1;
  // Busy share over a 100 ms sample, 0 to 100; -1.0 when the sample failed.
  double cpu_usage_percent = -1.0;
  // Whole MiB (bytes >> 20); a pair that cannot be read is 0 and 0.
  std::uint64_t total_mem_mb = 0;
  std::uint64_t avail_mem_mb = 0;
  std::uint64_t total_disk_mb = 0;
  // Space the calling user may still use (quotas and reserves applied).
  std::uint64_t free_disk_mb = 0;

  bool operator==(const SystemSnapshot&) const = default;

  json::Ordered to_json() const;
  std::string to_json_text() const;   // compact
  std::string to_json_pretty() const;  // two-space indentation
  // Expects an object (or the eight members as an array); otherwise the
  // reader's text names "struct SystemSnapshot".
  static Result<SystemSnapshot> from_json(const json::Value& v);
};

namespace sys {

// Cumulative processor times, in any one unit. `kernel` includes `idle`,
// so busy time is kernel + user - idle.
struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

// Byte counts.
struct MemoryFigures {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
struct DiskFigures {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

// Where the figures come from; a reader gives no value when it fails. The
// defaults read the running system.
struct Readers {
  std::function<std::optional<std::uint32_t>()> cpu_count;
  std::function<std::optional<CpuTimes>()> cpu_times;
  std::function<std::optional<MemoryFigures>()> memory;
  std::function<std::optional<DiskFigures>(const std::string& path)> disk;
  // Waits between the two processor readings.
  std::function<void(std::chrono::milliseconds)> pause;
};

const Readers& system_readers();

inline constexpr std::chrono::milliseconds kCpuSample{100};

// Never fails; each figure falls back as described on SystemSnapshot. Takes
// at least the 100 ms processor sample.
SystemSnapshot snapshot(std::string_view path);
SystemSnapshot snapshot(std::string_view path, const Readers& readers);

namespace imp {

double cpu_usage_percent(const Readers& readers = system_readers());
// Total and available physical memory in MiB; both 0 on failure.
std::pair<std::uint64_t, std::uint64_t> memory_mb(const Readers& readers = system_readers());
// Total size of the volume holding `path` and the space the caller may
// use, in MiB; both 0 on failure (also for a path that does not exist).
std::pair<std::uint64_t, std::uint64_t> disk_mb(std::string_view path, const Readers& readers = system_readers());

// The sources' formats, kept apart so they can be tried on fixed texts.
// The first "cpu" line of /proc/stat (jiffies).
std::optional<CpuTimes> parse_proc_stat(std::string_view text);
// MemTotal and MemAvailable of /proc/meminfo (kB), as bytes.
std::optional<MemoryFigures> parse_meminfo(std::string_view text);

}  // namespace imp
}  // namespace sys
}  // namespace kestro
