/*
 * Installs the engine build for this platform and answers status questions about the engine and
 * the GPU. download_engine() drives the install: it picks the catalogue entry, takes the lock,
 * checks whether the folder is current, downloads, unpacks into a new folder beside the old one,
 * writes the release file and swaps the two folders. Until the swap the old engine is untouched,
 * so an earlier failure leaves it in place. The release file written then is what
 * engine_needs_install() compares on the next call.
 */
#include "llm/install.hpp"
#include "common/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "common/atomic_file.hpp"
#include "common/download.hpp"
#include "common/fd.hpp"
#include "common/file_io.hpp"
#include "common/file_ops.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/os_error.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "llm/server.hpp"
#include "platform/private_files.hpp"

namespace vellumly::json {
// The quoted names are the keys in the catalogue's JSON, so they must change together with the
// catalogue.
template <>
struct Record<llm::EngineCatalogEntry> {
  static constexpr std::string_view name = "EngineCatalogEntry";
  static constexpr auto fields = std::make_tuple(
      field("triple", &llm::EngineCatalogEntry::triple), field("url", &llm::EngineCatalogEntry::url),
      field("size_bytes", &llm::EngineCatalogEntry::size_bytes, kOptional),
      field("sha256", &llm::EngineCatalogEntry::sha256), field("release", &llm::EngineCatalogEntry::release, kOptional));
};
}  // namespace vellumly::json

namespace vellumly::llm {

namespace {

namespace fs = std::filesystem;
namespace http = common::http;
using common::UserError;

// One install at a time: a second waits and then finds the engine current.
std::mutex& install_lock() {
  static std::mutex m;
  return m;
}

// Frees the libarchive handle on every way out of the unpacking, exceptions included.
struct ArchiveReader {
  struct archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

std::string trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// stat() follows links, so a link to a regular file counts; a failed stat() counts as no.
bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Deletes the file by name when it goes out of scope, whether the install worked or not. An empty
// path means no file was created.
struct TempFile {
  fs::path path;
  common::Fd fd;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};


// Downloads the archive into a private temporary file, checking its digest on the way.
void fetch_archive(core::App& app, const EngineCatalogEntry& entry, TempFile& out) {
  const auto& dl = app.settings().get<common::download::DownloadSettings>();
  std::string pattern = (fs::temp_directory_path() / "vellumly-engine-XXXXXX").string();
  // mkstemp() fills in the X's in place and creates the file for its owner only, so pattern holds
  // the real path afterwards.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw UserError("temp file failed");
  out.path = pattern;
  out.fd = common::Fd(fd);

  http::Request r;
  r.url = entry.url;
  r.follow_redirects = true;
  // Redirects may use http only when the catalogue's own address is an accepted http one; an https
  // download is limited to https all the way.
  r.redirect_protocols = common::download::is_acceptable_url(entry.url) && entry.url.rfind("http://", 0) == 0 ? "http,https" : "https";
  r.idle_timeout = kEngineIdleTimeout;
  r.extra_ca_file = dl.ca_file;
  common::Sha256 digest;
  std::uint64_t total = 0, done = 0;
  std::uint32_t last_percent = 0;
  bool write_failed = false;
  r.on_head = [&](const http::Head& head) {
    // An error status is refused here, so the server's error page does not land in the archive
    // file. The message is built from the status after perform().
    if (head.status >= 400) return false;
    std::string length = head.header("Content-Length");
    std::string_view v = length;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::uint64_t parsed = 0;
    bool ok = !v.empty();
    for (char c : v) {
      // Refuses a digit that would overflow: after 1844674407370955161 a 5 still fits into 64
      // bits, a 6 does not.
      if (c < '0' || c > '9' || parsed > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The total serves the progress figure alone, so a missing or malformed length falls back to
    // the catalogue's size instead of failing the download.
    total = ok ? parsed : entry.size_bytes;
    return true;
  };
  r.on_body = [&](std::string_view piece) {
    digest.update(piece);
    if (common::write_all(out.fd.get(), piece) != 0) {
      write_failed = true;
      return false;
    }
    done += piece.size();
    const std::uint32_t percent = whole_percent(done, total);
    // One event per change of the whole percent rather than one per piece. With an unknown total
    // there are none until the final 100 in download_engine().
    if (total != 0 && percent != last_percent) {
      app.emit("engine-download-progress", core::Json{{"percent", percent}});
      last_percent = percent;
    }
    return true;
  };
  // Plain http is for the stand-ins on loopback only.
  if (!common::download::is_acceptable_url(entry.url)) {
    throw UserError("engine download failed: builder error: only https addresses are used for " + entry.url);
  }
  http::Result res = http::perform(r);
  // The specific causes are tested before res.ok(), so that a failed write or an HTTP error is not
  // reported as a failed request.
  if (write_failed) throw UserError("engine download failed");
  const int status = res.response.head.status;
  if (status >= 400) {
    throw UserError("engine download failed: " + common::download::http_status_failure(status, entry.url));
  }
  if (!res.ok()) {
    if (res.error.head_received) throw UserError("engine download failed");
    throw UserError("engine download failed: error sending request for url (" + entry.url + "): " + res.error.message);
  }
  // Comes before any unpacking: a digest that differs from the catalogue's must end the install
  // here.
  common::download::check_expected_sha256(entry.sha256, digest.hex_digest());
}

void write_release(const fs::path& folder, const std::string& release) {
  const fs::path file = folder / kReleaseFile;
  common::Fd fd(common::file_ops::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // Flushed before the swap, so that the folder does not take its final place with a release file
  // that exists only in memory.
  if (!fd.valid() || common::write_all(fd.get(), release) != 0 || common::file_ops::fsync(fd.get()) != 0) {
    throw UserError("engine install could not be finalized");
  }
}

// Puts `fresh` in the place of `engine` in one step and removes the old one.
void swap_in(const fs::path& fresh, const fs::path& engine) {
  struct stat st {};
  // lstat() also sees a link whose target is gone, so anything at all under that name leads to the
  // exchange.
  if (::lstat(engine.c_str(), &st) == 0) {
    // A plain rename cannot replace a folder that has content. The exchange is atomic, so the
    // engine path exists at every moment; it needs both folders on one file system.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, engine.c_str(), RENAME_EXCHANGE) != 0) {
      throw UserError("could not create engine folder");
    }
    std::error_code ignored;
    fs::remove_all(fresh, ignored);  // now the old engine
  } else if (::rename(fresh.c_str(), engine.c_str()) != 0) {
    throw UserError("could not create engine folder");
  }
  // A rename is recorded in the parent folder, so that is the folder to flush.
  common::flush_folder(engine.parent_path());
}

}  // namespace

// Every entry is decoded before the search, so one malformed entry for another platform makes the
// whole catalogue invalid. Among duplicates for this platform the first wins.
EngineCatalogEntry parse_engine_catalog(std::string_view text) {
  std::vector<EngineCatalogEntry> entries;
  try {
    json::Value root = json::parse(text);
    if (!root.is_array()) throw UserError("engine catalog is invalid");
    for (const auto& item : root.as_array()) {
      if (!item.is_object()) throw UserError("engine catalog is invalid");
      entries.push_back(json::decode<EngineCatalogEntry>(item));
    }
  } catch (const json::Error&) {
    throw UserError("engine catalog is invalid");
  }
  for (auto& e : entries) {
    if (e.triple == kEngineTriple) return e;
  }
  // download_engine() recognises this case by comparing the text, so it must stay different from
  // the other messages.
  throw UserError(kNoEngineBuild);
}

// Without a release in the catalogue any present server program is good enough. Otherwise the
// trimmed texts must match, so a release file with a final line break still counts as equal, and a
// missing one means install.
bool engine_needs_install(const fs::path& folder, const std::string& release) {
  if (!is_regular(folder / kServerProgram)) return true;
  if (trim(release).empty()) return false;
  auto text = common::read_whole_file_if_readable((folder / kReleaseFile).string());
  if (!text) return true;
  return trim(*text) != trim(release);
}

// Rounds down, so 1999 of 2000 gives 99 and 100 appears only when everything has arrived. More
// bytes than announced stay at 100, and the 128-bit product cannot overflow.
std::uint32_t whole_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  const unsigned __int128 p = static_cast<unsigned __int128>(std::min(done, total)) * 100 / total;
  return static_cast<std::uint32_t>(p);
}

void unpack_engine_archive(const fs::path& archive, const fs::path& target) {
  ArchiveReader in;
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  auto fail = [](struct archive* a) -> UserError {
    // The text belongs to the handle and can be null; it is copied into the exception before the
    // handle is freed.
    const char* text = archive_error_string(a);
    return UserError(std::string("engine could not be unpacked: ") + (text ? text : "unknown error"));
  };
  if (archive_read_open_filename(in.a, archive.c_str(), kUnpackBuffer) != ARCHIVE_OK) throw fail(in.a);
  // What an engine build may hold: links inside it (its libraries' version names) and hard links;
  // anything that would lead out of it, or a device, is passed over.
  common::UnpackRules rules;
  // Skipped entries do not stop the unpacking, so download_engine() checks afterwards that the
  // server program is there.
  rules.absolute = rules.dotdot = rules.link_outside = rules.special = common::EntryVerdict::Skip;
  rules.link_inside = rules.hard_link = common::EntryVerdict::Unpack;
  try {
    common::unpack_archive(in.a, target, rules);
  } catch (const common::UnpackError& e) {
    throw UserError(std::string("engine could not be unpacked: ") + e.what());
  }
}

core::Reply download_engine(core::Call& call) {
  core::App& app = call.app();
  const auto& engine = app.settings().get<EngineSettings>();
  // A server program of the user's own serves every start: nothing to install.
  if (engine.server_program) return core::Json(nullptr);
  if (!engine.engine_catalog) throw UserError("engine catalog is missing");
  auto text = common::read_whole_file_if_readable(engine.engine_catalog->string());
  if (!text) throw UserError("engine catalog is missing");
  EngineCatalogEntry entry;
  try {
    entry = parse_engine_catalog(*text);
  } catch (const UserError& e) {
    // With no build to download, an engine that is already there (the one built at setup, or
    // one the user put into the engine folder) is all there is to have: nothing to install.
    if (std::string_view(e.what()) == kNoEngineBuild && choose_engine(app).source != EngineSource::none) {
      return core::Json(nullptr);
    }
    throw;
  }
  const fs::path folder = engine_dir(app);
  // Taken before engine_needs_install() and held to the end: an answer obtained earlier could be
  // outdated once another install finishes.
  std::lock_guard lock(install_lock());
  if (!engine_needs_install(folder, entry.release)) return core::Json(nullptr);

  TempFile archive;
  fetch_archive(app, entry, archive);
  // Closes the descriptor only. The path stays set, so the file can be opened by name for
  // unpacking and is still deleted at the end.
  archive.fd = common::Fd();
  std::error_code ec;
  ec = platform::create_private_dirs(folder.parent_path());
  // Through the folder's real path: the unpack refuses to write through any link on its way.
  const fs::path parent = ec ? fs::path() : fs::canonical(folder.parent_path(), ec);
  std::string pattern = (parent / ".engine-new-XXXXXX").string();
  // ec is tested first: after a failure parent is empty, and mkdtemp() would create the folder in
  // the current directory.
  if (ec || !::mkdtemp(pattern.data())) throw UserError("could not create engine folder");
  const fs::path fresh = pattern;
  // mkdtemp() makes a folder for its owner only; the mode set here stays with it through the swap.
  try {
    ::chmod(fresh.c_str(), 0755);
    unpack_engine_archive(archive.path, fresh);
    // Checked before the swap, so an archive without the program cannot displace a working engine.
    if (!is_regular(fresh / kServerProgram)) throw UserError("engine download was incomplete");
    // Written after the unpacking, so it replaces any file of that name that came out of the
    // archive.
    write_release(fresh, entry.release);
    swap_in(fresh, folder);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
    throw;
  }
  app.emit("engine-download-progress", core::Json{{"percent", 100}});
  return core::Json(nullptr);
}

core::Reply engine_status(core::Call& call) {
  core::App& app = call.app();
  const EngineChoice choice = choose_engine(app);
  const auto& settings = app.settings().get<EngineSettings>();
  // "Download engine" is only worth offering when the catalogue has a build for this platform.
  bool downloadable = false;
  // The same conditions under which download_engine() gets as far as reading the catalogue.
  if (!settings.server_program && settings.engine_catalog) {
    if (auto text = common::read_whole_file_if_readable(settings.engine_catalog->string())) {
      try {
        // Called only to see whether it throws; the entry itself is not needed.
        parse_engine_catalog(*text);
        downloadable = true;
      } catch (const UserError&) {
      }
    }
  }
  const bool installed = choice.source != EngineSource::none;
  return core::Json{{"installed", installed},
                    {"source", engine_source_name(choice.source)},
                    {"program", installed ? core::Json(common::utf8_lossy(choice.program.native())) : core::Json(nullptr)},
                    {"release", installed ? engine_release(app) : std::string()},
                    {"downloadable", downloadable}};
}

core::Reply gpu_status(core::Call& call) {
  // Both keys are present in every reply; null stands for no engine or no suitable GPU.
  core::Json out{{"name", nullptr}, {"free_vram_mib", nullptr}};
  if (!engine_exe_installed(call.app())) return out;
  if (auto gpu = probe_gpu_devices(call.app())) {
    out["name"] = gpu->name;
    out["free_vram_mib"] = gpu->free_vram_mib;
  }
  return out;
}

}  // namespace vellumly::llm
