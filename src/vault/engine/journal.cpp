/*
 * Turns journal records into hashed lines of text and back, and writes them to the journal's
 * descriptor. A record becomes a JSON object tagged with its variant name, journal_line puts the
 * BLAKE3 hash of that JSON in front, and encode_journal_record writes the line. An ungrouped
 * writer makes each record durable before returning, while a grouped one only marks itself
 * unflushed, so JournalWriter::flush must succeed before anyone relies on those records.
 * decode_journal_record undoes the JSON step alone and expects the text without hash or newline.
 */
#include "vault/journal.hpp"

#include <csignal>

#include <atomic>

#include "vault/engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/file_ops.hpp"
#include "common/json.hpp"
#include "crypto/primitives.hpp"

namespace vellumly::json {

using namespace vellumly::vault::rec;

// The type's name becomes the tag in the journal, so renaming a record type changes the format and
// makes existing lines unreadable. The order of the fields is the order in which record_json
// writes them.
#define VELLUMLY_RECORD(Type, ...)                                    \
  template <>                                                         \
  struct Record<Type> {                                               \
    static constexpr std::string_view name = #Type;                   \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);      \
  }

VELLUMLY_RECORD(Init, field("device_id", &Init::device_id), field("account_id", &Init::account_id));
VELLUMLY_RECORD(KdfPin, field("m_cost_kib", &KdfPin::m_cost_kib), field("t_cost", &KdfPin::t_cost),
                field("p_cost", &KdfPin::p_cost), field("salt", &KdfPin::salt));
VELLUMLY_RECORD(HeadAdvance, field("seq", &HeadAdvance::seq), field("hash", &HeadAdvance::hash));
VELLUMLY_RECORD(KnownHash, field("hash", &KnownHash::hash));
VELLUMLY_RECORD(IndexUpsert, field("file_id", &IndexUpsert::file_id), field("path", &IndexUpsert::path),
                field("version", &IndexUpsert::version), field("sha", &IndexUpsert::sha),
                field("wrapped_ck", &IndexUpsert::wrapped_ck), field("blob_ref", &IndexUpsert::blob_ref),
                field("ct_size", &IndexUpsert::ct_size));
VELLUMLY_RECORD(IndexDelete, field("file_id", &IndexDelete::file_id), field("path", &IndexDelete::path),
                field("version", &IndexDelete::version));
// root_removal has to stay last: decode_value supplies it as the missing final element when the
// array form leaves it out.
VELLUMLY_RECORD(UploadStart, field("op_id", &UploadStart::op_id), field("file_id", &UploadStart::file_id),
                field("path", &UploadStart::path), field("old_path", &UploadStart::old_path),
                field("version", &UploadStart::version), field("parent_version", &UploadStart::parent_version),
                field("blob_ref", &UploadStart::blob_ref), field("tombstone", &UploadStart::tombstone),
                field("upload_blob", &UploadStart::upload_blob), field("sha", &UploadStart::sha),
                field("ct_size", &UploadStart::ct_size), field("mtime", &UploadStart::mtime),
                field("wrapped_ck", &UploadStart::wrapped_ck),
                field("root_removal", &UploadStart::root_removal, kOptional));
VELLUMLY_RECORD(ChunkAcked, field("op_id", &ChunkAcked::op_id), field("chunks_done", &ChunkAcked::chunks_done));
VELLUMLY_RECORD(UploadCommitted, field("op_id", &UploadCommitted::op_id), field("seq", &UploadCommitted::seq),
                field("forked", &UploadCommitted::forked), field("verified", &UploadCommitted::verified));
VELLUMLY_RECORD(OpDone, field("op_id", &OpDone::op_id));
VELLUMLY_RECORD(ConflictMoved, field("file_id", &ConflictMoved::file_id), field("path", &ConflictMoved::path),
                field("conflict_path", &ConflictMoved::conflict_path));
VELLUMLY_RECORD(Alert, field("message", &Alert::message));

#undef VELLUMLY_RECORD

}  // namespace vellumly::json

namespace vellumly::vault {

namespace {

template <class T>
constexpr std::string_view tag_of() {
  return json::Record<T>::name;
}

template <std::size_t... I>
constexpr auto make_tags(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{tag_of<std::variant_alternative_t<I, Record>>()...};
}
// Entry i is the tag of alternative i of Record, so a position found here can serve as a variant
// index and the other way round.
constexpr auto kTags = make_tags(std::make_index_sequence<std::variant_size_v<Record>>{});

void put_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative, pass the
  // test for control characters and be escaped. As it is, UTF-8 bytes are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void put_value(std::string& out, const std::string& v) { put_string(out, v); }
// An absent value is written as null and its key is kept, so it stays distinct from an empty
// string.
void put_value(std::string& out, const std::optional<std::string>& v) {
  if (v) put_string(out, *v);
  else out += "null";
}
void put_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void put_value(std::string& out, std::uint32_t v) { out += std::to_string(v); }
void put_value(std::string& out, std::uint64_t v) { out += std::to_string(v); }

// A tag string: the exact, case-sensitive name of a variant.
std::optional<std::size_t> tag_index(const json::Value& tag) {
  if (!tag.is_string()) json::invalid_type(tag, "a string");
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == tag.as_string()) return i;
  // Callers dereference the result without checking it, so an unknown tag has to leave through
  // json::fail_at and not as an empty optional.
  std::string expected;
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    expected += (i ? ", `" : "`") + std::string(kTags[i]) + "`";
  }
  json::fail_at(tag, "unknown variant `" + tag.as_string() + "`, expected one of " + expected);
}

template <std::size_t I = 0>
Record decode_variant(std::size_t index, const json::Value& fields) {
  if constexpr (I < std::variant_size_v<Record>) {
    if (index == I) return Record(std::in_place_index<I>, json::decode<std::variant_alternative_t<I, Record>>(fields));
    return decode_variant<I + 1>(index, fields);
  } else {
    json::fail_at(fields, "unknown variant");
  }
}

// Accepts two shapes: an object with the key "t" at any position, or an array whose first element
// is the tag. Either way the tag is taken out first and the remainder goes to the variant's own
// decoder, with the original start and end kept for error positions.
Record decode_value(const json::Value& value) {
  if (value.is_object()) {
    const json::Value* tag = nullptr;
    json::Object rest;
    for (const auto& m : value.as_object()) {
      if (m.key == "t") {
        // Has to be caught here, since the tag is removed before the field decoder could notice a
        // second one.
        if (tag) json::fail_at(m.key_end, "duplicate field `t`");
        tag = &m.value;
      } else {
        rest.push_back(m);
      }
    }
    if (!tag) json::fail_at(value.end(), "missing field `t`");
    const std::size_t index = *tag_index(*tag);
    return decode_variant(index, json::Value(std::move(rest), value.start(), value.end()));
  }
  if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.empty()) json::fail_at(value.end(), "missing field `t`");
    const std::size_t index = *tag_index(items.front());
    json::Array fields(items.begin() + 1, items.end());
    // The last field of an upload start came later than the rest and may be left out.
    constexpr std::size_t kUploadStart = 6;
    constexpr std::size_t kUploadStartFields = std::tuple_size_v<decltype(json::Record<rec::UploadStart>::fields)>;
    // UploadStart has 14 fields, so exactly 13 values after the tag get a false appended; a
    // shorter array goes to the decoder as it is. The constant 6 must match UploadStart's place in
    // the variant, so a new alternative before it means changing the number.
    if (index == kUploadStart && fields.size() == kUploadStartFields - 1) {
      fields.emplace_back(json::Value::Storage(false));
    }
    return decode_variant(index, json::Value(std::move(fields), value.start(), value.end()));
  }
  json::invalid_type(value, "internally tagged enum Record");
}

}  // namespace

std::string_view record_tag(const Record& record) { return kTags[record.index()]; }

std::string blake3_hex(std::string_view bytes) { return crypto::to_hex(crypto::blake3_256(crypto::as_bytes(bytes))); }

// Gives, for example, {"t":"OpDone","op_id":"..."}. The tag always comes first, which is why each
// field can start with a comma. The fold runs left to right, so equal records give equal bytes and
// equal hashes.
std::string record_json(const Record& record) {
  std::string out = "{\"t\":";
  put_string(out, record_tag(record));
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        std::apply(
            [&](const auto&... f) {
              ((out += ",", put_string(out, f.key), out += ":", put_value(out, r.*(f.member))), ...);
            },
            json::Record<T>::fields);
      },
      record);
  out.push_back('}');
  return out;
}

// The hash covers the JSON alone, not the space or the newline. A JSON text of 100 bytes gives 64
// hex digits, a space, the text and a newline, 166 bytes in all. Line breaks inside strings are
// escaped, so a record never spans two lines.
std::string journal_line(const Record& record) {
  const std::string text = record_json(record);
  std::string line = blake3_hex(text);
  line.reserve(line.size() + text.size() + 2);
  line.push_back(' ');
  line += text;
  line.push_back('\n');
  return line;
}

SyncResult<Record> decode_journal_record(std::string_view text) {
  try {
    return decode_value(json::parse(text, json::kMaxDepth));
  } catch (const json::Error& e) {
    return SyncError::journal(e.what());
  }
}

JournalWriter& JournalWriter::operator=(JournalWriter&& other) noexcept {
  if (this != &other) {
    // Closing does not flush, so a grouped writer that is about to be replaced must be flushed
    // first. The source is left with -1, which keeps its destructor from closing the descriptor
    // now owned here.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    grouped_ = other.grouped_;
    unflushed_ = other.unflushed_;
  }
  return *this;
}

SyncResult<Done> JournalWriter::flush() {
  if (!unflushed_ || fd_ < 0) return Done{};
  while (common::file_ops::fdatasync(fd_) != 0) {
    // unflushed_ stays set on failure, so a later call tries again instead of reporting success
    // for data that was never flushed.
    if (errno != EINTR) return SyncError::last_io_error();
  }
  unflushed_ = false;
  return Done{};
}

JournalWriter::~JournalWriter() {
  if (fd_ >= 0) ::close(fd_);
}

SyncResult<Done> write_and_flush(int fd, std::string_view bytes) {
  auto written = write_whole_buffer(fd, bytes);
  if (!written) return written;
  while (common::file_ops::fdatasync(fd) != 0) {
    if (errno != EINTR) return SyncError::last_io_error();
  }
  return Done{};
}

// Carries on after short writes: if 100 of 166 bytes are taken, the next round offers the
// remaining 66. On an error, the part already written stays in the file.
SyncResult<Done> write_whole_buffer(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = common::file_ops::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SyncError::last_io_error();
    }
    // A write that takes nothing sets no errno and would make this loop spin forever, so it is
    // reported as an I/O error.
    if (n == 0) return SyncError::io_error(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Done{};
}

namespace {

// Bytes still allowed before the crash tests' kill; negative when unarmed.
std::atomic<std::int64_t> kill_after{-1};

}  // namespace

void set_journal_kill_at(std::optional<std::uint64_t> bytes) {
  kill_after.store(bytes ? static_cast<std::int64_t>(*bytes) : -1);
}

SyncResult<Done> encode_journal_record(const Record& record, JournalWriter& writer) {
  if (!writer.is_open()) return SyncError::io_error(std::make_error_code(std::errc::bad_file_descriptor));
  const std::string line = journal_line(record);
  const std::int64_t left = kill_after.load();
  if (left >= 0) {
    // With 200 bytes allowed, a line of 166 passes and leaves 34. If the next line has 100 bytes,
    // its first 34 are written and flushed before the kill, leaving a torn record. When the
    // allowance equals the line length, the whole line lands first.
    if (static_cast<std::uint64_t>(left) <= line.size()) {
      (void)write_and_flush(writer.fd(), std::string_view(line).substr(0, static_cast<std::size_t>(left)));
      ::raise(SIGKILL);
    }
    kill_after.store(left - static_cast<std::int64_t>(line.size()));
  }
  if (!writer.grouped()) return write_and_flush(writer.fd(), line);
  // Marked before the write, so that even a write that fails halfway leaves the writer knowing it
  // has bytes to flush.
  writer.mark_unflushed();
  return write_whole_buffer(writer.fd(), line);
}

}  // namespace vellumly::vault
