#include "app/setup.hpp"

#include <sys/stat.h>

#include "core/app.hpp"
#include "app/chat_history.hpp"
#include "app/opened_file.hpp"
#include "app/stale_engines.hpp"
#include "convert/constants.hpp"
#include "index/constants.hpp"
#include "platform/private_files.hpp"
#include "sync/account.hpp"
#include "sync/manager.hpp"

namespace vellumly::app {

namespace fs = std::filesystem;

std::optional<std::string> first_file_argument(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.empty() || a[0] == '-' || a.find('\0') != std::string::npos) continue;
    struct stat st {};
    if (stat(a.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) return a;
  }
  return std::nullopt;
}

void remove_poppler_folder(const fs::path& data_dir) {
  const fs::path poppler = data_dir / kPopplerFolder;
  std::error_code ec;
  auto link = fs::symlink_status(poppler, ec);
  if (ec) return;
  // A link is removed itself: following it would empty a folder that is not ours.
  if (fs::is_symlink(link)) {
    if (fs::is_directory(fs::status(poppler, ec))) fs::remove(poppler, ec);
    return;
  }
  if (fs::is_directory(link)) fs::remove_all(poppler, ec);
}

void remove_import_staging(const fs::path& local_data_dir) {
  std::error_code ec;
  fs::remove_all(local_data_dir / kImportStagingFolder, ec);  // never follows a link
}

// Work folders of conversions that never finished (the program was killed mid-import): no
// conversion runs before start-up ends, and the data folder has one program at a time.
void remove_stale_work_folders(const fs::path& local_data_dir) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(local_data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(convert::kWorkFolderPrefix, 0) != 0) continue;
    if (name.size() != convert::kWorkFolderPrefix.size() + convert::kWorkFolderRandomChars) continue;
    if (fs::is_directory(it->symlink_status())) stale.push_back(it->path());
  }
  for (const auto& folder : stale) fs::remove_all(folder, ec);  // never follows a link
}

void make_data_folder_private(const fs::path& data_dir) {
  platform::make_private_dir(data_dir);
  // Folders and databases an older build left readable by everyone.
  for (const char* folder : {kSyncStateFolder, kWebViewFolder}) {
    if (fs::is_directory(fs::symlink_status(data_dir / folder))) platform::make_private_dir(data_dir / folder);
  }
  platform::narrow_database_files(data_dir / index::kIndexDbFileName);
  platform::narrow_database_files(data_dir / kChatHistoryFile);
}

void setup_application(core::App& app, const std::filesystem::path& program) {
  const auto& data_dir = app.data_dir();
  if (data_dir) make_data_folder_private(*data_dir);
  if (data_dir) remove_poppler_folder(*data_dir);
  // The local data folder is the same folder on Linux.
  if (data_dir) remove_import_staging(*data_dir);
  if (data_dir) remove_stale_work_folders(*data_dir);

  if (auto file = first_file_argument(app.argv())) {
    if (auto* opened = app.states().find<OpenedFile>()) {
      try {
        opened->path.with([&](std::optional<std::string>& slot) { slot = *file; });
      } catch (const common::Poisoned&) {
        // The path is not stored; start-up goes on.
      }
    }
  }

  if (data_dir) clean_stale_engines(*data_dir / "models", program);

  if (data_dir) {
    platform::make_private_dir(*data_dir / kSyncStateFolder);
    const auto& sync_settings = app.settings().get<sync::SyncSettings>();
    auto manager = sync::load_sync_state(*data_dir, *data_dir / kSyncStateFolder, sync::ensure_keyring_wrap_secret,
                                         sync_settings.base_url);
    manager->run_sync = sync::engine_run;
    app.states().manage("SyncManager", std::move(manager));
  }
}

}  // namespace vellumly::app
