// The requests of the sync service's ledger and blob endpoints, and how each answer becomes a
// result or a SyncError. Requests go over the client's keep-alive connections (several threads may
// call at once, each on a connection of its own); no retry here beyond resending a GET whose
// kept connection had closed: every failure ends the run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "vault/context.hpp"
#include "vault/entry.hpp"
#include "vault/journal.hpp"

namespace vellumly::vault {

inline constexpr std::size_t kChunkBytes = 1u << 20;
inline constexpr std::size_t kMax413Body = 10u << 20;
inline constexpr std::size_t kDownloadPiece = 8192;

struct HeadInfo {
  std::uint64_t seq = 0;
  std::string head_hash;
};
struct CommitOutcome {
  std::uint64_t seq = 0;
  std::string head_hash;
  bool forked = false;
};
struct StaleHead {
  HeadInfo head;
};
using CommitAnswer = std::variant<CommitOutcome, StaleHead>;

// A ledger entry as the service sends it, before its fields are decoded.
struct WireEntryText {
  std::string file_id;
  std::string path_ct;
  std::uint64_t size = 0;
  std::uint64_t client_mtime = 0;
  std::uint64_t version = 0;
  std::uint64_t parent_version = 0;
  std::string device_id;
  bool tombstone = false;
  std::string blob_ref;
  std::string wrapped_ck;
  std::string prev_entry_hash;
  std::string last_seen_head;
  std::string entry_sig;
  std::string op_id;
};
struct ChangeItem {
  std::uint64_t seq = 0;
  WireEntryText entry;
};

// How many chunks a blob of `size` bytes is sent in (an empty blob is one empty chunk).
std::uint64_t chunk_count(std::uint64_t size);

// The compact JSON of an entry, keys in their wire order.
std::string wire_entry_json(const WireEntry& entry);
// Every field decoded; a field that does not decode is Transport with the decoder's text.
SyncResult<WireEntry> decode_wire_entry(const WireEntryText& text);

// Field decoders of the changes feed.
SyncResult<crypto::Bytes> decode_base64_field(std::string_view text);
SyncResult<Hash32> decode_hash_field(std::string_view text);
SyncResult<Uuid> decode_uuid_field(std::string_view text);

SyncResult<Done> upload_chunk(const LedgerClient& client, std::string_view blob_ref, std::uint64_t index,
                              std::uint64_t count, std::string_view bytes);
SyncResult<CommitAnswer> commit_entry(const LedgerClient& client, const WireEntry& entry);
SyncResult<std::vector<ChangeItem>> fetch_changes(const LedgerClient& client, std::uint64_t since);
// Streams the blob to `write` (false: stop, reported as Io); returns the bytes copied.
SyncResult<std::uint64_t> download_blob(const LedgerClient& client, std::string_view blob_ref,
                                        const std::function<bool(std::string_view)>& write);

// The error of a failed exchange: 429, 426, anything else as Transport with the status.
SyncError map_http_status(const common::http::Result& result, std::string_view url);

}  // namespace vellumly::vault
