// The sieve a repeated search runs over the remembered words before the full tests must never
// refuse a word the full tests accept: a word within two edits of a query word, or one that holds
// a piece of the query.
#include "index/word_sieve.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "index/workspace_search.hpp"

namespace vellumly::index {
namespace {

bool passes(const std::u32string& word, const std::u32string& term, std::size_t k) {
  return may_be_within(char_buckets(word), word.size(), char_buckets(term), term.size(), k);
}

TEST(WordSieve, NeverRefusesAWordWithinReach) {
  struct Case {
    std::u32string word, term;
    std::size_t k;
  };
  const std::vector<Case> cases = {
      {U"lantern", U"lantern", 0},      // the same word
      {U"lantren", U"lantern", 2},      // a transposition
      {U"altnern", U"lantern", 2},      // two transpositions
      {U"lxntexn", U"lantern", 2},      // two substitutions by letters the word lacks
      {U"lantern", U"lanternsx", 2},    // two letters more: the longest a word may be
      {U"lante", U"lantern", 2},        // two letters fewer: the shortest
      {U"tern", U"tern", 1},            // a query word of four letters allows one edit
      {U"terns", U"tern", 1},           //
      {U"ter", U"tern", 1},             //
      {U"qern", U"tern", 1},            //
      {U"дирижабль", U"дережабль", 2},  // beyond ASCII
      {U"дирижбаль", U"дирижабль", 2},  //
      {U"αερόπλοιο", U"αεροπλοιο", 1},  // an accented letter for a plain one
      {U"飛行機船", U"飛行船", 1},      //
      {U"naïve", U"naive", 1},          //
      {U"ab12", U"ab21", 1},            // digits have buckets of their own
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(within_edit_distance(c.term, c.word, c.k)) << "case " << i;
    EXPECT_TRUE(passes(c.word, c.term, c.k)) << "case " << i;
  }
  // And it does refuse: too long, too short, too many letters missing or foreign.
  EXPECT_FALSE(passes(U"lanternsxy", U"lantern", 2));
  EXPECT_FALSE(passes(U"lant", U"lantern", 2));
  EXPECT_FALSE(passes(U"zeppelin", U"lantern", 2));
  EXPECT_FALSE(passes(U"lxnyezn", U"lantern", 2));
}

// Pairs of short words over a small alphabet that mixes letters, a digit and characters beyond
// ASCII (which share the hashed buckets), one made from the other by a few random edits: each
// pair the distance accepts, the sieve lets through.
TEST(WordSieve, NeverRefusesAPairTheDistanceAccepts) {
  const std::u32string alphabet = U"ab1\u00e9\u0436\u65e5\u03c3\u03c2";
  std::mt19937 random(7);
  auto word = [&](std::size_t length) {
    std::u32string w;
    for (std::size_t i = 0; i < length; ++i) w.push_back(alphabet[random() % alphabet.size()]);
    return w;
  };
  std::size_t accepted = 0;
  for (int i = 0; i < 50000; ++i) {
    const std::u32string term = word(4 + random() % 3);
    std::u32string near = term;
    // A few random edits, so that many pairs are within reach.
    for (std::size_t e = random() % 4; e > 0 && !near.empty(); --e) {
      const std::size_t at = random() % near.size();
      switch (random() % 4) {
        case 0: near[at] = alphabet[random() % alphabet.size()]; break;
        case 1: near.erase(at, 1); break;
        case 2: near.insert(near.begin() + static_cast<std::ptrdiff_t>(at), alphabet[random() % alphabet.size()]); break;
        default:
          if (at + 1 < near.size()) std::swap(near[at], near[at + 1]);
      }
    }
    for (std::size_t k = 0; k <= 2; ++k) {
      if (!within_edit_distance(term, near, k)) continue;
      ++accepted;
      ASSERT_TRUE(passes(near, term, k)) << "pair " << i << " at " << k << " edits";
    }
  }
  EXPECT_GT(accepted, 25000u);
}

TEST(WordSieve, NeverRefusesAWordThatHoldsThePiece) {
  const std::vector<std::pair<std::u32string, std::u32string>> holds = {
      {U"lanterns", U"tern"}, {U"lantern", U"lantern"}, {U"библиотека", U"библ"}, {U"a1b2", U"1b"}, {U"σας", U"ς"},
  };
  for (const auto& [w, piece] : holds) EXPECT_TRUE(may_hold_piece(char_buckets(w), char_buckets(piece)));
  EXPECT_FALSE(may_hold_piece(char_buckets(U"lantern"), char_buckets(U"lamp")));
  EXPECT_TRUE(may_hold_piece(char_buckets(U"lantern"), 0));  // a piece that tells nothing
}

}  // namespace
}  // namespace vellumly::index
