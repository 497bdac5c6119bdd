// The account's list of roots as one file that the engine carries between devices like a note.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/private_dirs.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "vault/vault_store.hpp"
#include "crypto/primitives.hpp"

namespace vellumly::vault {

namespace fs = std::filesystem;

namespace {

// A name of 20 bytes or fewer is refused even when its prefix and ending match.
bool is_index_conflict_copy(const std::string& name) {
  return name.size() > 20 && common::is_valid_utf8(name) && name.starts_with(kIndexConflictPrefix) &&
         name.ends_with(".json");
}

// A missing or unreadable folder gives an empty list, and an error midway ends the walk with the
// copies found so far. Sorting makes the result independent of the order in which the folder lists
// its entries.
std::vector<fs::path> conflict_copies(const fs::path& folder) {
  std::vector<fs::path> copies;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_index_conflict_copy(it->path().filename().string())) copies.push_back(it->path());
  }
  std::sort(copies.begin(), copies.end());
  return copies;
}

// Compares each pair of keys and reports the later one. It is meant for objects with fixed fields,
// where a repeated name would leave two values for one field; the maps keyed by root id go through
// each_root_member instead.
void refuse_repeats(const json::Object& members) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      if (members[i].key == members[j].key) json::fail_at(members[j].value, "duplicate field `" + members[j].key + "`");
    }
  }
}

std::uint64_t read_version(const json::Value& v) {
  if (!v.is_uint()) json::invalid_type(v, "u64");
  return v.as_uint();
}

// Accepts two spellings of the same record: ["Notes", 3] and {"display_name": "Notes", "version":
// 3} both give the name Notes at version 3. The array needs exactly two elements in that order;
// the object needs both fields and may hold others, which are ignored.
RootMeta read_meta(const json::Value& v) {
  RootMeta meta;
  if (v.is_array()) {
    const auto& items = v.as_array();
    if (items.size() != 2) json::invalid_value(v, "an array of 2 elements");
    if (!items[0].is_string()) json::invalid_type(items[0], "a string");
    meta.display_name = items[0].as_string();
    meta.version = read_version(items[1]);
    return meta;
  }
  if (!v.is_object()) json::invalid_type(v, "struct RootMeta");
  refuse_repeats(v.as_object());
  const json::Value* name = v.find("display_name");
  const json::Value* version = v.find("version");
  if (!name) json::fail_at(v.end(), "missing field `display_name`");
  if (!version) json::fail_at(v.end(), "missing field `version`");
  if (!name->is_string()) json::invalid_type(*name, "a string");
  meta.display_name = name->as_string();
  meta.version = read_version(*version);
  return meta;
}

// Serves both maps of the index; fn reads the value, which is a record for roots and a bare
// version for removed. One key that is not a uuid rejects the whole document, not just that
// member.
template <class Fn>
void each_root_member(const json::Value& v, Fn&& fn) {
  if (!v.is_object()) json::invalid_type(v, "a map");
  for (const auto& m : v.as_object()) {
    const auto id = parse_uuid(m.key);
    if (!id) json::fail_at(m.value, "invalid rootId uuid");
    fn(*id, m.value);  // a later member of the same id replaces the earlier
  }
}

// The array form is positional, roots first and then removed, and either part may be absent in
// both forms, so [] and {} give an empty index. An id may come out in both maps here;
// load_vault_index settles which one holds.
VaultIndex parse_index(std::string_view text) {
  const json::Value doc = json::parse(text);
  const json::Value* roots = nullptr;
  const json::Value* removed = nullptr;
  if (doc.is_array()) {
    const auto& items = doc.as_array();
    if (items.size() > 2) json::invalid_value(doc, "an array of at most 2 elements");
    if (!items.empty()) roots = &items[0];
    if (items.size() > 1) removed = &items[1];
  } else if (doc.is_object()) {
    refuse_repeats(doc.as_object());
    roots = doc.find("roots");
    removed = doc.find("removed");
  } else {
    json::invalid_type(doc, "struct VaultIndex");
  }
  VaultIndex out;
  if (roots) each_root_member(*roots, [&](const Uuid& id, const json::Value& v) { out.roots[id] = read_meta(v); });
  if (removed) {
    each_root_member(*removed, [&](const Uuid& id, const json::Value& v) { out.removed[id] = read_version(v); });
  }
  return out;
}

// The higher version wins, and at equal versions the name that sorts first, so the result does not
// depend on the order of the files. With "Work" and "Notes" both at version 3 the name becomes
// "Notes"; "Zeta" at version 4 beats both.
void merge_root(std::map<Uuid, RootMeta>& into, const Uuid& id, const RootMeta& meta) {
  auto [it, inserted] = into.emplace(id, meta);
  if (inserted) return;
  RootMeta& have = it->second;
  if (meta.version > have.version) {
    have = meta;
  } else if (meta.version == have.version && meta.display_name < have.display_name) {
    have.display_name = meta.display_name;
  }
}

}  // namespace

// publish_vault_index compares this text with the file to see whether anything changed, so equal
// indexes must keep giving equal text. Invalid UTF-8 in a name is replaced, because a strict dump
// would throw.
std::string vault_index_json(const VaultIndex& index) {
  json::Json roots = json::Json::object();
  for (const auto& [id, meta] : index.roots) {
    json::Json m = json::Json::object();
    m["display_name"] = meta.display_name;
    m["version"] = meta.version;
    roots[uuid_text(id)] = std::move(m);
  }
  json::Json removed = json::Json::object();
  for (const auto& [id, version] : index.removed) removed[uuid_text(id)] = version;
  json::Json doc = json::Json::object();
  doc["roots"] = std::move(roots);
  doc["removed"] = std::move(removed);
  return doc.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

// Merges the main file and its conflict copies into one index in which an id is either a root or
// removed, not both. With no usable file the result is empty.
VaultIndex load_vault_index(const fs::path& index_folder) {
  std::vector<fs::path> candidates;
  std::error_code ec;
  const fs::path main_file = index_folder / kVaultIndexName;
  (void)fs::status(main_file, ec);
  if (!ec) candidates.push_back(main_file);
  for (auto& copy : conflict_copies(index_folder)) candidates.push_back(std::move(copy));

  std::map<Uuid, RootMeta> roots;
  std::map<Uuid, std::uint64_t> removed;
  for (const auto& file : candidates) {
    // Each file is parsed in full before any of it is merged, so a damaged one is skipped whole
    // and adds no partial entries.
    VaultIndex one;
    try {
      const auto text = common::read_whole_file_if_readable(file.string());
      if (!text) continue;
      one = parse_index(*text);
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& [id, meta] : one.roots) merge_root(roots, id, meta);
    for (const auto& [id, version] : one.removed) {
      auto [it, inserted] = removed.emplace(id, version);
      if (!inserted) it->second = std::max(it->second, version);
    }
  }

  VaultIndex out;
  // A root survives only with a version above its highest removal. Removed at 5, a root at version
  // 5 stays removed, while one at version 6 is live again and its removal record is dropped.
  for (const auto& [id, meta] : roots) {
    auto gone = removed.find(id);
    if (gone == removed.end() || gone->second < meta.version) {
      out.roots.emplace(id, meta);
    } else {
      out.removed.emplace(id, gone->second);
    }
  }
  // Adds removals of ids that no file names as a root. Those the loop above already placed are
  // unchanged, since emplace keeps an existing entry.
  for (const auto& [id, version] : removed) {
    if (!out.roots.count(id)) out.removed.emplace(id, version);
  }
  return out;
}

// Builds the index from the device's root list alone and does not read the old one for its
// entries. The list is held only while it is copied; the file work comes after.
crypto::Result<crypto::Done, std::string> publish_vault_index(RootList& list, const fs::path& store,
                                                              const Uuid& account_id) {
  const std::string account = uuid_text(account_id);
  VaultIndex index;
  list.with([&](RootStore& store_list) {
    for (const auto& r : store_list.roots) {
      // A removed root without an account is published as removed for this account, but a live
      // root must carry the account itself. Both branches erase the id from the other map, so if
      // the list repeats an id, its last matching entry decides.
      if (r.removed && (!r.account_id || *r.account_id == account)) {
        index.roots.erase(r.root_id);
        index.removed[r.root_id] = r.version;
      } else if (!r.removed && r.account_id == account) {
        index.removed.erase(r.root_id);
        index.roots[r.root_id] = RootMeta{r.display_name, r.version};
      }
    }
  });

  const fs::path folder = store / kVaultIndexFolder;
  // The copies must have been read before this point, as run_sync does with load_vault_index;
  // afterwards, what only they held is gone. A copy that cannot be deleted does not stop the
  // publish.
  for (const auto& copy : conflict_copies(folder)) {
    std::error_code ignored;
    fs::remove(copy, ignored);
  }
  // With nothing to publish no file is written, and an index file already there stays as it is.
  if (index.roots.empty() && index.removed.empty()) return crypto::Done{};

  // The index folder lies in the store, which is the program's own.
  if (const auto ec = common::create_private_dirs(folder)) return ec.message();
  const std::string text = vault_index_json(index);
  const fs::path target = folder / kVaultIndexName;
  // Matching bytes leave the file and its modification time untouched.
  if (auto now = common::read_whole_file_if_readable(target.string()); now && *now == text) return crypto::Done{};
  try {
    common::write_file_atomic(target, text, {.secret = true});
  } catch (const common::AtomicWriteError& e) {
    return std::string(std::strerror(e.error_number()));
  }
  return crypto::Done{};
}

}  // namespace vellumly::vault
