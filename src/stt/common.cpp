/*
 * Resolves the data folder, tests files and cleans text for the dictation code. Both file tests
 * ask the system anew at each call, and a query that fails for whatever reason, a denied folder
 * included, counts as false.
 */
#include "stt/common.hpp"

#include <sys/stat.h>

#include "common/unicode.hpp"
#include "common/user_error.hpp"
#include "common/utf8.hpp"

namespace vellumly::stt {

std::filesystem::path require_data_dir(const core::App& app) {
  if (!app.data_dir()) throw common::UserError("cannot resolve app data dir: no home folder could be found");
  return *app.data_dir();
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Repairing comes first so that trimming works on valid UTF-8.
std::string trimmed_text(std::string_view bytes) {
  const std::string text = common::utf8_lossy(bytes);
  return std::string(common::trim_unicode_whitespace(text));
}

std::string lossy_path(const std::filesystem::path& path) { return common::utf8_lossy(path.native()); }

}  // namespace vellumly::stt
