/*
 * Rebuilds the sync engine's state by reading an append-only journal and applying its records in
 * order. replay_journal makes the folders it needs, passes the lines through check_journal_line,
 * cuts off a torn tail, opens the journal for appending and returns a filled EngineContext.
 * Leftover files are cleared last, because the pending ops that the records produce decide which
 * staged blobs must stay.
 */
#include "vault/replay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_io.hpp"
#include "folder_flush.hpp"
#include "common/file_ops.hpp"
#include "common/utf8.hpp"

namespace vellumly::vault {

namespace fs = std::filesystem;
using detail::flush_folder;

namespace {

// A BLAKE3 digest is 32 bytes, so 64 hex characters.
constexpr std::size_t kDigestChars = 64;

SyncError io_of(const std::error_code& ec) { return SyncError::io_error(ec); }

SyncResult<std::string> read_whole(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SyncError::last_io_error();
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is taken before close, which may overwrite errno.
      SyncError e = SyncError::last_io_error();
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Success is reported only after fsync, so records appended later do not land on a file whose
// shortening was never flushed.
SyncResult<Done> cut_to(const fs::path& file, std::size_t length) {
  const int fd = common::file_ops::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return SyncError::last_io_error();
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0 || common::file_ops::fsync(fd) != 0) {
    SyncError e = SyncError::last_io_error();
    ::close(fd);
    return e;
  }
  ::close(fd);
  flush_folder(file.parent_path());
  return Done{};
}

// Must run after the journal has been applied: with pending_ops still empty, the blobs of
// unfinished uploads would be deleted too.
SyncResult<Done> clear_staging(const EngineContext& context) {
  std::set<std::string> keep;
  for (const auto& op : context.state.pending_ops) keep.insert(staged_blob_name(op.blob_ref));
  std::error_code ec;
  fs::directory_iterator it(staging_folder(context.config.store), ec);
  if (ec) return io_of(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_of(ec);
    const std::string name = common::utf8_lossy(it->path().filename().native());
    // A file deletion: a folder someone made in here stays.
    if (!keep.count(name)) ::unlink(it->path().c_str());
  }
  // A failed increment can also end the loop by turning the iterator into the end iterator, so the
  // error is checked once more here.
  if (ec) return io_of(ec);
  return Done{};
}

}  // namespace

// A line is a digest, one space and the record text. The digest covers the text alone, without the
// space or the line feed. Any failure gives nullopt; the caller decides whether that means a torn
// write or corruption.
std::optional<Record> check_journal_line(std::string_view line) {
  if (!common::is_valid_utf8(line)) return std::nullopt;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view digest = line.substr(0, space);
  const std::string_view text = line.substr(space + 1);
  if (digest.size() != kDigestChars || digest != blake3_hex(text)) return std::nullopt;
  auto record = decode_journal_record(text);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

void remove_place_leftovers(const EngineContext& context) {
  for (const auto& route : context.path_routes) {
    if (route.root_id == kNilRootId) continue;
    std::error_code ec;
    if (!fs::is_directory(route.folder, ec)) continue;
    fs::recursive_directory_iterator it(route.folder, fs::directory_options::skip_permission_denied, ec);
    // An error ends the walk of this route without a report, and the next route is still tried.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().native();
      std::error_code type_ec;
      // The status of the link itself is read, so a symbolic link is neither entered nor removed,
      // whatever its name.
      const auto status = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_directory(status)) {
        if (!name.empty() && name.front() == '.') it.disable_recursion_pending();
        continue;
      }
      if (fs::is_regular_file(status) && name.starts_with(kPlaceTempPrefix)) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
  }
}

SyncResult<EngineContext> replay_journal(EngineConfig config, LedgerClient client) {
  const fs::path folder = engine_folder(config.store);
  const fs::path journal = journal_path(config.store);
  if (auto ec = detail::create_folders(config, staging_folder(config.store))) return io_of(ec);
  if (auto ec = detail::create_folders(config, config.unrouted)) return io_of(ec);
  for (const auto& route : config.routes) {
    if (route.root_id != kNilRootId) continue;
    if (auto ec = detail::create_folders(config, route.folder)) return io_of(ec);
  }

  struct stat st{};
  const bool is_new = ::stat(journal.c_str(), &st) != 0;
  std::string bytes;
  if (!is_new) {
    auto read = read_whole(journal);
    if (!read) return read.error();
    bytes = std::move(read).value();
  }

  std::vector<Record> records;
  std::size_t good_length = 0;
  bool torn = false;
  bool unterminated_good = false;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t lf = bytes.find('\n', at);
    const bool terminated = lf != std::string::npos;
    const std::size_t end = terminated ? lf : bytes.size();
    auto record = check_journal_line(std::string_view(bytes).substr(at, end - at));
    if (record) {
      records.push_back(std::move(*record));
      // good_length is the byte count to keep if the next line is torn. With "AAA\nBB", where AAA
      // is good and BB is not, it is 4, so the cut keeps the line feed.
      good_length = terminated ? end + 1 : end;
      unterminated_good = !terminated;
    } else if (terminated) {
      // A bad line that ends in a line feed is not an interrupted append, so replay stops instead
      // of dropping it and what follows. An empty line counts as bad too.
      return SyncError::journal("corrupt record in durable journal tail");
    } else {
      torn = true;
      break;
    }
    at = end + 1;
  }

  if (torn) {
    auto cut = cut_to(journal, good_length);
    if (!cut) return cut.error();
  }

  // Opened after the cut, so O_APPEND continues right behind the last good record.
  const int fd = common::file_ops::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SyncError::last_io_error();
  JournalWriter writer(fd);
  if (is_new) flush_folder(folder);
  // A line written whole but for its line feed is good; the next line must not fuse with it.
  if (unterminated_good) {
    // Fused lines would fail their digest as one terminated line, and the next replay would refuse
    // the journal.
    auto mended = write_and_flush(writer.fd(), "\n");
    if (!mended) return mended.error();
  }

  JournalState state;
  for (const auto& record : records) {
    auto applied = apply_journal_record(state, record);
    if (!applied) return applied.error();
  }

  EngineContext context;
  // Copied before config is moved from on the next statement.
  context.path_routes = config.routes;
  context.config = std::move(config);
  context.client = std::move(client);
  context.state = std::move(state);
  context.journal = std::move(writer);

  if (context.state.initialised) {
    if (context.state.account_id != context.config.account_id) {
      return SyncError::journal("journal belongs to a different account");
    }
  } else {
    // A journal without an Init record gets one here, with a fresh device id. The writer must
    // already be in the context, since append_and_apply writes through it.
    auto init = append_and_apply(context, rec::Init{uuid_text(new_uuid_v4()), uuid_text(context.config.account_id)});
    if (!init) return init.error();
  }

  auto cleared = clear_staging(context);
  if (!cleared) return cleared.error();
  remove_place_leftovers(context);
  return context;
}

}  // namespace vellumly::vault
