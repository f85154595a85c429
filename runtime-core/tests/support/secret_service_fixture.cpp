/*
 * Starts two helper processes for secret-storage tests. PrivateBus writes a bus config into a
 * folder, forks dbus-daemon on it and reads the bus address from the first line of the daemon's
 * output. FakeSecretService starts the helper program on a bus address, writes commands to its
 * stdin and has a reader thread add each stdout line to lines_ under mutex_, notifying arrived_.
 * wait_for, count and items then search those lines; the constructor waits for a "ready" line
 * before setting ready_.
 */
#include "secret_service_fixture.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "test_support.hpp"

namespace kestro::test {

namespace {

// Everything `fd` gives until its end, a line at a time.
template <class F>
void read_lines(int fd, F&& each) {
  std::string pending;
  char buf[512];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      each(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
}

}  // namespace

PrivateBus::PrivateBus(const std::filesystem::path& dir) {
  const auto config = dir / "bus.conf";
  write_text(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" +
                         dir.string() +
                         "</listen>\n  <auth>EXTERNAL</auth>\n"
                         "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
  int out[2];
  if (pipe(out) != 0) return;
  daemon_ = fork();
  if (daemon_ == 0) {
    // The daemon's stdout becomes the pipe, and --print-address=1 writes the bus address there.
    dup2(out[1], 1);
    execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address=1", ("--config-file=" + config.string()).c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent closes its write end so that read returns end-of-file if the daemon exits before
  // printing.
  close(out[1]);
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
  close(out[0]);
}

PrivateBus::~PrivateBus() {
  // Kills and then reaps the daemon, so no zombie process is left.
  if (daemon_ > 0) kill(daemon_, SIGKILL), waitpid(daemon_, nullptr, 0);
}

FakeSecretService::FakeSecretService(const std::string& bus_address, const Options& options) {
  std::vector<std::string> args = {KESTRO_FAKE_SECRET_SERVICE, bus_address};
  if (options.locked) args.emplace_back("--locked");
  for (const auto& [target, value] : options.items) {
    args.emplace_back("--item");
    args.push_back(target + "=" + value);
  }
  int in[2], out[2];
  if (pipe(in) != 0) return;
  if (pipe(out) != 0) {
    close(in[0]), close(in[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child closes the pipe ends it does not use, so its own copies do not keep the pipes
    // open.
    close(in[1]);
    close(out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Once the parent drops the child's pipe ends, the reader sees end-of-file exactly when the
  // helper's stdout closes.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  // The reader thread owns out[0] and closes it after the last line.
  reader_ = std::thread([this, fd = out[0]] {
    read_lines(fd, [&](std::string line) {
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
      }
      arrived_.notify_all();
    });
    close(fd);
  });
  // ready_ stays false if no "ready" line arrives within 20 seconds, but the process and reader
  // are kept either way.
  ready_ = wait_for("ready", std::chrono::seconds(20)).has_value();
}

FakeSecretService::~FakeSecretService() {
  // Closing the helper's stdin lets it end by itself. It is killed only if process_ends(pid_)
  // returns false, and then reaped before the reader is joined.
  if (in_ >= 0) close(in_);  // its end
  if (pid_ > 0 && !process_ends(pid_)) kill(pid_, SIGKILL);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  if (reader_.joinable()) reader_.join();
}

void FakeSecretService::send(std::string_view command) {
  const std::string line = std::string(command) + "\n";
  [[maybe_unused]] auto n = write(in_, line.data(), line.size());
}

std::optional<std::string> FakeSecretService::wait_for(std::string_view prefix, std::chrono::milliseconds limit,
                                                       std::size_t nth) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // Each wake rescans every line from the start, so nth counts all matches ever received. For
  // example, nth 2 returns the second matching line, even if it came before this call.
  arrived_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& l : lines_)
      if (l.starts_with(prefix) && ++seen == nth) return (found = l).has_value();
    return false;
  });
  return found;
}

std::size_t FakeSecretService::count(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.starts_with(prefix); }));
}

std::map<std::string, std::string> FakeSecretService::items() {
  // Counts the "end" lines already seen and waits for one more, so after two listings it waits for
  // the third "end", and an old listing cannot be taken for the reply to this one.
  const std::size_t lists = count("end") + 1;
  send("list");
  std::map<std::string, std::string> out;
  if (!wait_for("end", std::chrono::seconds(10), lists)) return out;
  std::lock_guard lock(mutex_);
  // The items of the last listing: the "item" lines before its "end".
  auto end = std::find_if(lines_.rbegin(), lines_.rend(), [](const auto& l) { return l == "end"; });
  // Walks backward from the newest "end" line to the previous one, so only lines of the latest
  // listing count. When a name appears twice, emplace keeps the later line.
  for (auto it = std::next(end); it != lines_.rend() && *it != "end"; ++it) {
    if (!it->starts_with("item ")) continue;
    const std::string rest = it->substr(5);
    const auto space = rest.find(' ');
    // A line with no space after the name gives that name an empty value.
    out.emplace(rest.substr(0, space), space == std::string::npos ? std::string() : rest.substr(space + 1));
  }
  return out;
}

}  // namespace kestro::test
