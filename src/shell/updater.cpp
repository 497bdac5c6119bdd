/*
 * Finds, fetches and installs updates of the program. check() reads the manifest and keeps a newer
 * version under a fresh number; download() writes its package to a staging folder beside the
 * install folder and verifies the signature; install() verifies it again, unpacks it into a second
 * folder and swaps the entries into place. The number ties the three steps together, and they must
 * run in that order. work_ lets one download or install run at a time, while mutex_ guards the
 * table of known updates and is not held during a transfer or while unpacking.
 */
#include "shell/updater.hpp"
#include "common/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "common/download.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/minisign.hpp"
#include "common/user_error.hpp"

namespace vellumly::shell {

namespace fs = std::filesystem;
using common::UserError;

namespace {

// An empty pre means a release. Build metadata after a plus sign is not kept, so it plays no part
// in comparisons.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", which lets parse_semver refuse it. The
// pieces are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

// At most 18 digits are taken, which always fit 64 bits, so the loop needs no overflow check. A
// leading zero is refused: "0" gives 0, but "01" gives nothing.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Reads "v1.4.0-beta.2+7" as 1, 4, 0 with the prerelease identifiers "beta" and "2". Anything but
// three plain numbers before the dash gives nothing.
std::optional<SemVer> parse_semver(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // The build part is cut first because it may contain a dash: "1.2.3+a-b" is a release, not a
  // prerelease.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  // Splits at the first dash only, so "1.0.0-a-b" has the single identifier "a-b".
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto parts = split(s, '.');
  if (parts.size() != 3) return std::nullopt;
  SemVer v;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int cmp(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // As unsigned char, a byte above 127 stays in the range isalnum accepts, and both hex indexes
  // stay between 0 and 15.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the placeholder is
  // not expanded again.
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

[[noreturn]] void bad_manifest(const std::string& why) { throw UserError("The update information is not valid: " + why); }

// An optional field that is absent or null gives empty text. A key given twice is refused before
// it is read, so there is never a choice between two values. A required field may still be an
// empty string.
std::string string_field(const json::Value& obj, std::string_view key, bool required) {
  if (obj.count(key) > 1) bad_manifest("duplicate field `" + std::string(key) + "`");
  const json::Value* v = obj.find(key);
  if (!v || v->is_null()) {
    if (required) bad_manifest("`" + std::string(key) + "` is missing");
    return {};
  }
  if (!v->is_string()) bad_manifest("`" + std::string(key) + "` is not text");
  return v->as_string();
}

std::string transfer_text(const common::http::Error& e) {
  switch (e.kind) {
    case common::http::Failure::Connect: return "the update server could not be reached (" + e.message + ")";
    case common::http::Failure::Timeout: return "the update server stopped answering (timed out)";
    case common::http::Failure::Cancelled: return "cancelled";
    case common::http::Failure::TooLarge: return "the answer was larger than an update can be";
    default: return e.message;
  }
}

// A folder of our own beside the install folder, so that renames between the two never cross
// file systems.
fs::path new_sibling(const fs::path& install_dir, std::string_view tag) {
  fs::path parent = install_dir.parent_path();
  std::string templ = (parent / ("." + install_dir.filename().string() + "-" + std::string(tag) + "-XXXXXX")).string();
  // mkdtemp fills in the six X in place and creates the folder for its owner only. For "/opt/app"
  // and the tag "new" the name is "/opt/.app-new-" and six characters.
  if (!::mkdtemp(templ.data())) {
    throw UserError("The update could not be prepared: " + std::string(std::strerror(errno)) + " (os error " +
                    std::to_string(errno) + ")");
  }
  return templ;
}

// Frees the reader on every way out, including the exceptions unpack_failure throws.
struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};

[[noreturn]] void unpack_failure(const std::string& why) {
  throw UserError("The update package could not be unpacked: " + why);
}

std::string archive_text(archive* a) {
  // libarchive returns null here when it has recorded no error text.
  const char* t = archive_error_string(a);
  return t ? t : "unknown error";
}

// Swaps two entries in one atomic step, so neither name is missing at any moment. Both must exist
// on the same file system. Returns 0, or -1 with errno set.
int exchange(const fs::path& a, const fs::path& b) {
  return static_cast<int>(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

}  // namespace

// Gives -1, 0 or 1 as a is older than, equal to or newer than b, and nothing when either one does
// not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  if (int c = cmp(x->major, y->major)) return c;
  if (int c = cmp(x->minor, y->minor)) return c;
  if (int c = cmp(x->patch, y->patch)) return c;
  // With equal numbers a release is newer than its prereleases: 1.0.0 against 1.0.0-rc.1 gives 1.
  // Two releases are equal here.
  if (x->pre.empty() || y->pre.empty()) return x->pre.empty() == y->pre.empty() ? 0 : (x->pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i) {
    const auto &p = x->pre[i], &q = y->pre[i];
    // Numbers compare by value, so beta.10 comes after beta.9. Identifiers that number() refuses,
    // such as "rc1", compare as text.
    auto np = number(p), nq = number(q);
    if (np && nq) {
      if (int c = cmp(*np, *nq)) return c;
    } else if (np || nq) {
      return np ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else if (int c = p.compare(q)) {
      return c < 0 ? -1 : 1;
    }
  }
  // The shared identifiers are all equal, so the longer list is the newer version: 1.0.0-rc.1
  // comes after 1.0.0-rc.
  return cmp(x->pre.size(), y->pre.size());
}

UpdateManifest parse_update_manifest(std::string_view text) {
  json::Value root;
  try {
    root = json::parse(text);
  } catch (const json::Error& e) {
    bad_manifest(e.what());
  }
  if (!root.is_object()) bad_manifest("expected an object");
  UpdateManifest m;
  m.version = string_field(root, "version", true);
  // The comparison only shows whether the version parses; its order is ignored.
  if (!compare_versions(m.version, "0.0.0")) bad_manifest("`version` is not a version");
  m.notes = string_field(root, "notes", false);
  m.pub_date = string_field(root, "pub_date", false);
  if (root.count("platforms") > 1) bad_manifest("duplicate field `platforms`");
  const json::Value* platforms = root.find("platforms");
  if (!platforms || !platforms->is_object()) bad_manifest("`platforms` is missing");
  if (platforms->count(kUpdatePlatform) > 1) bad_manifest("duplicate field `" + std::string(kUpdatePlatform) + "`");
  const json::Value* mine = platforms->find(kUpdatePlatform);
  if (!mine || !mine->is_object()) {
    throw UserError("The update has no package for this computer (" + std::string(kUpdatePlatform) + ").");
  }
  m.url = string_field(*mine, "url", true);
  m.signature = string_field(*mine, "signature", true);
  // Kept as received, so check() can hand the page fields that are not read here.
  m.raw_json = std::string(text);
  return m;
}

std::string manifest_url(std::string_view endpoint, std::string_view current_version) {
  std::string url(endpoint);
  replace_all(url, "{{target}}", kUpdateTarget);
  replace_all(url, "{{arch}}", kUpdateArch);
  // Encoded because a version may hold a plus sign: "1.0.0+5" goes into the address as
  // "1.0.0%2B5".
  replace_all(url, "{{current_version}}", percent_encode(current_version));
  return url;
}

void unpack_update_package(const fs::path& package, const fs::path& target) {
  ReadArchive in;
  // Only gzip and tar are enabled, so a package in another archive format is not recognised.
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  if (archive_read_open_filename(in.a, package.c_str(), kUpdateUnpackBuffer) != ARCHIVE_OK) unpack_failure(archive_text(in.a));
  // A package is ours and signed: anything in it that would lead out of it, or is not a file,
  // folder or link, means it is not what was built, and fails the update.
  common::UnpackRules rules;
  rules.special = common::EntryVerdict::Fail;
  rules.link_inside = rules.hard_link = common::EntryVerdict::Unpack;
  try {
    common::unpack_archive(in.a, target, rules);
  } catch (const common::UnpackError& e) {
    if (!e.kind()) unpack_failure(e.what());
    // unpack_failure does not return, so no case runs on into the next.
    switch (*e.kind()) {
      case common::EntryKind::Absolute:
      case common::EntryKind::DotDot: unpack_failure("an entry lies outside the package: " + e.entry());
      case common::EntryKind::Special: unpack_failure("an entry is not a file, folder or link: " + e.entry());
      default: unpack_failure("a link leads outside the package: " + e.entry());
    }
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link under the program's name is refused as well. A
  // missing file ends here too, without a filesystem exception.
  if (!fs::is_regular_file(fs::symlink_status(target / kProgramFile, ec))) {
    unpack_failure("it holds no " + std::string(kProgramFile) + " program");
  }
}

// Brings the top-level entries of staged into install_dir one by one. done records each finished
// step, and a failure walks it backwards. Entries that only install_dir has stay as they are. On
// success staged holds the replaced entries, which the caller deletes.
void swap_into(const fs::path& staged, const fs::path& install_dir) {
  std::vector<std::pair<fs::path, bool>> done;  // (name, exchanged rather than moved in)
  auto undo = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      // An exchanged pair is exchanged back; an entry that was new to install_dir is moved out
      // again.
      if (it->second) exchange(staged / it->first, install_dir / it->first);
      else ::rename((install_dir / it->first).c_str(), (staged / it->first).c_str());
    }
  };
  std::error_code ec;
  // The names are gathered first, since the swaps below change the folder being listed.
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(staged, ec)) names.push_back(e.path().filename());
  if (ec) throw UserError("The update could not be installed: " + ec.message());
  // The program goes last: until then a restart still finds a consistent old copy's launcher.
  std::stable_partition(names.begin(), names.end(), [](const fs::path& n) { return n != kProgramFile; });
  for (const auto& name : names) {
    const fs::path from = staged / name, to = install_dir / name;
    std::error_code exists_ec;
    // Looks at the entry itself, so a link whose target is gone still counts as present and is
    // exchanged.
    const bool present = fs::exists(fs::symlink_status(to, exists_ec));
    // An exchange needs both names to exist, so a new entry is moved in instead. RENAME_NOREPLACE
    // makes that move fail rather than overwrite a name that appeared after the look above.
    int rc = present ? exchange(from, to) : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
      // Saved first, because the calls in undo() can overwrite errno.
      const int err = errno;
      undo();
      throw UserError("The update could not be installed: " + std::string(std::strerror(err)) + " (os error " +
                      std::to_string(err) + ")");
    }
    // Recorded only after success, so undo() never reverses a step that did not happen.
    done.emplace_back(name, present);
  }
}

// Deletes packages that were downloaded but not installed. The error_code form keeps remove_all
// from throwing file system errors out of the destructor.
Updater::~Updater() {
  std::lock_guard lock(mutex_);
  for (auto& [rid, p] : updates_) {
    std::error_code ec;
    if (!p.staging.empty()) fs::remove_all(p.staging, ec);
  }
}

// Answers null when the server has nothing (204) or offers nothing newer; otherwise the update's
// details with the number the other calls need.
core::Json Updater::check() {
  if (settings_.pubkey.empty()) throw UserError(std::string(kNotAvailable));
  common::minisign::parse_public_key(settings_.pubkey);  // a broken key fails before any request
  const std::string url = manifest_url(settings_.endpoint, settings_.current_version);
  if (!common::download::is_acceptable_url(url)) throw UserError("The update address is not a secure (https) address.");
  common::http::Request r;
  r.url = url;
  r.headers = {{"Accept", "application/json"}};
  r.connect_timeout = settings_.connect_timeout;
  r.idle_timeout = settings_.idle_timeout;
  r.total_timeout = settings_.manifest_timeout;
  r.max_body = kManifestMaxBytes;
  r.extra_ca_file = settings_.ca_file;
  auto res = common::http::perform(r);
  if (!res.ok()) throw UserError("Could not reach the update server: " + transfer_text(res.error));
  const int status = res.response.head.status;
  if (status == 204) return nullptr;
  if (status != 200) throw UserError("The update server answered " + common::http::status_text(status) + ".");
  UpdateManifest m = parse_update_manifest(res.response.body);
  auto order = compare_versions(m.version, settings_.current_version);
  // The manifest's version has already parsed, so a missing order means current_version does not;
  // that counts as no update. So does an equal or older version.
  if (!order || *order <= 0) return nullptr;
  if (!common::download::is_acceptable_url(m.url)) throw UserError("The update package address is not a secure (https) address.");
  // The result is dropped: this makes a malformed signature fail now instead of after the user has
  // asked for the download.
  common::minisign::parse_signature(m.signature);
  std::lock_guard lock(mutex_);
  const std::uint64_t rid = next_rid_++;
  core::Json answer = {{"rid", rid},        {"currentVersion", settings_.current_version},
                       {"version", m.version}, {"date", m.pub_date.empty() ? core::Json(nullptr) : core::Json(m.pub_date)},
                       {"body", m.notes},   {"rawJson", core::Json::parse(m.raw_json, nullptr, false)}};
  // Stored after the answer is built, because m is moved from here. The empty staging path marks
  // the update as not downloaded.
  updates_[rid] = Pending{std::move(m), {}};
  return answer;
}

// Returns a copy, so callers can work for long without mutex_. A change to the staging path has to
// be written to updates_ itself.
Updater::Pending Updater::pending(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = updates_.find(rid);
  if (it == updates_.end()) throw UserError("This update is no longer known; check for updates again.");
  return it->second;
}

// File system errors are dropped, so a cleanup does not replace the error that led to it.
void Updater::forget_staging(const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);
}

void Updater::download(std::uint64_t rid, const DownloadEvents& events, const std::atomic<bool>* cancel) {
  std::lock_guard work(work_);
  Pending p = pending(rid);
  // Key and signature are parsed before the staging folder is made, so a bad one leaves nothing to
  // clean up.
  const auto key = common::minisign::parse_public_key(settings_.pubkey);
  const auto sig = common::minisign::parse_signature(p.manifest.signature);
  const fs::path staging = new_sibling(settings_.install_dir, "update");
  const fs::path package = staging / "package.tar.gz";
  try {
    std::ofstream out(package, std::ios::binary | std::ios::trunc);
    if (!out) throw UserError("The update could not be saved for installation.");
    std::uint64_t received = 0;
    bool too_large = false;
    common::http::Request r;
    r.url = p.manifest.url;
    r.connect_timeout = settings_.connect_timeout;
    r.idle_timeout = settings_.idle_timeout;
    r.extra_ca_file = settings_.ca_file;
    r.follow_redirects = true;
    r.cancel = cancel;
    // Stays 0 until a response head arrives, which lets the checks after the transfer tell a
    // refused request from a broken connection.
    int status = 0;
    r.on_head = [&](const common::http::Head& head) {
      status = head.status;
      if (status != 200) return false;
      std::optional<std::uint64_t> length;
      if (auto v = head.header("Content-Length"); !v.empty() && all_digits(v)) length = std::stoull(v);
      if (length && *length > kPackageMaxBytes) {
        too_large = true;
        return false;
      }
      if (events.started) events.started(length);
      return true;
    };
    r.on_body = [&](std::string_view piece) {
      // The bytes are counted as well, since a server may announce no length or send more than it
      // announced.
      received += piece.size();
      if (received > kPackageMaxBytes) {
        too_large = true;
        return false;
      }
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      if (!out) return false;
      if (events.progress) events.progress(piece.size());
      return true;
    };
    auto res = common::http::perform(r);
    // The particular causes are tested before the general failure, so a transfer stopped by a
    // callback is reported by its cause.
    if (too_large) throw UserError("The update package is larger than an update can be.");
    if (status != 0 && status != 200) {
      throw UserError("The update server answered " + common::http::status_text(status) + " for the package.");
    }
    if (!res.ok()) throw UserError("The update download failed: " + transfer_text(res.error));
    // The file is read back by its path below, so buffered bytes must be written, and that write
    // checked, before the signature is verified.
    out.flush();
    if (!out) throw UserError("The update could not be saved for installation.");
    out.close();
    common::minisign::verify_file(key, sig, package);
    if (events.finished) events.finished();
  } catch (...) {
    // Covers a cancelled transfer, a wrong signature and an exception from an event callback
    // alike.
    forget_staging(staging);
    throw;
  }
  std::lock_guard lock(mutex_);
  // Looked up again because mutex_ was free during the transfer and p is only a copy.
  auto it = updates_.find(rid);
  if (it == updates_.end()) {
    forget_staging(staging);
    throw UserError("This update is no longer known; check for updates again.");
  }
  // A repeated download replaces the earlier package, whose folder would otherwise be left with no
  // record of it.
  if (!it->second.staging.empty()) forget_staging(it->second.staging);
  it->second.staging = staging;
}

void Updater::install(std::uint64_t rid) {
  // Held throughout, so no download can replace the staging folder while it is being installed.
  std::lock_guard work(work_);
  Pending p = pending(rid);
  if (p.staging.empty()) throw UserError("This update has not been downloaded yet.");
  const fs::path package = p.staging / "package.tar.gz";
  // Checked again: the file waited on disk since the download.
  common::minisign::verify_file(common::minisign::parse_public_key(settings_.pubkey),
                                common::minisign::parse_signature(p.manifest.signature), package);
  const fs::path unpacked = new_sibling(settings_.install_dir, "new");
  try {
    unpack_update_package(package, unpacked);
    swap_into(unpacked, settings_.install_dir);
  } catch (...) {
    // A package that does not install never will: nothing of it stays behind.
    forget_staging(unpacked);
    forget_staging(p.staging);
    std::lock_guard lock(mutex_);
    // With the path emptied, another install asks for a download first instead of looking for the
    // deleted package. The update itself stays known.
    if (auto it = updates_.find(rid); it != updates_.end()) it->second.staging.clear();
    throw;
  }
  forget_staging(unpacked);  // now the replaced files
  std::lock_guard lock(mutex_);
  forget_staging(p.staging);
  // The number ends with a successful install; using it again reports an unknown update.
  updates_.erase(rid);
}

void Updater::download_and_install(std::uint64_t rid, const DownloadEvents& events, const std::atomic<bool>* cancel) {
  // A failed download throws, so install() is not reached. Each of the two takes work_ for itself,
  // and it is free in between.
  download(rid, events, cancel);
  install(rid);
}

}  // namespace vellumly::shell
