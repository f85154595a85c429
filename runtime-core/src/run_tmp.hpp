// The runs' /tmp folders (see process::run_tmp_parent): what the runner
// needs of them. The rules they keep are told at the top of run_tmp.cpp.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "kestro/fsutil.hpp"
#include "kestro/process.hpp"

namespace kestro::process {

// The display's sockets: the one entry of the machine's /tmp every run keeps.
inline constexpr const char* kDisplayEntry = ".X11-unix";

template <class T>
using FolderResult = std::expected<T, RunTmpFault>;

// One run's folder, removed with everything in it once this ends (by the
// remover, see run_tmp.cpp).
class RunFolder {
 public:
  // Made below run_tmp_parent(); what is found there is told (see
  // process::listen_to_run_tmp), a fault among it.
  static FolderResult<RunFolder> make();

  RunFolder(RunFolder&&) noexcept = default;
  RunFolder& operator=(RunFolder&&) = delete;
  RunFolder(const RunFolder&) = delete;
  ~RunFolder();

  // The folder bound on the run's /tmp, and its device and inode.
  std::filesystem::path tmp_path() const { return parent_path_ / name_ / "tmp"; }
  dev_t tmp_dev() const { return tmp_dev_; }
  ino_t tmp_ino() const { return tmp_ino_; }

 private:
  static FolderResult<RunFolder> make_in(const std::filesystem::path& parent);
  RunFolder(fsutil::Fd parent, fsutil::Fd lock, std::string name, std::filesystem::path parent_path)
      : parent_(std::move(parent)), lock_(std::move(lock)), name_(std::move(name)), parent_path_(std::move(parent_path)) {}

  fsutil::Fd parent_;
  fsutil::Fd lock_;  // the run folder; its flock marks it in use
  std::string name_;
  std::filesystem::path parent_path_;
  dev_t tmp_dev_ = 0;
  ino_t tmp_ino_ = 0;
};

}  // namespace kestro::process
