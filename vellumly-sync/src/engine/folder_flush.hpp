// Internal to the engine.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace vellumly::sync::detail {

// Best effort: some file systems refuse to flush a folder, and the change is made already.
inline void flush_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace vellumly::sync::detail
