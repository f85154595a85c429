/*
 * Tests the system snapshot by giving it fake readers, so every figure is fixed and no real sleep
 * happens. sys::snapshot takes a folder and a Readers bundle of five callbacks: core count, CPU
 * times, memory, disk figures for that folder, and a pause. The CPU times are read twice with one
 * pause between them. The tests check conversion to whole megabytes, the fallback values when
 * readers fail, usage arithmetic at its edges, parsing of the proc text formats, the JSON forms,
 * and one real run.
 */
#include <limits>

#include <gtest/gtest.h>

#include "kestro/sys.hpp"
#include "test_support.hpp"

namespace kestro {
namespace {

using sys::CpuTimes;

// Readers that answer from fixed figures and never sleep.
struct FakeReaders {
  std::optional<std::uint32_t> cores;
  // Consumed front first, one entry per CPU reading. When it is empty the reader returns nullopt,
  // so a default FakeReaders fails every reading.
  std::vector<std::optional<CpuTimes>> times;
  std::optional<sys::MemoryFigures> memory;
  std::optional<sys::DiskFigures> disk;
  // Records each requested sleep instead of sleeping, so tests can check how long the snapshot
  // waited.
  std::vector<std::chrono::milliseconds> pauses;
  // Holds the path the snapshot passed to the disk reader.
  std::string disk_path;

  sys::Readers readers() {
    return sys::Readers{
        [this] { return cores; },
        [this]() -> std::optional<CpuTimes> {
          if (times.empty()) return std::nullopt;
          auto t = times.front();
          times.erase(times.begin());
          return t;
        },
        [this] { return memory; },
        [this](const std::string& path) {
          disk_path = path;
          return disk;
        },
        [this](std::chrono::milliseconds d) { pauses.push_back(d); },
    };
  }
};

TEST(Snapshot, FiguresAndTheirFallbacks) {
  FakeReaders ok;
  ok.cores = 6;
  // The fields read as idle, kernel (which includes idle) and user. Idle rises by 60, kernel by
  // 100 and user by 100, so the total is 200, busy time is 200 - 60 = 140, and usage is 70%.
  ok.times = {CpuTimes{100, 300, 100}, CpuTimes{160, 400, 200}};  // busy 140 of 200
  // 8 GiB + 12345 bytes gives 8192 MB, and 4 MiB - 1 byte gives 3 MB: the figures are truncated,
  // not rounded.
  ok.memory = sys::MemoryFigures{(8ull << 30) + 12345, (3ull << 20) + (1 << 20) - 1};
  // 500 MiB gives 500 MB, and 7 MiB + 99 bytes gives 7 MB.
  ok.disk = sys::DiskFigures{500ull << 20, (7ull << 20) + 99};
  const SystemSnapshot s = sys::snapshot("/some/folder", ok.readers());
  // os and arch come out as "linux" and "x86_64" whatever the readers return.
  EXPECT_EQ(s, (SystemSnapshot{"linux", "x86_64", 6, 70.0, 8192, 3, 500, 7}));
  EXPECT_EQ(ok.disk_path, "/some/folder");
  // Exactly one pause of 100 ms falls between the two CPU readings.
  EXPECT_EQ(ok.pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)});

  FakeReaders failing;  // every reader fails
  // The fallbacks are 1 core, -1.0 for usage, and 0 for every memory and disk figure.
  EXPECT_EQ(sys::snapshot("/x", failing.readers()), (SystemSnapshot{"linux", "x86_64", 1, -1.0, 0, 0, 0, 0}));

  FakeReaders second_fails;
  second_fails.times = {CpuTimes{1, 2, 3}, std::nullopt};
  // A good first reading does not help: if the second reading fails, usage is -1.
  EXPECT_EQ(sys::imp::cpu_usage_percent(second_fails.readers()), -1.0);
}

TEST(Snapshot, CpuUsageArithmetic) {
  // Used so the total's delta overflows. Usage then still comes out as 100.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    CpuTimes first, second;
    double expected;
  };
  for (const Case& c : std::vector<Case>{
           {"idle machine", {0, 100, 0}, {100, 200, 0}, 0.0},
           {"fully loaded", {0, 100, 0}, {0, 150, 50}, 100.0},
           {"no time passed", {5, 5, 5}, {5, 5, 5}, 0.0},
           {"counters went back", {50, 500, 500}, {40, 400, 600}, 100.0},
           {"idle larger than total", {0, 0, 0}, {90, 10, 10}, 0.0},
           {"total saturates", {0, 0, 0}, {0, kMax, kMax}, 100.0},
       }) {
    FakeReaders f;
    f.times = {c.first, c.second};
    EXPECT_DOUBLE_EQ(sys::imp::cpu_usage_percent(f.readers()), c.expected) << c.name;
  }
}

TEST(Snapshot, SourceFormats) {
  // Only the aggregate "cpu" line is read. idle is idle + iowait (400 + 5), user is user + nice
  // (10 + 2), and kernel is system + irq + softirq + steal + idle. The trailing guest fields 9 and
  // 10 are not counted.
  const auto t = sys::imp::parse_proc_stat(
      "cpu  10 2 30 400 5 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->idle, 405u);
  EXPECT_EQ(t->user, 12u);
  EXPECT_EQ(t->kernel, 30u + 6 + 7 + 8 + 405);
  // Four fields are enough to parse.
  EXPECT_TRUE(sys::imp::parse_proc_stat("cpu 1 2 3 4\n"));
  EXPECT_FALSE(sys::imp::parse_proc_stat("cpu 1 2 x 4\n"));
  EXPECT_FALSE(sys::imp::parse_proc_stat("intr 1 2 3 4 5\n"));
  EXPECT_FALSE(sys::imp::parse_proc_stat(""));

  // MemTotal and MemAvailable are read in kB and multiplied by 1024. MemFree is ignored.
  const auto m = sys::imp::parse_meminfo("MemTotal:       16318852 kB\nMemFree: 1 kB\nMemAvailable:    8000000 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 16318852ull * 1024);
  EXPECT_EQ(m->available, 8000000ull * 1024);
  // Parsing fails if MemAvailable is missing or not a number.
  EXPECT_FALSE(sys::imp::parse_meminfo("MemTotal: 5 kB\n"));
  EXPECT_FALSE(sys::imp::parse_meminfo("MemTotal: 5 kB\nMemAvailable: lots kB\n"));
}

TEST(Snapshot, JsonForm) {
  const SystemSnapshot s{"linux", "x86_64", 4, 12.5, 16000, 8000, 500000, 250000};
  EXPECT_EQ(s.to_json_text(),
            R"({"os":"linux","arch":"x86_64","cpu_cores":4,"cpu_usage_percent":12.5,"total_mem_mb":16000,)"
            R"("avail_mem_mb":8000,"total_disk_mb":500000,"free_disk_mb":250000})");
  const std::string pretty = s.to_json_pretty();
  EXPECT_TRUE(pretty.starts_with("{\n  \"os\": \"linux\",\n  \"arch\""));
  EXPECT_TRUE(pretty.ends_with("\"free_disk_mb\": 250000\n}"));
  EXPECT_EQ(SystemSnapshot::from_json(json::parse(pretty).value()).value(), s);
  // -1.0 stays a floating-point number.
  EXPECT_NE(SystemSnapshot{}.to_json_text().find("\"cpu_usage_percent\":-1.0"), std::string::npos);

  EXPECT_EQ(SystemSnapshot::from_json(json::parse("\"x\"").value()).error().message(),
            "invalid type: string \"x\", expected struct SystemSnapshot");
  EXPECT_EQ(SystemSnapshot::from_json(json::parse(R"({"os":"linux"})").value()).error().message(),
            "missing field `arch`");
}

TEST(Snapshot, ThisMachine) {
  test::TempDir dir;
  // Uses the real readers. The bounds show that both real CPU readings succeed here.
  const SystemSnapshot s = sys::snapshot(dir.path().string());
  EXPECT_EQ(s.os, "linux");
  EXPECT_GE(s.cpu_cores, 1u);
  EXPECT_GE(s.cpu_usage_percent, 0.0);
  EXPECT_LE(s.cpu_usage_percent, 100.0);
  EXPECT_GT(s.total_mem_mb, 0u);
  EXPECT_LE(s.avail_mem_mb, s.total_mem_mb);
  EXPECT_GT(s.total_disk_mb, 0u);
  EXPECT_LE(s.free_disk_mb, s.total_disk_mb);

  // A path that does not exist gives 0 for both total and free, not an error.
  const auto [total, free] = sys::imp::disk_mb((dir / "missing").string());
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(free, 0u);
}

}  // namespace
}  // namespace kestro
