/*
 * Carries the engine's requests to the ledger server: uploading blob chunks, committing entries,
 * listing changes and streaming blobs down. The calls share one request builder and the client's
 * connections, and give back a value or a SyncError, mostly through map_http_status. Entries
 * travel as text: wire_entry_json encodes one for a commit, and the entries that fetch_changes
 * returns must pass through decode_wire_entry to get their binary form.
 */
#include "vault/ledger_client.hpp"

#include <cerrno>

#include "common/utf8.hpp"
#include "account/base64.hpp"

namespace vellumly::json {

using vellumly::vault::ChangeItem;
using vellumly::vault::CommitOutcome;
using vellumly::vault::HeadInfo;
using vellumly::vault::WireEntryText;

template <>
struct Record<HeadInfo> {
  static constexpr std::string_view name = "HeadInfo";
  static constexpr auto fields = std::make_tuple(field("seq", &HeadInfo::seq), field("head_hash", &HeadInfo::head_hash));
};
template <>
struct Record<CommitOutcome> {
  static constexpr std::string_view name = "CommitOutcome";
  static constexpr auto fields =
      std::make_tuple(field("seq", &CommitOutcome::seq), field("head_hash", &CommitOutcome::head_hash),
                      field("forked", &CommitOutcome::forked));
};
// These keys must stay the same as those wire_entry_json writes, since both describe the same
// entry in opposite directions.
template <>
struct Record<WireEntryText> {
  static constexpr std::string_view name = "WireEntry";
  static constexpr auto fields = std::make_tuple(
      field("file_id", &WireEntryText::file_id), field("path_ct", &WireEntryText::path_ct),
      field("size", &WireEntryText::size), field("client_mtime", &WireEntryText::client_mtime),
      field("version", &WireEntryText::version), field("parent_version", &WireEntryText::parent_version),
      field("device_id", &WireEntryText::device_id), field("tombstone", &WireEntryText::tombstone),
      field("blob_ref", &WireEntryText::blob_ref), field("wrapped_ck", &WireEntryText::wrapped_ck),
      field("prev_entry_hash", &WireEntryText::prev_entry_hash),
      field("last_seen_head", &WireEntryText::last_seen_head), field("entry_sig", &WireEntryText::entry_sig),
      field("op_id", &WireEntryText::op_id));
};
template <>
struct Record<ChangeItem> {
  static constexpr std::string_view name = "ChangeItem";
  static constexpr auto fields = std::make_tuple(field("seq", &ChangeItem::seq), field("entry", &ChangeItem::entry));
};

}  // namespace vellumly::json

namespace vellumly::vault {

namespace http = common::http;

namespace {

// 64 MiB, the default limit for an answer's body; commit_entry sets its own.
constexpr std::size_t kMaxAnswerBody = 64u << 20;
// Of an error answer to a download only this much is kept (for a 426's JSON).
constexpr std::size_t kMaxErrorBody = 64u << 10;

http::Request request(const LedgerClient& client, std::string method, std::string url) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.push_back({"Authorization", client.authorization, true});
  if (client.client_version) r.headers.push_back({"x-vellumly-client-version", *client.client_version});
  r.connect_timeout = client.connect_timeout;
  r.idle_timeout = client.idle_timeout;
  // Keeps the request, with its Authorization header, at the URL the caller built.
  r.follow_redirects = false;
  r.max_body = kMaxAnswerBody;
  return r;
}

SyncError io_reading(const std::string& what) {
  // The answer could not be read as what it must be: the data is invalid.
  SyncError e = SyncError::io_error(std::make_error_code(std::errc::invalid_argument));
  // With message set, format_sync_error shows the reader's explanation instead of the system's
  // text for the code.
  e.message = what;
  return e;
}

std::string compact(const json::Value& v) { return v.to_json().dump(); }

// Retry-After as whole seconds: white space around, an optional "+", digits only, within 64 bits.
std::optional<std::uint64_t> retry_after_seconds(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Nothing left means no usable value, so both a blank header and a lone "+" end here. The date
  // form of Retry-After fails at its first letter below and also counts as absent.
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as v * 10 + d could wrap. With v at 1844674407370955161, the digit
    // 5 still fits and gives the largest 64-bit value, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A status of 0 means no answer head arrived. If the transfer broke later, the status is known and
// decides how the error is mapped.
bool failed_without_status(const http::Result& res) { return res.failed && res.response.head.status == 0; }

}  // namespace

// Rounds up: one byte or exactly kChunkBytes gives 1, and one byte more gives 2. An empty file
// still counts as one chunk, so it has something to upload.
std::uint64_t chunk_count(std::uint64_t size) { return size == 0 ? 1 : (size + kChunkBytes - 1) / kChunkBytes; }

// Without a status only the transport's own message is available, so http_status stays unset.
// Otherwise 429 and 426 get their own kinds, and any other status is kept as a number in the
// transport error for callers to inspect.
SyncError map_http_status(const http::Result& res, std::string_view url) {
  const int status = res.response.head.status;
  if (failed_without_status(res) || status == 0) return SyncError::transport(res.error.message);
  if (status == 429) return SyncError::rate_limited(retry_after_seconds(res.response.head.header("retry-after")));
  if (status == 426) {
    std::optional<std::string> min;
    // The minimum version is an extra: a body that is not JSON, or has no string under that key,
    // still gives UpgradeRequired, only without a version.
    try {
      const json::Value v = json::parse(res.response.body);
      if (const json::Value* m = v.is_object() ? v.find("min_version") : nullptr; m && m->is_string())
        min = m->as_string();
    } catch (const json::Error&) {
    }
    return SyncError::upgrade_required(std::move(min));
  }
  return SyncError::transport(std::string(url) + ": status code " + std::to_string(status), status);
}

std::string wire_entry_json(const WireEntry& e) {
  json::Json j;
  j["file_id"] = uuid_text(e.file_id);
  j["path_ct"] = account::base64_encode(e.path_ct);
  j["size"] = e.size;
  j["client_mtime"] = e.client_mtime;
  j["version"] = e.version;
  j["parent_version"] = e.parent_version;
  j["device_id"] = uuid_text(e.device_id);
  j["tombstone"] = e.tombstone;
  j["blob_ref"] = e.blob_ref;
  j["wrapped_ck"] = account::base64_encode(e.wrapped_ck);
  j["prev_entry_hash"] = account::base64_encode(e.prev_entry_hash);
  j["last_seen_head"] = account::base64_encode(e.last_seen_head);
  j["entry_sig"] = account::base64_encode(e.entry_sig);
  j["op_id"] = uuid_text(e.op_id);
  // The replace handler puts a substitute character where text is not valid UTF-8; the default one
  // would throw. This concerns blob_ref, the only text copied in as it stands, since the UUIDs and
  // base64 values are plain ASCII.
  return j.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

SyncResult<crypto::Bytes> decode_base64_field(std::string_view text) {
  auto bytes = account::base64_decode(text);
  if (!bytes) return SyncError::transport("malformed base64");
  return std::move(*bytes);
}

SyncResult<Hash32> decode_hash_field(std::string_view text) {
  auto bytes = decode_base64_field(text);
  if (!bytes) return bytes.error();
  // The copy below fills a fixed array of 32 bytes, so any other length has to be refused first.
  if (bytes->size() != 32) return SyncError::transport("expected 32-byte value");
  Hash32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

SyncResult<Uuid> decode_uuid_field(std::string_view text) {
  const auto id = parse_uuid(text);
  if (!id) return SyncError::transport("malformed uuid: invalid UUID text `" + common::utf8_lossy(text) + "`");
  return *id;
}

// Stops at the first malformed field and returns its error, so a caller never gets a half-filled
// entry. Only the form is checked: the signature and the hashes are decoded here, not verified.
SyncResult<WireEntry> decode_wire_entry(const WireEntryText& t) {
  WireEntry e;
// The return inside leaves decode_wire_entry itself, and the braces give each use its own v.
#define VELLUMLY_TAKE(target, decoder, source) \
  {                                            \
    auto v = decoder(source);                  \
    if (!v) return v.error();                  \
    target = std::move(v).value();             \
  }
  VELLUMLY_TAKE(e.file_id, decode_uuid_field, t.file_id)
  VELLUMLY_TAKE(e.path_ct, decode_base64_field, t.path_ct)
  VELLUMLY_TAKE(e.device_id, decode_uuid_field, t.device_id)
  VELLUMLY_TAKE(e.wrapped_ck, decode_base64_field, t.wrapped_ck)
  VELLUMLY_TAKE(e.prev_entry_hash, decode_hash_field, t.prev_entry_hash)
  VELLUMLY_TAKE(e.last_seen_head, decode_hash_field, t.last_seen_head)
  VELLUMLY_TAKE(e.entry_sig, decode_base64_field, t.entry_sig)
  VELLUMLY_TAKE(e.op_id, decode_uuid_field, t.op_id)
#undef VELLUMLY_TAKE
  e.size = t.size;
  e.client_mtime = t.client_mtime;
  e.version = t.version;
  e.parent_version = t.parent_version;
  e.tombstone = t.tombstone;
  // Copied without a check of its form; download_blob tests a blob_ref before it builds a URL from
  // it.
  e.blob_ref = t.blob_ref;
  return e;
}

SyncResult<Done> upload_chunk(const LedgerClient& client, std::string_view blob_ref, std::uint64_t index,
                              std::uint64_t count, std::string_view bytes) {
  // Checked before anything is sent, because the text goes straight into a header.
  if (!is_v4_uuid_text(blob_ref)) return SyncError::transport("malformed blob_ref");
  auto r = request(client, "POST", client.base_url + "/v1/blobs");
  r.headers.push_back({"x-blob-ref", std::string(blob_ref)});
  r.headers.push_back({"x-chunk-index", std::to_string(index)});
  r.headers.push_back({"x-chunk-count", std::to_string(count)});
  r.body = std::string(bytes);
  const auto res = http::perform(r, client.connections.get());
  if (res.failed || res.response.head.status >= 400) return map_http_status(res, r.url);
  return Done{};
}

// A stale head is a successful result, not an error: the caller must look at which alternative of
// CommitAnswer it received before treating the entry as committed.
SyncResult<CommitAnswer> commit_entry(const LedgerClient& client, const WireEntry& entry) {
  auto r = request(client, "POST", client.base_url + "/v1/manifest/commit");
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = wire_entry_json(entry);
  // This limit covers every answer to the commit, not just a 413.
  r.max_body = kMax413Body;
  const auto res = http::perform(r, client.connections.get());
  const int status = res.response.head.status;
  // Comes before the test of res.failed, because a 413 whose body is too long or breaks off still
  // has a meaningful status. Its text is then empty, fails to parse and ends as the non-JSON
  // error.
  if (status == 413) {
    // A longer or broken body counts as empty.
    const std::string text = res.failed ? std::string() : common::utf8_lossy(res.response.body);
    json::Value v;
    try {
      v = json::parse(text);
    } catch (const json::Error&) {
      return SyncError::transport("413 with non-JSON body: " + text, 413);
    }
    const json::Value* error = v.is_object() ? v.find("error") : nullptr;
    if (error && error->is_string() && error->as_string() == "file_too_large") return SyncError(SyncErrorKind::FileTooLarge);
    if (error && error->is_string() && error->as_string() == "quota_exceeded") return SyncError(SyncErrorKind::QuotaExceeded);
    return SyncError::transport("413 with unrecognized error body: " + compact(v), 413);
  }
  if (res.failed) return map_http_status(res, r.url);
  if (status < 400) {
    try {
      return CommitAnswer(json::from_text<CommitOutcome>(res.response.body));
    } catch (const json::Error& e) {
      return io_reading(e.what());
    }
  }
  // A 409 is either a stale head, which carries the server's current head, or a plain rejection,
  // reported with its JSON. Unlike a 413, a body that is not JSON counts as an unreadable answer.
  if (status == 409) {
    json::Value v;
    try {
      v = json::parse(res.response.body);
    } catch (const json::Error& e) {
      return io_reading(e.what());
    }
    const json::Value* error = v.is_object() ? v.find("error") : nullptr;
    if (error && error->is_string() && error->as_string() == "stale_head") {
      const json::Value* head = v.find("head");
      try {
        // A missing head is decoded as an empty JSON value, so it takes the same error path as a
        // malformed one.
        return CommitAnswer(StaleHead{json::decode<HeadInfo>(head ? *head : json::Value())});
      } catch (const json::Error& e) {
        return SyncError::transport("bad stale_head body: " + e.message(), 409);
      }
    }
    return SyncError::transport("commit rejected: " + compact(v), 409);
  }
  return map_http_status(res, r.url);
}

// Succeeds or fails as a whole: one item that does not decode makes the entire list an error.
SyncResult<std::vector<ChangeItem>> fetch_changes(const LedgerClient& client, std::uint64_t since) {
  auto r = request(client, "GET", client.base_url + "/v1/changes?since=" + std::to_string(since));
  const auto res = http::perform(r, client.connections.get());
  if (res.failed || res.response.head.status >= 400) return map_http_status(res, r.url);
  try {
    return json::from_text<std::vector<ChangeItem>>(res.response.body);
  } catch (const json::Error& e) {
    return io_reading(e.what());
  }
}

// Hands the blob to write in parts of at most kDownloadPiece bytes and returns the number of bytes
// accepted. After any failure write may already have received the beginning of the blob, so the
// caller must discard what it stored.
SyncResult<std::uint64_t> download_blob(const LedgerClient& client, std::string_view blob_ref,
                                        const std::function<bool(std::string_view)>& write) {
  // The reference becomes part of the URL path; the UUID form rules out slashes and query
  // characters.
  if (!is_v4_uuid_text(blob_ref)) return SyncError::transport("malformed blob_ref");
  auto r = request(client, "GET", client.base_url + "/v1/blobs/" + std::string(blob_ref));
  std::uint64_t total = 0;
  bool write_failed = false;
  bool error_status = false;
  std::string error_body;
  // Sets error_status before body pieces arrive, so that an error page is never passed to write as
  // blob data.
  r.on_head = [&](const http::Head& head) {
    error_status = head.status >= 400;
    return true;
  };
  r.on_body = [&](std::string_view piece) {
    if (error_status) {  // the error answer's body is not the blob
      // With 60 KiB kept, a piece of 16 KiB adds only its first 4 KiB. The min keeps the unsigned
      // subtraction from going below zero, and once the limit is reached nothing more is appended.
      error_body.append(piece.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, error_body.size())));
      return true;
    }
    while (!piece.empty()) {
      const std::string_view part = piece.substr(0, kDownloadPiece);
      if (!write(part)) {
        write_failed = true;
        return false;
      }
      total += part.size();
      piece.remove_prefix(part.size());
    }
    return true;
  };
  auto res = http::perform(r, client.connections.get());
  // Tested first, because stopping the transfer from on_body can also make the result look like a
  // network failure.
  if (write_failed) return SyncError::io_error(std::make_error_code(std::errc::io_error));
  if (error_status || failed_without_status(res)) {
    // on_body collected the body, so it is put back for map_http_status to read the minimum
    // version from.
    res.response.body = std::move(error_body);
    return map_http_status(res, r.url);
  }
  // The head was good but the body broke off, so total would describe an incomplete blob.
  if (res.failed) return SyncError::io_error(std::make_error_code(std::errc::io_error));
  return total;
}

}  // namespace vellumly::vault
