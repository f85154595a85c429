// A stand-in for the cloud service on 127.0.0.1, enough for a person's whole
// road through the workbench: the demo account's sign-in and session, chat
// turns that propose a plan, the project gate and intake, a job whose agent
// moves through the stages over about a minute (handing real local tasks to
// the executor through a task router of this process, when it has one), a
// device build with a small file to download, the design service, and the
// store (SKUs, pricing, orders that pay themselves).
//
// The window tests and benchmarks drive the program against it, and
// scripts/run starts it (build/desktop/tests/support/kestro_standin) when
// no cloud is configured. It is never part of the program.
//
// By default a project the cloud never confirmed is answered as being built
// by one running job (kJobId) that adds one agent event per read:
// conversations a test seeds need no intake first. The stand-in of
// scripts/run turns that off (such a project is not found, as on a real
// cloud) and sets a per-run secret, so that of all the accounts that can
// reach a loopback port only the program it started is answered. It serves
// on the loopback server of the mock router (wire_mock::LoopbackServer):
// one thread, capped heads, and a bounded number of connections.
//
// What the cloud knows (accounts, projects, jobs with their local tasks at
// the router, orders, designs) can be written out and read back
// (snapshot, restore), so that the stand-in of scripts/run, which ends with
// the window, carries on where it was at its next start (StateFile). That
// stand-in keeps every change before it answers the request that made it
// (keep_with): a power cut or a kill of it and the program together never
// loses what it confirmed, so a finished task is never handed out again.
//
// Its clock is the library's clock seam (kestro/clock.hpp) moved on by
// skip(): a test that pins the seam gets the same state, text for text,
// from the same requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestro/error.hpp"
#include "kestro/fsutil.hpp"
#include "kestro/wire_mock.hpp"

namespace kestro::e2e {

// The demo account: the one account the cloud knows from the start.
inline constexpr std::string_view kEmail = "ada@example.com";
inline constexpr std::string_view kPassword = "secret-pass";
inline constexpr std::string_view kUserId = "u-e2e";
inline constexpr std::string_view kToken = "tok-e2e";
// The job that builds every project the cloud did not start itself.
inline constexpr std::string_view kJobId = "job-e2e";
// What a job's agent answers to a message while the job runs.
inline constexpr std::string_view kReply = "收到，我按这个继续开发。";
// And once the job is done: nothing is developed any more, as the page's
// 开工 says of a finished job.
inline constexpr std::string_view kFinishedReply = "这个项目已经做完了，去「交付」看看成果。";

class FakeCloud {
 public:
  using Clock = std::chrono::steady_clock;
  struct Request {
    std::string method, path, authorization, body;
    Clock::time_point at;  // when it arrived (real time, whatever skip() did)
  };

  struct Options {
    // With a secret (one plain path segment), only requests whose path
    // begins with "/{secret}/" are answered, as if the rest were the whole
    // path; any other gets 404 before its body is read, and is neither
    // served nor recorded. base() then ends in "/{secret}".
    std::string secret = {};
    // Projects the cloud never confirmed answer as kJobId's running job.
    bool seeded_projects = true;
    // Every request answered is kept for requests(), saw() and count().
    // Off for a stand-in that serves all day while nothing reads them.
    bool keep_requests = true;
  };

  // Without a router the jobs have no local tasks to hand out.
  FakeCloud();
  // Jobs post their local tasks to this router, for the executor bound to
  // the job's project, and follow them there.
  explicit FakeCloud(MockRouter router);
  FakeCloud(std::optional<MockRouter> router, Options options);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const { return port_; }
  // The address clients are handed: "http://127.0.0.1:{port}", then
  // "/{secret}" when it has one.
  std::string base() const;

  // Every request so far, in arrival order, with paths as below base().
  std::vector<Request> requests();
  bool saw(std::string_view path);
  std::size_t count(std::string_view path);

  // Moves the cloud's own clock on, as if `d` had passed: the jobs' stages,
  // device builds, App Store deliveries and order payments.
  void skip(std::chrono::milliseconds d);

  // Answers requests for `path` (the whole request target) only after
  // `delay` of real time, as a slow cloud would; other requests are answered
  // meanwhile.
  void delay(std::string path, std::chrono::milliseconds delay);
  // Holds the requests for `path` unanswered (other requests are answered
  // meanwhile) until release(path), or a minute at most. A test so checks
  // what the program does while the cloud has not answered, however quick
  // or slow the machine.
  void hold(std::string path);
  void release(const std::string& path);

  static std::string status_path(std::string_view project);
  // Where the page sends a message for kJobId's agent.
  static std::string message_path();

  // What the cloud knows, as a JSON document: accounts (passwords only as
  // salted digests), projects, jobs, orders, designs and, with a router, the
  // router's executors and tasks. Times are written as wall-clock moments,
  // so a stage due in 3 s is due 3 s after the moment written, and the time
  // the stand-in was not running counts as passed. No address or secret of
  // the run is in it. The same state gives the same text.
  std::string snapshot();
  // Replaces what the cloud knows by a snapshot. A document that is not one
  // (not JSON, another version, a value of the wrong type, a job of no
  // project, ...) is refused with where and what, and nothing changes.
  // Whatever one snapshot() wrote is taken back whole: snapshot, restore
  // into another cloud and snapshot again give the same text. A task the
  // router had handed out without a result stays handed out: its executor
  // reports what it kept of it before it asks for work, and is handed it
  // again when it kept nothing (see MockState::handed_out_before).
  Status restore(std::string_view document);

  // From now on a request to the cloud or to its router is answered only
  // once `keep` has kept what the request changed (StateFile::save, which
  // writes only when something did): both services keep one file, so one
  // request of either is changed and kept at a time. When `keep` fails, the
  // change is undone and the request answered 503 with why, so the program
  // sends it again; it was not kept, so it was not done. Set once, before
  // the program is started; the cloud's end leaves the router unkept.
  void keep_with(std::function<Status()> keep);
  // Runs `keep` between requests, for what the clock alone changed and for
  // the last word at the end; ok without a keep.
  Status keep_now();

  struct State;  // accounts, projects, jobs, orders, renders
  struct Held;   // what a request may change, to undo it
  struct Keeping;

 private:
  void start();
  Held held();
  void put(Held before);

  std::uint16_t port_ = 0;
  Options options_;
  std::mutex mu_;  // guards state_ and requests_
  std::unique_ptr<State> state_;
  std::vector<Request> requests_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  // By path: set once let go.
  std::map<std::string, std::shared_ptr<bool>> holds_;
  // Shared with the router's keeper, which may outlive this cloud.
  std::shared_ptr<Keeping> keeping_;
  std::unique_ptr<wire_mock::LoopbackServer> server_;
};

// The file in which the stand-in of scripts/run keeps what its cloud knows
// from one run to the next.
//
// The router's tasks kept in it are run by the user's executor, so it is
// reached only through folders that are the user's alone: its folder is
// opened once, walking from "/" one folder at a time without following any
// link, and every folder on the way is checked on its descriptor. A folder
// above it must belong to the user or to root, and one that others can
// write must have the sticky bit (as /tmp has: no one else can move the
// user's folders in it); the file's own folder must be the user's and
// writable by no one else. A folder its group may write counts as the
// user's alone when that group is the user's private group, as OpenSSH on
// Debian judges it: the user is its one member and no other account has it
// as its primary group (so ~/.local, 0775 under a umask of 002, is the
// user's). The file is then read, written and moved aside
// relative to that descriptor, so no folder swapped in later is ever used.
class StateFile {
 public:
  // "standin.json" in the data folder of the application home (see
  // appinstall::AppPaths; KESTRO_APP_ROOT moves it).
  static std::filesystem::path default_path();

  explicit StateFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // Reads the file into `cloud`. A missing file is a fresh start. A file
  // that cannot be read or restored is moved aside (to
  // "standin.json.damaged-{YYYYMMDD-HHMMSS}" beside it) and the cloud starts
  // afresh; should it not move, nothing is written over it in this run.
  // The folders on the way (the file's own made 0700 when missing) must be
  // the user's alone as above, or nothing is read or written in this run.
  // What happened, for the terminal; empty when the file was read or was
  // not there.
  std::string load(FakeCloud& cloud);

  // Writes what the cloud knows, when it changed since the last load or
  // save: whole (a temporary file renamed into place), flushed to the disk
  // with its folder's entry before it counts as kept, readable by the user
  // alone (0600). Ok without writing when load() said nothing is kept in
  // this run.
  Status save(FakeCloud& cloud);

 private:
  std::filesystem::path path_;
  fsutil::Fd dir_;         // the file's folder, once opened
  std::string last_;       // the snapshot last read or written
  bool frozen_ = false;    // nothing is read or written in this run
};

}  // namespace kestro::e2e
