// Note records: the one-note upsert, the batch, and the two removals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "common/json.hpp"
#include "index/constants.hpp"
#include "index/index_db.hpp"

namespace vellumly::index {

struct NoteRecord {
  std::string path;
  std::string title;
  std::int64_t mtime = 0;
  std::int64_t word_count = 0;
};

struct LinkRow {
  std::string target;
  std::optional<std::string> resolved_path;
};

struct FrontmatterRow {
  std::string key;
  std::string value;
  // For a list property, the value's index in the list; 0 for a single value.
  std::int64_t position = 0;
};

struct UpsertPayload {
  NoteRecord note;
  std::vector<std::string> tags;
  std::vector<LinkRow> links;
  std::vector<FrontmatterRow> frontmatter;
};

// Stores notes on one connection with the statements prepared once. After a failure the note is
// as it was and the error text is thrown (UserError or common::SqliteError).
class NoteWriter {
 public:
  explicit NoteWriter(Database& db);
  // One note in its own transaction.
  void upsert(const UpsertPayload& payload);
  // Many notes in order, several to a commit (at most `notes_per_commit`, and no commit held open
  // longer than `commit_interval_ms` while more notes wait). Each note stands alone all the same:
  // at the first failing note the notes before it are committed, it leaves no change, the ones
  // after it are not attempted, and its error is thrown.
  void upsert_all(const std::vector<UpsertPayload>& payloads, std::size_t notes_per_commit = kUpsertNotesPerCommit,
                  int commit_interval_ms = kUpsertCommitIntervalMs);

 private:
  void write_rows(const UpsertPayload& payload);

  Database& db_;
  Statement note_, del_tags_, del_links_, del_frontmatter_, tag_, link_, frontmatter_;
};

// Stores one note's record in one transaction; the note keeps its `opened_at`.
void upsert_note(Database& db, const UpsertPayload& payload);

// Doubles every backslash, then escapes "%" and "_" with one, so that the text can stand as a
// literal inside a LIKE pattern whose escape character is the backslash.
std::string escape_like(std::string_view text);

// Removes the rows of every note at `prefix` or below it (either separator), with the exact
// case of the prefix.
void remove_prefix(Database& db, std::string_view prefix);

core::Reply index_upsert(core::Call& call);
core::Reply index_upsert_batch(core::Call& call);
core::Reply index_remove(core::Call& call);
core::Reply index_remove_prefix(core::Call& call);

}  // namespace vellumly::index

namespace vellumly::json {

template <>
struct Decode<index::NoteRecord> {
  static index::NoteRecord decode(const Value& v);
};
template <>
struct Decode<index::LinkRow> {
  static index::LinkRow decode(const Value& v);
};
template <>
struct Decode<index::FrontmatterRow> {
  static index::FrontmatterRow decode(const Value& v);
};
template <>
struct Decode<index::UpsertPayload> {
  static index::UpsertPayload decode(const Value& v);
};

}  // namespace vellumly::json
