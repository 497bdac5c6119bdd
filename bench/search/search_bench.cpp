// Times workspace search over the synthetic library against ripgrep in the same run, in the
// cases a user waits on: a word found in almost every note (the exact phase ends each file at
// once), a word found in no note and a misspelt word found in no note (every file is read and
// the typo-tolerant phase runs until its budget is spent), and a note's title as a phrase, as
// the front end searches for mentions. The query words are not the generator's vocabulary,
// except in the title, which is made of it. rg cannot tolerate typos, so for the misspelt word
// it is given the word spelt right: the ratio says what typo tolerance costs over a plain scan.
// Both libraries also get words beyond ASCII: one in no note, typed in lower and in upper case.
// Over the mixed-script library (`mixed`, written by mixed_library.mjs) the cases are a Cyrillic
// word in about one note in eight and its upper-case form, Cyrillic, Greek and CJK words in no
// note, and a misspelt Cyrillic word in no note.
//
// Each case is timed three ways against the same rg rounds: a first search (what searches
// remember between them forgotten before each round: every file is read), a repeated search over
// the unchanged library once what the first one learnt has settled (answered from the folder's
// index: no walk, no stat; only the files that may give an exact row or give a typo-tolerant row
// are read), and the same search once more (the folder's last answer, nothing having changed).
//
//   search-bench LIBRARY [rounds] [mixed]
#include <dirent.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../common/bench_support.hpp"
#include "index/workspace_search.hpp"

using namespace vellumly;

namespace {

std::string peer_command(const std::string& root, const std::string& word) {
  return "rg -i -F -l --no-messages -g '*.md' -g '*.txt' " + bench::quoted(word) + " " + bench::quoted(root);
}

// How many notes rg finds the phrase in.
std::size_t peer_count(const std::string& root, const std::string& phrase) {
  const std::string cmd = peer_command(root, phrase) + " | wc -l";
  FILE* out = popen(cmd.c_str(), "r");
  if (!out) return 0;
  std::size_t n = 0;
  if (std::fscanf(out, "%zu", &n) != 1) n = 0;
  pclose(out);
  return n;
}

void note_titles(const std::string& folder, std::vector<std::string>& out) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || name == "node_modules") continue;
    if (e->d_type == DT_DIR) {
      note_titles(folder + "/" + name, out);
    } else if (name.size() > 3 && name.ends_with(".md")) {
      out.push_back(name.substr(0, name.size() - 3));
    }
  }
  closedir(dir);
}

// The first title (in name order) of three words and a number that rg finds in 8 to 12 notes.
std::string title_in_about_ten_notes(const std::string& root) {
  std::vector<std::string> titles;
  note_titles(root, titles);
  std::sort(titles.begin(), titles.end());
  for (const auto& t : titles) {
    if (std::count(t.begin(), t.end(), ' ') != 3 || t.find_first_of("'\\") != std::string::npos) continue;
    const std::size_t n = peer_count(root, t);
    if (n >= 8 && n <= 12) return t;
  }
  return titles.empty() ? "" : titles.front();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: search-bench LIBRARY [rounds]\n");
    return 2;
  }
  const std::string root = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const bool mixed = argc > 3 && std::string(argv[3]) == "mixed";
  core::App app({"vellumly"}, app::settings_from_env());

  struct Query {
    const char* label;
    std::string ours;
    std::string peer_word;
    bool typo_tolerant;
  };
  std::vector<Query> queries;
  if (mixed) {
    queries = {
        {"Cyrillic word in 1/8 of notes", "библиотека", "библиотека", false},
        {"its upper-case form", "БИБЛИОТЕКА", "БИБЛИОТЕКА", false},
        {"Cyrillic word in no note", "дирижабль", "дирижабль", false},
        {"Greek word in no note", "αερόπλοιο", "αερόπλοιο", false},
        {"CJK word in no note", "飛行船", "飛行船", false},
        {"misspelt Cyrillic, no note", "дережабль", "дирижабль", true},
    };
  } else {
    const std::string title = title_in_about_ten_notes(root);
    queries = {
        {"exact word in almost every note", "created", "created", false},
        {"exact word in no note", "zeppelin", "zeppelin", false},
        {"misspelt word in no note", "zepelin", "zeppelin", true},
        {"title phrase in 10 notes", title, title, false},
        {"non-ASCII word in no note", "дирижабль", "дирижабль", false},
        {"its upper-case form", "ДИРИЖАБЛЬ", "ДИРИЖАБЛЬ", false},
    };
  }
  double worst_exact = 0, worst_typo = 0, worst_repeated = 0;
  for (const auto& q : queries) {
    const std::string peer_cmd = peer_command(root, q.peer_word) + " > /dev/null";
    std::system(peer_cmd.c_str());  // warm the page cache
    bench::call(app, "search_workspace", {{"path", root}, {"query", q.ours}});
    index::settle_search_memory();
    std::vector<double> peer, ours, repeated, once_more;
    std::size_t rows = 0, exact_rows = 0;
    bool same = true;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = bench::Clock::now();
      std::system(peer_cmd.c_str());
      peer.push_back(bench::ms_since(t0));
      index::forget_search_memory();
      t0 = bench::Clock::now();
      const auto found = bench::call(app, "search_workspace", {{"path", root}, {"query", q.ours}});
      ours.push_back(bench::ms_since(t0));
      rows = found.size();
      exact_rows = 0;
      for (const auto& row : found) exact_rows += row["fuzzy"].get<bool>() ? 0 : 1;
      // The repeated search comes once what the first learnt has settled, as when the user
      // searches again a moment later.
      index::settle_search_memory();
      t0 = bench::Clock::now();
      const auto again = bench::call(app, "search_workspace", {{"path", root}, {"query", q.ours}});
      repeated.push_back(bench::ms_since(t0));
      same = same && again == found;
      t0 = bench::Clock::now();
      const auto third = bench::call(app, "search_workspace", {{"path", root}, {"query", q.ours}});
      once_more.push_back(bench::ms_since(t0));
      same = same && third == found;
    }
    if (!same) std::printf("a repeated search answered otherwise than the first for [%s]\n", q.ours.c_str());
    const double p = bench::median(peer), o = bench::median(ours), r = bench::median(repeated),
                 m = bench::median(once_more);
    worst_repeated = std::max(worst_repeated, r / p);
    // Exact rows are the notes rg finds; typo-tolerant rows come on top.
    if (!q.typo_tolerant && exact_rows != peer_count(root, q.peer_word)) {
      std::printf("exact rows differ from rg's files for [%s]\n", q.ours.c_str());
    }
    (q.typo_tolerant ? worst_typo : worst_exact) = std::max(q.typo_tolerant ? worst_typo : worst_exact, o / p);
    std::printf("%-32s rg %7.1f ms   first %7.1f ms (%5zu rows) ratio %.2f   repeated %7.1f ms ratio %.2f   again %7.1f ms   [%s]\n",
                q.label, p, o, rows, o / p, r, r / p, m, q.ours.c_str());
  }
  std::printf("worst ratio: exact %.2f (goal <= 1.2), typo-tolerant %.2f (goal <= 1.2), repeated search %.2f\n", worst_exact,
              worst_typo, worst_repeated);
  app.shutdown();
  return 0;
}
