#include "workspace/write.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "common/file_io.hpp"
#include "common/atomic_file.hpp"
#include "common/utf8.hpp"
#include "workspace/constants.hpp"
#include "workspace/paths.hpp"

namespace vellumly::workspace {

namespace {

using common::OsError;
using common::read_whole_file;
using common::write_whole_file;
using core::CommandError;
using core::Json;

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

[[noreturn]] void bad_symbol(unsigned char c, std::size_t offset, bool last) {
  throw std::invalid_argument(std::string(last ? "Invalid last symbol " : "Invalid symbol ") + std::to_string(c) +
                              ", offset " + std::to_string(offset) + ".");
}

// A save whose errors read as the plain system error, as a save always did; the bytes go through
// the atomic writer, so a crash or a kill mid-save leaves the old file or the new one, never a
// torn one. Only a target that is neither a file nor missing (a device, a pipe) is written in
// place: a rename would put a file where it stood.
void save_bytes(const std::string& path, std::string_view bytes) {
  refuse_read_only(path);
  struct stat st;
  const bool special = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
  try {
    if (special) {
      write_whole_file(path, bytes);
    } else {
      common::write_file_atomic(path, bytes);
    }
  } catch (const OsError& e) {
    throw CommandError(std::string(e.what()));
  } catch (const common::AtomicWriteError& e) {
    // A file the user may write in a folder they may not (a shared folder's file): no temporary
    // file can go beside it, and the save writes it in place, as it always could.
    const bool in_place_only = e.stage() == common::AtomicStage::Prepare && e.error_number() == EACCES &&
                               ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                               ::access(path.c_str(), W_OK) == 0;
    if (!in_place_only) throw CommandError(std::string(e.what()));
    try {
      write_whole_file(path, bytes);
    } catch (const OsError& again) {
      throw CommandError(std::string(again.what()));
    }
  }
}

}  // namespace

void refuse_read_only(const std::string& path) {
  // Through links: a save through a link writes the file it names.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The owner's write bit is the user's "do not change this"; a replacing rename (or a process
  // that may write anything) must not go around it.
  if ((st.st_mode & S_IWUSR) == 0) throw CommandError(std::string(OsError(EACCES).what()));
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  unsigned flags = 0;
  const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(fd);
  if (known && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) throw CommandError(std::string(OsError(EPERM).what()));
}

std::vector<std::uint8_t> decode_base64_strict(std::string_view text) {
  const std::size_t n = text.size();
  if (n % 4 == 1) throw std::invalid_argument("Invalid input length.");
  if (n % 4 != 0) throw std::invalid_argument("Invalid padding.");
  std::size_t pad = 0;
  if (n >= 4 && text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
  const std::size_t data_len = n - pad;
  std::vector<std::uint8_t> out;
  out.reserve(n / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    int v = base64_value(c);
    if (v < 0) {
      if (c == '=') throw std::invalid_argument("Invalid padding.");
      bad_symbol(c, i, false);
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // The bits left over in the last symbol must be zero, or two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    bad_symbol(static_cast<unsigned char>(text[data_len - 1]), data_len - 1, true);
  return out;
}

void atomic_save(const std::string& path, std::string_view content, bool create_parents,
                 const std::optional<std::string>& expected) {
  validate_path(path);
  if (path.find_first_not_of('/') == std::string::npos) throw CommandError(std::string(kInvalidPath));
  const std::filesystem::path target(path);
  const std::filesystem::path parent = target.parent_path();

  if (create_parents && !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw CommandError(std::string(kCouldNotPrepare) + OsError(ec.value()).what());
  }

  if (expected) {
    std::string current;
    try {
      current = read_whole_file(path);
    } catch (const OsError& e) {
      if (e.error_number() == ENOENT) throw CommandError(std::string(kConflict));
      throw CommandError(std::string(kCouldNotVerify) + e.what());
    }
    if (!common::is_valid_utf8(current))
      throw CommandError(std::string(kCouldNotVerify) + std::string(common::kInvalidUtf8));
    if (current != *expected) throw CommandError(std::string(kConflict));
  }

  refuse_read_only(path);
  try {
    common::write_file_atomic(target, content);
  } catch (const common::AtomicWriteError& e) {
    switch (e.stage()) {
      case common::AtomicStage::Prepare:
        throw CommandError(std::string(kCouldNotPrepare) + e.what());
      case common::AtomicStage::Write:
        throw CommandError(std::string(kCouldNotWrite) + e.what());
      case common::AtomicStage::Finish:
        throw CommandError(std::string(kCouldNotFinish) + e.what());
    }
    throw;
  }
}

core::Reply save_file(core::Call& call) {
  auto path = call.arg<std::string>("path");
  auto content = call.arg<std::string>("content");
  validate_path(path);
  save_bytes(path, content);
  return Json(nullptr);
}

core::Reply save_file_binary(core::Call& call) {
  auto path = call.arg<std::string>("path");
  auto content = call.arg<std::vector<std::uint8_t>>("content");
  validate_path(path);
  save_bytes(path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  return Json(nullptr);
}

core::Reply save_file_binary_b64(core::Call& call) {
  auto path = call.arg<std::string>("path");
  auto b64 = call.arg<std::string>("b64");
  validate_path(path);
  std::vector<std::uint8_t> bytes;
  try {
    bytes = decode_base64_strict(b64);
  } catch (const std::invalid_argument& e) {
    throw CommandError(std::string(kCouldNotEncode) + e.what());
  }
  save_bytes(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return Json(nullptr);
}

core::Reply save_file_atomic(core::Call& call) {
  auto path = call.arg<std::string>("path");
  auto content = call.arg<std::string>("content");
  auto create_parents = call.opt_arg<bool>("createParents").value_or(false);
  auto expected = call.opt_arg<std::string>("expected");
  atomic_save(path, content, create_parents, expected);
  return Json(nullptr);
}

}  // namespace vellumly::workspace
