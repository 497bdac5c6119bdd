/*
 * Saves a file that arrives in base64 slices so that the target is replaced only once all of it is
 * written. A save begins with a private temporary file beside the target, grows by one slice per
 * append, and ends in a rename over the target or in an abort. Open saves sit in one map under
 * mutex_, and append and finish move a save out of it while they work, so slices are written
 * without the lock. Whoever holds the Save owns its file: if an error drops it, the destructor
 * closes and deletes the temporary.
 */
#include "workspace/binary_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/file_ops.hpp"
#include "core/app.hpp"
#include "workspace/constants.hpp"
#include "workspace/paths.hpp"
#include "workspace/write.hpp"

namespace vellumly::workspace {

namespace {

using common::OsError;
using core::CommandError;
using core::Json;

// Without a readable umask a new file gets the usual desktop default.
constexpr mode_t kFallbackUmask = 022;

// The process's umask, read without changing it (umask() would race with other threads).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    try {
      // The value is octal after a tab: "0022" is read as 022. A value that does not parse ends
      // the search with the fallback.
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
    } catch (const std::exception&) {
      break;
    }
  }
  return kFallbackUmask;
}

[[noreturn]] void fail(std::string_view prefix, int err) { throw CommandError(std::string(prefix) + OsError(err).what()); }

BinarySaves& saves_of(core::App& app) {
  auto& states = app.states();
  if (auto* saves = states.find<BinarySaves>()) return *saves;
  states.manage("BinarySaves", std::make_shared<BinarySaves>());  // a racing first caller's wins
  return *states.find<BinarySaves>();
}

}  // namespace

// Owns the descriptor and the temporary file, so each early exit cleans up by destroying it.
// committed means that temp is no longer ours to delete. Before begin has picked a name temp is
// empty, and the unlink simply fails.
struct BinarySaves::Save {
  std::filesystem::path target;
  std::string temp;
  int fd = -1;
  std::uint64_t written = 0;
  Clock::time_point last_used;
  bool committed = false;

  ~Save() {
    if (fd >= 0) ::close(fd);
    if (!committed) ::unlink(temp.c_str());
  }
};

BinarySaves::BinarySaves(std::size_t max_slice) : max_slice_(max_slice) {}
BinarySaves::~BinarySaves() = default;

std::size_t BinarySaves::open_count() const {
  std::lock_guard lock(mutex_);
  return saves_.size();
}

// The caller must hold mutex_. Erasing an entry also deletes its temporary file. A save that
// append has taken out is not in the map and cannot expire in the middle of a write.
void BinarySaves::expire(Clock::time_point now) {
  std::erase_if(saves_, [now](const auto& entry) { return now - entry.second->last_used > kBinarySaveIdle; });
}

std::string BinarySaves::begin(const std::string& path, Clock::time_point now) {
  validate_path(path);
  // Refuses an empty path or one made only of slashes, which names no file.
  if (path.find_first_not_of('/') == std::string::npos) throw CommandError(std::string(kInvalidPath));
  auto save = std::make_unique<Save>();
  save->target = common::atomic_final_target(path);
  save->last_used = now;
  struct stat st;
  if (::stat(save->target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fail(kCouldNotPrepare, EISDIR);
  refuse_read_only(save->target.string());

  // One lock covers the count and the insertion, so two callers cannot both take the last free
  // place. Idle saves are dropped first and do not count.
  std::lock_guard lock(mutex_);
  expire(now);
  if (saves_.size() >= kMaxOpenBinarySaves) throw CommandError(std::string(kTooManyBinarySaves));
  // Private until it is finished: a half-written export is nobody else's business.
  const std::filesystem::path dir = save->target.parent_path();
  // The file lies in the target's folder because rename cannot cross file systems. O_EXCL keeps an
  // existing file from being opened; a taken name leads to another try, while any other error ends
  // the loop.
  for (int attempt = 0; attempt < common::kAtomicTempNameAttempts && save->fd < 0; ++attempt) {
    save->temp = (dir / common::atomic_temp_name(kBinarySaveTempPrefix)).string();
    save->fd = common::file_ops::open(save->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (save->fd < 0 && errno != EEXIST) break;
  }
  if (save->fd < 0) {
    const int err = errno;
    // Without this the destructor would unlink the last name tried, which may be another save's
    // file.
    save->committed = true;  // nothing of ours to remove
    fail(kCouldNotPrepare, err);
  }
  std::string id = std::to_string(next_id_++);
  saves_.emplace(id, std::move(save));
  return id;
}

// Only one caller can get a given save; until put_back, any other sees its id as unknown.
std::unique_ptr<BinarySaves::Save> BinarySaves::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = saves_.find(id);
  if (it == saves_.end()) throw CommandError(std::string(kUnknownBinarySave));
  auto save = std::move(it->second);
  saves_.erase(it);
  return save;
}

void BinarySaves::put_back(const std::string& id, std::unique_ptr<Save> save) {
  std::lock_guard lock(mutex_);
  saves_.emplace(id, std::move(save));
}

void BinarySaves::append(const std::string& id, std::string_view bytes, Clock::time_point now) {
  // Taken out while it is written to: a second writer of the same save is refused, and a save
  // that fails is gone with its temporary file.
  auto save = take(id);
  // The limit is on the sum of all slices, and going over it discards the whole save.
  if (save->written + bytes.size() > kMaxBinarySaveBytes) throw CommandError(std::string(kBinarySaveTooLarge));
  if (int err = common::write_all(save->fd, bytes)) fail(kCouldNotWrite, err);
  save->written += bytes.size();
  save->last_used = now;
  put_back(id, std::move(save));
}

// The size check counts padding as data: 8 characters count as 6 bytes even if they decode to 4.
// Either refusal here ends the save, so the page has to begin again.
void BinarySaves::append_base64(const std::string& id, std::string_view b64) {
  // Refused before decoding: the page's slicing is broken, and the save with it.
  if (b64.size() / 4 * 3 > max_slice_) {
    abort(id);
    throw CommandError(std::string(kBinarySliceTooLarge));
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes = decode_base64_strict(b64);
  } catch (const std::invalid_argument& e) {
    abort(id);
    throw CommandError(std::string(kCouldNotEncode) + e.what());
  }
  append(id, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void BinarySaves::finish(const std::string& id) {
  auto save = take(id);
  struct stat existing;
  // An existing regular file passes on its permission bits. A new file under umask 022 gets 0666 &
  // ~022 = 0644.
  const bool replaces = ::stat(save->target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  // The target keeps its bits; a new file gets what any new file of the user's gets.
  const mode_t mode = replaces ? existing.st_mode & 07777 : 0666 & ~current_umask();
  // The data must be on the disk before the rename, or a power cut could leave the target's name
  // on incomplete content.
  if (common::file_ops::fsync(save->fd) != 0) fail(kCouldNotWrite, errno);
  if (::fchmod(save->fd, mode) != 0) fail(kCouldNotFinish, errno);
  // fd becomes -1 before the result is known, so the destructor does not close the same number
  // again after a failed close.
  const int rc = ::close(std::exchange(save->fd, -1));
  if (rc != 0) fail(kCouldNotWrite, errno);
  // Checked again because the target may have become read-only since begin, and a rename would
  // replace it regardless of the file's own bits.
  refuse_read_only(save->target.string());
  if (common::file_ops::rename(save->temp.c_str(), save->target.c_str()) != 0) fail(kCouldNotFinish, errno);
  save->committed = true;
  // The rename survives a power cut only once the folder's entry is on the disk too.
  common::flush_folder(save->target.parent_path());
}

// An unknown id is ignored, so aborting after a failed append or finish does no harm. The save is
// destroyed after the lock is released, which keeps the close and unlink outside it.
void BinarySaves::abort(const std::string& id) {
  std::unique_ptr<Save> save;
  {
    std::lock_guard lock(mutex_);
    auto it = saves_.find(id);
    if (it == saves_.end()) return;
    save = std::move(it->second);
    saves_.erase(it);
  }
}

core::Reply save_file_slices_begin(core::Call& call) {
  auto path = call.arg<std::string>("path");
  return Json(saves_of(call.app()).begin(path));
}

// Slices carry no offset and land in the order of the calls, so the page must wait for each reply
// before sending the next.
core::Reply save_file_slices_append(core::Call& call) {
  auto id = call.arg<std::string>("id");
  auto b64 = call.arg<std::string>("b64");
  saves_of(call.app()).append_base64(id, b64);
  return Json(nullptr);
}

// A failed finish has already used up the id; the save cannot be retried, only begun anew.
core::Reply save_file_slices_finish(core::Call& call) {
  saves_of(call.app()).finish(call.arg<std::string>("id"));
  return Json(nullptr);
}

core::Reply save_file_slices_abort(core::Call& call) {
  saves_of(call.app()).abort(call.arg<std::string>("id"));
  return Json(nullptr);
}

}  // namespace vellumly::workspace
