// Study rebuild benchmark: a `study_rebuild` that finds nothing new, over one sync root holding
// 200 deck files of 100 cards and the review files of five devices, against a plain program that
// reads and parses the same files (walk, read, JSON parse) in the same run. The rebuild runs
// after every workspace change, so its cost over the files it must read is what matters.
//
// Usage: rebuild_bench [decks] [rounds]
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/bench_support.hpp"
#include "sync/account.hpp"

namespace fs = std::filesystem;
using vellumly::bench::Clock;
using vellumly::json::Json;

namespace {

// Generates the decks and reviews in a throwaway home under /tmp, points HOME and the XDG
// variables at it, and starts the app there with a vault file that names the sync root. One
// rebuild imports everything; the timed rounds then alternate an unchanged rebuild with the plain
// parse of the same tree. The environment is set before the settings are read from it, and the
// vault file is written before the first rebuild. The medians of both sides give the printed
// ratio.
constexpr int kCardsPerDeck = 100;
constexpr int kDevices = 5;
// Goes into both the app's sync settings and the vault row's accountId, so the generated root
// belongs to the account the app runs as.
constexpr const char* kAccount = "aaaaaaaa-1111-4222-8333-444444444444";

// The parent folders are made first because ofstream creates none. The temporary stream closes at
// the end of its statement, so the bytes are handed over before the function returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Stream buffer iterators copy whitespace and line ends unchanged. A file that cannot be opened
// gives an empty string, which the JSON parser then rejects with an exception.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The root's files as other devices would have written them.
void make_root(const fs::path& root, int decks) {
  // One object per device, keyed by deck id and then card id. It fills up across the whole deck
  // loop, so each device ends with a single file covering every deck.
  std::vector<nlohmann::json> reviews(kDevices, nlohmann::json::object());
  for (int d = 0; d < decks; ++d) {
    char deck_id[40];
    std::snprintf(deck_id, sizeof deck_id, "00000000-0000-4000-8000-%012d", d);
    nlohmann::json cards = nlohmann::json::array();
    for (int c = 1; c <= kCardsPerDeck; ++c) {
      const std::string id = "c" + std::to_string(c);
      // The deck's type and folder further down repeat this even/odd test; all three must agree
      // for a deck to match its cards.
      const bool mcq = d % 2 == 0;
      cards.push_back({{"answer", "The answer to question " + std::to_string(c) + " of deck " + std::to_string(d)},
                       {"cardType", mcq ? "mcq" : "flashcard"},
                       {"choices", mcq ? nlohmann::json{"First choice", "Second choice", "Third", "Fourth"} : nlohmann::json(nullptr)},
                       {"id", id},
                       {"prompt", "What does passage " + std::to_string(c) + " of the source note say about its subject?"},
                       {"sourceExcerpt", "A sentence or two drawn from the note, long enough to be a real excerpt."}});
      for (int v = 0; v < kDevices; ++v) {
        // The sums differ per device, so the files disagree about the same card. Card 3 on device
        // 4 gets box 1 + 7 % 5 = 3, a streak of 7 % 4 = 3, "correct" since 7 % 3 is 1, and a
        // review time (21 + 52) % 100 = 73 seconds after the base.
        reviews[v][deck_id][id] = {{"box", 1 + (c + v) % 5},
                                   {"consecutiveCorrect", (c + v) % 4},
                                   {"dueAt", 1700000000000LL + c * 86400000LL},
                                   {"lastResult", (c + v) % 3 ? "correct" : "incorrect"},
                                   {"reviewedAt", 1690000000123LL + (c * 7 + v * 13) % 100 * 1000}};
      }
    }
    nlohmann::json deck = {{"cards", cards}, {"deckId", deck_id}, {"deckType", d % 2 == 0 ? "mcq" : "flashcard"},
                           {"schema", 1}, {"title", "Deck " + std::to_string(d)}};
    write(root / "Vellumly/Studio" / (d % 2 == 0 ? "Quizzes" : "Flashcards") / ("Deck " + std::to_string(d) + ".deck.json"),
          deck.dump());
  }
  for (int v = 0; v < kDevices; ++v) {
    char device[40];
    std::snprintf(device, sizeof device, "11111111-0000-4000-8000-%012d", v);
    write(root / ".study" / ("review." + std::string(device) + ".json"), reviews[v].dump());
  }
}

// The peer: find the same files and parse each of them, nothing else.
std::size_t read_and_parse(const fs::path& root) {
  // Counts top-level values so that main has a result to check. The generated files give 5 per
  // deck file and one per deck in each review file: 200 * 5 + 5 * 200 = 2000 by default.
  std::size_t values = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto name = e.path().filename().string();
    // The length test comes before substr, because size() - 5 would wrap around for a shorter
    // name.
    if (!e.is_regular_file() || name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    values += nlohmann::json::parse(read(e.path())).size();
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  const int decks = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char pattern[] = "/tmp/vellumly-study-bench-XXXXXX";
  const fs::path base = ::mkdtemp(pattern);
  const fs::path home = base / "home";
  fs::create_directories(home / ".local/share");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
  const fs::path root = home / "Sync";
  make_root(root, decks);

  vellumly::core::Settings settings = vellumly::app::settings_from_env();
  settings.set(vellumly::sync::SyncSettings{kAccount});
  vellumly::core::App app({"vellumly"}, std::move(settings));
  Json vault = Json::array({Json{{"rootId", "22222222-0000-4000-8000-000000000000"}, {"displayName", "Sync"},
                                 {"localPath", root.string()}, {"enabled", true}, {"hydrated", true},
                                 {"removed", false}, {"version", 1}, {"accountId", kAccount}}});
  write(*app.data_dir() / "sync-vault.json", vault.dump());

  // The first run does the import and is timed apart, which keeps its cost out of the medians.
  auto t0 = Clock::now();
  vellumly::bench::call(app, "study_rebuild", Json::object());
  const double first = vellumly::bench::ms_since(t0);
  const auto list = vellumly::bench::call(app, "study_deck_list", Json::object());
  // Printed as evidence that the import happened: 200 decks of 100 cards should show 20,000.
  std::size_t cards = 0;
  for (const auto& d : list) cards += d["cardCount"].get<std::size_t>();

  std::vector<double> ours, peer;
  std::size_t parsed = 0;
  // Both sides run in every round, so a slow spell of the machine tends to touch both medians.
  for (int r = 0; r < rounds; ++r) {
    t0 = Clock::now();
    vellumly::bench::call(app, "study_rebuild", Json::object());
    ours.push_back(vellumly::bench::ms_since(t0));
    t0 = Clock::now();
    parsed += read_and_parse(root);
    peer.push_back(vellumly::bench::ms_since(t0));
  }
  const double o = vellumly::bench::median(ours), p = vellumly::bench::median(peer);
  std::printf("study_rebuild, %d deck files of %d cards, review files of %d devices (%zu decks, %zu cards imported; first run %.0f ms)\n",
              decks, kCardsPerDeck, kDevices, list.size(), cards, first);
  std::printf("  unchanged rebuild: %.1f ms   read and parse the same files: %.1f ms   ratio %.2f\n", o, p, o / p);
  // The app is shut down before the home folder it works in is deleted.
  app.shutdown();
  fs::remove_all(base);
  return parsed > 0 ? 0 : 1;
}
