// Index benchmark: `index_upsert_batch` of a 10,000-note library against a plain SQLite program
// that writes the same rows in the same shape (the batch's notes per commit and page cache,
// statements prepared once), in the same run; then the latency of `index_backlinks` and
// `index_orphans` over that library. Prints notes per second for both and their ratio.
//
// Usage: upsert_bench [notes] [rounds]
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "core/app.hpp"
#include "app/commands.hpp"
#include "../common/bench_support.hpp"
#include "index/constants.hpp"
#include "index/index_db.hpp"

namespace fs = std::filesystem;
using vellumly::json::Json;
using vellumly::bench::Clock;

namespace {

// Deterministic pseudo-random numbers (64-bit LCG), so every run writes the same library.
struct Lcg {
  std::uint64_t s;
  std::uint64_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 33;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

std::string note_path(std::size_t i) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "/bench/library/folder-%02zu/note-%05zu.md", i % 40, i);
  return buf;
}

// The library as the front end sends it: every note with tags, links (about a quarter of them
// unresolved) and front-matter rows.
Json library(std::size_t notes) {
  static const char* kTags[] = {"work", "home", "idea", "draft", "todo", "read", "project", "ref", "daily", "meeting"};
  Lcg rng{42};
  Json payloads = Json::array();
  for (std::size_t i = 0; i < notes; ++i) {
    Json tags = Json::array();
    for (std::uint64_t t = 0, n = 1 + rng.below(4); t < n; ++t) tags.push_back(kTags[rng.below(10)]);
    Json links = Json::array();
    for (std::uint64_t l = 0, n = rng.below(7); l < n; ++l) {
      std::size_t to = rng.below(notes);
      if (rng.below(4) == 0) links.push_back({{"target", "missing note " + std::to_string(to)}, {"resolvedPath", nullptr}});
      else links.push_back({{"target", "note-" + std::to_string(to)}, {"resolvedPath", note_path(to)}});
    }
    Json fm = Json::array();
    fm.push_back({{"key", "status"}, {"value", rng.below(2) ? "open" : "done"}, {"position", 0}});
    for (std::uint64_t a = 0, n = rng.below(3); a < n; ++a) {
      fm.push_back({{"key", "aliases"}, {"value", "alias " + std::to_string(a)}, {"position", a}});
    }
    payloads.push_back({{"note",
                         {{"path", note_path(i)},
                          {"title", "Note " + std::to_string(i)},
                          {"mtime", 1700000000000 + static_cast<std::int64_t>(i)},
                          {"wordCount", rng.below(2000)}}},
                        {"tags", tags},
                        {"links", links},
                        {"frontmatter", fm}});
  }
  return payloads;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

void bind_text(sqlite3_stmt* st, int i, const Json& v) {
  const auto& s = v.get_ref<const std::string&>();
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

void run(sqlite3_stmt* st, sqlite3* db) {
  check(sqlite3_step(st), db);
  sqlite3_reset(st);
}

// The peer: a plain C program over SQLite with the same schema and the same per-note writes.
double peer_seconds(const fs::path& file, const Json& payloads) {
  auto start = Clock::now();
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  // The same journal settings as the index itself, so the ratio shows our own overhead.
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(db, std::string(vellumly::index::kSchema).c_str(), nullptr, nullptr, nullptr), db);
  for (auto m : vellumly::index::kColumnMigrations) sqlite3_exec(db, std::string(m).c_str(), nullptr, nullptr, nullptr);
  auto prep = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db);
    return st;
  };
  sqlite3_stmt* note = prep(
      "INSERT INTO notes(path, title, mtime, word_count) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(path) DO UPDATE SET "
      "title = excluded.title, mtime = excluded.mtime, word_count = excluded.word_count");
  sqlite3_stmt* dels[] = {prep("DELETE FROM tags WHERE path = ?1"), prep("DELETE FROM links WHERE source_path = ?1"),
                          prep("DELETE FROM frontmatter WHERE path = ?1")};
  sqlite3_stmt* tag = prep("INSERT INTO tags(path, tag) VALUES (?1, ?2)");
  sqlite3_stmt* link = prep("INSERT INTO links(source_path, target, resolved_path) VALUES (?1, ?2, ?3)");
  sqlite3_stmt* fm = prep("INSERT INTO frontmatter(path, key, value, position) VALUES (?1, ?2, ?3, ?4)");
  const std::string cache = "PRAGMA cache_size=-" + std::to_string(vellumly::index::kUpsertBatchCacheKiB);
  check(sqlite3_exec(db, cache.c_str(), nullptr, nullptr, nullptr), db);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const auto& p = payloads[i];
    const auto& n = p["note"];
    if (i % vellumly::index::kUpsertNotesPerCommit == 0) check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    bind_text(note, 1, n["path"]);
    bind_text(note, 2, n["title"]);
    sqlite3_bind_int64(note, 3, n["mtime"].get<std::int64_t>());
    sqlite3_bind_int64(note, 4, n["wordCount"].get<std::int64_t>());
    run(note, db);
    for (auto* d : dels) {
      bind_text(d, 1, n["path"]);
      run(d, db);
    }
    for (const auto& t : p["tags"]) {
      bind_text(tag, 1, n["path"]);
      bind_text(tag, 2, t);
      run(tag, db);
    }
    for (const auto& l : p["links"]) {
      bind_text(link, 1, n["path"]);
      bind_text(link, 2, l["target"]);
      if (l["resolvedPath"].is_null()) sqlite3_bind_null(link, 3);
      else bind_text(link, 3, l["resolvedPath"]);
      run(link, db);
    }
    for (const auto& f : p["frontmatter"]) {
      bind_text(fm, 1, n["path"]);
      bind_text(fm, 2, f["key"]);
      bind_text(fm, 3, f["value"]);
      sqlite3_bind_int64(fm, 4, f["position"].get<std::int64_t>());
      run(fm, db);
    }
    if ((i + 1) % vellumly::index::kUpsertNotesPerCommit == 0 || i + 1 == payloads.size()) {
      check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
  }
  for (auto* st : {note, dels[0], dels[1], dels[2], tag, link, fm}) sqlite3_finalize(st);
  sqlite3_close(db);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a command through the real dispatcher; `args` is JSON text, read as the door reads it.
void call(vellumly::core::App& app, const std::string& name, const std::string& args) {
  vellumly::bench::call_text(app, name, args);
}

using vellumly::bench::median;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t notes = argc > 1 ? std::stoul(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;

  std::string pattern = (fs::temp_directory_path() / "vellumly-index-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;

  const Json payloads = library(notes);
  // The command receives the argument as JSON text, as it arrives from the page.
  const std::string args = Json{{"payloads", payloads}}.dump();
  std::printf("library: %zu notes, %.1f MiB of JSON\n", notes, args.size() / 1048576.0);

  std::vector<double> ours, peer;
  for (int r = 0; r < rounds; ++r) {
    const fs::path data = root / ("ours-" + std::to_string(r));
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    vellumly::core::App app({"vellumly"}, vellumly::app::settings_from_env());
    auto start = Clock::now();
    call(app, "index_upsert_batch", args);
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());

    fs::create_directories(root / "peer");
    peer.push_back(peer_seconds(root / "peer" / ("index-" + std::to_string(r) + ".db"), payloads));
  }
  const double ours_rate = notes / median(ours), peer_rate = notes / median(peer);
  std::printf("index_upsert_batch: %.0f notes/s (median of %d)\n", ours_rate, rounds);
  std::printf("plain SQLite:       %.0f notes/s (median of %d)\n", peer_rate, rounds);
  std::printf("ratio:              %.2fx (goal >= 0.80x)\n", ours_rate / peer_rate);

  // Latency of the two link queries over the library just written (each call opens its own
  // connection, as the command does).
  setenv("XDG_DATA_HOME", (root / "ours-0").c_str(), 1);
  vellumly::core::App app({"vellumly"}, vellumly::app::settings_from_env());
  Lcg rng{7};
  std::vector<double> backlinks, orphans;
  for (int i = 0; i < 50; ++i) {
    auto start = Clock::now();
    call(app, "index_backlinks", Json{{"path", note_path(rng.below(notes))}}.dump());
    backlinks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  for (int i = 0; i < 10; ++i) {
    auto start = Clock::now();
    call(app, "index_orphans", "{}");
    orphans.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("index_backlinks:    %.2f ms (median of 50)\n", median(backlinks));
  std::printf("index_orphans:      %.2f ms (median of 10)\n", median(orphans));

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
