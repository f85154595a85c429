/*
 * Implements the shared test helpers: scoped temporary folders and environment variables, file and
 * shell I/O, and waits on other processes through /proc and waitpid. sh_write_pid, own_pid_token
 * and read_pid share one token, "<id in its namespace> <start time> <pid namespace link>", written
 * by a shell or by this process and resolved back to a local id by scanning /proc. closed_port and
 * tools_dir serve tests that need a free port or the installed tools.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kestro::test {
namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so the buffer must be writable; afterwards it
  // holds the created path.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Permission is added, not set, and symlinks are skipped so targets outside the folder keep
    // theirs; every error is swallowed through ec so the destructor never throws.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is saved before the change, so the destructor can restore it, or unset the
  // variable when it had none.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

EnvGuard::~EnvGuard() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields an empty string, which process_ends takes as a process
  // that is gone.
  ss << in.rdbuf();
  return ss.str();
}

std::string shell_out(const std::string& command, int* status) {
  // Set before popen so a command that cannot start reports -1.
  if (status) *status = -1;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (const auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the command and returns its wait status, to be decoded with the W macros.
  const int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

void write_text(const fs::path& p, std::string_view bytes) {
  // Parent folders are made first, so a nested path can be written in one call.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool process_ends(int pid) {
  const fs::path stat = fs::path("/proc") / std::to_string(pid) / "stat";
  // 500 reads 10 ms apart: about five seconds in all.
  for (int i = 0; i < 500; ++i) {
    const std::string text = read_text(stat);
    // An empty read means the /proc entry is gone; ") Z " is the state field right after the name,
    // Z meaning zombie.
    if (text.empty() || text.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<int> exit_code_within(int pid, int tenths) {
  int status = 0;
  // waitpid with WNOHANG returns pid only once the child has ended, and that same call reaps it.
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, tenths)) return std::nullopt;
  // A signal death maps as shells report it: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string sh_write_pid(Whose whose, std::string_view file_word, bool through_rename) {
  // Field 22 of a stat line is the start time; the name in field 2 is one
  // word for the shells and sleeps named here. (The children file ends
  // without a newline, for which read answers 1, having read it.)
  const std::string fields = "kestro_pid _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ kestro_start _";
  // For OnlyChild the shell's own children file gives the child's id, which then selects the stat
  // file to read.
  const std::string stat = whose == Whose::Shell
                               ? "read -r " + fields + " </proc/self/stat; "
                               : "read -r kestro_pid _ </proc/thread-self/children; read -r " + fields +
                                     " </proc/$kestro_pid/stat; ";
  const std::string file(file_word);
  const std::string write = stat + "echo \"$kestro_pid $kestro_start $(readlink /proc/self/ns/pid)\" >";
  if (!through_rename) return "{ " + write + file + "; }";
  // The .part file takes the same folder and name plus a suffix, so mv renames within one folder.
  return "{ " + write + file + ".part && mv " + file + ".part " + file + "; }";
}

std::string own_pid_token() {
  const std::string stat = read_text("/proc/self/stat");
  // Fields are counted after the last ')', since the name in field 2 may hold spaces or
  // parentheses; +2 skips the ") " that follows it.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Reads fields 3 to 22 in turn, leaving field holding the start time.
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  // The same three words the shell text writes, so read_pid can resolve this process too.
  return std::to_string(::getpid()) + " " + field + " " + fs::read_symlink("/proc/self/ns/pid").string();
}

int read_pid(const fs::path& file) {
  std::istringstream in(read_text(file));
  long id = 0;
  std::string start, ns;
  // A missing, empty or short file names no process.
  if (!(in >> id >> start >> ns)) return kGonePid;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only numeric entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    // Skips processes in other PID namespaces; an unreadable link gives an empty path, which never
    // matches.
    if (fs::read_symlink(entry.path() / "ns/pid", link_ec).string() != ns) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
    }
    // A different start time means the id belongs to another process, for example one that reused
    // it.
    if (field != start) continue;
    // The id in its own namespace is the last of the NSpid line.
    std::istringstream status(read_text(entry.path() / "status"));
    std::string line, own;
    while (std::getline(status, line)) {
      if (line.starts_with("NSpid:")) {
        std::istringstream ids(line.substr(6));
        while (ids >> field) own = field;
      }
    }
    // On a match the /proc entry's own name is the id as this test sees the same process.
    if (own == std::to_string(id)) return std::stoi(name);
  }
  return kGonePid;
}

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the system choose; getsockname reads back what it chose.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("bind 127.0.0.1:0 failed");
  // sin_port is in network byte order.
  return ntohs(addr.sin_port);
}

fs::path tools_dir() {
  const char* t = std::getenv("KESTRO_TEST_TOOLS");
  // The fallback is relative, so it depends on the tests' working directory.
  return t ? fs::path(t) : fs::path("build/tools");
}

}  // namespace kestro::test
