#include "vault/state_file.hpp"

#include <cerrno>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/utf8.hpp"

namespace vellumly::state_file {

namespace fs = std::filesystem;

void write_state_file(const fs::path& target, std::string_view bytes) {
  const fs::path dir = target.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw common::OsError(ec.value());
  }
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !common::is_valid_utf8(name)) {
    throw common::OsError(EINVAL, std::string(kNeedsName));
  }
  try {
    // A link in a root is replaced like any other file there, never written through.
    common::write_file_atomic(target, bytes, {.follow_link = false});
  } catch (const common::AtomicWriteError& e) {
    throw common::OsError(e.error_number());
  }
}

}  // namespace vellumly::state_file
