#include "index/workspace_search.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <new>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <malloc.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/file_io.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "index/search_watch.hpp"
#include "index/text.hpp"
#include "index/word_sieve.hpp"
#include "workspace/walks.hpp"

namespace vellumly::index {

namespace {

// The UTF-8 length of one character's full lower-case mapping.
std::size_t lowered_length(UChar32 c) {
  if (c < 0x80) return 1;
  if (!u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED)) return static_cast<std::size_t>(U8_LENGTH(c));
  UChar in[2];
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, c);
  UChar out[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(out, 8, in, in_len, "", &status);
  if (U_FAILURE(status)) return static_cast<std::size_t>(U8_LENGTH(c));
  std::size_t bytes = 0;
  for (int32_t i = 0; i < n;) {
    UChar32 l;
    U16_NEXT(out, i, n, l);
    bytes += U8_LENGTH(l);
  }
  return bytes;
}

bool is_char_start(std::string_view t, std::size_t i) {
  return i >= t.size() || (static_cast<unsigned char>(t[i]) & 0xC0) != 0x80;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

struct TextWord {
  std::size_t pos;
  std::size_t bytes;
  std::size_t chars;
};

std::vector<TextWord> split_words(std::string_view lowered) {
  std::vector<TextWord> words;
  const auto* p = reinterpret_cast<const uint8_t*>(lowered.data());
  const auto n = static_cast<int32_t>(lowered.size());
  int32_t i = 0;
  bool in_word = false;
  TextWord cur{};
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space) {
      if (in_word) words.push_back(cur);
      in_word = false;
    } else {
      if (!in_word) cur = TextWord{static_cast<std::size_t>(start), 0, 0};
      in_word = true;
      cur.bytes = static_cast<std::size_t>(i) - cur.pos;
      ++cur.chars;
    }
  }
  if (in_word) words.push_back(cur);
  return words;
}

std::size_t diff(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

}  // namespace

bool prepare_search(std::string_view query, SearchContext& ctx) {
  bool blank = true;
  {
    const auto* p = reinterpret_cast<const uint8_t*>(query.data());
    const auto n = static_cast<int32_t>(query.size());
    for (int32_t i = 0; i < n;) {
      UChar32 c;
      U8_NEXT(p, i, n, c);
      if (c < 0 || !u_isUWhiteSpace(c)) {
        blank = false;
        break;
      }
    }
  }
  if (blank) return false;
  ctx.query = to_lower_full(query);
  for (const auto& w : split_words(ctx.query)) {
    std::string_view word = std::string_view(ctx.query).substr(w.pos, w.bytes);
    if (w.chars < kMinFuzzyWordChars) {
      ctx.literal_words.emplace_back(word);
    } else {
      ctx.fuzzy_words.push_back(FuzzyWord{decode(word), w.chars == kMinFuzzyWordChars ? 1u : 2u});
    }
  }
  return true;
}

bool within_edit_distance(std::u32string_view a, std::u32string_view b, std::size_t k) {
  const std::size_t m = a.size();
  const std::size_t n = b.size();
  if (diff(m, n) > k) return false;
  std::vector<std::size_t> before(n + 1, 0), prev(n + 1), cur(n + 1);
  for (std::size_t j = 0; j <= n; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= m; ++i) {
    cur[0] = i;
    std::size_t least = cur[0];
    for (std::size_t j = 1; j <= n; ++j) {
      std::size_t v = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) v = std::min(v, before[j - 2] + 1);
      cur[j] = v;
      least = std::min(least, v);
    }
    if (least > k) return false;
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  return prev[n] <= k;
}

std::size_t map_lowered_offset(std::string_view text, std::size_t q) {
  if (q == 0) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  std::size_t lowered = 0;
  int32_t i = 0;
  while (i < n) {
    if (lowered >= q) return static_cast<std::size_t>(i);
    UChar32 c;
    U8_NEXT(p, i, n, c);
    lowered += c < 0 ? 3 : lowered_length(c);
  }
  return text.size();
}

namespace {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The snippet around bytes [b, e) of the text as read.
std::string snippet_between(std::string_view t, std::size_t b, std::size_t e) {
  std::size_t start = 0;
  bool lead = false;
  if (b > kSnippetContext) {
    for (std::size_t s = b - kSnippetContext; s >= 1; --s) {
      if (is_char_start(t, s)) {
        start = s;
        lead = true;
        break;
      }
    }
  }
  std::size_t end = t.size();
  bool trail = false;
  if (e + kSnippetContext < t.size()) {
    for (std::size_t s = e + kSnippetContext; s < t.size(); ++s) {
      if (is_char_start(t, s)) {
        end = s;
        trail = true;
        break;
      }
    }
  }
  std::string piece(t.substr(start, end - start));
  std::replace(piece.begin(), piece.end(), '\n', ' ');
  return (lead ? "..." : "") + piece + (trail ? "..." : "");
}

// A query word of the typo-tolerant phase, with the characters it holds, so that a text word
// that holds too many others, or lacks too many of them, is refused before the distance table.
struct TermPlan {
  std::u32string chars;
  std::size_t max_edits = 1;
  std::uint64_t ascii_set[2] = {0, 0};
  std::u32string other_chars;

  bool holds(char32_t c) const {
    return c < 0x80 ? ((ascii_set[c >> 6] >> (c & 63)) & 1) != 0 : other_chars.find(c) != std::u32string::npos;
  }
};

// A needle beyond ASCII as characters, for text whose every character lower-cases on its own to
// its simple lower case (no character in it lower-cases into ASCII, into several characters or
// by its neighbours): the lower-cased text holds the needle exactly where characters as read
// follow one another whose simple lower cases are the needle's, so it is found in the text as
// read without lower-casing it.
struct SimpleNeedle {
  bool usable = false;
  // Holds a small sigma, final or not: the capital sigma's lower case depends on its neighbours,
  // so text that holds one is searched lower-cased. A needle without one cannot match a capital
  // sigma, whatever it lower-cases to.
  bool sigma = false;
  std::u32string chars;
  // The characters as read whose lower case is the needle's first.
  std::vector<std::string> first_forms;
};

SimpleNeedle simple_needle(const FoldedNeedle& n) {
  SimpleNeedle s;
  if (n.ascii || !n.checkable || n.lowered.empty()) return s;
  s.chars = decode(n.lowered);
  s.sigma = s.chars.find_first_of(U"\u03c3\u03c2") != std::u32string::npos;
  const char32_t first = s.chars.front();
  if (first < 0x80) {
    s.first_forms.emplace_back(1, static_cast<char>(first));
    if (first >= 'a' && first <= 'z') s.first_forms.emplace_back(1, static_cast<char>(first - 32));
  } else {
    s.first_forms = lower_case_sources(first);
  }
  s.usable = !s.first_forms.empty();
  return s;
}

struct Needle {
  FoldedNeedle folded;
  SimpleNeedle simple;
};

Needle make_needle(std::string lowered) {
  Needle n{fold_needle(std::move(lowered)), {}};
  n.simple = simple_needle(n.folded);
  return n;
}

struct QueryPlan {
  Needle whole;
  std::vector<Needle> literals;
  std::vector<TermPlan> terms;
  std::uint64_t budget = kComparisonBudget;
};

QueryPlan plan_query(const SearchContext& ctx) {
  QueryPlan q;
  q.whole = make_needle(ctx.query);
  for (const auto& w : ctx.literal_words) q.literals.push_back(make_needle(w));
  for (const auto& w : ctx.fuzzy_words) {
    TermPlan t;
    t.chars = w.chars;
    t.max_edits = w.max_edits;
    for (char32_t c : w.chars) {
      if (c < 0x80) {
        t.ascii_set[c >> 6] |= std::uint64_t{1} << (c & 63);
      } else if (t.other_chars.find(c) == std::u32string::npos) {
        t.other_chars.push_back(c);
      }
    }
    q.terms.push_back(std::move(t));
  }
  q.budget = ctx.budget;
  return q;
}

// What one pass over a file's bytes tells: whether it is UTF-8 at all, and which irregular
// lower-casing it holds.
struct TextFacts {
  bool valid = true;
  bool lowers_to_ascii = false;
  bool lowers_to_several = false;
  bool lowers_beyond_simple = false;
  // The same, leaving out the capital sigma, whose lower case (final or not) is one character.
  bool lowers_beyond_simple_but_sigma = false;
};

constexpr char32_t kCapitalSigma = 0x03A3;

// Which characters of the Basic Multilingual Plane lower-case irregularly, a bit each, so that a
// scan rules out the others with one look.
const std::array<std::uint64_t, 1024>& irregular_bmp() {
  static const std::array<std::uint64_t, 1024> bits = [] {
    std::array<std::uint64_t, 1024> b{};
    for (const auto& i : case_facts().irregular) {
      if (i.c < 0x10000) b[i.c >> 6] |= std::uint64_t{1} << (i.c & 63);
    }
    return b;
  }();
  return bits;
}

// Which bytes lead the UTF-8 of some character that lower-cases irregularly: the characters a
// lead byte of none begins (all of Cyrillic, say) need no further look.
const std::array<bool, 256>& irregular_leads() {
  static const std::array<bool, 256> leads = [] {
    std::array<bool, 256> l{};
    for (const auto& i : case_facts().irregular) {
      const char32_t c = i.c;
      const unsigned lead = c < 0x800 ? 0xC0 | (c >> 6) : c < 0x10000 ? 0xE0 | (c >> 12) : 0xF0 | (c >> 18);
      l[lead & 0xFF] = true;
    }
    return l;
  }();
  return leads;
}

// Checks UTF-8 as the Unicode standard's table of well-formed sequences does (no overlong forms,
// no surrogates, nothing above U+10FFFF), sixteen ASCII bytes at a time where it can.
TextFacts scan_text_bytewise(std::string_view text) {
  TextFacts facts;
  const CaseFacts& irregular = case_facts();
  const std::array<std::uint64_t, 1024>& bmp = irregular_bmp();
  const std::array<bool, 256>& leads = irregular_leads();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto continuation = [&](std::size_t at) { return at < n && (s[at] & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
#if defined(__SSE2__)
      if (i + 16 <= n) {
        // Straight to the first byte outside ASCII among the next sixteen; one outside ASCII is
        // followed by the next character at once, without this look.
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
        i += high == 0 ? 16 : static_cast<std::size_t>(__builtin_ctz(high));
        continue;
      }
#endif
      ++i;
      continue;
    }
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF && continuation(i + 1)) {
      cp = (char32_t{c & 0x1Fu} << 6) | (s[i + 1] & 0x3Fu);
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF && continuation(i + 1) && continuation(i + 2) && (c != 0xE0 || s[i + 1] >= 0xA0) &&
               (c != 0xED || s[i + 1] < 0xA0)) {
      cp = (char32_t{c & 0x0Fu} << 12) | (char32_t{s[i + 1] & 0x3Fu} << 6) | (s[i + 2] & 0x3Fu);
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4 && continuation(i + 1) && continuation(i + 2) && continuation(i + 3) &&
               (c != 0xF0 || s[i + 1] >= 0x90) && (c != 0xF4 || s[i + 1] < 0x90)) {
      cp = (char32_t{c & 0x07u} << 18) | (char32_t{s[i + 1] & 0x3Fu} << 12) | (char32_t{s[i + 2] & 0x3Fu} << 6) |
           (s[i + 3] & 0x3Fu);
      i += 4;
    } else {
      facts.valid = false;
      return facts;
    }
    if (!leads[c] || (cp < 0x10000 && ((bmp[cp >> 6] >> (cp & 63)) & 1) == 0)) continue;
    if (const auto* odd = irregular.find(cp)) {
      facts.lowers_to_ascii |= odd->to_ascii;
      facts.lowers_to_several |= odd->extra_chars > 0;
      facts.lowers_beyond_simple |= odd->beyond_simple;
      facts.lowers_beyond_simple_but_sigma |= odd->beyond_simple && cp != kCapitalSigma;
    }
  }
  return facts;
}

#if defined(__x86_64__)
// Whether the bytes are well-formed UTF-8, sixteen at a time with byte shuffles as table
// lookups: each byte is classed by the high and low halves of the byte before it and by its own
// high half, and the three classes agree on an error only where the pair of bytes cannot stand
// side by side (too short, too long, overlong, a surrogate, above U+10FFFF, a continuation where
// none may be); a third or fourth byte must continue where the lead two or three bytes back asks
// for it.
struct Utf8Blocks {
  static constexpr char kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2, kTooLarge = 1 << 3,
                        kSurrogate = 1 << 4, kOverlong2 = 1 << 5, kTooLarge1000 = 1 << 6, kOverlong4 = 1 << 6;
  static constexpr char kTwoConts = static_cast<char>(1 << 7);
  static constexpr char kCarry = kTooShort | kTooLong | kTwoConts;
  __m128i prev, error, incomplete;

  __attribute__((target("ssse3"))) Utf8Blocks()
      : prev(_mm_setzero_si128()), error(_mm_setzero_si128()), incomplete(_mm_setzero_si128()) {}

  __attribute__((target("ssse3"), always_inline)) inline void block(__m128i in) {
    if (_mm_movemask_epi8(in) == 0) {
      // A sequence the block before left open ends in ASCII.
      error = _mm_or_si128(error, incomplete);
      incomplete = _mm_setzero_si128();
      prev = in;
      return;
    }
    const __m128i first_high =
        _mm_setr_epi8(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts,
                      kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
                      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
    const __m128i first_low =
        _mm_setr_epi8(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
                      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                      kCarry | kTooLarge | kTooLarge1000 | kSurrogate, kCarry | kTooLarge | kTooLarge1000,
                      kCarry | kTooLarge | kTooLarge1000);
    const __m128i second_high =
        _mm_setr_epi8(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
                      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
                      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
                      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort);
    // A lead byte in the last three places whose sequence cannot end within the block.
    const __m128i last_leads = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                                             static_cast<char>(0xDF), static_cast<char>(0xBF));
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i prev1 = _mm_alignr_epi8(in, prev, 15);
    const __m128i c1 = _mm_shuffle_epi8(first_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble));
    const __m128i c2 = _mm_shuffle_epi8(first_low, _mm_and_si128(prev1, nibble));
    const __m128i c3 = _mm_shuffle_epi8(second_high, _mm_and_si128(_mm_srli_epi16(in, 4), nibble));
    const __m128i special = _mm_and_si128(_mm_and_si128(c1, c2), c3);
    const __m128i prev2 = _mm_alignr_epi8(in, prev, 14);
    const __m128i prev3 = _mm_alignr_epi8(in, prev, 13);
    const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
    error = _mm_or_si128(error, _mm_xor_si128(must_continue, special));
    incomplete = _mm_subs_epu8(in, last_leads);
    prev = in;
  }

  __attribute__((target("ssse3"))) bool clean() const {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
  }
};

#endif

// The characters that lower-case irregularly as UTF-8, where they are few enough to be looked
// for in the same pass that checks the UTF-8; otherwise none and scan_text goes byte by byte.
struct IrregularForms {
  bool usable = false;
  std::vector<std::string> forms;
  std::vector<const CaseFacts::Irregular*> of;
};

const IrregularForms& irregular_forms() {
  static const IrregularForms forms = [] {
    IrregularForms f;
#if defined(__x86_64__)
    if (!__builtin_cpu_supports("ssse3")) return f;
    const auto& list = case_facts().irregular;
    if (list.size() > 4) return f;
    for (const auto& i : list) {
      std::string utf8;
      const char32_t c = i.c;
      if (c < 0x80) return IrregularForms{};
      if (c < 0x800) {
        utf8 = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
      } else if (c < 0x10000) {
        utf8 = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
      } else {
        utf8 = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
      }
      f.forms.push_back(std::move(utf8));
      f.of.push_back(&i);
    }
    f.usable = true;
#endif
    return f;
  }();
  return forms;
}

#if defined(__x86_64__)
// What scan_text_bytewise tells, sixteen bytes at a time: the blocks checked as UTF-8, and in
// blocks beyond ASCII the places where a lead byte of an irregular character stands compared
// with its bytes. In well-formed UTF-8 a whole character's bytes stand only where it does.
__attribute__((target("ssse3"))) TextFacts scan_text_ssse3(std::string_view text, const IrregularForms& irregular) {
  TextFacts facts;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t kinds = irregular.forms.size();
  // The lead bytes of the irregular characters not yet met; one met need not be looked for again.
  std::uint32_t unmet = (std::uint32_t{1} << kinds) - 1;
  __m128i leads[4] = {};
  auto set_leads = [&] {
    for (std::size_t k = 0, at = 0; k < 4; ++k) {
      while (at < kinds && (unmet >> at & 1) == 0) ++at;
      // Past the last, the slots repeat one already set.
      leads[k] = at < kinds ? _mm_set1_epi8(irregular.forms[at++].front()) : leads[k - 1];
    }
  };
  if (unmet != 0) set_leads();
  auto note_irregular = [&](std::size_t at) {
    for (std::size_t k = 0; k < kinds; ++k) {
      const std::string& f = irregular.forms[k];
      if ((unmet >> k & 1) == 0 || n - at < f.size() || std::memcmp(s + at, f.data(), f.size()) != 0) continue;
      const CaseFacts::Irregular& odd = *irregular.of[k];
      facts.lowers_to_ascii |= odd.to_ascii;
      facts.lowers_to_several |= odd.extra_chars > 0;
      facts.lowers_beyond_simple |= odd.beyond_simple;
      facts.lowers_beyond_simple_but_sigma |= odd.beyond_simple && odd.c != kCapitalSigma;
      unmet &= ~(std::uint32_t{1} << k);
      if (unmet != 0) set_leads();
    }
  };
  Utf8Blocks check;
  alignas(16) unsigned char tail[16] = {};
  for (std::size_t i = 0; i < n; i += 16) {
    const __m128i in = i + 16 <= n ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))
                                   // The tail padded with ASCII: a sequence cut short by the end is too short.
                                   : (std::memcpy(tail, s + i, n - i), _mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
    check.block(in);
    if (unmet != 0 && _mm_movemask_epi8(in) != 0) {
      const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(in, leads[0]), _mm_cmpeq_epi8(in, leads[1])),
                                        _mm_or_si128(_mm_cmpeq_epi8(in, leads[2]), _mm_cmpeq_epi8(in, leads[3])));
      for (auto m = static_cast<unsigned>(_mm_movemask_epi8(hits)); m != 0; m &= m - 1) {
        note_irregular(i + static_cast<std::size_t>(__builtin_ctz(m)));
      }
    }
    // Ends early on an error, so text that is not UTF-8 costs no more than it must.
    if ((i & 1023) == 1008 && !check.clean()) return TextFacts{false};
  }
  check.error = _mm_or_si128(check.error, check.incomplete);
  if (!check.clean()) return TextFacts{false};
  return facts;
}
#endif

TextFacts scan_text(std::string_view text) {
#if defined(__x86_64__)
  const IrregularForms& irregular = irregular_forms();
  if (irregular.usable) return scan_text_ssse3(text, irregular);
#endif
  return scan_text_bytewise(text);
}


// A file's text as read, with its facts, and its lower-cased form made only when a match cannot
// be decided otherwise.
class FileText {
 public:
  FileText(std::string_view raw, const TextFacts& facts) : raw(raw), facts(facts) {}

  const std::string& lowered() {
    if (!lowered_) lowered_ = to_lower_full(raw);
    return *lowered_;
  }

  std::string_view raw;
  TextFacts facts;

 private:
  std::optional<std::string> lowered_;
};

// Where the characters at byte `at` of valid UTF-8 lower-case, one by one, to the needle's: the
// end of the last, or npos.
std::size_t simple_match_end(std::string_view text, std::size_t at, const std::u32string& needle) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  auto i = static_cast<int32_t>(at);
  for (char32_t want : needle) {
    if (i >= n) return std::string_view::npos;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    const auto lower = c < 0x80 ? static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + 32 : c) : static_cast<char32_t>(u_tolower(c));
    if (lower != want) return std::string_view::npos;
  }
  return static_cast<std::size_t>(i);
}

// The first place at or after `from` where one of the forms stands, or npos: a candidate is a
// place whose byte and whose byte a form's length on fit that form's first and last, sixteen
// places at a time, and only candidates are compared whole.
std::size_t find_form(std::string_view text, std::size_t from, const std::vector<std::string>& forms) {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t longest = 0;
  for (const auto& f : forms) longest = std::max(longest, f.size());
  auto stands_at = [&](std::size_t at, const std::string& f) {
    return at + f.size() <= n && std::memcmp(t + at, f.data(), f.size()) == 0;
  };
  std::size_t i = from;
#if defined(__SSE2__)
  if (forms.size() <= 4) {
    for (; i + 16 + longest <= n; i += 16) {
      unsigned mask = 0;
      for (const auto& f : forms) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
        const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i + f.size() - 1));
        mask |= static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8(f.front())),
                                                                      _mm_cmpeq_epi8(z, _mm_set1_epi8(f.back())))));
      }
      for (; mask != 0; mask &= mask - 1) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        for (const auto& f : forms) {
          if (stands_at(at, f)) return at;
        }
      }
    }
  }
#endif
  for (; i < n; ++i) {
    for (const auto& f : forms) {
      if (stands_at(i, f)) return i;
    }
  }
  return std::string_view::npos;
}

// The first occurrence of a needle beyond ASCII in text whose facts allow it (see SimpleNeedle):
// the earliest place where a form of its first character stands and the characters from there
// lower-case to the needle. A form is a whole character and the text is valid UTF-8, so a form
// found stands at the start of a character.
std::optional<Span> find_simple(std::string_view text, const SimpleNeedle& n) {
  for (std::size_t from = 0;;) {
    const std::size_t at = find_form(text, from, n.first_forms);
    if (at == std::string_view::npos) return std::nullopt;
    if (const std::size_t end = simple_match_end(text, at, n.chars); end != std::string_view::npos) return Span{at, end};
    from = at + 1;
  }
}

// Where the needle first occurs in the lower-cased text, as bytes of the text as read.
std::optional<Span> first_occurrence(FileText& f, const Needle& needle) {
  const FoldedNeedle& n = needle.folded;
  if (n.ascii && !f.facts.lowers_to_ascii) {
    // Without characters that lower-case into ASCII, ASCII in the lower-cased text comes one to
    // one from ASCII in the text as read: no need to lower-case anything.
    const std::size_t at = find_ascii_ci(f.raw, n.lowered);
    if (at == std::string_view::npos) return std::nullopt;
    return Span{at, at + n.lowered.size()};
  }
  const SimpleNeedle& simple = needle.simple;
  if (simple.usable && !f.facts.lowers_to_ascii && !f.facts.lowers_to_several &&
      !(simple.sigma ? f.facts.lowers_beyond_simple : f.facts.lowers_beyond_simple_but_sigma)) {
    // Its longest ASCII run rules out most text at once.
    if (!n.ascii_run.empty() && find_ascii_ci(f.raw, n.ascii_run) == std::string_view::npos) return std::nullopt;
    return find_simple(f.raw, simple);
  }
  if (!may_hold(f.raw, f.facts.lowers_to_ascii, n)) return std::nullopt;
  const std::string& lowered = f.lowered();
  const std::size_t at = lowered.find(n.lowered);
  if (at == std::string::npos) return std::nullopt;
  return Span{map_lowered_offset(f.raw, at), map_lowered_offset(f.raw, at + n.lowered.size())};
}

struct RawWord {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t chars = 0;
  bool ascii = true;
};

// The bits of 64 at and above `pos`, and those below it.
inline std::uint64_t bits_from(std::size_t pos) { return pos >= 64 ? 0 : ~std::uint64_t{0} << pos; }
inline std::uint64_t bits_below(std::size_t pos) { return ~bits_from(pos); }

// The words of text as read: white space never changes when lower-cased, so these are the words
// of the lower-cased text, one to one. The text is taken 64 bytes at a time into bit masks of
// its white space, of the bytes that continue a character and of the bytes beyond ASCII, so that
// a word costs a few bit operations whatever its length; the lead bytes of the wider spaces
// (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) are
// looked at one at a time.
class WordCursor {
 public:
  explicit WordCursor(std::string_view t)
      : text_(reinterpret_cast<const unsigned char*>(t.data())), size_(t.size()) {
    load(0);
  }

  bool next(RawWord& w) {
    std::uint64_t m;
    while ((m = ~space_ & bits_from(pos_)) == 0) {
      if (!advance()) return false;
    }
    auto from = static_cast<std::size_t>(__builtin_ctzll(m));
    w.begin = block_ + from;
    std::size_t continuing = 0;
    bool ascii = true;
    for (;;) {
      m = space_ & bits_from(from);
      const std::size_t stop = m != 0 ? static_cast<std::size_t>(__builtin_ctzll(m)) : 64;
      const std::uint64_t range = bits_from(from) & bits_below(stop);
      if ((high_ & range) != 0) {
        ascii = false;
        continuing += bits_set(cont_ & range);
      }
      if (m != 0 || !advance()) {
        pos_ = stop;
        break;
      }
      from = 0;
    }
    w.end = std::min(block_ + pos_, size_);
    w.chars = (w.end - w.begin) - continuing;
    w.ascii = ascii;
    return true;
  }

 private:
  // On to the next block; false at the end of the text.
  bool advance() {
    if (block_ + 64 >= size_) return false;
    load(block_ + 64);
    pos_ = 0;
    return true;
  }

  void load(std::size_t at) {
    block_ = at;
    const unsigned char* p = text_ + at;
    unsigned char padded[64];
    if (size_ - at < 64) {
      // The last block, its tail white space.
      std::memset(padded, 0x20, sizeof padded);
      if (size_ > at) std::memcpy(padded, p, size_ - at);
      p = padded;
    }
    std::uint64_t space = 0, wide = 0, cont = 0, high = 0;
#if defined(__SSE2__)
    for (unsigned k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      // 0x09 to 0x0D and 0x20.
      const __m128i from_tab = _mm_sub_epi8(v, _mm_set1_epi8(0x09));
      const __m128i ctrl = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, _mm_set1_epi8(0x04)), from_tab);
      const __m128i blank = _mm_or_si128(ctrl, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x20)));
      const __m128i lead = _mm_or_si128(
          _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xC2))),
          _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x03)), _mm_set1_epi8(static_cast<char>(0xE3))));
      const __m128i follows = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xC0))),
                                             _mm_set1_epi8(static_cast<char>(0x80)));
      space |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(blank))} << (16 * k);
      wide |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(lead))} << (16 * k);
      cont |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(follows))} << (16 * k);
      high |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(v))} << (16 * k);
    }
#else
    for (unsigned k = 0; k < 64; ++k) {
      const unsigned char c = p[k];
      const std::uint64_t bit = std::uint64_t{1} << k;
      if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) space |= bit;
      if (c == 0xC2 || (c | 0x03) == 0xE3) wide |= bit;
      if ((c & 0xC0) == 0x80) cont |= bit;
      if (c >= 0x80) high |= bit;
    }
#endif
    // A wide space the block before began.
    space |= bits_below(carry_);
    carry_ = 0;
    for (; wide != 0; wide &= wide - 1) {
      const auto k = static_cast<std::size_t>(__builtin_ctzll(wide));
      const std::size_t n = common::unicode_whitespace_bytes(text_ + at + k, text_ + size_);
      if (n == 0) continue;
      space |= bits_below(k + n) & bits_from(k);
      if (k + n > 64) carry_ = k + n - 64;
    }
    space_ = space;
    cont_ = cont;
    high_ = high;
  }

  const unsigned char* text_;
  std::size_t size_;
  std::size_t block_ = 0;
  std::size_t pos_ = 0;
  std::size_t carry_ = 0;
  std::uint64_t space_ = 0, cont_ = 0, high_ = 0;
};

// A digest of a word's lower case as UTF-8, eight bytes at a time; ascii_digest gives the same
// for an ASCII word as read, lower-casing it on the way.
constexpr std::uint64_t kDigestSeed = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kDigestMultiplier = 0x9E3779B97F4A7C15ULL;

// The n bytes (at most eight) at p, in the low bytes; `end` is where the readable bytes end, so
// that a chunk with eight bytes to spare is one load, not a copy byte by byte into a word.
inline std::uint64_t load_bytes(const char* p, std::size_t n, const char* end) {
  std::uint64_t v = 0;
  if (end - p >= 8) {
    std::memcpy(&v, p, 8);
    return n == 8 ? v : v & ((std::uint64_t{1} << (8 * n)) - 1);
  }
  std::memcpy(&v, p, n);
  return v;
}

inline std::uint64_t digest_chunk(std::uint64_t h, std::uint64_t chunk) {
  h = (h ^ chunk) * kDigestMultiplier;
  return h ^ (h >> 29);
}

// Adds 0x20 to every byte from 'A' to 'Z' of eight ASCII bytes.
inline std::uint64_t lower_ascii8(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const std::uint64_t from_a = v + kOnes * (0x80 - 'A');
  const std::uint64_t past_z = v + kOnes * (0x80 - 'Z' - 1);
  return v | (((from_a & ~past_z) & (kOnes * 0x80)) >> 2);
}

// The digest of bytes, eight at a time, their ASCII letters lower-cased on the way when asked;
// `end` as for load_bytes.
template <bool kLowerAscii>
inline std::uint64_t bytes_digest(std::string_view bytes, const char* end) {
  std::uint64_t h = kDigestSeed ^ (bytes.size() * kDigestMultiplier);
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t chunk = load_bytes(bytes.data() + i, std::min<std::size_t>(8, bytes.size() - i), end);
    h = digest_chunk(h, kLowerAscii ? lower_ascii8(chunk) : chunk);
  }
  return h;
}

// `end` as for load_bytes: by default the bytes' own end.
inline std::uint64_t lowered_digest(std::string_view lowered, const char* end = nullptr) {
  return bytes_digest<false>(lowered, end == nullptr ? lowered.data() + lowered.size() : end);
}

inline std::uint64_t ascii_digest(std::string_view bytes, const char* end) { return bytes_digest<true>(bytes, end); }

// What the typo-tolerant phase learnt about words beyond ASCII, by their bytes as read: the
// digest of their lower case and which query words they are within reach of. Lower-casing such
// a word and measuring it against the query costs far more than finding it here, and a library
// repeats its words. Direct-mapped, so a reader's memory stays bounded; a word whose slot was
// taken is worked out again.
class WordMemo {
 public:
  static constexpr std::size_t kSlots = std::size_t{1} << 12;
  // Queries of more words than this are not remembered.
  static constexpr std::size_t kMaxTerms = 32;

  struct Entry {
    std::uint64_t raw = 0;  // the digest of its bytes as read
    std::uint64_t digest = 0;
    std::uint32_t within_reach = 0;  // bit t: query word t
    bool used = false;
  };

  WordMemo() : slots_(kSlots) {}

  // The slot for a word, given the digest of its bytes as read, and whether it already holds it: words are told apart by their digests, as
  // everywhere in the phase.
  std::pair<Entry*, bool> find(std::uint64_t raw_digest) {
    Entry& e = slots_[(raw_digest >> 20) & (kSlots - 1)];
    const bool known = e.used && e.raw == raw_digest;
    e.raw = raw_digest;
    return {&e, known};
  }

 private:
  std::vector<Entry> slots_;
};

// Which words of one file a reader has seen, by a 64-bit digest of their bytes: open addressing,
// cleared by starting a new generation, so that a reader allocates once for all its files.
class SeenWords {
 public:
  void clear() {
    if (++generation_ == 0) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
      generation_ = 1;
    }
    used_ = 0;
  }
  bool insert(std::uint64_t h) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.generation != generation_) {
        slot = Slot{h, generation_};
        ++used_;
        return true;
      }
      if (slot.digest == h) return false;
    }
  }

 private:
  struct Slot {
    std::uint64_t digest = 0;
    std::uint32_t generation = 0;
  };
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& o : old) {
      if (o.generation != generation_) continue;
      std::size_t i = o.digest & mask;
      while (slots_[i].generation == generation_) i = (i + 1) & mask;
      slots_[i] = o;
    }
  }
  std::vector<Slot> slots_;
  std::uint32_t generation_ = 1;
  std::size_t used_ = 0;
};

// The words of one file met so far, by a digest of their bytes: a filter in front of the reader's
// word cache, sized to the file so that it stays in the nearest cache, since most of a file's
// words are repeats of a few. Cleared for each file (a few kilobytes for a note); 0 marks an
// empty slot, so the digest 0 is held apart.
class FileRepeats {
 public:
  void start(std::size_t bytes) {
    std::size_t want = kLeast;
    while (want < kMostAtStart && want < bytes / 8) want *= 2;
    if (slots_.size() < want) slots_.resize(want);
    size_ = want;
    used_ = 0;
    zero_ = false;
    std::memset(slots_.data(), 0, size_ * sizeof(std::uint64_t));
  }
  // Whether the digest is new to the file (and now held).
  __attribute__((always_inline)) bool insert(std::uint64_t h) {
    if (h == 0) [[unlikely]] return !std::exchange(zero_, true);
    if ((used_ + 1) * 2 > size_) [[unlikely]] grow();
    const std::size_t mask = size_ - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      std::uint64_t& slot = slots_[i];
      if (slot == h) return false;
      if (slot == 0) {
        slot = h;
        ++used_;
        return true;
      }
    }
  }

 private:
  static constexpr std::size_t kLeast = 64;
  static constexpr std::size_t kMostAtStart = std::size_t{1} << 14;
  __attribute__((noinline)) void grow() {
    held_.assign(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ *= 2;
    if (slots_.size() < size_) slots_.resize(size_);
    std::memset(slots_.data(), 0, size_ * sizeof(std::uint64_t));
    const std::size_t mask = size_ - 1;
    for (std::uint64_t h : held_) {
      if (h == 0) continue;
      std::size_t i = h & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = h;
    }
  }
  std::vector<std::uint64_t> slots_;
  std::vector<std::uint64_t> held_;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
  bool zero_ = false;
};

// What one reader has worked out in this search about the lower-cased words it met, by their
// digest: which query words each is within reach of (worked out once, not once per file), and
// with which query words it has logged the word for the budget already (a reader takes files in
// walk order, so a pair it logged for an earlier file need not be logged again). Direct-mapped,
// so that it stays small and near: a word whose slot another took is worked out and logged anew,
// which changes nothing.
class WordCache {
 public:
  struct Slot {
    std::uint64_t digest = 0;
    std::uint32_t reach = 0;       // bit t: query word t
    std::uint32_t registered = 0;  // bit t: logged with query word t
    bool used = false;
    bool reach_known = false;
  };
  static constexpr std::size_t kSlots = std::size_t{1} << 13;

  WordCache() : slots_(kSlots) {}

  // The slot of this digest, emptied first where another word held it.
  Slot& at(std::uint64_t digest) {
    Slot& slot = slots_[static_cast<std::size_t>((digest ^ (digest >> 32)) * 0x9E3779B97F4A7C15ULL >> 40) & (kSlots - 1)];
    if (!slot.used || slot.digest != digest) slot = Slot{digest, 0, 0, true, false};
    return slot;
  }

 private:
  std::vector<Slot> slots_;
};

// Buffers one reader keeps for all its files, so that matching a word allocates nothing.
struct Scratch {
  WordMemo memo;
  std::u32string word;
  std::string lowered;
  std::vector<std::size_t> rows;
  std::string file;
  WordCache words;
  FileRepeats repeats;
  std::vector<std::uint64_t> digests;  // one file's distinct lower-cased words, in order
  std::vector<WordCache::Slot*> slots;  // where the reader's cache held each, if it did
};

// The characters of a word's full lower case, in `s.word`.
void lower_word(const FileText& f, std::string_view bytes, bool ascii, Scratch& s) {
  s.word.clear();
  if (ascii) {
    for (char c : bytes) {
      const auto u = static_cast<unsigned char>(c);
      s.word.push_back(u >= 'A' && u <= 'Z' ? u + 32u : u);
    }
    return;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int32_t>(bytes.size());
  bool simple = true;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (f.facts.lowers_beyond_simple) {
      if (const auto* odd = case_facts().find(static_cast<char32_t>(c)); odd && odd->beyond_simple) simple = false;
    }
    s.word.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(u_tolower(c)));
  }
  if (simple) return;
  // A word is bounded by white space, which neither is a letter nor is passed over when the
  // final sigma looks at its neighbours: lower-casing the word alone gives what lower-casing
  // the whole text gives for it.
  to_lower_full_into(bytes, s.lowered);
  s.word.clear();
  const auto* l = reinterpret_cast<const uint8_t*>(s.lowered.data());
  const auto ln = static_cast<int32_t>(s.lowered.size());
  for (int32_t i = 0; i < ln;) {
    UChar32 c;
    U8_NEXT(l, i, ln, c);
    s.word.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
}

// A lower bound of the distance from character counts: every character of the word that the
// term does not hold needs an insertion or a substitution, every character of the term that the
// word does not hold a deletion or a substitution, and one edit serves at most one of each.
bool counts_allow(const TermPlan& t, std::u32string_view w) {
  std::uint64_t word_set[2] = {0, 0};
  std::size_t foreign = 0;
  for (char32_t c : w) {
    if (c < 0x80) word_set[c >> 6] |= std::uint64_t{1} << (c & 63);
    if (!t.holds(c) && ++foreign > t.max_edits) return false;
  }
  std::size_t missing = 0;
  for (char32_t c : t.chars) {
    const bool held = c < 0x80 ? ((word_set[c >> 6] >> (c & 63)) & 1) != 0 : w.find(c) != std::u32string_view::npos;
    if (!held && ++missing > t.max_edits) return false;
  }
  return true;
}

// The same bound for an ASCII word, read as it stands in the text.
bool ascii_counts_allow(const TermPlan& t, std::string_view bytes) {
  std::uint64_t word_set[2] = {0, 0};
  std::size_t foreign = 0;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    const std::uint64_t bit = std::uint64_t{1} << (c & 63);
    word_set[c >> 6] |= bit;
    if ((t.ascii_set[c >> 6] & bit) == 0 && ++foreign > t.max_edits) return false;
  }
  std::size_t missing = 0;
  for (char32_t c : t.chars) {
    const bool held = c < 0x80 && ((word_set[c >> 6] >> (c & 63)) & 1) != 0;
    if (!held && ++missing > t.max_edits) return false;
  }
  return true;
}

// The optimal-string-alignment test on three rows kept in `rows`.
bool osa_within(std::u32string_view a, std::u32string_view b, std::size_t k, std::vector<std::size_t>& rows) {
  const std::size_t m = a.size();
  const std::size_t n = b.size();
  if (diff(m, n) > k) return false;
  if (rows.size() < 3 * (n + 1)) rows.resize(3 * (n + 1));
  std::size_t* before = rows.data();
  std::size_t* prev = before + (n + 1);
  std::size_t* cur = prev + (n + 1);
  for (std::size_t j = 0; j <= n; ++j) {
    before[j] = 0;
    prev[j] = j;
  }
  for (std::size_t i = 1; i <= m; ++i) {
    cur[0] = i;
    std::size_t least = cur[0];
    for (std::size_t j = 1; j <= n; ++j) {
      std::size_t v = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) v = std::min(v, before[j - 2] + 1);
      cur[j] = v;
      least = std::min(least, v);
    }
    if (least > k) return false;
    std::size_t* spare = before;
    before = prev;
    prev = cur;
    cur = spare;
  }
  return prev[n] <= k;
}

// Keeps the digests of words beyond ASCII as read apart from those of ASCII words lower-cased.
constexpr std::uint64_t kBeyondAscii = 0x5bd1e9955bd1e995ULL;

// Where in a file's distinct words each query word was first within reach, or kNotFound.
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
using FoundAt = std::array<std::size_t, WordMemo::kMaxTerms>;

inline std::uint32_t all_bits(std::size_t n) { return n >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << n) - 1; }

// Digests of lower-cased words, one per query word: what the budget is spent on.
// The digest of the characters in `s.word`, as UTF-8.
std::uint64_t chars_digest(Scratch& s) {
  s.lowered.clear();
  for (char32_t c : s.word) {
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
    s.lowered.append(buf, static_cast<std::size_t>(n));
  }
  return lowered_digest(s.lowered);
}

// Mixes the query word in and spreads the bits, so that the low bits index a table; never 0,
// which marks an empty slot.
inline std::uint64_t word_key(std::uint64_t h, std::size_t term) {
  h ^= (term + 1) * 0x9E3779B97F4A7C15ULL;
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h == 0 ? 1 : h;
}

// Which file of a search first compares each word with each query word, in walk order: the
// file that pays for it. Readers log the pairs they compare, each in a log of its own, as they
// decide files in any order; once every file is decided, the logs are joined, a part of the keys
// at a time on threads side by side, into the earliest file of each pair, and each file counts
// the pairs it is the earliest for: the comparisons it adds to the budget, as if the files had
// been scanned one after another. Readers so never wait for one another, and the joining goes
// through each part's keys while they fit a cache.
class ClaimLog {
 public:
  static constexpr unsigned kPartBits = 6;
  static constexpr std::size_t kParts = std::size_t{1} << kPartBits;
  struct Record {
    std::uint64_t key = 0;  // word_key never gives 0, which marks an empty slot
    std::uint32_t file = 0;
  };
  using Log = std::array<std::vector<Record>, kParts>;

  explicit ClaimLog(std::size_t files) : counts_(files) {}

  // How many files the search has, where that was not known at the start; before the join.
  void set_files(std::size_t files) { counts_ = std::vector<std::atomic<std::uint32_t>>(files); }

  // A log for one reader, until the search ends.
  Log& new_log() {
    std::lock_guard<std::mutex> hold(lock_);
    logs_.push_back(std::make_unique<Log>());
    return *logs_.back();
  }
  static void add(Log& log, std::uint64_t key, std::uint32_t file) { log[key >> (64 - kPartBits)].push_back(Record{key, file}); }

  // Joins what every reader logged, on up to `threads` threads; readers are done.
  void join(std::size_t threads) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t p; (p = next.fetch_add(1)) < kParts;) join_part(p);
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < std::min(threads, kParts); ++t) helpers.emplace_back(work);
    work();
    for (auto& t : helpers) t.join();
  }

  // Once joined: the pair for a file decided late, by the merge, as a reader would have logged it.
  void claim(std::uint64_t key, std::uint32_t file) {
    Part& part = parts_[key >> (64 - kPartBits)];
    if ((part.used + 1) * 2 > part.slots.size()) grow(part);
    Record& slot = find(part, key);
    if (slot.key == 0) {
      slot = Record{key, file};
      ++part.used;
      counts_[file].fetch_add(1, std::memory_order_relaxed);
    } else if (slot.file > file) {
      counts_[slot.file].fetch_sub(1, std::memory_order_relaxed);
      counts_[file].fetch_add(1, std::memory_order_relaxed);
      slot.file = file;
    }
  }

  // The pairs a file is the earliest for; final once joined.
  std::uint64_t count(std::size_t file) const { return counts_[file].load(std::memory_order_relaxed); }

 private:
  struct Part {
    std::vector<Record> slots;
    std::size_t used = 0;
  };

  static Record& find(Part& part, std::uint64_t key) {
    const std::size_t mask = part.slots.size() - 1;
    for (std::size_t i = key & mask;; i = (i + 1) & mask) {
      Record& slot = part.slots[i];
      if (slot.key == key || slot.key == 0) return slot;
    }
  }

  void join_part(std::size_t p) {
    Part& part = parts_[p];
    std::size_t records = 0;
    for (const auto& log : logs_) records += (*log)[p].size();
    std::size_t size = 16;
    while (size < 2 * records) size *= 2;
    part.slots.assign(size, Record{});
    for (const auto& log : logs_) {
      for (const Record& r : (*log)[p]) {
        Record& slot = find(part, r.key);
        if (slot.key == 0) {
          slot = r;
          ++part.used;
        } else if (r.file < slot.file) {
          slot.file = r.file;
        }
      }
      std::vector<Record>().swap((*log)[p]);
    }
    for (const Record& slot : part.slots) {
      if (slot.key != 0) counts_[slot.file].fetch_add(1, std::memory_order_relaxed);
    }
  }

  static void grow(Part& part) {
    std::vector<Record> old = std::move(part.slots);
    part.slots.assign(std::max<std::size_t>(16, old.size() * 2), Record{});
    for (const Record& r : old) {
      if (r.key != 0) find(part, r.key) = r;
    }
  }

  std::mutex lock_;  // over logs_
  std::vector<std::unique_ptr<Log>> logs_;
  std::array<Part, kParts> parts_;
  std::vector<std::atomic<std::uint32_t>> counts_;
};

// Where the words one file compares go: to a reader's log of a parallel search, to its claims
// once joined, or, for a file matched on its own, into a list the search charges.
struct KeySink {
  ClaimLog* claims = nullptr;
  ClaimLog::Log* log = nullptr;  // while files are read; without, pairs are claimed at once
  // The reader's words, only for readers that take files in walk order: the query words a word
  // was logged with for an earlier file need not be logged again.
  WordCache* registered = nullptr;
  std::uint32_t file = 0;
  std::vector<std::uint64_t>* keys = nullptr;
  // Where set (and no claims are shared), the digests as they come, each with its query words.
  std::vector<std::pair<std::uint64_t, std::uint32_t>>* digests = nullptr;

  // The word of this digest was compared with query word `term`, which may lie beyond what a
  // bit set of query words holds.
  void take_term(std::uint64_t digest, std::size_t term) const {
    if (digests != nullptr) {
      digests->emplace_back(digest, term < 32 ? std::uint32_t{1} << term : 0);
      return;
    }
    const std::uint64_t key = word_key(digest, term);
    if (claims == nullptr) {
      keys->push_back(key);
    } else if (log != nullptr) {
      ClaimLog::add(*log, key, file);
    } else {
      claims->claim(key, file);
    }
  }

  // The word of this digest was compared with the query words of `terms`. `slot` is where the
  // reader's cache held the word a moment ago, if anywhere.
  void take(std::uint64_t digest, std::uint32_t terms, WordCache::Slot* slot_hint = nullptr) const {
    if (digests != nullptr) {
      digests->emplace_back(digest, terms);
      return;
    }
    if (claims == nullptr) {
      for (std::uint32_t left = terms; left != 0; left &= left - 1) {
        keys->push_back(word_key(digest, static_cast<std::size_t>(__builtin_ctz(left))));
      }
      return;
    }
    if (registered != nullptr) {
      WordCache::Slot& slot =
          slot_hint != nullptr && slot_hint->used && slot_hint->digest == digest ? *slot_hint : registered->at(digest);
      const std::uint32_t fresh = terms & ~slot.registered;
      slot.registered |= terms;
      terms = fresh;
    }
    for (std::uint32_t left = terms; left != 0; left &= left - 1) {
      const std::uint64_t key = word_key(digest, static_cast<std::size_t>(__builtin_ctz(left)));
      if (log != nullptr) {
        ClaimLog::add(*log, key, file);
      } else {
        claims->claim(key, file);
      }
    }
  }
};

struct TypoOutcome {
  bool match = false;
  Span anchor;
};

// Works out a word beyond ASCII once for every query word, as the phase below does for one.
void remember_word(const FileText& f, std::string_view bytes, const QueryPlan& q, WordMemo::Entry& e, Scratch& s) {
  lower_word(f, bytes, false, s);
  const std::uint64_t h = chars_digest(s);
  std::uint32_t reach = 0;
  for (std::size_t t = 0; t < q.terms.size(); ++t) {
    const TermPlan& term = q.terms[t];
    if (diff(s.word.size(), term.chars.size()) > term.max_edits || !counts_allow(term, s.word)) continue;
    if (osa_within(term.chars, s.word, term.max_edits, s.rows)) reach |= std::uint32_t{1} << t;
  }
  e.digest = h;
  e.within_reach = reach;
  e.used = true;
}

// One query word after another over the file's words, as the phase is defined: for queries of
// more words than one pass below keeps track of.
TypoOutcome typo_outcome_per_term(const FileText& f, const QueryPlan& q, const KeySink& sink, Scratch& s) {
  TypoOutcome out;
  for (std::size_t t = 0; t < q.terms.size(); ++t) {
    const TermPlan& term = q.terms[t];
    bool found = false;
    WordCursor words(f.raw);
    for (RawWord w; words.next(w);) {
      const std::string_view bytes = f.raw.substr(w.begin, w.end - w.begin);
      std::uint64_t h = 0;
      if (w.ascii) {
        h = ascii_digest(bytes, f.raw.data() + f.raw.size());
      } else {
        lower_word(f, bytes, false, s);
        h = chars_digest(s);
      }
      sink.take_term(h, t);
      if (diff(w.ascii ? w.chars : s.word.size(), term.chars.size()) > term.max_edits) continue;
      if (w.ascii) {
        if (!ascii_counts_allow(term, bytes)) continue;
        lower_word(f, bytes, true, s);
      } else if (!counts_allow(term, s.word)) {
        continue;
      }
      if (osa_within(term.chars, s.word, term.max_edits, s.rows)) {
        if (t == 0) out.anchor = Span{w.begin, w.end};
        found = true;
        break;
      }
    }
    if (!found) return out;
  }
  out.match = true;
  return out;
}

// Hands over each distinct word (in order of first occurrence) with the query words it was
// compared with: query word t with the words up to the first within its reach (all of them where
// none is), and only while the query words before t were found.
template <typename Digests>
void hand_over_prefixes(const Digests& digests, const FoundAt& found_at, std::size_t terms,
                        const KeySink& sink, WordCache::Slot* const* slots = nullptr) {
  FoundAt end{};
  std::size_t scanned = 0;  // query words compared at all
  while (scanned < terms) {
    end[scanned] = found_at[scanned] == kNotFound ? digests.size() : found_at[scanned] + 1;
    if (found_at[scanned++] == kNotFound) break;
  }
  for (std::size_t i = 0; i < digests.size(); ++i) {
    std::uint32_t with = 0;
    for (std::size_t t = 0; t < scanned; ++t) {
      if (i < end[t]) with |= std::uint32_t{1} << t;
    }
    if (with == 0) break;
    sink.take(digests[i], with, slots != nullptr ? slots[i] : nullptr);
  }
}

// The same phase in one pass over the file's words. A query word t is compared, in turn, with
// the words of the file until the first within its reach, and only once every query word before
// it was found: the words compared are the file's distinct words up to that first one, in the
// order of their first occurrence. So the pass keeps the distinct words in that order, works out
// for each (once per file) which query words it is within reach of, stops once every query word
// has been found, and then hands over, for each query word, the prefix it was compared with.
TypoOutcome typo_outcome(const FileText& f, const QueryPlan& q, const KeySink& sink, Scratch& s) {
  const std::size_t terms = q.terms.size();
  if (terms > WordMemo::kMaxTerms) return typo_outcome_per_term(f, q, sink, s);
  TypoOutcome out;
  FoundAt found_at;
  found_at.fill(kNotFound);
  std::uint32_t unfound = all_bits(terms);
  s.repeats.start(f.raw.size());
  s.digests.clear();
  s.slots.clear();
  WordCursor words(f.raw);
  const char* const text_end = f.raw.data() + f.raw.size();
  for (RawWord w; unfound != 0 && words.next(w);) {
    const std::string_view bytes = f.raw.substr(w.begin, w.end - w.begin);
    std::uint64_t h = 0;
    std::uint32_t reach = 0;
    WordCache::Slot* cached = nullptr;
    if (w.ascii) {
      h = ascii_digest(bytes, text_end);
      if (!s.repeats.insert(h)) continue;
      WordCache::Slot& slot = s.words.at(h);
      if (!slot.reach_known) {
        // Which query words it is within reach of, worked out once for the search.
        bool lowered = false;
        for (std::size_t t = 0; t < terms; ++t) {
          const TermPlan& term = q.terms[t];
          if (diff(w.chars, term.chars.size()) > term.max_edits || !ascii_counts_allow(term, bytes)) continue;
          if (!lowered) lower_word(f, bytes, true, s);
          lowered = true;
          if (osa_within(term.chars, s.word, term.max_edits, s.rows)) slot.reach |= std::uint32_t{1} << t;
        }
        slot.reach_known = true;
      }
      reach = slot.reach;
      cached = &slot;
    } else {
      // By its bytes as read. Another form of the same lower case may come again (a capital
      // letter, say): the word is then listed twice, which changes nothing, since its first
      // listing comes first.
      const std::uint64_t raw = lowered_digest(bytes, text_end);
      if (!s.repeats.insert(raw ^ kBeyondAscii)) continue;
      auto [entry, known] = s.memo.find(raw);
      if (!known) remember_word(f, bytes, q, *entry, s);
      h = entry->digest;
      reach = entry->within_reach;
    }
    reach &= unfound;
    if (terms == 1) {
      // One query word: every word the pass meets, up to the first within its reach, is compared
      // with it, so each is handed over at once, without a list of the file's words.
      sink.take(h, 1, cached);
      if (reach != 0) {
        out.anchor = Span{w.begin, w.end};
        unfound = 0;
      }
      continue;
    }
    const std::size_t index = s.digests.size();
    s.digests.push_back(h);
    s.slots.push_back(cached);
    if (reach == 0) continue;
    if (reach & 1) out.anchor = Span{w.begin, w.end};
    for (std::uint32_t left = reach; left != 0; left &= left - 1) found_at[static_cast<std::size_t>(__builtin_ctz(left))] = index;
    unfound &= ~reach;
  }
  if (terms != 1) hand_over_prefixes(s.digests, found_at, terms, sink, s.slots.data());
  out.match = unfound == 0;
  return out;
}

// What one file gives, decided without the search's counters, so that files can be decided in
// any order and then taken in walk order.
struct FileOutcome {
  bool readable = false;
  bool exact = false;
  bool typo_checked = false;
  bool typo_match = false;
  std::vector<std::uint64_t> typo_keys;  // the words compared, in scan order, where no claims are shared
  SearchHit row;  // its path and name are filled in only where there may be a row
  std::exception_ptr failure;
};

// `typo_open` may be stale but never too strict: the phase only ever closes.
// `known_facts`, where given, are what scan_text told of this very text before.
void decide_file(std::string_view text, const QueryPlan& q, bool typo_open, const KeySink& sink, Scratch& s,
                 FileOutcome& out, TextFacts* facts_out = nullptr, const TextFacts* known_facts = nullptr) {
  const TextFacts facts = known_facts != nullptr ? *known_facts : scan_text(text);
  if (facts_out != nullptr) *facts_out = facts;
  if (!facts.valid) return;
  out.readable = true;
  FileText f(text, facts);
  if (auto at = first_occurrence(f, q.whole)) {
    out.exact = true;
    out.row.snippet = snippet_between(text, at->begin, at->end);
    return;
  }
  if (!typo_open) return;
  out.typo_checked = true;
  for (const auto& literal : q.literals) {
    if (!first_occurrence(f, literal)) return;
  }
  if (q.terms.empty()) {
    const Span at = first_occurrence(f, q.literals.front()).value_or(Span{});
    out.typo_match = true;
    out.row.snippet = snippet_between(text, at.begin, at.end);
    return;
  }
  TypoOutcome typo = typo_outcome(f, q, sink, s);
  out.typo_match = typo.match;
  if (typo.match) out.row.snippet = snippet_between(text, typo.anchor.begin, typo.anchor.end);
}

bool typo_phase_open(const SearchContext& ctx) { return ctx.fuzzy_hits < kMaxFuzzyHits && ctx.comparisons < ctx.budget; }

std::uint64_t budget_left(const SearchContext& ctx) { return ctx.comparisons < ctx.budget ? ctx.budget - ctx.comparisons : 0; }

// Names the row a decided file may give; readers do it, so the merge only moves text.
void name_row(FileOutcome& o, const std::string& path, const std::string& name) {
  if (!o.exact && !o.typo_match) return;
  o.row.path = common::utf8_lossy(path);
  o.row.name = common::utf8_lossy(name);
}

// Adds a decided and named file to the search, in walk order, given the comparisons its
// typo-tolerant phase adds to the budget (`added`, or where null, worked out from its keys): the
// only place the counters change.
void apply_counted(FileOutcome& o, SearchContext& ctx, const std::uint64_t* added_known) {
  if (!o.readable) return;
  if (o.exact) {
    o.row.fuzzy = false;
    ctx.results.push_back(std::move(o.row));
    return;
  }
  if (!typo_phase_open(ctx) || !o.typo_checked) {
    // A file that might have matched with typos was passed over for want of budget.
    if (ctx.fuzzy_hits < kMaxFuzzyHits) ctx.typo_stopped_early = true;
    return;
  }
  const std::uint64_t left = budget_left(ctx);
  std::uint64_t added = 0;
  if (added_known != nullptr) {
    added = *added_known;
  } else {
    for (std::uint64_t key : o.typo_keys) {
      if (!ctx.compared.insert(key)) continue;
      if (++added > left) break;
    }
  }
  if (added > left) {
    // The scan ran past the budget inside this file: no row, and the phase is over.
    ctx.comparisons = ctx.budget + 1;
    ctx.typo_stopped_early = true;
    return;
  }
  ctx.comparisons += added;
  if (!o.typo_match) return;
  o.row.fuzzy = true;
  ctx.results.push_back(std::move(o.row));
  ++ctx.fuzzy_hits;
}

void apply(FileOutcome& o, SearchContext& ctx, const ClaimLog* claims, std::size_t file) {
  if (claims == nullptr) {
    apply_counted(o, ctx, nullptr);
    return;
  }
  const std::uint64_t added = o.readable ? claims->count(file) : 0;
  apply_counted(o, ctx, &added);
}

}  // namespace

bool ComparedWords::insert(std::uint64_t key) {
  if (slots_.empty() || (used_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = key & mask;; i = (i + 1) & mask) {
    if (slots_[i] == key) return false;
    if (slots_[i] == 0) {
      slots_[i] = key;
      ++used_;
      return true;
    }
  }
}

void ComparedWords::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint64_t key : old) {
    if (key == 0) continue;
    std::size_t i = key & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = key;
  }
}

std::string make_snippet(std::string_view t, std::size_t p, std::size_t n) {
  return snippet_between(t, map_lowered_offset(t, p), map_lowered_offset(t, p + n));
}

void match_file(const std::string& path, const std::string& name, std::string_view text, SearchContext& ctx) {
  const QueryPlan plan = plan_query(ctx);
  Scratch scratch;
  FileOutcome outcome;
  decide_file(text, plan, typo_phase_open(ctx), KeySink{nullptr, nullptr, nullptr, 0, &outcome.typo_keys}, scratch, outcome);
  name_row(outcome, path, name);
  apply(outcome, ctx, nullptr, 0);
}

namespace {

bool searchable_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return ext == "md" || ext == "txt";
}

// What the search walks: the folders every walk enters, hidden notes included.
workspace::TreeWalk search_walk() {
  workspace::TreeWalk how;
  how.accept = [](std::string_view name) { return searchable_name(name); };
  how.hidden_files = true;
  return how;
}

using Candidate = workspace::WalkedFile;

// Reads a file whole into the reader's buffer; false when it cannot be read (skipped silently).
bool read_into(const std::string& path, std::string& buf, std::size_t& used) {
  try {
    used = common::read_whole_file_into(path, buf);
    return true;
  } catch (const common::OsError&) {
    return false;
  }
}

// What stat tells of a file: when any of it differs, the file is not the one remembered.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  nlink_t links = 1;

  bool operator==(const FileStamp&) const = default;
};

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool stamp_of(const std::string& path, FileStamp& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out = FileStamp{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), st.st_nlink};
  return true;
}

std::int64_t wall_clock_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

std::atomic<std::int64_t> g_racy_window_ns{kSearchMemoryRacyWindowNs};
std::atomic<bool> g_readers_leave_typo_phase{false};  // of every other file

// Numbers held seven bits a byte, the high bit where more bytes follow: the tables of the memory
// that are read one after another hold mostly small numbers.
inline void put_varint_at(std::uint8_t*& out, std::size_t v) {
  for (; v >= 0x80; v >>= 7) *out++ = static_cast<std::uint8_t>(0x80 | (v & 0x7F));
  *out++ = static_cast<std::uint8_t>(v);
}

inline void put_varint(std::vector<std::uint8_t>& out, std::size_t v) {
  std::uint8_t bytes[10];
  std::uint8_t* end = bytes;
  put_varint_at(end, v);
  out.insert(out.end(), bytes, end);
}

inline std::size_t varint_size(std::size_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

inline std::size_t get_varint(const std::uint8_t*& p) {
  std::size_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t b = *p++;
    v |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
}

// A file as a search read it: its distinct lower-cased words by number, in the order of their
// first occurrence. That order is what the typo-tolerant phase needs: it scans a file until the
// first word within reach of a query word, and the words it has seen by then are exactly those
// whose first occurrence comes before that word's.
struct KnownFile {
  FileStamp stamp;
  std::int64_t read_at_ns = 0;  // the wall clock just before the stat
  std::uint64_t seq = 0;        // search_watch_clock() just before the stat
  bool valid = false;           // UTF-8: a file that is not gives no row
  TextFacts facts;              // what the pass over its bytes told, where valid
  std::vector<std::uint32_t> words;
  // Where each word first stands, a byte offset by word in the order above: the distance from the
  // one before, as a varint.
  std::vector<std::uint8_t> starts;

  // The byte offset where word `index` (one of `words`) first stands.
  std::size_t start_of(std::size_t index) const {
    std::size_t at = 0;
    const std::uint8_t* p = starts.data();
    for (std::size_t w = 0; w <= index; ++w) at += get_varint(p);
    return at;
  }

  bool fresh(const FileStamp& now, std::int64_t racy_window_ns) const {
    return stamp == now && std::max(stamp.mtime_ns, stamp.ctime_ns) < read_at_ns - racy_window_ns;
  }
};

// The distinct words of a valid file as read, in the order of their first occurrence, and where
// each first stands (see KnownFile::starts).
void learn_words(std::string_view text, SeenWords& seen, std::string& out, std::vector<std::uint8_t>& starts) {
  seen.clear();
  out.clear();
  starts.clear();
  WordCursor words(text);
  std::size_t last = 0;
  for (RawWord w; words.next(w);) {
    const std::string_view bytes = text.substr(w.begin, w.end - w.begin);
    if (!seen.insert(std::hash<std::string_view>{}(bytes))) continue;
    out.append(bytes);
    out.push_back(' ');
    put_varint(starts, w.begin - last);
    last = w.begin;
  }
}

// Every word the remembered files hold as read, by number, with its lower case (what a search
// asks about) and the digest the typo-tolerant phase gives that lower case. A word alone
// lower-cases as it does within its text, white space being what bounds it.
struct Vocabulary {
  std::unordered_map<std::string, std::uint32_t> ids;
  std::vector<std::string> words;  // lower-cased
  std::vector<std::uint64_t> digests;
  std::vector<std::uint32_t> chars;

  std::uint32_t intern(std::string_view raw) {
    auto [it, added] = ids.try_emplace(std::string(raw), static_cast<std::uint32_t>(words.size()));
    if (added) {
      std::string lowered = to_lower_full(raw);
      const std::u32string cs = decode(lowered);
      digests.push_back(lowered_digest(lowered));
      words.push_back(std::move(lowered));
      chars.push_back(static_cast<std::uint32_t>(cs.size()));
    }
    return it->second;
  }
};

// What one search asks of each remembered word: which pieces of the query it could hold where
// the query's white space cuts it (the first piece at the word's end, the last at its start, the
// ones between as the whole word, a query of one piece anywhere), which literal words it holds,
// which typo-tolerant query words it is within reach of.
struct WordFacts {
  std::uint64_t digest = 0;
  std::uint32_t pieces = 0;
  std::uint32_t literals = 0;
  std::uint32_t reach = 0;
};

// What every plan of a query over remembered words starts from: whether the query can be planned
// at all (at most 32 pieces, literal words and query words, one bit each), and each kind's full set.
struct PlanMasks {
  bool usable = false;
  std::uint32_t all_pieces = 0;
  std::uint32_t all_literals = 0;
  std::uint32_t all_terms = 0;
};

// The query's pieces (its words as typed), with `masks` set when the query can be planned.
std::vector<std::string_view> plan_pieces(const SearchContext& ctx, const QueryPlan& q, PlanMasks& masks) {
  std::vector<std::string_view> pieces;
  for (const auto& w : split_words(ctx.query)) pieces.push_back(std::string_view(ctx.query).substr(w.pos, w.bytes));
  if (pieces.empty() || pieces.size() > 32 || ctx.literal_words.size() > 32 || q.terms.size() > 32) return pieces;
  masks.usable = true;
  masks.all_pieces = all_bits(pieces.size());
  masks.all_literals = all_bits(ctx.literal_words.size());
  masks.all_terms = all_bits(q.terms.size());
  return pieces;
}

struct MemoryPlan : PlanMasks {
  std::vector<WordFacts> facts;  // by word number, as the vocabulary stood when the search began
};

constexpr std::uint32_t kNoLid = ~std::uint32_t{0};

// What one search asks of a folder index's words, as a MemoryPlan does of the memory's, but only
// for the lids that hold a piece or a literal word or are within reach of a query word, by lid.
struct IndexPlan : PlanMasks {
  struct Hit {
    std::uint32_t lid = 0;
    std::uint32_t pieces = 0;
    std::uint32_t literals = 0;
    std::uint32_t reach = 0;
  };
  std::vector<Hit> hits;  // ascending by lid
};

// A watched folder's walk as a search found it, with what the memory knew of each file where
// the folder's watch vouches that it still holds, and for the words of those files, which of
// them hold each: a search over the unchanged folder then neither walks nor stats it, asks each
// word once, and finds the files a word concerns by its postings instead of file by file.
// Words are counted by their lower case (`lid`), as the typo-tolerant phase compares them.
struct FolderIndex {
  std::uint64_t generation = 0;  // the memory's, when built
  std::shared_ptr<SearchWatch> watch;
  std::size_t log_pos = 0;  // the watch's reports before this one are accounted for
  std::int64_t built_at_ns = 0;
  std::shared_ptr<const std::vector<Candidate>> files;
  // Whether a file of the walk has another name (a hard link) outside what the watch sees.
  bool names_elsewhere = false;
  std::unordered_map<std::string_view, std::uint32_t> at;  // by path: its number in the walk
  // Every folder above a file of the walk, as the part of the file's path before a slash.
  std::unordered_set<std::string_view> folders;
  // By file: what the memory knew of it, where vouched for; null for files read every time.
  std::vector<std::shared_ptr<const KnownFile>> known;
  // By file, side by side, so that a search's passes over every file need not reach each one's
  // record: whether it is vouched for (and UTF-8).
  std::vector<std::uint8_t> vouched;  // kNotVouched, kVouchedText or kVouchedNotText
  // By file vouched for, its words as lids (varints) in the order of its KnownFile's words, one
  // file after another: what the budget's pass reads word by word, without reaching each file's
  // record or the vocabulary's numbering. Lids are numbered in the order the walk first meets
  // them, so a common word's is small.
  std::vector<std::uint32_t> lid_start;  // byte offset by file, and one past the last
  std::vector<std::uint8_t> file_lids;
  std::vector<std::uint32_t> word_count;  // by file
  std::vector<std::pair<std::uint64_t, std::uint32_t>> lid_by_digest;  // sorted by digest
  // By lid, the files holding it in walk order, each as its distance from the one before (the
  // first as its number), varints one lid after another.
  std::vector<std::uint64_t> post_start;  // byte offset by lid, and one past the last
  std::vector<std::uint8_t> postings;
  std::size_t posting_count = 0;

  std::size_t lid_count() const { return lid_chars.size(); }

  // Calls `f(file)` for the files holding the lid, in walk order, until it returns false.
  template <typename F>
  void for_postings(std::size_t lid, F&& f) const {
    const std::uint8_t* p = postings.data() + post_start[lid];
    const std::uint8_t* const end = postings.data() + post_start[lid + 1];
    std::size_t file = 0;
    while (p < end) {
      file += get_varint(p);
      if (!f(static_cast<std::uint32_t>(file))) return;
    }
  }
  // By lid, for the query's pass over the words: the lower cases one after another, their
  // character counts and the buckets of their characters (word_sieve.hpp; every bucket for a lid
  // that is not UTF-8, which the sieve cannot speak for).
  std::string lid_text;
  std::vector<std::uint32_t> lid_text_start;  // and one past the last
  std::vector<std::uint32_t> lid_chars;
  std::vector<std::uint64_t> lid_buckets;

  std::string_view lid_lowered(std::size_t lid) const {
    return std::string_view(lid_text).substr(lid_text_start[lid], lid_text_start[lid + 1] - lid_text_start[lid]);
  }

  // The last query's plan over these words, made again only for another query.
  mutable std::mutex plan_lock;
  mutable std::string planned_query;
  mutable std::shared_ptr<const IndexPlan> plan;
};

constexpr std::uint8_t kNotVouched = 0;
constexpr std::uint8_t kVouchedText = 1;
constexpr std::uint8_t kVouchedNotText = 2;

// The last answer the index of a watched folder gave: a search of the same query and budget
// gives it again for as long as the watch has reported nothing since that search began, as a
// search reading every file would.
struct LastAnswer {
  std::string query;
  std::uint64_t budget = 0;
  std::shared_ptr<SearchWatch> watch;
  std::size_t log_pos = 0;
  std::uint64_t generation = 0;
  // The rows' path, name and snippet one after another, and where each ends: keeping a large
  // answer, and dropping it for the next, costs a few allocations instead of three a row.
  std::string texts;
  std::vector<std::size_t> ends;  // three by row
  std::vector<char> fuzzy;        // by row
  std::uint64_t comparisons = 0;
  std::uint64_t fuzzy_hits = 0;
  bool typo_stopped_early = false;
  std::size_t files_from_memory = 0;
};

// Answers larger than this (the bytes of their rows) are not kept.
constexpr std::size_t kLastAnswerMaxBytes = std::size_t{32} << 20;

struct FolderState {
  std::shared_ptr<LastAnswer> last_answer;
  std::shared_ptr<SearchWatch> watch;
  bool unwatchable = false;  // links to folders, a network mount, or no watch could be set
  std::shared_ptr<const FolderIndex> index;
  std::uint64_t last_used = 0;
};

// Folders with a watch and an index of their own, the least recently searched given up first.
constexpr std::size_t kSearchWatchMaxFolders = 8;

struct SearchMemory {
  // Held while a search takes what it needs to begin and while what a search learnt joins.
  std::mutex lock;
  // The files a search did not know are learnt on threads of their own once it has its answer,
  // a batch at a time, so that searches meanwhile go on with what is known.
  std::mutex learner_lock;  // over `learner`
  std::thread learner;
  std::atomic<bool> learning{false};
  std::atomic<bool> cancel{false};
  Vocabulary vocabulary;
  std::unordered_map<std::string, std::shared_ptr<const KnownFile>> files;
  std::size_t word_refs = 0;
  // The last query's plan, for as long as the vocabulary has no new word: a query repeated
  // (as the page repeats one while the user looks) costs no pass over the vocabulary.
  std::string planned_query;
  std::shared_ptr<const MemoryPlan> plan;

  // Which folders searches watch, and their indexes (taken after `lock`, never before it).
  std::mutex folders_lock;
  std::unordered_map<std::string, FolderState> folders;
  std::uint64_t folder_uses = 0;
  // Advanced whenever the memory starts over: an index of an earlier memory is never used.
  std::atomic<std::uint64_t> generation{0};

  void clear() {
    vocabulary = Vocabulary{};
    files.clear();
    word_refs = 0;
    plan.reset();
    ++generation;
    std::lock_guard<std::mutex> hold(folders_lock);
    for (auto& [root, state] : folders) {
      state.index.reset();
      state.last_answer.reset();
    }
  }

  void settle() {
    std::lock_guard<std::mutex> hold(learner_lock);
    if (learner.joinable()) learner.join();
  }

  ~SearchMemory() {
    cancel = true;
    settle();
  }
};

SearchMemory& search_memory() {
  static SearchMemory memory;
  return memory;
}

// Whether the word holds the piece: vocabulary words are short, and in many scripts most of their
// bytes share a lead byte, so each place is told by the piece's first and last bytes before the rest.
bool word_holds(std::string_view word, std::string_view piece) {
  const std::size_t m = piece.size();
  if (m == 0) return true;
  if (word.size() < m) return false;
  const char first = piece[0];
  const char last = piece[m - 1];
  for (std::size_t i = 0; i + m <= word.size(); ++i) {
    if (word[i] == first && word[i + m - 1] == last && std::memcmp(word.data() + i, piece.data(), m) == 0) return true;
  }
  return false;
}

// Whether a word can hold the query's piece i of k: a lone piece may stand anywhere in it; of
// several, the first must end a word, the last start one, and those between be whole words.
bool holds_piece(std::string_view word, std::string_view piece, std::size_t i, std::size_t k) {
  return k == 1       ? word_holds(word, piece)
         : i == 0     ? word.ends_with(piece)
         : i + 1 == k ? word.starts_with(piece)
                      : word == piece;
}

void plan_word(const Vocabulary& v, std::size_t id, const std::vector<std::string_view>& pieces, const SearchContext& ctx,
               const QueryPlan& q, std::vector<std::size_t>& rows, WordFacts& out) {
  const std::string_view word = v.words[id];
  out.digest = v.digests[id];
  const std::size_t k = pieces.size();
  for (std::size_t i = 0; i < k; ++i) {
    const std::string_view p = pieces[i];
    if (holds_piece(word, p, i, k)) out.pieces |= std::uint32_t{1} << i;
  }
  for (std::size_t i = 0; i < ctx.literal_words.size(); ++i) {
    if (word_holds(word, ctx.literal_words[i])) out.literals |= std::uint32_t{1} << i;
  }
  std::u32string chars;
  // A word of single bytes is ASCII: its character counts are told from its bytes, and it is
  // decoded only for the distance table.
  const bool ascii = v.chars[id] == word.size();
  for (std::size_t t = 0; t < q.terms.size(); ++t) {
    const TermPlan& term = q.terms[t];
    if (diff(v.chars[id], term.chars.size()) > term.max_edits) continue;
    if (ascii && !ascii_counts_allow(term, word)) continue;
    if (chars.empty()) chars = decode(word);
    if (!ascii && !counts_allow(term, chars)) continue;
    if (osa_within(term.chars, chars, term.max_edits, rows)) out.reach |= std::uint32_t{1} << t;
  }
}

MemoryPlan plan_memory(const Vocabulary& v, const SearchContext& ctx, const QueryPlan& q, std::size_t threads) {
  MemoryPlan m;
  const std::vector<std::string_view> pieces = plan_pieces(ctx, q, m);
  if (!m.usable) return m;
  const std::size_t n = v.words.size();
  m.facts.resize(n);
  constexpr std::size_t kWordsPerThread = 16384;
  const std::size_t parts = std::clamp<std::size_t>(n / kWordsPerThread, 1, threads);
  auto plan_part = [&](std::size_t part) {
    std::vector<std::size_t> rows;
    for (std::size_t id = n * part / parts; id < n * (part + 1) / parts; ++id) plan_word(v, id, pieces, ctx, q, rows, m.facts[id]);
  };
  std::vector<std::thread> helpers;
  for (std::size_t part = 1; part < parts; ++part) helpers.emplace_back(plan_part, part);
  plan_part(0);
  for (auto& t : helpers) t.join();
  return m;
}

// Decides a remembered file from its words where it can give no row, as decide_file would have
// from its text, and hands over the same words for the budget; false where it may give a row,
// which only its text can tell (and whose snippet needs it).
// `typo_open` is the reader's guess, as for decide_file: a file it passes over for a closed phase
// is decided again by the merge if the guess was wrong.
bool decide_known(const KnownFile& k, const MemoryPlan& m, const QueryPlan& q, bool typo_open, const KeySink& sink,
                  FileOutcome& out) {
  if (!k.valid) return true;
  std::uint32_t pieces = 0, literals = 0, reach = 0;
  for (std::uint32_t id : k.words) {
    const WordFacts& f = m.facts[id];
    pieces |= f.pieces;
    literals |= f.literals;
    reach |= f.reach;
  }
  if (pieces == m.all_pieces) return false;
  if (!typo_open) {
    out.readable = true;
    return true;
  }
  if (literals == m.all_literals && (q.terms.empty() || (reach & m.all_terms) == m.all_terms)) return false;
  out.readable = true;
  out.typo_checked = true;
  if (literals != m.all_literals) return true;
  // The words are the file's distinct words in the order of their first occurrence, as the pass
  // over its text keeps them.
  FoundAt found_at;
  found_at.fill(kNotFound);
  std::uint32_t unfound = m.all_terms;
  for (std::size_t i = 0; i < k.words.size() && unfound != 0; ++i) {
    std::uint32_t r = m.facts[k.words[i]].reach & unfound;
    for (; r != 0; r &= r - 1) found_at[static_cast<std::size_t>(__builtin_ctz(r))] = i;
    unfound &= ~m.facts[k.words[i]].reach;
  }
  struct Digests {
    const KnownFile& k;
    const MemoryPlan& m;
    std::size_t size() const { return k.words.size(); }
    std::uint64_t operator[](std::size_t i) const { return m.facts[k.words[i]].digest; }
  };
  hand_over_prefixes(Digests{k, m}, found_at, q.terms.size(), sink);
  return true;
}

// The readers and the merge of one search. Readers claim files in walk order and decide each on
// its own, logging the pairs each compares; once every file is decided, the logs are joined and
// the merge takes the outcomes in walk order. Given the walk in parts instead of its files, the
// readers walk the parts themselves and read the files of each as soon as it and every part
// before it are walked, so that reading does not wait for the whole walk: files are numbered as
// the walk lists them, part after part, and a walk that turns out not to be the one from the
// root (a folder reached twice) is thrown away and the search made again on that one's files.
class ParallelSearch {
 public:
  ParallelSearch(const std::vector<Candidate>& files, SearchContext& ctx, const QueryPlan& plan,
                 const std::vector<std::shared_ptr<const KnownFile>>& known, const MemoryPlan& memory)
      : files_(&files),
        ctx_(ctx),
        plan_(plan),
        known_(known),
        memory_(memory),
        racy_window_ns_(g_racy_window_ns.load()),
        outcomes_(files.size()),
        unknown_(files.size(), 0),
        typo_open_(typo_phase_open(ctx)),
        claims_(files.size()) {}

  // Over the walk's parts, no file known to the memory.
  ParallelSearch(workspace::TreeWalkParts& parts, SearchContext& ctx, const QueryPlan& plan, const MemoryPlan& memory)
      : parts_(&parts),
        ctx_(ctx),
        plan_(plan),
        known_(kNoneKnown),
        memory_(memory),
        racy_window_ns_(g_racy_window_ns.load()),
        typo_open_(typo_phase_open(ctx)),
        claims_(0),
        part_first_(parts.size() + 1, 0),
        part_outcomes_(parts.size()),
        part_walked_(parts.size(), 0) {}

  // By file: whether the memory did not know it as it is now.
  const std::vector<char>& unknown() const { return unknown_; }
  std::size_t from_memory() const { return from_memory_.load(); }

  ~ParallelSearch() {
    for (auto& t : pool_) {
      if (t.joinable()) t.join();
    }
  }

  // False only for a walk in parts that was not the walk from the root: nothing was taken.
  bool run() {
    // This thread reads too, so it starts one reader fewer.
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kSearchThreads);
    // How many files a walk in parts holds is not known yet.
    const std::size_t work = parts_ != nullptr ? threads : files_->size();
    for (std::size_t t = 1; t < std::min(threads, work); ++t) pool_.emplace_back([this] { read_files(); });
    read_files();
    for (auto& t : pool_) t.join();
    pool_.clear();
    if (parts_ != nullptr) {
      if (!parts_->agrees()) return false;
      total_ = published_files_.load();
      unknown_.assign(total_, 1);
      claims_.set_files(total_);
    } else {
      total_ = files_->size();
    }
    claims_.join(threads);
    Scratch scratch;
    for (std::size_t i = 0; i < total_; ++i) {
      FileOutcome outcome = std::move(outcome_at(i));
      if (outcome.failure) std::rethrow_exception(outcome.failure);
      if (outcome.readable && !outcome.exact && !outcome.typo_checked && typo_phase_open(ctx_)) {
        // Its reader guessed the phase closed before this file; it was wrong, so decide it here,
        // its pairs claimed at once.
        outcome = FileOutcome{};
        std::size_t used = 0;
        const Candidate& file = file_at(i);
        if (read_into(file.path, scratch.file, used)) {
          decide_file(std::string_view(scratch.file.data(), used), plan_, true, KeySink{&claims_, nullptr, nullptr, file_number(i)},
                      scratch, outcome);
          name_row(outcome, file.path, file.name);
        }
      }
      apply(outcome, ctx_, &claims_, i);
    }
    return true;
  }

  // The walk's files in walk order, once a walk in parts has run.
  std::vector<Candidate> take_files() {
    std::vector<Candidate> files;
    files.reserve(total_);
    for (std::size_t p = 0; p < parts_->size(); ++p) {
      auto& part = parts_->files(p);
      std::move(part.begin(), part.end(), std::back_inserter(files));
    }
    return files;
  }

 private:
  // Files published but not yet claimed, below which a reader walks a part before it reads on.
  static constexpr std::size_t kWalkAhead = 2048;
  static inline const std::vector<std::shared_ptr<const KnownFile>> kNoneKnown;

  void read_files() {
    Scratch scratch;
    ClaimLog::Log& log = claims_.new_log();
    if (parts_ == nullptr) {
      for (;;) {
        const std::size_t i = next_.fetch_add(1);
        if (i >= files_->size()) return;
        read_one(i, scratch, log);
      }
    }
    for (;;) {
      std::size_t i = next_.load();
      const std::size_t ready = published_files_.load(std::memory_order_acquire);
      if (ready - std::min(i, ready) < kWalkAhead && next_part_.load() < parts_->size()) {
        if (const std::size_t p = next_part_.fetch_add(1); p < parts_->size()) {
          parts_->walk(p);
          publish(p);
          continue;
        }
      }
      if (i < ready) {
        if (next_.compare_exchange_weak(i, i + 1)) read_one(i, scratch, log);
        continue;
      }
      // Every part is taken: wait for the ones still being walked, or end.
      std::unique_lock<std::mutex> hold(publish_lock_);
      published_cv_.wait(hold, [&] {
        return published_files_.load() > next_.load() || published_parts_.load() == parts_->size();
      });
      if (published_parts_.load() == parts_->size() && next_.load() >= published_files_.load()) return;
    }
  }

  // Part `p` is walked: its files, and those of the walked parts after it, become readable in
  // part order.
  void publish(std::size_t p) {
    {
      std::lock_guard<std::mutex> hold(publish_lock_);
      part_walked_[p] = 1;
      std::size_t k = published_parts_.load();
      std::size_t files = published_files_.load();
      for (; k < parts_->size() && part_walked_[k]; ++k) {
        part_first_[k] = files;
        part_outcomes_[k].resize(parts_->files(k).size());
        files += parts_->files(k).size();
        part_first_[k + 1] = files;
      }
      published_parts_.store(k, std::memory_order_release);
      published_files_.store(files, std::memory_order_release);
    }
    published_cv_.notify_all();
  }

  // The part holding file `i` of those published.
  std::size_t part_of(std::size_t i) const {
    const std::size_t parts = published_parts_.load(std::memory_order_acquire);
    return static_cast<std::size_t>(std::upper_bound(part_first_.begin(), part_first_.begin() + static_cast<std::ptrdiff_t>(parts), i) -
                                    part_first_.begin()) -
           1;
  }

  const Candidate& file_at(std::size_t i) {
    if (parts_ == nullptr) return (*files_)[i];
    const std::size_t p = part_of(i);
    return parts_->files(p)[i - part_first_[p]];
  }

  FileOutcome& outcome_at(std::size_t i) {
    if (parts_ == nullptr) return outcomes_[i];
    const std::size_t p = part_of(i);
    return part_outcomes_[p][i - part_first_[p]];
  }

  static std::uint32_t file_number(std::size_t i) { return static_cast<std::uint32_t>(i); }

  void read_one(std::size_t i, Scratch& scratch, ClaimLog::Log& log) {
    const KeySink sink{&claims_, &log, &scratch.words, file_number(i)};
    FileOutcome& out = outcome_at(i);
    const Candidate& file = file_at(i);
    try {
      const KnownFile* known = known_.empty() ? nullptr : known_[i].get();
      FileStamp stamp;
      const bool fresh = known != nullptr && stamp_of(file.path, stamp) && known->fresh(stamp, racy_window_ns_);
      if (!fresh && !unknown_.empty()) unknown_[i] = 1;
      if (fresh && memory_.usable && decide_known(*known, memory_, plan_, typo_likely_open(i), sink, out)) {
        from_memory_.fetch_add(1, std::memory_order_relaxed);
      } else {
        out = FileOutcome{};
        std::size_t used = 0;
        if (read_into(file.path, scratch.file, used)) {
          decide_file(std::string_view(scratch.file.data(), used), plan_, typo_likely_open(i), sink, scratch, out);
          if (out.typo_checked && out.typo_match) typo_hits_seen_.fetch_add(1, std::memory_order_relaxed);
          name_row(out, file.path, file.name);
        }
      }
    } catch (...) {
      out.failure = std::current_exception();
    }
  }

  // Whether the phase is still open when this file's turn comes, as far as a reader can tell.
  // Readers take files nearly in walk order, so once the files decided so far have reached the
  // cap, the phase has almost surely closed before the files still to come; where the guess is
  // wrong, the merge decides the file itself. Without the guess, readers would run the costly
  // phase on every file after the cap. The budget is left to the merge: what a file costs
  // depends on the words of the files before it.
  bool typo_likely_open(std::size_t file) const {
    if (file % 2 == 0 && g_readers_leave_typo_phase.load(std::memory_order_relaxed)) return false;
    return typo_open_ && typo_hits_seen_.load(std::memory_order_relaxed) < kMaxFuzzyHits;
  }

  const std::vector<Candidate>* files_ = nullptr;
  workspace::TreeWalkParts* parts_ = nullptr;
  SearchContext& ctx_;
  const QueryPlan& plan_;
  const std::vector<std::shared_ptr<const KnownFile>>& known_;
  const MemoryPlan& memory_;
  const std::int64_t racy_window_ns_;
  std::vector<FileOutcome> outcomes_;
  std::vector<char> unknown_;
  std::atomic<std::size_t> from_memory_{0};
  std::atomic<std::size_t> next_{0};
  // Whether the typo-tolerant phase was open when the search began.
  const bool typo_open_;
  ClaimLog claims_;
  std::atomic<std::uint64_t> typo_hits_seen_{0};
  std::vector<std::thread> pool_;
  std::size_t total_ = 0;
  // A walk in parts: by part, the number of its first file (and past the last, the end), its
  // files' outcomes and whether it was walked; the parts and files readable so far.
  std::vector<std::size_t> part_first_;
  std::vector<std::vector<FileOutcome>> part_outcomes_;
  std::vector<char> part_walked_;
  std::atomic<std::size_t> next_part_{0};
  std::atomic<std::size_t> published_parts_{0};
  std::atomic<std::size_t> published_files_{0};
  std::mutex publish_lock_;
  std::condition_variable published_cv_;
};

}  // namespace

namespace {

// The plan of the memory's words for this query, kept for as long as the vocabulary has no new
// word. The memory's lock is held.
std::shared_ptr<const MemoryPlan> memory_plan_for(SearchMemory& memory, const SearchContext& ctx, const QueryPlan& plan,
                                                  std::size_t threads) {
  if (!memory.plan || memory.planned_query != ctx.query || memory.plan->facts.size() != memory.vocabulary.words.size()) {
    memory.plan = std::make_shared<const MemoryPlan>(plan_memory(memory.vocabulary, ctx, plan, threads));
    memory.planned_query = ctx.query;
  }
  return memory.plan;
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Builds a watched folder's index from the walk a search made once the watch was in place
// (`log_pos`: the watch's reports then), after what that search did not know was learnt. Only
// the learner calls it, so the vocabulary does not change meanwhile. A file is vouched for when
// the memory read it after the watch began and no report about it came in after its reading
// began, and its stat times are behind that reading by the racy window; the others are read by
// every search. `relearn` gets the files that reading once more would make vouched for; where
// there are any, the index is left unfinished, to be built again once they are learnt. None
// when the watch can no longer vouch for the folder.
std::shared_ptr<const FolderIndex> build_index(SearchMemory& memory, const std::shared_ptr<SearchWatch>& watch,
                                               std::shared_ptr<const std::vector<Candidate>> walk, std::size_t log_pos,
                                               std::vector<std::string>* relearn) {
  auto ix = std::make_shared<FolderIndex>();
  ix->watch = watch;
  ix->log_pos = log_pos;
  ix->built_at_ns = wall_clock_ns();
  ix->files = std::move(walk);
  const std::vector<Candidate>& files = *ix->files;
  const std::size_t n = files.size();
  std::vector<WatchReport> reports;
  if (!watch->reports(0, log_pos, reports)) return nullptr;
  std::unordered_map<std::string_view, std::uint64_t> last_report;
  for (const auto& r : reports) {
    std::uint64_t& seq = last_report[r.path];
    seq = std::max(seq, r.seq);
  }
  ix->known.resize(n);
  {
    std::lock_guard<std::mutex> hold(memory.lock);
    ix->generation = memory.generation.load();
    for (std::size_t i = 0; i < n; ++i) {
      if (auto it = memory.files.find(files[i].path); it != memory.files.end()) ix->known[i] = it->second;
    }
  }
  const std::int64_t window = g_racy_window_ns.load();
  std::unordered_map<dev_t, bool> seen_by_watch;  // by device: whether inotify sees all its changes
  ix->at.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view path = files[i].path;
    ix->at.emplace(path, static_cast<std::uint32_t>(i));
    // The folders above it, from its own up to the first one known already (those above that one
    // are known too).
    for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos;
         slash = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1)) {
      if (!ix->folders.insert(path.substr(0, slash)).second) break;
    }
    std::shared_ptr<const KnownFile>& k = ix->known[i];
    if (!k) continue;
    const auto r = last_report.find(files[i].path);
    const bool behind = k->seq >= watch->since() && (r == last_report.end() || r->second <= k->seq);
    const bool settled = std::max(k->stamp.mtime_ns, k->stamp.ctime_ns) < k->read_at_ns - window;
    auto dev = seen_by_watch.find(k->stamp.dev);
    if (dev == seen_by_watch.end()) dev = seen_by_watch.emplace(k->stamp.dev, sees_all_changes(files[i].path)).first;
    // A note with another name elsewhere can change through it with no report reaching this
    // folder's watch: it is read every time, and the folder's answers are not kept.
    const bool one_name = k->stamp.links <= 1;
    if (!one_name) ix->names_elsewhere = true;
    if (behind && settled && dev->second && one_name) continue;
    if (relearn != nullptr && !behind && settled && dev->second && one_name) relearn->push_back(files[i].path);
    k.reset();
  }
  // Files to learn again first: the caller builds the index anew once they are learnt.
  if (relearn != nullptr && !relearn->empty()) return ix;
  // Numbers for the lower cases of the words, then the files holding each, in walk order.
  const std::vector<std::uint64_t>& digests = memory.vocabulary.digests;
  // By vocabulary number, its lid; by lid, a vocabulary number of that lower case.
  std::vector<std::uint32_t> lid_of(digests.size(), kNoLid);
  std::vector<std::uint32_t> lid_word;
  std::unordered_map<std::uint64_t, std::uint32_t> by_digest;
  std::vector<std::uint32_t> counts, last_file;
  auto lid_for = [&](std::uint32_t id) {
    std::uint32_t& lid = lid_of[id];
    if (lid == kNoLid) {
      auto [it, added] = by_digest.try_emplace(digests[id], static_cast<std::uint32_t>(lid_word.size()));
      if (added) {
        lid_word.push_back(id);
        counts.push_back(0);
        last_file.push_back(kNoLid);
      }
      lid = it->second;
    }
    return lid;
  };
  // `counts`: the bytes of each lid's postings.
  for (std::size_t i = 0; i < n; ++i) {
    if (!ix->known[i]) continue;
    for (std::uint32_t id : ix->known[i]->words) {
      const std::uint32_t lid = lid_for(id);
      if (last_file[lid] == i) continue;
      counts[lid] += static_cast<std::uint32_t>(varint_size(last_file[lid] == kNoLid ? i : i - last_file[lid]));
      last_file[lid] = static_cast<std::uint32_t>(i);
      ++ix->posting_count;
    }
  }
  const std::size_t lids = lid_word.size();
  ix->lid_by_digest.assign(by_digest.begin(), by_digest.end());
  std::sort(ix->lid_by_digest.begin(), ix->lid_by_digest.end());
  ix->post_start.assign(lids + 1, 0);
  for (std::size_t l = 0; l < lids; ++l) ix->post_start[l + 1] = ix->post_start[l] + counts[l];
  ix->postings.resize(ix->post_start[lids]);
  std::vector<std::uint64_t> cursor(ix->post_start.begin(), ix->post_start.end() - 1);
  std::fill(last_file.begin(), last_file.end(), kNoLid);
  for (std::size_t i = 0; i < n; ++i) {
    if (!ix->known[i]) continue;
    for (std::uint32_t id : ix->known[i]->words) {
      const std::uint32_t lid = lid_of[id];
      if (last_file[lid] == i) continue;
      std::uint8_t* at = ix->postings.data() + cursor[lid];
      put_varint_at(at, last_file[lid] == kNoLid ? i : i - last_file[lid]);
      cursor[lid] = static_cast<std::uint64_t>(at - ix->postings.data());
      last_file[lid] = static_cast<std::uint32_t>(i);
    }
  }
  ix->vouched.assign(n, kNotVouched);
  ix->lid_start.assign(n + 1, 0);
  ix->word_count.assign(n, 0);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!ix->known[i]) continue;
    for (std::uint32_t id : ix->known[i]->words) bytes += varint_size(lid_of[id]);
  }
  ix->file_lids.reserve(bytes);
  for (std::size_t i = 0; i < n; ++i) {
    ix->lid_start[i] = static_cast<std::uint32_t>(ix->file_lids.size());
    if (!ix->known[i]) continue;
    ix->vouched[i] = ix->known[i]->valid ? kVouchedText : kVouchedNotText;
    ix->word_count[i] = static_cast<std::uint32_t>(ix->known[i]->words.size());
    for (std::uint32_t id : ix->known[i]->words) put_varint(ix->file_lids, lid_of[id]);
  }
  ix->lid_start[n] = static_cast<std::uint32_t>(ix->file_lids.size());
  const std::vector<std::string>& lowered = memory.vocabulary.words;
  std::size_t text_bytes = 0;
  for (std::uint32_t id : lid_word) text_bytes += lowered[id].size();
  ix->lid_text.reserve(text_bytes);
  ix->lid_text_start.reserve(lids + 1);
  ix->lid_chars.reserve(lids);
  ix->lid_buckets.reserve(lids);
  for (std::size_t l = 0; l < lids; ++l) {
    const std::string& w = lowered[lid_word[l]];
    ix->lid_text_start.push_back(static_cast<std::uint32_t>(ix->lid_text.size()));
    ix->lid_text.append(w);
    ix->lid_chars.push_back(memory.vocabulary.chars[lid_word[l]]);
    ix->lid_buckets.push_back(common::is_valid_utf8(w) ? char_buckets(decode(w)) : kEveryBucket);
  }
  ix->lid_text_start.push_back(static_cast<std::uint32_t>(ix->lid_text.size()));
  return ix;
}

// The buckets of a piece of the query, or none (it then tells nothing) where it is not UTF-8: a
// piece that is not may stand inside a character of a word.
std::uint64_t piece_buckets(std::string_view piece) {
  return common::is_valid_utf8(piece) ? char_buckets(decode(piece)) : 0;
}

// The plan of one lid, as plan_word gives it for a word of the memory; the sieve first, where
// it can speak for the lid (a word in every bucket is passed to the full tests).
void plan_lid(const FolderIndex& ix, std::size_t lid, const std::vector<std::string_view>& pieces,
              const std::vector<std::uint64_t>& piece_marks, const SearchContext& ctx,
              const std::vector<std::uint64_t>& literal_marks, const QueryPlan& q, const std::vector<std::uint64_t>& term_marks,
              std::vector<std::size_t>& rows, std::u32string& chars, std::vector<IndexPlan::Hit>& out) {
  const std::uint64_t marks = ix.lid_buckets[lid];
  const bool sieve = marks != kEveryBucket;
  const std::string_view word = ix.lid_lowered(lid);
  const std::size_t word_chars = ix.lid_chars[lid];
  IndexPlan::Hit hit;
  const std::size_t k = pieces.size();
  for (std::size_t i = 0; i < k; ++i) {
    const std::string_view p = pieces[i];
    if (p.size() > word.size() || (sieve && !may_hold_piece(marks, piece_marks[i]))) continue;
    if (holds_piece(word, p, i, k)) hit.pieces |= std::uint32_t{1} << i;
  }
  for (std::size_t i = 0; i < ctx.literal_words.size(); ++i) {
    if (sieve && !may_hold_piece(marks, literal_marks[i])) continue;
    if (word_holds(word, ctx.literal_words[i])) hit.literals |= std::uint32_t{1} << i;
  }
  // Decoded once the first query word asks, into the caller's buffer: no allocation a word.
  chars.clear();
  const bool ascii = word_chars == word.size();
  for (std::size_t t = 0; t < q.terms.size(); ++t) {
    const TermPlan& term = q.terms[t];
    if (diff(word_chars, term.chars.size()) > term.max_edits) continue;
    if (sieve && !may_be_within(marks, word_chars, term_marks[t], term.chars.size(), term.max_edits)) continue;
    if (ascii && !ascii_counts_allow(term, word)) continue;
    if (chars.empty()) {
      const auto* p = reinterpret_cast<const uint8_t*>(word.data());
      const auto size = static_cast<int32_t>(word.size());
      for (int32_t at = 0; at < size;) {
        UChar32 c;
        U8_NEXT(p, at, size, c);
        chars.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
      }
    }
    if (!ascii && !counts_allow(term, chars)) continue;
    if (osa_within(term.chars, chars, term.max_edits, rows)) hit.reach |= std::uint32_t{1} << t;
  }
  if ((hit.pieces | hit.literals | hit.reach) == 0) return;
  hit.lid = static_cast<std::uint32_t>(lid);
  out.push_back(hit);
}

// The query's pass over an index's words, side by side over parts of them.
IndexPlan plan_index(const FolderIndex& ix, const SearchContext& ctx, const QueryPlan& q, std::size_t threads) {
  IndexPlan m;
  const std::vector<std::string_view> pieces = plan_pieces(ctx, q, m);
  if (!m.usable) return m;
  std::vector<std::uint64_t> piece_marks, literal_marks, term_marks;
  for (const auto p : pieces) piece_marks.push_back(piece_buckets(p));
  for (const auto& w : ctx.literal_words) literal_marks.push_back(piece_buckets(w));
  for (const auto& t : q.terms) term_marks.push_back(char_buckets(t.chars));
  // What the sieve asks of a piece or literal word: its buckets, and its characters (a word that
  // holds it has as many at least; none where it is not UTF-8).
  struct Held {
    std::uint64_t marks;
    std::size_t chars;
  };
  std::vector<Held> held;
  auto hold = [&](std::string_view p, std::uint64_t marks) {
    held.push_back(Held{marks, marks == 0 ? 0 : decode(p).size()});
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) hold(pieces[i], piece_marks[i]);
  for (std::size_t i = 0; i < ctx.literal_words.size(); ++i) hold(ctx.literal_words[i], literal_marks[i]);
  // Whether the lid may pass any full test, from its counts and buckets alone: most lids end here.
  auto may_pass = [&](std::size_t lid) {
    const std::uint64_t marks = ix.lid_buckets[lid];
    const std::size_t chars = ix.lid_chars[lid];
    if (marks == kEveryBucket) return true;
    for (const Held& h : held) {
      if (chars >= h.chars && may_hold_piece(marks, h.marks)) return true;
    }
    for (std::size_t t = 0; t < q.terms.size(); ++t) {
      if (may_be_within(marks, chars, term_marks[t], q.terms[t].chars.size(), q.terms[t].max_edits)) return true;
    }
    return false;
  };
  const std::size_t n = ix.lid_count();
  constexpr std::size_t kLidsPerThread = 65536;
  const std::size_t parts = std::clamp<std::size_t>(n / kLidsPerThread, 1, threads);
  std::vector<std::vector<IndexPlan::Hit>> found(parts);
  auto plan_part = [&](std::size_t part) {
    std::vector<std::size_t> rows;
    std::u32string chars;
    for (std::size_t lid = n * part / parts; lid < n * (part + 1) / parts; ++lid) {
      if (!may_pass(lid)) continue;
      plan_lid(ix, lid, pieces, piece_marks, ctx, literal_marks, q, term_marks, rows, chars, found[part]);
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t part = 1; part < parts; ++part) helpers.emplace_back(plan_part, part);
  plan_part(0);
  for (auto& t : helpers) t.join();
  for (auto& part : found) m.hits.insert(m.hits.end(), part.begin(), part.end());
  return m;
}

// The index's plan for this query, kept for as long as the query is the same.
std::shared_ptr<const IndexPlan> index_plan_for(const FolderIndex& ix, const SearchContext& ctx, const QueryPlan& q,
                                                std::size_t threads) {
  std::lock_guard<std::mutex> hold(ix.plan_lock);
  if (!ix.plan || ix.planned_query != ctx.query) {
    ix.plan = std::make_shared<const IndexPlan>(plan_index(ix, ctx, q, threads));
    ix.planned_query = ctx.query;
  }
  return ix.plan;
}

// What one report means for an index: nothing, files to read again, a walk that may have
// changed (the folder is walked again), or a tree the watch cannot follow.
enum class ReportMeaning { Nothing, Reread, NewWalk, Unwatchable };

ReportMeaning meaning_of(const FolderIndex& ix, const WatchReport& r, std::vector<char>& reread) {
  using platform::ChangeKind;
  if (r.path == ix.watch->root()) return ReportMeaning::NewWalk;
  if (auto it = ix.at.find(r.path); it != ix.at.end()) {
    // Changed, replaced, removed or moved away: read again, and where it is gone, skipped as a
    // file that cannot be read, which is what a walk without it gives.
    reread[it->second] = 1;
    return ReportMeaning::Reread;
  }
  struct stat st {};
  if (r.kind == ChangeKind::Created || r.rename == platform::RenameMode::To) {
    // A note the walk did not list; a folder arriving is reported with what it holds.
    if (searchable_name(base_name(r.path))) return ReportMeaning::NewWalk;
    if (::lstat(r.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return ReportMeaning::Unwatchable;
    return ReportMeaning::Nothing;
  }
  if (r.kind == ChangeKind::Modified && r.rename == platform::RenameMode::None && r.modify != platform::ModifyKind::Metadata) {
    return ReportMeaning::Nothing;  // the content of a file the walk does not list
  }
  // Removed, moved away or its attributes changed: a folder above files of the walk (its files
  // are gone, or moved without a report of their own), or one whose permissions changed (it may
  // show files the walk could not list, or hide some): the folder is walked again.
  if (ix.folders.contains(r.path)) return ReportMeaning::NewWalk;
  if (r.modify == platform::ModifyKind::Metadata && ::lstat(r.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return ReportMeaning::NewWalk;
  }
  return ReportMeaning::Nothing;
}

// How one search reaches a folder: its watch (in place before any walk), the watch's reports so
// far once caught up, and the folder's index where it answers this search.
struct FolderAccess {
  std::shared_ptr<SearchWatch> watch;
  std::size_t log_pos = 0;
  std::shared_ptr<const FolderIndex> index;
  std::vector<char> reread;  // by file of the index: read again
  bool any_reread = false;
};

FolderAccess begin_folder(SearchMemory& memory, const std::string& folder) {
  FolderAccess a;
  if (folder.empty() || folder.back() == '/') return a;
  std::shared_ptr<SearchWatch> watch;
  std::shared_ptr<const FolderIndex> index;
  // A watch that turns out broken once caught up (its folder was replaced, say) is replaced at
  // once, still before the walk.
  for (int attempt = 0;; ++attempt) {
    {
      std::lock_guard<std::mutex> hold(memory.folders_lock);
      FolderState& state = memory.folders[folder];
      state.last_used = ++memory.folder_uses;
      if (state.unwatchable) return a;
      if (state.watch && !state.watch->sound()) {
        state.watch.reset();
        state.index.reset();
      }
      if (!state.watch) {
        if (memory.folders.size() > kSearchWatchMaxFolders) {
          auto oldest = memory.folders.end();
          for (auto it = memory.folders.begin(); it != memory.folders.end(); ++it) {
            if (it->first != folder && (oldest == memory.folders.end() || it->second.last_used < oldest->second.last_used)) {
              oldest = it;
            }
          }
          if (oldest != memory.folders.end()) memory.folders.erase(oldest);
        }
        // Erasing another folder leaves `state` where it is.
        if (sees_all_changes(folder)) state.watch = SearchWatch::start(folder);
        if (!state.watch || !state.watch->sound()) {
          state.watch.reset();
          state.unwatchable = true;
          return a;
        }
      }
      watch = state.watch;
      index = state.index;
    }
    // Every change completed before this search began has been reported once this returns.
    if (!platform::catch_up_with_changes()) return a;
    a.log_pos = watch->position();
    if (watch->sound()) break;
    if (attempt == 1) return a;
  }
  a.watch = watch;
  if (!index || index->generation != memory.generation.load() || index->watch != watch) return a;
  std::vector<WatchReport> reports;
  if (!watch->reports(index->log_pos, a.log_pos, reports)) return a;
  std::vector<char> reread(index->files->size(), 0);
  for (const auto& r : reports) {
    switch (meaning_of(*index, r, reread)) {
      case ReportMeaning::Nothing:
        break;
      case ReportMeaning::Reread:
        a.any_reread = true;
        break;
      case ReportMeaning::NewWalk:
        return a;
      case ReportMeaning::Unwatchable: {
        std::lock_guard<std::mutex> hold(memory.folders_lock);
        FolderState& state = memory.folders[folder];
        state = FolderState{};
        state.unwatchable = true;
        a.watch.reset();
        return a;
      }
    }
  }
  a.index = std::move(index);
  a.reread = std::move(reread);
  return a;
}

// How a file of the index is decided in a search answered from it.
enum class Route : std::uint8_t {
  Skip,     // not UTF-8: no row
  NoPairs,  // a literal query word is missing: no row, nothing compared
  Plain,    // no word within reach of the first typo-tolerant query word: no row, every word compared with it
  Words,    // no row; what it compares comes from its words
  Typo,     // a typo-tolerant row while the phase is open: read only where it is one, for its snippet
  Read,     // may give an exact row, or is not vouched for: read
};

// Which words a typo-tolerant query word is compared with, for one query word at a time: a set
// of the index's words by number, and of the words only files read again hold, by digest.
class ComparedSet {
 public:
  explicit ComparedSet(std::size_t lids) : bits_((lids + 63) / 64, 0) {}
  bool insert_lid(std::uint32_t lid) {
    std::uint64_t& w = bits_[lid >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (lid & 63);
    if (w & bit) return false;
    w |= bit;
    return true;
  }
  bool holds_lid(std::uint32_t lid) const { return (bits_[lid >> 6] >> (lid & 63)) & 1; }
  bool insert_other(std::uint64_t digest) { return others_.insert(digest).second; }

 private:
  std::vector<std::uint64_t> bits_;
  std::unordered_set<std::uint64_t> others_;
};

// Answers a search from a folder's index, with the rows, order, snippets and counters of a
// search that reads every file. Which files may give a row, and which pieces, literal words and
// typo-tolerant words each holds, comes from the postings of the few words that hold any. What
// the typo-tolerant phase compares is worked out over the files in walk order, every query word
// in one pass over each file's words up to the first within its reach, except for the files whose words
// are all compared with the first query word only, where the first of them holding a word pays
// for it. Only files that may give an exact row, that give a typo-tolerant row, or that the
// index does not vouch for are read. False where the query's words cannot be planned, or a file
// read does not agree with its words (the caller then searches file by file).
bool answer_from_index(const FolderIndex& ix, const std::vector<char>& reread, const IndexPlan& m, SearchContext& ctx,
                       const QueryPlan& q, std::size_t threads, std::vector<std::string>& unknown) {
  if (!m.usable) return false;
  const std::vector<Candidate>& files = *ix.files;
  const std::size_t n = files.size();
  const std::size_t lids = ix.lid_count();
  const std::size_t terms = q.terms.size();
  std::vector<std::uint32_t> pieces(n, 0), literals(n, 0), reach(n, 0);
  std::vector<std::uint32_t> lid_reach(lids, 0);
  for (const IndexPlan::Hit& f : m.hits) lid_reach[f.lid] = f.reach;
  {
    // The postings of the words that hold anything, side by side where they are many: a file's
    // bits are set with atomic ors, since several words may name it at once.
    std::size_t bytes = 0;
    for (const IndexPlan::Hit& f : m.hits) bytes += ix.post_start[f.lid + 1] - ix.post_start[f.lid];
    const std::size_t parts = std::clamp<std::size_t>(bytes / 65536, 1, threads);
    auto mark = [&](std::size_t part) {
      for (std::size_t h = m.hits.size() * part / parts; h < m.hits.size() * (part + 1) / parts; ++h) {
        const IndexPlan::Hit& f = m.hits[h];
        ix.for_postings(f.lid, [&](std::uint32_t file) {
          if (parts == 1) {
            pieces[file] |= f.pieces;
            literals[file] |= f.literals;
            reach[file] |= f.reach;
          } else {
            if (f.pieces != 0) std::atomic_ref<std::uint32_t>(pieces[file]).fetch_or(f.pieces, std::memory_order_relaxed);
            if (f.literals != 0) std::atomic_ref<std::uint32_t>(literals[file]).fetch_or(f.literals, std::memory_order_relaxed);
            if (f.reach != 0) std::atomic_ref<std::uint32_t>(reach[file]).fetch_or(f.reach, std::memory_order_relaxed);
          }
          return true;
        });
      }
    };
    std::vector<std::thread> helpers;
    for (std::size_t part = 1; part < parts; ++part) helpers.emplace_back(mark, part);
    mark(0);
    for (auto& t : helpers) t.join();
  }
  std::vector<Route> route(n);
  std::vector<std::uint32_t> slot(n, kNoLid);
  std::vector<std::uint32_t> to_read;  // in walk order
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t vouched = ix.vouched[i];
    Route r;
    if (vouched == kNotVouched || reread[i]) {
      r = Route::Read;
    } else if (vouched == kVouchedNotText) {
      r = Route::Skip;
    } else if (pieces[i] == m.all_pieces) {
      r = Route::Read;
    } else if (literals[i] == m.all_literals && (terms == 0 || (reach[i] & m.all_terms) == m.all_terms)) {
      r = Route::Typo;
    } else if (literals[i] != m.all_literals) {
      r = Route::NoPairs;
    } else if ((reach[i] & 1) == 0) {
      r = Route::Plain;
    } else {
      r = Route::Words;
    }
    route[i] = r;
    if (r == Route::Read) {
      slot[i] = static_cast<std::uint32_t>(to_read.size());
      to_read.push_back(static_cast<std::uint32_t>(i));
      if (vouched == kNotVouched || reread[i]) unknown.push_back(files[i].path);
    }
  }
  // The files to read, on parallel readers; for those not vouched for, what their typo-tolerant
  // phase compared.
  std::vector<FileOutcome> outcomes(to_read.size());
  std::vector<std::vector<std::pair<std::uint64_t, std::uint32_t>>> compared(to_read.size());
  auto run_parallel = [&](std::size_t count, auto&& one) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto work = [&] {
      Scratch scratch;
      for (std::size_t j; (j = next.fetch_add(1)) < count;) {
        try {
          one(j, scratch);
        } catch (...) {
          std::lock_guard<std::mutex> hold(failure_lock);
          failure = std::current_exception();
        }
      }
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < std::min(threads, count); ++t) helpers.emplace_back(work);
    work();
    for (auto& t : helpers) t.join();
    if (failure) std::rethrow_exception(failure);
  };
  // A query of one piece, nothing around it, stands first in the first of a file's words (in the
  // order of their first occurrence) that holds it, and at that word's first place: no word before
  // holds it, and it holds no white space. There only that word is searched.
  const bool one_piece = m.all_pieces == 1 && split_words(ctx.query).front().bytes == ctx.query.size();
  std::vector<char> lid_holds;
  if (one_piece) {
    lid_holds.assign(lids, 0);
    for (const IndexPlan::Hit& f : m.hits) lid_holds[f.lid] = static_cast<char>(f.pieces & 1);
  }
  // False once a file vouched for is read with other bytes than were learnt: changed without a
  // report reaching the watch yet, so the index cannot answer (the search goes the way that
  // checks every file).
  std::atomic<bool> as_learnt{true};
  run_parallel(to_read.size(), [&](std::size_t j, Scratch& scratch) {
    const std::size_t i = to_read[j];
    std::size_t used = 0;
    if (!read_into(files[i].path, scratch.file, used)) return;
    const std::string_view text(scratch.file.data(), used);
    // A file vouched for is the one learnt: the pass over its bytes is not made again, unless what
    // was read is plainly not what was learnt.
    if (ix.vouched[i] != kNotVouched && !reread[i] && used != static_cast<std::size_t>(ix.known[i]->stamp.size)) {
      as_learnt = false;
      return;
    }
    const bool vouched = ix.vouched[i] == kVouchedText && !reread[i];
    const TextFacts* facts = vouched ? &ix.known[i]->facts : nullptr;
    if (vouched && one_piece && pieces[i] == m.all_pieces) {
      std::size_t index = 0;
      for (const std::uint8_t *p = ix.file_lids.data() + ix.lid_start[i], *end = ix.file_lids.data() + ix.lid_start[i + 1];
           p < end && !lid_holds[get_varint(p)];) {
        ++index;
      }
      const KnownFile& k = *ix.known[i];
      const std::size_t from = index < k.words.size() ? k.start_of(index) : text.size();
      RawWord w;
      if (from < text.size() && WordCursor(text.substr(from)).next(w) && w.begin == 0) {
        FileText word(text.substr(from, w.end), *facts);
        if (auto at = first_occurrence(word, q.whole)) {
          FileOutcome& out = outcomes[j];
          out.readable = true;
          out.exact = true;
          out.row.snippet = snippet_between(text, from + at->begin, from + at->end);
          name_row(out, files[i].path, files[i].name);
          return;
        }
      }
      // Not where the words say: decided from the whole text, as any file.
    }
    decide_file(text, q, true, KeySink{.digests = &compared[j]}, scratch, outcomes[j], nullptr, facts);
    name_row(outcomes[j], files[i].path, files[i].name);
  });
  if (!as_learnt) return false;
  // Where each file's comparisons come from: its words (found from memory), the words its text
  // handed over (files not vouched for), or none.
  enum class Pairs : std::uint8_t { None, Words, Text };
  std::vector<Pairs> pairs(n, Pairs::None);
  for (std::size_t i = 0; i < n; ++i) {
    switch (route[i]) {
      case Route::Plain:
      case Route::Words:
      case Route::Typo:
        pairs[i] = Pairs::Words;
        break;
      case Route::Read: {
        const FileOutcome& o = outcomes[slot[i]];
        if (!o.readable || o.exact || !o.typo_checked) break;
        if (ix.vouched[i] != kNotVouched && !reread[i]) {
          if (literals[i] == m.all_literals) pairs[i] = Pairs::Words;
        } else {
          pairs[i] = Pairs::Text;
        }
        break;
      }
      default:
        break;
    }
  }
  auto lid_of_digest = [&](std::uint64_t d) {
    auto it = std::lower_bound(ix.lid_by_digest.begin(), ix.lid_by_digest.end(), std::pair<std::uint64_t, std::uint32_t>{d, 0});
    return it != ix.lid_by_digest.end() && it->first == d ? it->second : kNoLid;
  };
  // What each file adds to the budget: the comparisons no file before it made. A query word t is
  // compared with a file's words up to the first within its reach, once every query word before
  // it was found there; a file where t is not found compares all its words with it. Where those
  // files hold many words, the first of them holding a word is found by the word's postings
  // ("whole" files); the other files are passed over in walk order. Side by side, range by range,
  // every query word in the same pass: each range notes the words it compares first, and the
  // ranges are then taken in walk order.
  const std::size_t ranges = std::clamp<std::size_t>(n / 4096, 1, threads);
  auto scanned = [&](std::size_t i, std::size_t t) {
    const auto before = static_cast<std::uint32_t>((std::uint64_t{1} << t) - 1);
    return pairs[i] == Pairs::Words && (reach[i] & before) == before;
  };
  auto whole = [&](std::size_t i, std::size_t t) { return scanned(i, t) && !((reach[i] >> t) & 1); };
  std::vector<char> by_postings(terms, 0);
  for (std::size_t t = 0; t < terms; ++t) {
    std::uint64_t words = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (whole(i, t)) words += ix.word_count[i];
    }
    by_postings[t] = words * 8 > ix.posting_count;
  }
  std::vector<std::vector<std::uint32_t>> first_whole(terms);
  for (std::size_t t = 0; t < terms; ++t) {
    if (by_postings[t]) first_whole[t].assign(lids, kNoLid);
  }
  run_parallel(terms * ranges, [&](std::size_t unit, Scratch&) {
    const std::size_t t = unit / ranges;
    const std::size_t r = unit % ranges;
    if (!by_postings[t]) return;
    for (std::size_t l = lids * r / ranges; l < lids * (r + 1) / ranges; ++l) {
      ix.for_postings(l, [&](std::uint32_t file) {
        if (!whole(file, t)) return true;
        first_whole[t][l] = file;
        return false;
      });
    }
  });
  struct Firsts {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> words;   // (lid, file)
    std::vector<std::pair<std::uint64_t, std::uint32_t>> others;  // (digest, file)
  };
  std::vector<Firsts> firsts(terms * ranges);
  const std::size_t texts = static_cast<std::size_t>(std::count(pairs.begin(), pairs.end(), Pairs::Text));
  // Range by range, every query word in one pass over each file's words: the pass goes as far as
  // the longest prefix any query word compares, each word taken for the query words still being
  // compared there.
  run_parallel(ranges, [&](std::size_t r, Scratch&) {
    const bool packed = terms <= 8 && texts == 0;
    std::vector<ComparedSet> seen;
    seen.reserve(terms);
    for (std::size_t t = 0; t < terms && !packed; ++t) seen.emplace_back(lids);
    // For up to eight query words, by lid: which of them this range compared it with already (low
    // byte) and which it is within reach of (high byte), so that a word costs one look.
    std::vector<std::uint16_t> state;
    if (packed) {
      state.resize(lids);
      for (std::size_t l = 0; l < lids; ++l) state[l] = static_cast<std::uint16_t>((lid_reach[l] & 0xFF) << 8);
    }
    auto take = [&](std::size_t t, std::uint32_t lid, std::size_t file) {
      // A word a whole file before this one holds is paid for by that file.
      if (by_postings[t] && first_whole[t][lid] < file) return;
      if (seen[t].insert_lid(lid)) firsts[t * ranges + r].words.emplace_back(lid, static_cast<std::uint32_t>(file));
    };
    for (std::size_t i = n * r / ranges; i < n * (r + 1) / ranges; ++i) {
      if (pairs[i] == Pairs::Words) {
        std::uint32_t comparing = 0;
        for (std::size_t t = 0; t < terms; ++t) {
          if (scanned(i, t) && !(by_postings[t] && whole(i, t))) comparing |= std::uint32_t{1} << t;
        }
        const std::uint8_t* const end = ix.file_lids.data() + ix.lid_start[i + 1];
        const std::uint8_t* p = ix.file_lids.data() + ix.lid_start[i];
        if (!state.empty()) {
          while (comparing != 0 && p < end) {
            const auto lid = static_cast<std::uint32_t>(get_varint(p));
            std::uint16_t& st = state[lid];
            if (const std::uint32_t fresh = comparing & ~std::uint32_t{st} & 0xFF; fresh != 0) {
              st = static_cast<std::uint16_t>(st | fresh);
              for (std::uint32_t left = fresh; left != 0; left &= left - 1) {
                const auto t = static_cast<std::size_t>(__builtin_ctz(left));
                if (!(by_postings[t] && first_whole[t][lid] < i)) firsts[t * ranges + r].words.emplace_back(lid, static_cast<std::uint32_t>(i));
              }
            }
            // A query word stops at the first word within its reach, that word compared.
            comparing &= ~(std::uint32_t{st} >> 8);
          }
          continue;
        }
        while (comparing != 0 && p < end) {
          const auto lid = static_cast<std::uint32_t>(get_varint(p));
          for (std::uint32_t left = comparing; left != 0; left &= left - 1) take(static_cast<std::size_t>(__builtin_ctz(left)), lid, i);
          comparing &= ~lid_reach[lid];
        }
      } else if (pairs[i] == Pairs::Text) {
        for (std::size_t t = 0; t < terms; ++t) {
          const std::uint32_t bit = std::uint32_t{1} << t;
          for (const auto& [digest, with] : compared[slot[i]]) {
            if (!(with & bit)) continue;
            const std::uint32_t lid = lid_of_digest(digest);
            if (lid != kNoLid) {
              take(t, lid, i);
            } else if (seen[t].insert_other(digest)) {
              firsts[t * ranges + r].others.emplace_back(digest, static_cast<std::uint32_t>(i));
            }
          }
        }
      }
    }
  });
  std::vector<std::vector<std::uint32_t>> added_by_term(terms);
  run_parallel(terms, [&](std::size_t t, Scratch&) {
    std::vector<std::uint32_t>& added = added_by_term[t];
    added.assign(n, 0);
    ComparedSet seen(lids);
    for (std::size_t r = 0; r < ranges; ++r) {
      for (const auto& [lid, file] : firsts[t * ranges + r].words) {
        if (seen.insert_lid(lid)) ++added[file];
      }
      for (const auto& [digest, file] : firsts[t * ranges + r].others) {
        if (seen.insert_other(digest)) ++added[file];
      }
    }
    if (by_postings[t]) {
      for (std::size_t l = 0; l < lids; ++l) {
        if (first_whole[t][l] != kNoLid && !seen.holds_lid(static_cast<std::uint32_t>(l))) ++added[first_whole[t][l]];
      }
    }
  });
  std::size_t from_memory = 0;
  // Rows come only from files read and from typo-tolerant rows, which the cap bounds.
  ctx.results.reserve(ctx.results.size() + to_read.size() + kMaxFuzzyHits);
  std::vector<std::pair<std::size_t, std::uint32_t>> to_snip;  // (row, file) of typo rows from words
  for (std::size_t i = 0; i < n; ++i) {
    FileOutcome here;
    FileOutcome* o = &here;
    switch (route[i]) {
      case Route::Skip:
        ++from_memory;
        continue;
      case Route::NoPairs:
      case Route::Plain:
      case Route::Words:
        here.readable = true;
        here.typo_checked = true;
        ++from_memory;
        break;
      case Route::Typo:
        here.readable = true;
        here.typo_checked = true;
        here.typo_match = true;
        break;
      case Route::Read:
        o = &outcomes[slot[i]];
        break;
    }
    std::uint64_t cost = 0;
    for (std::size_t t = 0; t < terms; ++t) cost += added_by_term[t][i];
    const std::size_t rows = ctx.results.size();
    apply_counted(*o, ctx, &cost);
    if (route[i] == Route::Typo) {
      if (ctx.results.size() > rows) {
        to_snip.emplace_back(rows, static_cast<std::uint32_t>(i));
      } else {
        ++from_memory;  // passed over once the phase had closed
      }
    }
  }
  // The snippets of the typo-tolerant rows found from words: only those files are read.
  std::atomic<bool> agreed{true};
  run_parallel(to_snip.size(), [&](std::size_t j, Scratch& scratch) {
    const auto [row, i] = to_snip[j];
    FileOutcome out;
    std::size_t used = 0;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> discarded;
    if (read_into(files[i].path, scratch.file, used)) {
      decide_file(std::string_view(scratch.file.data(), used), q, true, KeySink{.digests = &discarded}, scratch,
                  out);
    }
    if (!out.typo_match || out.exact) {
      agreed = false;  // changed without a report reaching the watch
      return;
    }
    name_row(out, files[i].path, files[i].name);
    out.row.fuzzy = true;
    ctx.results[row] = std::move(out.row);
  });
  if (!agreed) return false;
  ctx.files_from_memory = from_memory;
  ctx.answered_from_index = true;
  return true;
}

}  // namespace

namespace {

struct LearnJob {
  std::string folder;
  std::shared_ptr<const std::vector<Candidate>> walk;  // every file the search walked
  std::vector<std::string> paths;                      // those it did not know
  // Where the folder is watched: the watch, and its reports when the walk began; the folder's
  // index is built from the walk once the files are learnt.
  std::shared_ptr<SearchWatch> watch;
  std::size_t log_pos = 0;
  // It knew none of the walk's files: the learner lists them itself, so the search need not.
  bool knew_none = false;
};

// Files below the folder that its walk no longer found leave the memory.
void forget_left_files(SearchMemory& memory, const LearnJob& job) {
  std::unordered_set<std::string_view> walked;
  walked.reserve(job.walk->size());
  for (const auto& f : *job.walk) walked.insert(f.path);
  const std::string below = job.folder.ends_with('/') ? job.folder : job.folder + "/";
  for (auto it = memory.files.begin(); it != memory.files.end();) {
    if (it->first.starts_with(below) && !walked.contains(it->first)) {
      memory.word_refs -= it->second->words.size();
      it = memory.files.erase(it);
    } else {
      ++it;
    }
  }
}

// Reads the files the search did not know and adds their words to the memory. Each is stat'ed
// before it is read, so that what is remembered is never newer than its stamp.
void learn_files(SearchMemory& memory, const LearnJob& job, std::size_t threads) {
  {
    std::lock_guard<std::mutex> hold(memory.lock);
    forget_left_files(memory, job);
  }
  std::atomic<std::size_t> next{0};
  auto learn = [&] {
    constexpr std::size_t kBatch = 64;
    std::string buffer;
    SeenWords seen;
    struct Learnt {
      const std::string* path;
      KnownFile file;
      std::string words;
    };
    std::vector<Learnt> batch;
    for (;;) {
      const std::size_t from = next.fetch_add(kBatch);
      if (from >= job.paths.size() || memory.cancel) return;
      batch.clear();
      for (std::size_t i = from; i < std::min(from + kBatch, job.paths.size()); ++i) {
        Learnt l{&job.paths[i], {}, {}};
        l.file.read_at_ns = wall_clock_ns();
        l.file.seq = search_watch_clock();
        std::size_t used = 0;
        if (!stamp_of(job.paths[i], l.file.stamp) || !read_into(job.paths[i], buffer, used)) continue;
        const std::string_view text(buffer.data(), used);
        l.file.facts = scan_text(text);
        l.file.valid = l.file.facts.valid;
        if (l.file.valid) learn_words(text, seen, l.words, l.file.starts);
        batch.push_back(std::move(l));
      }
      std::lock_guard<std::mutex> hold(memory.lock);
      for (auto& l : batch) {
        auto k = std::make_shared<KnownFile>(std::move(l.file));
        k->starts.shrink_to_fit();
        const std::string_view words = l.words;
        for (std::size_t at = 0; at < words.size();) {
          const std::size_t end = words.find(' ', at);
          k->words.push_back(memory.vocabulary.intern(words.substr(at, end - at)));
          at = end + 1;
        }
        auto& slot = memory.files[*l.path];
        if (slot) memory.word_refs -= slot->words.size();
        memory.word_refs += k->words.size();
        slot = std::move(k);
      }
      if (memory.word_refs > kSearchMemoryMaxWordRefs) memory.clear();
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(learn);
  learn();
  for (auto& t : helpers) t.join();
}

// Builds the index of a watched folder from a search's walk, learning first the files the memory
// holds but cannot vouch for (read before the watch began, or reported since), and gives it to
// the folder unless its watch has been replaced meanwhile.
void index_folder(SearchMemory& memory, const LearnJob& job) {
  std::vector<std::string> relearn;
  auto ix = build_index(memory, job.watch, job.walk, job.log_pos, &relearn);
  if (ix && !relearn.empty() && !memory.cancel) {
    LearnJob again{job.folder, job.walk, std::move(relearn), nullptr, 0};
    learn_files(memory, again, kSearchMemoryLearners);
    ix = build_index(memory, job.watch, job.walk, job.log_pos, nullptr);
  }
  if (!ix || memory.cancel) return;
  {
    std::lock_guard<std::mutex> hold(memory.folders_lock);
    auto it = memory.folders.find(job.folder);
    if (it != memory.folders.end() && it->second.watch == job.watch && ix->generation == memory.generation.load()) {
      std::swap(it->second.index, ix);
    }
  }
  ix.reset();
  // Building left large tables freed (and an earlier index, dropped just now): give their pages back.
  malloc_trim(0);
}

// Starts learning what a search did not know, unless a learner is still at work (the next
// search then asks for what is left).
void start_learning(SearchMemory& memory, std::unique_ptr<LearnJob> job) {
  std::lock_guard<std::mutex> hold(memory.learner_lock);
  if (memory.learning) return;
  if (memory.learner.joinable()) memory.learner.join();
  memory.learning = true;
  try {
    memory.learner = std::thread([&memory, job = std::shared_ptr<LearnJob>(std::move(job))] {
      try {
        if (job->knew_none) {
          job->paths.reserve(job->walk->size());
          for (const auto& f : *job->walk) job->paths.push_back(f.path);
        }
        learn_files(memory, *job, kSearchMemoryLearners);
        if (job->watch && !memory.cancel) index_folder(memory, *job);
      } catch (...) {
        // Memory is only ever a shortcut: what could not be learnt is read by the next search.
      }
      memory.learning = false;
    });
  } catch (const std::system_error&) {
    memory.learning = false;
  }
}

}  // namespace

void settle_search_memory() { search_memory().settle(); }

void forget_search_memory() {
  SearchMemory& memory = search_memory();
  memory.cancel = true;
  memory.settle();
  memory.cancel = false;
  std::lock_guard<std::mutex> hold(memory.lock);
  memory.clear();
  // A folder that could not be watched may be watched now.
  std::lock_guard<std::mutex> folders(memory.folders_lock);
  std::erase_if(memory.folders, [](const auto& f) { return f.second.unwatchable; });
}

void set_search_memory_racy_window(std::int64_t ns) { g_racy_window_ns.store(ns); }

void set_search_readers_leave_typo_phase(bool leave) { g_readers_leave_typo_phase.store(leave); }

namespace {

// The folder's last answer, where it answers this search.
bool answer_again(SearchMemory& memory, const std::string& folder, const FolderAccess& access, SearchContext& ctx) {
  if (!access.watch) return false;
  std::shared_ptr<const LastAnswer> last;
  {
    std::lock_guard<std::mutex> hold(memory.folders_lock);
    auto it = memory.folders.find(folder);
    if (it != memory.folders.end()) last = it->second.last_answer;
  }
  if (!last || last->query != ctx.query || last->budget != ctx.budget || last->watch != access.watch ||
      last->log_pos != access.log_pos || last->generation != memory.generation.load() || !ctx.results.empty() ||
      ctx.comparisons != 0 || ctx.fuzzy_hits != 0) {
    return false;
  }
  ctx.results.resize(last->fuzzy.size());
  std::size_t at = 0;
  auto take = [&](std::string& out, std::size_t end) {
    out.assign(last->texts, at, end - at);
    at = end;
  };
  for (std::size_t r = 0; r < ctx.results.size(); ++r) {
    SearchHit& hit = ctx.results[r];
    take(hit.path, last->ends[3 * r]);
    take(hit.name, last->ends[3 * r + 1]);
    take(hit.snippet, last->ends[3 * r + 2]);
    hit.fuzzy = last->fuzzy[r] != 0;
  }
  ctx.comparisons = last->comparisons;
  ctx.fuzzy_hits = last->fuzzy_hits;
  ctx.typo_stopped_early = last->typo_stopped_early;
  ctx.files_from_memory = last->files_from_memory;
  ctx.answered_from_index = true;
  return true;
}

// Keeps a search's answer for the folder, unless it is too large or the folder's watch changed.
void keep_answer(SearchMemory& memory, const std::string& folder, const FolderAccess& access, const SearchContext& ctx,
                 std::uint64_t generation) {
  if (!access.watch) return;
  std::size_t bytes = 0, text_bytes = 0;
  for (const auto& r : ctx.results) text_bytes += r.path.size() + r.name.size() + r.snippet.size();
  bytes = text_bytes + ctx.results.size() * sizeof(SearchHit);
  if (bytes > kLastAnswerMaxBytes) return;
  auto last = std::make_shared<LastAnswer>();
  last->query = ctx.query;
  last->budget = ctx.budget;
  last->watch = access.watch;
  last->log_pos = access.log_pos;
  last->generation = generation;
  last->texts.reserve(text_bytes);
  last->ends.reserve(3 * ctx.results.size());
  last->fuzzy.reserve(ctx.results.size());
  for (const auto& r : ctx.results) {
    for (const std::string* text : {&r.path, &r.name, &r.snippet}) {
      last->texts.append(*text);
      last->ends.push_back(last->texts.size());
    }
    last->fuzzy.push_back(r.fuzzy ? 1 : 0);
  }
  last->comparisons = ctx.comparisons;
  last->fuzzy_hits = ctx.fuzzy_hits;
  last->typo_stopped_early = ctx.typo_stopped_early;
  last->files_from_memory = ctx.files_from_memory;
  std::lock_guard<std::mutex> hold(memory.folders_lock);
  auto it = memory.folders.find(folder);
  if (it != memory.folders.end() && it->second.watch == access.watch && generation == memory.generation.load()) {
    it->second.last_answer = std::move(last);
  }
}

}  // namespace

void fuzzy_search_dir(const std::string& folder, SearchContext& ctx) {
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kSearchThreads);
  SearchMemory& memory = search_memory();
  // The watch is in place before the walk, so that nothing changed after the walk goes unseen.
  FolderAccess access = begin_folder(memory, folder);
  if (answer_again(memory, folder, access, ctx)) return;
  const std::uint64_t generation = memory.generation.load();
  const QueryPlan plan = plan_query(ctx);
  if (access.index) {
    // The plan is made over the index's own words: no lock on the memory, and none of the words
    // only other folders hold.
    const std::shared_ptr<const IndexPlan> index_plan = index_plan_for(*access.index, ctx, plan, threads);
    auto job = std::make_unique<LearnJob>();
    const SearchContext before = ctx;
    if (answer_from_index(*access.index, access.reread, *index_plan, ctx, plan, threads, job->paths)) {
      if (!access.index->names_elsewhere) keep_answer(memory, folder, access, ctx, generation);
      // Files read again are learnt, and the index built anew where reports came in since it
      // was, or where files it could not vouch for may have settled since.
      const FolderIndex& ix = *access.index;
      const bool worth = access.any_reread || wall_clock_ns() - ix.built_at_ns > g_racy_window_ns.load();
      if (job->paths.empty() || !worth) return;
      job->folder = folder;
      job->walk = ix.files;
      job->watch = access.watch;
      job->log_pos = access.log_pos;
      start_learning(memory, std::move(job));
      return;
    }
    ctx = before;
  }
  static const MemoryPlan kNoPlan;
  const workspace::TreeWalk how = search_walk();
  bool remembers_files = false;
  {
    std::lock_guard<std::mutex> hold(memory.lock);
    remembers_files = !memory.files.empty();
  }
  if (!remembers_files) {
    // Nothing to look up in the memory: the readers walk the folder themselves and read its first
    // files while the rest is walked.
    workspace::TreeWalkParts parts(folder, how);
    if (parts.size() >= 2) {
      ParallelSearch search(parts, ctx, plan, kNoPlan);
      if (search.run()) {
        std::vector<Candidate> files = search.take_files();
        if (files.empty()) return;
        auto job = std::make_unique<LearnJob>();
        job->knew_none = true;
        job->folder = folder;
        job->walk = std::make_shared<const std::vector<Candidate>>(std::move(files));
        job->watch = access.watch;
        job->log_pos = access.log_pos;
        start_learning(memory, std::move(job));
        return;
      }
    }
  }
  std::vector<Candidate> files = workspace::walk_tree_side_by_side(folder, how, threads);
  if (files.empty()) return;
  std::vector<std::shared_ptr<const KnownFile>> known(files.size());
  std::shared_ptr<const MemoryPlan> memory_plan;
  {
    std::lock_guard<std::mutex> hold(memory.lock);
    // Looked up side by side: a large library's lookups miss the cache one after another.
    std::atomic<bool> found{false};
    if (!memory.files.empty()) {
      const std::size_t parts = std::clamp<std::size_t>(files.size() / 4096, 1, threads);
      auto look_up = [&](std::size_t part) {
        bool any_here = false;
        for (std::size_t i = files.size() * part / parts; i < files.size() * (part + 1) / parts; ++i) {
          if (auto it = memory.files.find(files[i].path); it != memory.files.end()) {
            known[i] = it->second;
            any_here = true;
          }
        }
        if (any_here) found = true;
      };
      std::vector<std::thread> helpers;
      for (std::size_t part = 1; part < parts; ++part) helpers.emplace_back(look_up, part);
      look_up(0);
      for (auto& t : helpers) t.join();
    }
    const bool any = found;
    if (any) memory_plan = memory_plan_for(memory, ctx, plan, threads);
  }
  std::vector<char> unknown;
  {
    ParallelSearch search(files, ctx, plan, known, memory_plan ? *memory_plan : kNoPlan);
    search.run();
    ctx.files_from_memory = search.from_memory();
    unknown = search.unknown();
  }
  auto job = std::make_unique<LearnJob>();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (unknown[i]) job->paths.push_back(files[i].path);
  }
  // A watched folder's walk becomes its index even where every file was known.
  if (job->paths.empty() && !access.watch) return;
  job->folder = folder;
  job->walk = std::make_shared<const std::vector<Candidate>>(std::move(files));
  job->watch = access.watch;
  job->log_pos = access.log_pos;
  start_learning(memory, std::move(job));
}

}  // namespace vellumly::index
