/*
 * Copies entries from an open libarchive reader to a libarchive disk writer, checking each header
 * before anything of it reaches the disk. An entry's path is first reduced to a plain relative
 * one, then its kind is judged by the rules, then the optional place callback may move or drop it,
 * and last the sizes are counted and the paths joined to the real target. The name checks are
 * purely textual; links already on the disk are left to the writer's own options. Failures leave
 * as UnpackError, and the writer is freed on every way out.
 */
#include "common/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace vellumly::common {

namespace fs = std::filesystem;

namespace {

struct DiskWriter {
  ::archive* a = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(a); }
};

std::string archive_text(::archive* a) {
  const char* t = archive_error_string(a);
  return t ? t : "unknown error";
}

[[noreturn]] void archive_failure(::archive* a) { throw UnpackError(UnpackError::Cause::Archive, archive_text(a)); }

// The path without "." and empty parts; none when it is absolute or has a ".." (the kind says
// which).
std::optional<fs::path> plain_relative(const fs::path& given, std::optional<EntryKind>& refused) {
  if (given.is_absolute()) {
    refused = EntryKind::Absolute;
    return std::nullopt;
  }
  // Rebuilt from the parts that count: "./a//b/" becomes "a/b", and "./" becomes empty, which is a
  // result, not a refusal.
  fs::path out;
  for (const auto& part : given) {
    if (part == "..") {
      refused = EntryKind::DotDot;
      return std::nullopt;
    }
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

}  // namespace

// Narrows what the fields may ask for: Unpack set for an absolute path, a ".." or an outward link
// becomes Fail, and for a special entry Skip. So these four kinds are never unpacked, whatever the
// table holds.
EntryVerdict UnpackRules::verdict(EntryKind kind) const {
  switch (kind) {
    case EntryKind::Absolute: return absolute == EntryVerdict::Skip ? EntryVerdict::Skip : EntryVerdict::Fail;
    case EntryKind::DotDot: return dotdot == EntryVerdict::Skip ? EntryVerdict::Skip : EntryVerdict::Fail;
    case EntryKind::LinkInside: return link_inside;
    case EntryKind::LinkOutside: return link_outside == EntryVerdict::Skip ? EntryVerdict::Skip : EntryVerdict::Fail;
    case EntryKind::HardLink: return hard_link;
    case EntryKind::Special: return special == EntryVerdict::Fail ? EntryVerdict::Fail : EntryVerdict::Skip;
  }
  return EntryVerdict::Fail;
}

UnpackError::UnpackError(Cause cause, std::string detail, std::optional<EntryKind> kind, std::string entry)
    : std::runtime_error(std::move(detail)), cause_(cause), kind_(kind), entry_(std::move(entry)) {}

bool link_stays_inside(const fs::path& entry, std::string_view link_target) {
  if (link_target.empty()) return false;
  const fs::path t(link_target);
  if (t.is_absolute()) return false;
  int depth = 0;
  for (const auto& part : entry.parent_path()) {
    if (part != "." && !part.empty()) ++depth;
  }
  for (const auto& part : t) {
    if (part == "..") {
      // Tested at every step, not only at the end: from "lib/a" (depth 1), "../x" drops to 0 and
      // stays inside, while "../../lib/x" reaches -1 and is refused though it may lead back.
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

void unpack_archive(::archive* in, const fs::path& given_target, const UnpackRules& rules, const EntryPlace& place) {
  // Through the folder's real path: the writer refuses every link on an entry's way, those of a
  // home folder reached through a link included.
  std::error_code ec;
  const fs::path target = fs::canonical(given_target, ec);
  if (ec) throw UnpackError(UnpackError::Cause::Archive, ec.message());
  DiskWriter out;
  // Never through a link on the way, never "..", and an entry replaces what an earlier one (or an
  // older unpack) left at its place rather than writing into it.
  int options = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK;
  if (rules.keep_modes) options |= ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME;
  archive_write_disk_set_options(out.a, options);
  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) archive_failure(in);
    // Counts headers before any is passed over, so skipped entries use up the bound too.
    if (++entries > rules.max_entries) {
      throw UnpackError(UnpackError::Cause::TooLarge, "the archive holds more than " + std::to_string(rules.max_entries) + " entries");
    }
    const char* raw = archive_entry_pathname(entry);
    if (!raw || !*raw) continue;
    // Applies the rules to an entry of `kind`: true when it is unpacked.
    auto allowed = [&](EntryKind kind) {
      switch (rules.verdict(kind)) {
        case EntryVerdict::Unpack: return true;
        case EntryVerdict::Skip: return false;
        case EntryVerdict::Fail: break;
      }
      throw UnpackError(UnpackError::Cause::Refused, std::string("refused entry: ") + raw, kind, raw);
    };
    std::optional<EntryKind> refused;
    auto rel = plain_relative(fs::path(raw), refused);
    if (!rel) {
      // Here verdict() gives Skip or Fail, so the call either throws or is followed by passing the
      // entry over.
      allowed(*refused);
      continue;
    }
    if (rel->empty()) continue;  // the archive's own top folder, "./"
    const auto type = archive_entry_filetype(entry);
    const char* hard = archive_entry_hardlink(entry);
    std::optional<fs::path> hard_rel;
    // A hard link names its target from the archive's top, not from its own folder, so it is
    // cleaned like an entry path; an unusable target is judged as an outward link.
    if (hard) {
      std::optional<EntryKind> bad;
      hard_rel = plain_relative(fs::path(hard), bad);
      if (!hard_rel || hard_rel->empty()) {
        allowed(EntryKind::LinkOutside);
        continue;
      }
      if (!allowed(EntryKind::HardLink)) continue;
    } else if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(entry);
      if (!allowed(link_stays_inside(*rel, to ? to : "") ? EntryKind::LinkInside : EntryKind::LinkOutside)) continue;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      allowed(EntryKind::Special);
      continue;
    }
    if (place) {
      auto placed = place(*rel, type == AE_IFDIR);
      if (!placed || placed->empty()) continue;
      std::optional<EntryKind> bad;
      // The callback's answer goes through the same cleaning, so its text cannot lead out of the
      // target either; a bad one drops the entry.
      rel = plain_relative(*placed, bad);
      if (!rel || rel->empty()) continue;
    }
    // A hard link takes its content from its target, so it adds nothing to the total and no data
    // is copied for it.
    const la_int64_t size = hard ? 0 : std::max<la_int64_t>(archive_entry_size(entry), 0);
    total += static_cast<std::uint64_t>(size);
    if (total > rules.max_total_bytes) {
      throw UnpackError(UnpackError::Cause::TooLarge, "the archive unpacks to more than " + std::to_string(rules.max_total_bytes) + " bytes");
    }
    archive_entry_set_pathname(entry, (target / *rel).c_str());
    if (hard_rel) archive_entry_set_hardlink(entry, (target / *hard_rel).c_str());
    // No set-id or sticky bits, whatever the archive says.
    mode_t perm = archive_entry_perm(entry) & 0777;
    if (!rules.keep_modes) perm = type == AE_IFDIR || (perm & 0100) ? 0755 : 0644;
    archive_entry_set_perm(entry, perm);
    if (archive_write_header(out.a, entry) < ARCHIVE_WARN) archive_failure(out.a);
    if (size > 0) {
      for (;;) {
        const void* buf = nullptr;
        size_t got = 0;
        la_int64_t offset = 0;
        const int rr = archive_read_data_block(in, &buf, &got, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr < ARCHIVE_WARN) archive_failure(in);
        if (archive_write_data_block(out.a, buf, got, offset) < ARCHIVE_WARN) archive_failure(out.a);
      }
    }
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN) archive_failure(out.a);
  }
  // Closing sets the folder modes and times that the writer holds back until their contents are in
  // place, so its failure counts.
  if (archive_write_close(out.a) < ARCHIVE_WARN) archive_failure(out.a);
}

}  // namespace vellumly::common
