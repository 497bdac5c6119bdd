// The engine's crash-safe journal: one record per line, "{blake3 hex} {json}\n", appended and
// flushed before the change it records is made in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "crypto/bytes.hpp"
#include "vault/errors.hpp"

namespace vellumly::vault {

using Done = crypto::Done;
template <class T>
using SyncResult = crypto::Result<T, SyncError>;

namespace rec {

struct Init {
  std::string device_id;
  std::string account_id;
  bool operator==(const Init&) const = default;
};
struct KdfPin {
  std::uint32_t m_cost_kib = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;
  std::string salt;
  bool operator==(const KdfPin&) const = default;
};
struct HeadAdvance {
  std::uint64_t seq = 0;
  std::string hash;
  bool operator==(const HeadAdvance&) const = default;
};
struct KnownHash {
  std::string hash;
  bool operator==(const KnownHash&) const = default;
};
struct IndexUpsert {
  std::string file_id;
  std::string path;
  std::uint64_t version = 0;
  std::string sha;
  std::string wrapped_ck;
  std::string blob_ref;
  std::uint64_t ct_size = 0;
  bool operator==(const IndexUpsert&) const = default;
};
struct IndexDelete {
  std::string file_id;
  std::string path;
  std::uint64_t version = 0;
  bool operator==(const IndexDelete&) const = default;
};
struct UploadStart {
  std::string op_id;
  std::string file_id;
  std::string path;
  std::optional<std::string> old_path;
  std::uint64_t version = 0;
  std::uint64_t parent_version = 0;
  std::string blob_ref;
  bool tombstone = false;
  bool upload_blob = false;
  std::string sha;
  std::uint64_t ct_size = 0;
  std::uint64_t mtime = 0;
  std::string wrapped_ck;
  bool root_removal = false;
  bool operator==(const UploadStart&) const = default;
};
struct ChunkAcked {
  std::string op_id;
  std::uint32_t chunks_done = 0;
  bool operator==(const ChunkAcked&) const = default;
};
struct UploadCommitted {
  std::string op_id;
  std::uint64_t seq = 0;
  bool forked = false;
  bool verified = false;
  bool operator==(const UploadCommitted&) const = default;
};
struct OpDone {
  std::string op_id;
  bool operator==(const OpDone&) const = default;
};
struct ConflictMoved {
  std::string file_id;
  std::string path;
  std::string conflict_path;
  bool operator==(const ConflictMoved&) const = default;
};
struct Alert {
  std::string message;
  bool operator==(const Alert&) const = default;
};

}  // namespace rec

using Record = std::variant<rec::Init, rec::KdfPin, rec::HeadAdvance, rec::KnownHash, rec::IndexUpsert,
                            rec::IndexDelete, rec::UploadStart, rec::ChunkAcked, rec::UploadCommitted, rec::OpDone,
                            rec::ConflictMoved, rec::Alert>;

// The variant's name, as the "t" member holds it.
std::string_view record_tag(const Record& record);

// 64 lower-case hex digits of the unkeyed BLAKE3 hash.
std::string blake3_hex(std::string_view bytes);

// The compact JSON text of a record: "t" first, then every field in declaration order.
std::string record_json(const Record& record);
// The whole line, digest to line feed.
std::string journal_line(const Record& record);

// One record from the JSON text of a line (white space may surround the value; anything else
// after it is refused). Object form tagged by "t", or an array whose first element is the tag.
// The error's message is for diagnostics only.
SyncResult<Record> decode_journal_record(std::string_view text);

// The journal open for appending; owns its descriptor.
class JournalWriter {
 public:
  JournalWriter() = default;
  explicit JournalWriter(int fd) : fd_(fd) {}
  JournalWriter(JournalWriter&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), grouped_(other.grouped_), unflushed_(other.unflushed_) {}
  JournalWriter& operator=(JournalWriter&& other) noexcept;
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;
  ~JournalWriter();
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Grouped: each record is written at once but reaches the disk with the next `flush`, one
  // flush for a whole batch. Only for writers whose every record may be lost in a power cut
  // without harm: the next run asks the ledger again and finds the same state.
  void group_flushes(bool on) { grouped_ = on; }
  bool grouped() const { return grouped_; }
  void mark_unflushed() { unflushed_ = true; }
  // Flushes what was written since the last flush; nothing to do when nothing was.
  SyncResult<Done> flush();

 private:
  int fd_ = -1;
  bool grouped_ = false;
  bool unflushed_ = false;
};

// Writes the whole buffer (retrying interrupted and short writes) and flushes it to the disk.
SyncResult<Done> write_and_flush(int fd, std::string_view bytes);
// The same without the flush.
SyncResult<Done> write_whole_buffer(int fd, std::string_view bytes);

// Appends one record's line in one buffer and flushes it before returning (grouped: at the
// writer's next flush).
SyncResult<Done> encode_journal_record(const Record& record, JournalWriter& writer);

}  // namespace vellumly::vault
