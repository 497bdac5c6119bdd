// Unpacking a downloaded archive (an engine, a dictation library, a voice, an update) into a folder
// of our own, with one table of rules for what an entry may be. Whatever the rules, nothing is
// ever written outside the target folder or through a link, no entry keeps set-id or sticky bits,
// and the whole unpack is bounded in size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

struct archive;

namespace vellumly::common {

// What an entry may be that an honest archive seldom holds.
enum class EntryKind {
  Absolute,     // an absolute path
  DotDot,       // a ".." component
  LinkInside,   // a symbolic link whose target stays inside the folder
  LinkOutside,  // a symbolic link that leads out (absolute, or too many "..")
  HardLink,     // a hard link to an entry of the archive
  Special,      // a device, a FIFO or a socket
};

// What happens to such an entry: it is unpacked, passed over, or the unpack fails.
enum class EntryVerdict { Unpack, Skip, Fail };

struct UnpackRules {
  EntryVerdict absolute = EntryVerdict::Fail;
  EntryVerdict dotdot = EntryVerdict::Fail;
  EntryVerdict link_inside = EntryVerdict::Skip;
  EntryVerdict link_outside = EntryVerdict::Fail;
  EntryVerdict hard_link = EntryVerdict::Skip;
  EntryVerdict special = EntryVerdict::Skip;  // never Unpack: devices and FIFOs are never made
  // Keep the entries' permission bits (less set-id and sticky) and times; else files get 0644
  // (0755 when the owner may run them) and folders 0755.
  bool keep_modes = true;
  // The sum of the entries' sizes, and the number of entries.
  std::uint64_t max_total_bytes = std::uint64_t{8} << 30;
  std::uint64_t max_entries = 100000;

  EntryVerdict verdict(EntryKind kind) const;
};

// Why an unpack failed: the archive could not be read or written (`kind` empty), or an entry the
// rules refuse (its kind, and its path in `entry`), or the size bounds were passed.
class UnpackError : public std::runtime_error {
 public:
  enum class Cause { Archive, Refused, TooLarge };
  UnpackError(Cause cause, std::string detail, std::optional<EntryKind> kind = std::nullopt, std::string entry = {});
  Cause cause() const { return cause_; }
  const std::optional<EntryKind>& kind() const { return kind_; }
  const std::string& entry() const { return entry_; }

 private:
  Cause cause_;
  std::optional<EntryKind> kind_;
  std::string entry_;
};

// Chooses an entry's path inside the target (from its path as checked: relative, without "."
// and ".."), or none to pass it over. Without one, every entry keeps its own path.
using EntryPlace =
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& relative, bool folder)>;

// Unpacks every entry of the open reader `in` into `target` (an existing folder of ours) under
// `rules`. Throws UnpackError; what was unpacked before a failure stays for the caller to remove.
void unpack_archive(::archive* in, const std::filesystem::path& target, const UnpackRules& rules,
                    const EntryPlace& place = nullptr);

// A symbolic link at `entry` (relative to the folder) pointing at `link_target` stays inside.
bool link_stays_inside(const std::filesystem::path& entry, std::string_view link_target);

}  // namespace vellumly::common
