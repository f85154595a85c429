#include "kestro/fsutil.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro::fsutil {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_all(int raw_fd) {
  Fd fd(raw_fd);
  std::string out;
  // One allocation for a regular file: growing a large buffer step by step
  // costs more in copies and page faults than reading it.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Straight into the result, without a pass through a buffer.
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    if (got < static_cast<std::size_t>(st.st_size)) return out;  // the file shrank meanwhile
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  if (has_nul(path)) return fail(Error::io("path contains a NUL byte"));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  return read_all(fd);
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  if (has_nul(path)) return fail(Error::io("path contains a NUL byte"));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(Error::from_errno(errno));
  }
  return std::optional<std::string>{TRY(read_all(fd))};
}

Status write_file(const fs::path& path, std::string_view bytes) {
  if (has_nul(path)) return fail(Error::io("path contains a NUL byte"));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(Error::from_errno(errno));
  TRY(write_all(fd.get(), bytes));
  if (::close(fd.release()) != 0) return fail(Error::from_errno(errno));
  return {};
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  if (has_nul(path)) return fail(Error::io("path contains a NUL byte"));
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::from_errno(errno));
  auto cleanup = [&](Error e) {
    ::unlink(tmpl.c_str());
    return fail(std::move(e));
  };
  // mkstemp makes the file 0600; the caller says what it should be.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return cleanup(Error::from_errno(errno));
  if (auto w = write_all(fd.get(), bytes); !w) return cleanup(w.error());
  if (::fsync(fd.get()) != 0) return cleanup(Error::from_errno(errno));
  if (::close(fd.release()) != 0) return cleanup(Error::from_errno(errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return cleanup(Error::from_errno(errno));
  return {};
}

Status copy_file_atomic(const fs::path& from, const fs::path& to, unsigned mode) {
  if (has_nul(from) || has_nul(to)) return fail(Error::io("path contains a NUL byte"));
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(Error::from_errno(errno));
  const fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
  std::string tmpl = (dir / ("." + to.filename().string() + ".tmp-XXXXXX")).string();
  Fd out(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (out.get() < 0) return fail(Error::from_errno(errno));
  auto cleanup = [&](int err) {
    ::unlink(tmpl.c_str());
    return fail(Error::from_errno(err));
  };
  if (::fchmod(out.get(), static_cast<mode_t>(mode)) != 0) return cleanup(errno);
  // The kernel copies the bytes (or shares the extents) without a trip
  // through this process; plain reads and writes where it cannot.
  bool kernel_copy = true;
  for (;;) {
    ssize_t n = -1;
    if (kernel_copy) {
      n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        continue;
      }
    } else {
      char buf[65536];
      n = ::read(in.get(), buf, sizeof buf);
      if (n > 0) {
        if (auto w = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); !w) {
          ::unlink(tmpl.c_str());
          return fail(w.error());
        }
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(errno);
    }
    if (n == 0) break;
  }
  if (::fsync(out.get()) != 0) return cleanup(errno);
  if (::close(out.release()) != 0) return cleanup(errno);
  if (::rename(tmpl.c_str(), to.c_str()) != 0) return cleanup(errno);
  return {};
}

Status walk_tree(const fs::path& root, const std::function<bool(const fs::path&)>& on_folder,
                 const std::function<Status(const fs::path&)>& on_other,
                 const std::function<Status(const fs::path&, const std::error_code&)>& on_unreadable) {
  const auto unreadable = [&](const fs::path& dir, const std::error_code& ec) -> Status {
    if (on_unreadable) return on_unreadable(dir, ec);
    return fail(Error::from_error_code(ec));
  };
  std::set<std::pair<dev_t, ino_t>> visited;
  const auto first_visit = [&](const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return true;  // listing it reports the failure
    return visited.emplace(st.st_dev, st.st_ino).second;
  };
  first_visit(root);
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    std::vector<std::pair<fs::path, bool>> entries;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      entries.emplace_back(it->path(), it->is_directory(type_ec));
    }
    if (ec) {
      TRY(unreadable(dir, ec));
      continue;
    }
    std::sort(entries.begin(), entries.end());
    std::vector<fs::path> subfolders;
    for (const auto& [path, folder] : entries) {
      if (!folder) {
        TRY(on_other(path));
      } else if (on_folder(path) && first_visit(path)) {
        subfolders.push_back(path);
      }
    }
    // Popped in name order, so which path names a folder reached twice
    // does not depend on the file system's listing order.
    for (auto s = subfolders.rbegin(); s != subfolders.rend(); ++s) stack.push_back(std::move(*s));
  }
  return {};
}

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

}  // namespace kestro::fsutil
