/*
 * Lower-cases UTF-8 text by the full Unicode rules and helps a search rule out texts without
 * lower-casing them. A lower-cased needle is split into its longest ASCII run and, for its other
 * characters, the spellings that lower-case to them; may_hold then looks for these in the raw
 * text. The character facts behind this are read from ICU once, on first use, and shared
 * afterwards. A true from may_hold means only that a match is possible, while a false is meant to
 * be final.
 */
#include "index/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/utf8.hpp"

namespace vellumly::index {

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The root locale's case mapping, made once (it is safe to share between threads).
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}

// Four bytes are the longest UTF-8 form. c must be a valid code point, since the macro does not
// check it.
std::string utf8_of(char32_t c) {
  char buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  return std::string(buf, static_cast<std::size_t>(n));
}

// The characters of c's full lower case; `after_letter` puts c at the end of a word, where a
// capital sigma lower-cases differently.
std::u32string lower_chars(char32_t c, bool after_letter) {
  // Room for the leading letter and a surrogate pair.
  UChar in[3];
  int32_t n = 0;
  // Alone, Σ lower-cases to σ; as "aΣ" it ends a word and gives "aς".
  if (after_letter) in[n++] = u'a';
  U16_APPEND_UNSAFE(in, n, static_cast<UChar32>(c));
  UChar out[16];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t m = u_strToLower(out, 16, in, n, "", &status);
  std::u32string chars;
  if (U_FAILURE(status)) return chars;
  // With a letter in front, unit 0 is that letter and not part of c's lower case.
  for (int32_t i = after_letter ? 1 : 0; i < m;) {
    UChar32 l;
    U16_NEXT(out, i, m, l);
    chars.push_back(static_cast<char32_t>(l));
  }
  return chars;
}

// Every character that changes when lower-cased, with its lower-case forms: read once from ICU.
struct LowerTable {
  CaseFacts facts;
  std::map<char32_t, std::vector<char32_t>> sources;  // lower-case character -> characters giving it
};

const LowerTable& lower_table() {
  static const LowerTable table = [] {
    LowerTable t;
    UErrorCode status = U_ZERO_ERROR;
    const USet* set = u_getBinaryPropertySet(UCHAR_CHANGES_WHEN_LOWERCASED, &status);
    if (U_FAILURE(status)) return t;
    const int32_t ranges = uset_getRangeCount(set);
    for (int32_t r = 0; r < ranges; ++r) {
      UChar32 start = 0, end = 0;
      status = U_ZERO_ERROR;
      uset_getItem(set, r, &start, &end, nullptr, 0, &status);
      for (UChar32 c = start; c <= end; ++c) {
        const auto cc = static_cast<char32_t>(c);
        CaseFacts::Irregular irregular{cc};
        const std::u32string simple(1, static_cast<char32_t>(u_tolower(c)));
        // Trying both positions files Σ under σ as well as under ς.
        for (bool final_form : {false, true}) {
          const std::u32string lower = lower_chars(cc, final_form);
          for (char32_t l : lower) {
            // The Kelvin sign U+212A does this: its lower case is the plain letter k.
            if (l < 0x80) irregular.to_ascii = true;
            auto& from = t.sources[l];
            // Most characters give the same result in both rounds, and this keeps them listed
            // once.
            if (std::find(from.begin(), from.end(), cc) == from.end()) from.push_back(cc);
          }
          // İ (U+0130) becomes i and U+0307, two characters for one, so it gets 1 here. Its simple
          // mapping is i alone, which also makes it beyond_simple.
          if (!final_form && lower.size() > 1) irregular.extra_chars = lower.size() - 1;
          if (lower != simple) irregular.beyond_simple = true;
        }
        // A to Z lower-case to ASCII too, so without the first test they would all be listed.
        if (c >= 0x80 && (irregular.to_ascii || irregular.extra_chars > 0 || irregular.beyond_simple)) {
          // The set's ranges come in ascending order, which leaves the list sorted as find_listed
          // needs it.
          t.facts.irregular.push_back(irregular);
          // One bit for the low six bits of the character: U+0130 sets bit 48. A clear bit proves
          // that a character is not listed; a set bit proves nothing, because characters 64 apart
          // share it.
          t.facts.filter |= std::uint64_t{1} << (cc & 63);
        }
      }
    }
    return t;
  }();
  return table;
}

inline unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// Folds only a, so the second text must already be lower case: a capital in it would never match.
// Both must have n readable bytes.
bool equal_ascii_ci(const unsigned char* a, const unsigned char* lower, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace

// Works on UTF-8 directly: search lower-cases every file it reads, and a detour through UTF-16
// would double that cost.
void to_lower_full_into(std::string_view text, std::string& out) {
  // Most notes are plain ASCII: lower-case those without the Unicode machinery.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // assign can reuse the storage out already has, so a caller may pass one buffer for many
    // texts.
    out.assign(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return;
  }
  // Lower case can be longer: İ takes two bytes and its lower case three. The spare bytes avoid a
  // second call when the growth is small. text must not point into out, as resizing may move or
  // overwrite its bytes.
  out.resize(text.size() + 16);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &status);
  // On overflow ICU still returns the full length needed, so the second call gets exactly that
  // much room. The missing space for a terminating zero is only a warning, which U_FAILURE does
  // not count.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(n));
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(root_case_map(), out.data(), n, text.data(), static_cast<int32_t>(text.size()), &status);
  }
  // Text that ICU cannot map is handed on unchanged instead of failing the caller.
  if (U_FAILURE(status)) {
    out.assign(text);
    return;
  }
  out.resize(static_cast<std::size_t>(n));
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  to_lower_full_into(text, out);
  return out;
}

const CaseFacts& case_facts() { return lower_table().facts; }

const CaseFacts::Irregular* CaseFacts::find_listed(char32_t c) const {
  // Binary search, valid only while the list is sorted by c. The result points into this object's
  // list and is null when c is not listed.
  auto it = std::lower_bound(irregular.begin(), irregular.end(), c, [](const Irregular& i, char32_t v) { return i.c < v; });
  return it != irregular.end() && it->c == c ? &*it : nullptr;
}

std::vector<std::string> lower_case_sources(char32_t c) {
  std::vector<std::string> out;
  // c stands for itself only if lower-casing leaves it alone. For k the result is k, K and the
  // Kelvin sign; for U+0307 it is U+0307 and İ, whose lower case contains it.
  if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) out.push_back(utf8_of(c));
  const auto& sources = lower_table().sources;
  if (auto it = sources.find(c); it != sources.end()) {
    for (char32_t s : it->second) {
      if (s != c) out.push_back(utf8_of(s));
    }
  }
  return out;
}

// Expects text that is already lower case and does not lower-case it again.
FoldedNeedle fold_needle(std::string lowered) {
  FoldedNeedle n;
  n.lowered = std::move(lowered);
  const std::string_view s = n.lowered;
  // An ASCII needle is its own run and needs no forms, so may_hold has just one search to do.
  n.ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (n.ascii) {
    n.ascii_run = n.lowered;
    return n;
  }
  if (!common::is_valid_utf8(s)) {
    // Broken UTF-8 has no characters to look up, so may_hold lets every text through for such a
    // needle.
    n.checkable = false;
    return n;
  }
  std::size_t run_start = 0;
  std::vector<char32_t> seen;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  // Goes up to len so that the last run is closed too. "straße" has the runs "stra" and "e"; the
  // first is kept, and ß adds one set of forms, ß and ẞ.
  for (int32_t i = 0; i <= len;) {
    if (i == len || p[i] >= 0x80) {
      const auto at = static_cast<std::size_t>(i);
      if (at - run_start > n.ascii_run.size()) n.ascii_run = std::string(s.substr(run_start, at - run_start));
      if (i == len) break;
      UChar32 c;
      U8_NEXT(p, i, len, c);
      // U8_NEXT has moved i past the character, so the next run begins here. This must happen
      // before the check for repeats, whose continue would otherwise leave the old start in place.
      run_start = static_cast<std::size_t>(i);
      const auto cc = static_cast<char32_t>(c);
      if (std::find(seen.begin(), seen.end(), cc) != seen.end()) continue;
      seen.push_back(cc);
      n.forms.push_back(lower_case_sources(cc));
    } else {
      ++i;
    }
  }
  return n;
}

bool may_hold(std::string_view text, bool lowers_to_ascii, const FoldedNeedle& n) {
  if (!n.checkable) return true;
  // If the text has a character that lower-cases to ASCII, the run may be spelt with it, as k with
  // the Kelvin sign, and a plain ASCII search would wrongly rule the text out.
  if (!lowers_to_ascii && !n.ascii_run.empty() && find_ascii_ci(text, n.ascii_run) == std::string_view::npos) {
    return false;
  }
  // Each character needs one of its forms somewhere in the text. Order and distance are not looked
  // at, so "ß" far from "stra" still passes for "straße".
  for (const auto& forms : n.forms) {
    const bool any = std::any_of(forms.begin(), forms.end(), [&](const std::string& f) {
      return memmem(text.data(), text.size(), f.data(), f.size()) != nullptr;
    });
    if (!any) return false;
  }
  return true;
}

// Looks for candidates where the first and the last byte of the needle both fit, sixteen
// positions at a time, and compares only those.
std::size_t find_ascii_ci(std::string_view hay_text, std::string_view needle_text) {
  const auto* hay = reinterpret_cast<const unsigned char*>(hay_text.data());
  const auto* needle = reinterpret_cast<const unsigned char*>(needle_text.data());
  const std::size_t n = hay_text.size();
  const std::size_t m = needle_text.size();
  // An empty needle is found at 0, even in an empty text; the code below reads needle[0] and
  // relies on this.
  if (m == 0) return 0;
  if (m > n) return std::string_view::npos;
  const unsigned char first = needle[0];
  const unsigned char last = needle[m - 1];
  // The number of possible starts: 20 bytes and a needle of 3 give 18. The vector loop then takes
  // starts 0 to 15 and the last loop 16 and 17.
  const std::size_t positions = n - m + 1;
  std::size_t i = 0;
#if defined(__SSE2__)
  // A letter matches either case: setting bit 0x20 folds A–Z onto a–z (and some punctuation
  // onto other punctuation, which the full comparison then refuses).
  auto fold_of = [](unsigned char c) { return (c >= 'a' && c <= 'z') ? 0x20 : 0x00; };
  // A needle byte that is no letter gets no fold, so it is compared exactly.
  const __m128i first_fold = _mm_set1_epi8(static_cast<char>(fold_of(first)));
  const __m128i last_fold = _mm_set1_epi8(static_cast<char>(fold_of(last)));
  const __m128i first_v = _mm_set1_epi8(static_cast<char>(first));
  const __m128i last_v = _mm_set1_epi8(static_cast<char>(last));
  // Sixteen starts must remain, which also keeps the second load inside the text: its last byte, i
  // + m + 14, is at most n - 1.
  for (; i + 16 <= positions; i += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i)), first_fold);
    const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + m - 1)), last_fold);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first_v), _mm_cmpeq_epi8(b, last_v))));
    // Bit k stands for start i + k. Taking the lowest bit first returns the leftmost match, and
    // mask & (mask - 1) clears that bit: 0110 becomes 0100.
    while (mask != 0) {
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (equal_ascii_ci(hay + i + bit, needle, m)) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  // Takes the starts left over by the vector loop, or all of them where SSE2 is not available.
  for (; i < positions; ++i) {
    if (ascii_lower(hay[i]) == first && equal_ascii_ci(hay + i, needle, m)) return i;
  }
  return std::string_view::npos;
}

}  // namespace vellumly::index
