// Semantic-search benchmarks, each against a peer in the same run:
//   knn DIR ROUNDS     `rag_query` (k 6 and k 50) through the command layer over a vectors.db of
//                      100,000 chunks × 768 floats (written once into DIR), against Debian's
//                      sqlite3 shell running the same statement on the same file with the same vec0.so
//   upsert DIR ROUNDS  `rag_upsert` of 2,000 notes × 10 chunks × 768 against a plain program that
//                      writes the same rows, one transaction per note, with the same journal settings
//                      (its vectors in their text form); both stores must then hold the same rows
//   pairs DIR ROUNDS   `vectors_all_pairs` over 5,000 note vectors × 768 against a plain sequential
//                      loop over the same vectors; the pairs must agree bit for bit
//   sweep DIR          not a benchmark: checks, over every float, which ones the vector text form
//                      does not bring back as themselves (the upsert binds the others as blobs)
// DIR is used as HOME; the program's data folder lies below it.
#include <sqlite3.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/bench_support.hpp"
#include "app/shared_states.hpp"
#include "rag/query.hpp"
#include "rag/similarity.hpp"
#include "rag/store.hpp"
#include "rag/vec0.hpp"
#include "rag/vector_text.hpp"

namespace fs = std::filesystem;
using vellumly::json::Json;
using vellumly::bench::Clock;
using vellumly::bench::median;
using vellumly::bench::ms_since;
namespace rag = vellumly::rag;

namespace {

constexpr std::size_t kDim = 768;
constexpr std::size_t kKnnChunks = 100000;
constexpr std::size_t kUpsertNotes = 2000;
constexpr std::size_t kChunksPerNote = 10;
constexpr std::size_t kPairNotes = 5000;
constexpr std::size_t kClusters = 50;
constexpr float kPairFloor = 0.5f;

struct Lcg {
  std::uint64_t s;
  std::uint64_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 11;
  }
  // Roughly normal: the sum of four uniforms, centred.
  float normal() {
    double u = 0;
    for (int i = 0; i < 4; ++i) u += static_cast<double>(next()) / 9007199254740992.0;
    return static_cast<float>(u - 2.0);
  }
};

rag::Vector unit(rag::Vector v) {
  float s = 0;
  for (float x : v) s += x * x;
  const float n = std::sqrt(s);
  for (float& x : v) x /= n;
  return v;
}

rag::Vector random_unit(Lcg& rng) {
  rag::Vector v(kDim);
  for (float& x : v) x = rng.normal();
  return unit(std::move(v));
}

Json json_vector(const rag::Vector& v) {
  Json a = Json::array();
  for (float f : v) a.push_back(f);
  return a;
}

fs::path data_dir(const fs::path& home) { return home / ".local" / "share" / "com.tolemlabs.vellumly"; }

std::unique_ptr<vellumly::core::App> make_app(const fs::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
  auto app = std::make_unique<vellumly::core::App>(std::vector<std::string>{"vellumly"}, vellumly::app::settings_from_env());
  vellumly::app::register_shared_states(app->states());
  return app;
}

void report(const char* what, double ours, double peer, const char* unit_name) {
  std::printf("%-46s vellumly %10.2f %s   peer %10.2f %s   ratio %.2f\n", what, ours, unit_name, peer, unit_name, ours / peer);
}

// ---- kNN --------------------------------------------------------------------------------

void write_knn_store(const fs::path& folder) {
  const fs::path file = folder / "vectors.db";
  if (fs::exists(file)) return;
  std::fprintf(stderr, "writing %zu chunks × %zu floats (once)...\n", kKnnChunks, kDim);
  const fs::path partial = folder / "partial";
  fs::remove_all(partial);
  {
    rag::Database db = rag::open_vectors_db_at(partial);
    rag::ensure_identity(db, "bench", kDim);
    db.exec("CREATE VIRTUAL TABLE vec_chunks USING vec0(embedding float[768])");
    db.exec("BEGIN");
    auto chunk = db.prepare("INSERT INTO chunks(id, path, ord, text) VALUES (?1, ?2, ?3, ?4)");
    auto vec = db.prepare("INSERT INTO vec_chunks(rowid, embedding) VALUES (?1, ?2)");
    Lcg rng{7};
    for (std::size_t i = 0; i < kKnnChunks; ++i) {
      const auto v = random_unit(rng);
      const std::string path = "/notes/note-" + std::to_string(i / kChunksPerNote) + ".md";
      chunk.reset();
      chunk.bind(1, static_cast<std::int64_t>(i + 1)).bind(2, std::string_view(path)).bind(3, static_cast<std::int64_t>(i % kChunksPerNote));
      chunk.bind(4, std::string_view("chunk text " + std::to_string(i)));
      chunk.run();
      vec.reset();
      vec.bind(1, static_cast<std::int64_t>(i + 1)).bind_blob(2, v.data(), v.size() * sizeof(float));
      vec.run();
    }
    db.exec("COMMIT");
  }
  fs::rename(partial / "vectors.db", file);
  fs::remove_all(partial);
}

// Median statement time of the sqlite3 shell, from its own timer, over `rounds` runs.
double shell_ms(const fs::path& file, const fs::path& vec0, const std::string& vector_text, int k, int rounds) {
  const fs::path script = file.parent_path() / "knn.sql";
  {
    std::ofstream s(script);
    s << ".load " << vec0.string() << "\n";
    s << ".parameter set ?1 '" << vector_text << "'\n";
    s << ".parameter set ?2 " << k << "\n";
    s << ".timer on\n";
    for (int r = 0; r < rounds + 1; ++r) s << rag::kQuerySql << ";\n";
  }
  const std::string cmd = "sqlite3 -batch " + vellumly::bench::quoted(file.string()) + " < " +
                          vellumly::bench::quoted(script.string()) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::vector<double> times;
  char line[65536];
  static const std::regex timer("Run Time: real ([0-9.]+)");
  std::size_t rows = 0;
  while (std::fgets(line, sizeof line, p)) {
    std::cmatch m;
    if (std::regex_search(line, m, timer)) {
      times.push_back(std::stod(m[1].str()) * 1000.0);
    } else {
      ++rows;
    }
  }
  ::pclose(p);
  if (times.size() != static_cast<std::size_t>(rounds + 1) || rows != static_cast<std::size_t>((rounds + 1) * k)) {
    std::fprintf(stderr, "the sqlite3 shell answered %zu rows and %zu timings\n", rows, times.size());
    std::exit(1);
  }
  times.erase(times.begin());  // the first run warms the page cache
  return median(times);
}

void knn(const fs::path& home, int rounds) {
  const fs::path folder = data_dir(home);
  write_knn_store(folder);
  auto app = make_app(home);
  Lcg rng{99};
  const auto q = random_unit(rng);
  // The door benchmark asks the same question.
  std::ofstream(home / "query.json") << json_vector(q).dump();
  const Json args6{{"embedding", json_vector(q)}, {"k", 6}};
  const Json args50{{"embedding", json_vector(q)}, {"k", 50}};
  for (const auto& [k, args] : {std::pair{6, &args6}, std::pair{50, &args50}}) {
    vellumly::bench::call(*app, "rag_query", *args);  // warm
    std::vector<double> ours;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Clock::now();
      const Json hits = vellumly::bench::call(*app, "rag_query", *args);
      ours.push_back(ms_since(t0));
      if (hits.size() != static_cast<std::size_t>(k)) std::exit(1);
    }
    const double peer = shell_ms(folder / "vectors.db", *rag::program_folder() / "vec0", rag::vector_to_json(q), k, rounds);
    const std::string what = "rag_query k " + std::to_string(k) + ", 100,000 × 768, in process (ms)";
    report(what.c_str(), median(ours), peer, "ms");
  }
  app->shutdown();
}

// ---- Upserts ------------------------------------------------------------------------------

std::vector<std::vector<rag::Vector>> upsert_vectors() {
  Lcg rng{3};
  std::vector<std::vector<rag::Vector>> notes(kUpsertNotes);
  for (auto& note : notes) {
    for (std::size_t c = 0; c < kChunksPerNote; ++c) note.push_back(random_unit(rng));
  }
  return notes;
}

std::string note_path(std::size_t n) { return "/notes/folder-" + std::to_string(n % 40) + "/note-" + std::to_string(n) + ".md"; }
std::string chunk_text(std::size_t n, std::size_t c) {
  return "Paragraph " + std::to_string(c) + " of note " + std::to_string(n) + std::string(600, 'x');
}

// The same rows, written the plain way: one connection, one transaction per note.
double plain_upserts(const fs::path& folder, const std::vector<std::vector<rag::Vector>>& notes) {
  fs::remove_all(folder);
  rag::Database db = rag::open_vectors_db_at(folder);
  db.exec("CREATE VIRTUAL TABLE vec_chunks USING vec0(embedding float[768])");
  auto chunk = db.prepare("INSERT INTO chunks(path, ord, text, start_offset, end_offset) VALUES (?1,?2,?3,?4,?5)");
  auto vec = db.prepare("INSERT INTO vec_chunks(rowid, embedding) VALUES (?1,?2)");
  auto hash = db.prepare("INSERT OR REPLACE INTO doc_hashes(path,hash) VALUES (?1,?2)");
  const auto t0 = Clock::now();
  for (std::size_t n = 0; n < notes.size(); ++n) {
    const std::string path = note_path(n);
    db.exec("BEGIN");
    for (std::size_t c = 0; c < notes[n].size(); ++c) {
      chunk.reset();
      chunk.bind(1, std::string_view(path)).bind(2, static_cast<std::int64_t>(c)).bind(3, std::string_view(chunk_text(n, c)));
      chunk.bind(4, static_cast<std::int64_t>(c * 700)).bind(5, static_cast<std::int64_t>(c * 700 + 650));
      chunk.run();
      vec.reset();
      vec.bind(1, db.last_insert_rowid()).bind(2, std::string_view(rag::vector_to_json(notes[n][c])));
      vec.run();
    }
    hash.reset();
    hash.bind(1, std::string_view(path)).bind(2, std::string_view("1:bench:" + std::to_string(n)));
    hash.run();
    db.exec("COMMIT");
  }
  return ms_since(t0);
}

// Both files' chunk vectors in id order, as sqlite-vec hands them back; exits when they differ.
void same_vectors(const fs::path& ours, const fs::path& plain) {
  auto read = [](const fs::path& file) {
    rag::Database db = rag::open_vectors_db_at(file.parent_path());
    auto st = db.prepare("SELECT c.path, c.ord, c.text, c.start_offset, c.end_offset, v.embedding "
                         "FROM chunks c JOIN vec_chunks v ON v.rowid = c.id ORDER BY c.id");
    std::vector<std::string> rows;
    while (st.step()) {
      std::string row = st.column_text(0) + "|" + std::to_string(st.column_int(1)) + "|" + st.column_text(2) + "|" +
                        std::to_string(st.column_int(3)) + "|" + std::to_string(st.column_int(4)) + "|";
      const auto blob = st.column_blob(5);
      row.append(reinterpret_cast<const char*>(blob.data()), blob.size());
      rows.push_back(std::move(row));
    }
    return rows;
  };
  const auto a = read(ours);
  const auto b = read(plain);
  if (a.size() != kUpsertNotes * kChunksPerNote || a != b) {
    std::fprintf(stderr, "the two stores differ (%zu and %zu chunks)\n", a.size(), b.size());
    std::exit(1);
  }
}

void upsert(const fs::path& home, int rounds) {
  const auto notes = upsert_vectors();
  // The page's JSON text, as it arrives.
  std::vector<std::string> args;
  for (std::size_t n = 0; n < notes.size(); ++n) {
    Json items = Json::array();
    for (std::size_t c = 0; c < notes[n].size(); ++c) {
      items.push_back({{"ord", c}, {"text", chunk_text(n, c)}, {"embedding", json_vector(notes[n][c])},
                       {"startOffset", c * 700}, {"endOffset", c * 700 + 650}});
    }
    args.push_back(Json{{"path", note_path(n)}, {"items", items}, {"hash", "1:bench:" + std::to_string(n)}}.dump());
  }
  std::vector<double> ours, peer;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(home);
    // Who goes first alternates: the second writer meets the disk still busy with the first
    // one's pages.
    if (r % 2 == 1) peer.push_back(static_cast<double>(notes.size()) * 1000.0 / plain_upserts(home / "plain", notes));
    auto app = make_app(home);
    vellumly::bench::call(*app, "rag_ensure_identity", {{"modelId", "bench"}, {"dim", kDim}});
    const auto t0 = Clock::now();
    for (const auto& a : args) vellumly::bench::call_text(*app, "rag_upsert", a);
    ours.push_back(static_cast<double>(notes.size()) * 1000.0 / ms_since(t0));
    app->shutdown();
    if (r % 2 == 0) peer.push_back(static_cast<double>(notes.size()) * 1000.0 / plain_upserts(home / "plain", notes));
  }
  // Each store must hold the same vectors, bit for bit.
  same_vectors(data_dir(home) / "vectors.db", home / "plain" / "vectors.db");
  // Higher is better here: the ratio is ours over the peer's notes per second.
  report("rag_upsert, 2,000 notes × 10 × 768 (notes/s)", median(ours), median(peer), "notes/s");
}

// ---- All pairs ------------------------------------------------------------------------------

void pairs(const fs::path& home, int rounds) {
  fs::remove_all(home);
  auto app = make_app(home);
  std::vector<std::pair<std::string, rag::Vector>> notes;
  {
    Lcg rng{5};
    std::vector<rag::Vector> centres;
    for (std::size_t c = 0; c < kClusters; ++c) centres.push_back(random_unit(rng));
    rag::Database db = rag::open_vectors_db(*app);
    db.exec("BEGIN");
    auto insert = db.prepare("INSERT INTO note_vectors(path, dim, embedding) VALUES (?1, ?2, ?3)");
    for (std::size_t n = 0; n < kPairNotes; ++n) {
      // Notes of one cluster score about 0.6 against each other.
      rag::Vector v = centres[n % kClusters];
      const auto noise = random_unit(rng);
      for (std::size_t i = 0; i < kDim; ++i) v[i] += 0.8f * noise[i];
      v = unit(std::move(v));
      const std::string path = note_path(n);
      insert.reset();
      insert.bind(1, std::string_view(path)).bind(2, static_cast<std::int64_t>(kDim)).bind(3, std::string_view(rag::vector_to_json(v)));
      insert.run();
      notes.emplace_back(path, std::move(v));
    }
    db.exec("COMMIT");
  }
  // The peer's input: the same vectors as the command reads them back, in path order.
  std::vector<rag::Vector> vectors;
  {
    rag::Database db = rag::open_vectors_db(*app);
    auto loaded = rag::load_note_vectors(db);
    std::stable_sort(loaded.begin(), loaded.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
    for (auto& n : loaded) vectors.push_back(std::move(n.vector));
  }
  std::vector<double> ours, peer;
  std::size_t kept = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    const Json answer = vellumly::bench::call(*app, "vectors_all_pairs", {{"floor", kPairFloor}});
    ours.push_back(ms_since(t0));
    const auto t1 = Clock::now();
    const auto plain = rag::all_pairs_sequential(vectors, kPairFloor);
    peer.push_back(ms_since(t1));
    kept = plain.size();
    if (answer.size() != plain.size()) {
      std::fprintf(stderr, "the command kept %zu pairs, the plain loop %zu\n", answer.size(), plain.size());
      std::exit(1);
    }
    for (std::size_t i = 0; i < plain.size(); ++i) {
      if (static_cast<float>(answer[i]["score"].get<double>()) != plain[i].score) {
        std::fprintf(stderr, "pair %zu differs\n", i);
        std::exit(1);
      }
    }
  }
  std::printf("(%zu pairs reach the floor %.2f; every score equal to the plain loop's)\n", kept, kPairFloor);
  report("vectors_all_pairs, 5,000 notes × 768 (ms)", median(ours), median(peer), "ms");
  app->shutdown();
}

// ---- The text form against the blob ---------------------------------------------------------

constexpr int kSweepThreads = 3;

// Every positive finite float through `vector_to_json` and back as sqlite-vec reads it (a
// correctly rounded double, as glibc's strtod gives, narrowed to a float): the floats that do not
// come back as themselves must be exactly the one the upsert sends as text. Negative floats
// print as the same digits behind a minus sign.
void sweep() {
  constexpr std::uint32_t kFirstNonFinite = 0x7f800000;
  std::vector<std::vector<std::uint32_t>> moved(kSweepThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSweepThreads; ++t) {
    threads.emplace_back([t, &moved] {
      std::string text;
      for (std::uint32_t u = static_cast<std::uint32_t>(t); u < kFirstNonFinite; u += kSweepThreads) {
        const float f = std::bit_cast<float>(u);
        text.clear();
        rag::append_vector_json(text, std::span<const float>(&f, 1));
        double d = 0;
        const auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), d);
        if (ec != std::errc() || *end != ']' || std::bit_cast<std::uint32_t>(static_cast<float>(d)) != u) {
          moved[t].push_back(u);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::uint32_t> all;
  for (const auto& m : moved) all.insert(all.end(), m.begin(), m.end());
  for (std::uint32_t u : all) std::printf("moved by the text form: %08x\n", u);
  if (all != std::vector<std::uint32_t>{rag::kTextRoundsAwayBits}) {
    std::fprintf(stderr, "the floats the text form moves are not the one the upsert knows\n");
    std::exit(1);
  }
  std::printf("every other positive finite float reads back as itself\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: rag_bench knn|upsert|pairs|sweep DIR [rounds]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path dir = fs::absolute(argv[2]);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  fs::create_directories(dir);
  if (mode == "knn") knn(dir, rounds);
  else if (mode == "upsert") upsert(dir / "upsert-home", rounds);
  else if (mode == "pairs") pairs(dir / "pairs-home", rounds);
  else if (mode == "sweep") sweep();
  else return 2;
  return 0;
}
