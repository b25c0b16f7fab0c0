// Tokenizer and the eight language analysers. Documents and queries go through exactly these byte
// rules; stored terms depend on them, so changing one silently breaks every stored index.
#include <clocale>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "fulltext/fulltext.h"

namespace {

// ASCII token bytes: letters and digits (the same in the C and every UTF-8 locale), "_" and "-".
struct AsciiTable {
  // Indexed only with bytes below 0x80; both scan loops of the tokenizer test that before the
  // lookup.
  bool tok[128];
  constexpr AsciiTable() : tok() {
    for (int c = 0; c < 128; ++c)
      tok[c] =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
};
constexpr AsciiTable kAscii;

// Decodes the character at p (fresh state); its byte length, or 0 when decoding fails.
inline size_t decode(const char* p, size_t left, size_t mb_max, bool* token) {
  // The state is zeroed for each call, so an undecodable sequence leaves nothing behind that could
  // spoil the next character.
  mbstate_t st{};
  wchar_t wc = 0;
  size_t n = mbrtowc(&wc, p, left < mb_max ? left : mb_max, &st);
  // -1 is an invalid sequence, -2 one still incomplete at the end of the bytes offered, 0 a NUL.
  // *token is not written then, so callers initialise it and look at the length first.
  if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) return 0;
  *token = iswalnum(static_cast<wint_t>(wc)) || wc == L'-' || wc == L'_';
  return n;
}

}  // namespace

// The locale is process-wide and drives MB_CUR_MAX, mbrtowc and iswalnum, so it has to be set
// before the tokenizer meets non-ASCII text. On false the previous locale stays in force.
bool ft_set_locale() {
  return setlocale(LC_ALL, "en_US.UTF-8") != nullptr;
}

// Fills up to kFtMaxTokens slots starting at byte *pos and moves *pos behind the last byte
// consumed, so a long text can be read in several calls. A count below kFtMaxTokens means the text
// is used up. "foo-bar, baz" gives "foo-bar" and "baz". Null text returns 0 and leaves *pos alone.
int ft_tokenize_from(const char* text, size_t length, size_t* pos, FtTokens slots) {
  if (!text) return 0;
  const size_t mb_max = MB_CUR_MAX;
  size_t i = *pos;
  int count = 0;
  while (count < kFtMaxTokens) {
    // 1. Skip to the start of a token.
    size_t start = length;
    while (i < length) {
      unsigned char b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {
        if (kAscii.tok[b]) {
          start = i;
          break;
        }
        ++i;
        continue;
      }
      bool tok = false;
      size_t n = decode(text + i, length - i, mb_max, &tok);
      // Between words an undecodable byte is skipped singly, so decoding can pick up again at the
      // very next byte. Such a byte never starts a token.
      if (n == 0) {
        ++i;
      } else if (tok) {
        start = i;
        break;
      } else {
        i += n;
      }
    }
    // A found token starts below length, so start still being length means that only separators
    // were left.
    if (start == length) break;
    // 2. Extend it; an undecodable byte inside a word stays part of the word.
    while (i < length) {
      unsigned char b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {
        if (!kAscii.tok[b]) break;
        ++i;
        continue;
      }
      bool tok = false;
      size_t n = decode(text + i, length - i, mb_max, &tok);
      // This keeps ISO 8859-1 words whole: in "caf\xE9" the last byte is an incomplete UTF-8
      // sequence, yet the token is all four bytes, and the fold maps below can then turn it into
      // "cafe".
      if (n == 0) {
        ++i;
      } else if (tok) {
        i += n;
      } else {
        break;
      }
    }
    // 3. Store at most 127 bytes of it.
    size_t len = i - start;
    // The cut counts bytes and may fall inside a multi-byte character. i is already past the whole
    // word, so a 200-byte word yields one token of 127 bytes and its tail does not become a second
    // one.
    if (len > kFtTokenBytes - 1) len = kFtTokenBytes - 1;
    memcpy(slots[count], text + start, len);
    slots[count][len] = 0;
    ++count;
  }
  *pos = i;
  return count;
}

// Reads one batch only: pos is discarded, so tokens beyond kFtMaxTokens are dropped.
int ft_tokenize(const char* text, size_t length, FtTokens slots) {
  size_t pos = 0;
  return ft_tokenize_from(text, length, &pos, slots);
}

// ---- normalisers ----

namespace {

inline void lower_ascii(char* t) {
  for (; *t; ++t)
    if (*t >= 'A' && *t <= 'Z') *t = static_cast<char>(*t + 32);
}

// Lower-cases ASCII, then folds ISO 8859-1 bytes through map (0 = unchanged).
struct Fold {
  char to[256];
  // pairs alternates source byte and replacement byte up to the NUL, so its length must be even;
  // an odd one would make the loop step over the terminator.
  constexpr Fold(const char* pairs) : to() {
    for (const char* p = pairs; *p; p += 2) to[static_cast<unsigned char>(p[0])] = p[1];
  }
};

// Replaces one byte by one byte in place, so a token never grows beyond its slot.
inline void fold(char* t, const Fold& f) {
  for (; *t; ++t) {
    unsigned char b = static_cast<unsigned char>(*t);
    if (b >= 'A' && b <= 'Z')
      *t = static_cast<char>(b + 32);
    else if (f.to[b])
      *t = f.to[b];
  }
}

// Each byte has its own literal because a hex escape takes in every hex digit that follows:
// "\xE4a" would be read as one escape. As a replacement is a single byte, "stra\xDFe" becomes
// "strase", with one s.
constexpr Fold kDe(
    "\xE4"
    "a"
    "\xF6"
    "o"
    "\xFC"
    "u"
    "\xDF"
    "s");
constexpr Fold kFr(
    "\xE8"
    "e"
    "\xE9"
    "e"
    "\xEA"
    "e"
    "\xEB"
    "e"
    "\xE0"
    "a"
    "\xE2"
    "a"
    "\xF9"
    "u"
    "\xFB"
    "u"
    "\xF4"
    "o"
    "\xEE"
    "i"
    "\xE7"
    "c");
constexpr Fold kEs(
    "\xE0"
    "a"
    "\xE1"
    "a"
    "\xE8"
    "e"
    "\xE9"
    "e"
    "\xEC"
    "i"
    "\xED"
    "i"
    "\xF2"
    "o"
    "\xF3"
    "o"
    "\xF9"
    "u"
    "\xFA"
    "u"
    "\xF1"
    "n");
constexpr Fold kIt(
    "\xE0"
    "a"
    "\xE1"
    "a"
    "\xE8"
    "e"
    "\xE9"
    "e"
    "\xEC"
    "i"
    "\xED"
    "i"
    "\xF2"
    "o"
    "\xF3"
    "o"
    "\xF9"
    "u"
    "\xFA"
    "u");
constexpr Fold kPt(
    "\xE0"
    "a"
    "\xE1"
    "a"
    "\xE2"
    "a"
    "\xE3"
    "a"
    "\xE9"
    "e"
    "\xEA"
    "e"
    "\xED"
    "i"
    "\xF3"
    "o"
    "\xF4"
    "o"
    "\xF5"
    "o"
    "\xFA"
    "u"
    "\xFC"
    "u"
    "\xE7"
    "c");

// Whole-token comparison against a fixed list; words longer than `longest` cannot match.
template <size_t N>
inline bool in_list(const char* t, const char* const (&words)[N], size_t longest) {
  // strnlen stops one byte past the limit, so a long token is rejected without being measured in
  // full or compared.
  size_t len = strnlen(t, longest + 1);
  if (len > longest) return false;
  for (const char* w : words)
    if (strcmp(t, w) == 0) return true;
  return false;
}

constexpr const char* kStopEn[] = {
    "the",  "and", "of",   "to",   "in",  "for", "on", "with", "by",   "at",   "from", "is",   "was", "are",
    "were", "be",  "been", "have", "has", "had", "a",  "an",   "this", "that", "it",   "they", "we",  "you"};
// These are UTF-8 literals of two bytes per letter, so the three-letter words here take 6 bytes;
// the limit given to in_list counts bytes, not letters.
constexpr const char* kStopAr[] = {"في", "من", "إلى", "على", "عن", "مع", "كان", "هذا"};
constexpr const char* kStopRu[] = {"и", "в", "на", "с", "по", "за", "из"};
constexpr const char* kStopFr[] = {"le", "la", "les", "de",  "des", "du",
                                   "et", "ou", "que", "qui", "est", "sont"};
constexpr const char* kStopDe[] = {"der", "die", "das", "und", "oder", "aber", "mit", "ohne"};
constexpr const char* kStopEs[] = {"el", "la", "los", "las", "y", "o", "de", "en", "por", "para"};
constexpr const char* kStopIt[] = {"il", "lo", "la", "i",  "gli", "le",  "e",  "o",
                                   "di", "a",  "da", "in", "su",  "con", "per"};
constexpr const char* kStopPt[] = {"o",  "a",  "os", "as", "um",  "uma",  "uns", "umas",
                                   "de", "do", "da", "em", "por", "para", "com", "sem"};

}  // namespace

void ft_normalize_en(char* t) {
  lower_ascii(t);
}
void ft_normalize_de(char* t) {
  fold(t, kDe);
}
void ft_normalize_fr(char* t) {
  fold(t, kFr);
}
void ft_normalize_es(char* t) {
  fold(t, kEs);
}
void ft_normalize_it(char* t) {
  fold(t, kIt);
}
void ft_normalize_pt(char* t) {
  fold(t, kPt);
}

// Changes no byte below 0x80, so ASCII capitals keep their case here, unlike in the Latin-script
// normalisers.
void ft_normalize_ru(char* t) {
  for (; *t; ++t) {
    unsigned char b = static_cast<unsigned char>(*t);
    if (b >= 0xC0 && b <= 0xDF) *t = static_cast<char>(b + 0x20);
  }
}

// Folds the UTF-8 pairs D8 A3 and D8 A5 (alef with hamza above or below) to D8 A7, the bare alef,
// so the spellings share one term.
void ft_normalize_ar(char* t) {
  for (; *t; ++t) {
    if (static_cast<unsigned char>(t[0]) != 0xD8) continue;
    // t[0] is not the terminator here, so t[1] is at worst the NUL and stays within the token.
    unsigned char n = static_cast<unsigned char>(t[1]);
    if (n == 0xA3 || n == 0xA5 || n == 0xA7) {
      t[1] = static_cast<char>(0xA7);
      ++t;  // the scan goes on after the rewritten byte
    }
  }
}

// The number must be at least the byte length of the longest word in the list; a longer word added
// without raising it would never match. The comparison is exact, so "The" is no stop word until it
// has been lower-cased.
bool ft_stop_en(const char* t) {
  return in_list(t, kStopEn, 4);
}
bool ft_stop_ar(const char* t) {
  return in_list(t, kStopAr, 6);
}
bool ft_stop_ru(const char* t) {
  return in_list(t, kStopRu, 4);
}
bool ft_stop_fr(const char* t) {
  return in_list(t, kStopFr, 4);
}
bool ft_stop_de(const char* t) {
  return in_list(t, kStopDe, 4);
}
bool ft_stop_es(const char* t) {
  return in_list(t, kStopEs, 4);
}
bool ft_stop_it(const char* t) {
  return in_list(t, kStopIt, 3);
}
bool ft_stop_pt(const char* t) {
  return in_list(t, kStopPt, 4);
}

namespace {
// The table order is the order ft_analyzers hands out. A code, its normaliser and its stop test
// belong together in one row.
constexpr FtAnalyzer kAnalyzers[] = {
    {"en", ft_normalize_en, ft_stop_en}, {"ar", ft_normalize_ar, ft_stop_ar},
    {"ru", ft_normalize_ru, ft_stop_ru}, {"fr", ft_normalize_fr, ft_stop_fr},
    {"de", ft_normalize_de, ft_stop_de}, {"es", ft_normalize_es, ft_stop_es},
    {"it", ft_normalize_it, ft_stop_it}, {"pt", ft_normalize_pt, ft_stop_pt},
};
}  // namespace

const FtAnalyzer* ft_analyzers(int* count) {
  *count = static_cast<int>(sizeof(kAnalyzers) / sizeof(kAnalyzers[0]));
  return kAnalyzers;
}

// Codes match exactly and in lower case: "de" is found, "DE" gives nullptr. The result points into
// the static table, so it stays valid and is not to be freed.
const FtAnalyzer* ft_analyzer_for(std::string_view code) {
  for (const FtAnalyzer& a : kAnalyzers)
    if (code == a.code) return &a;
  return nullptr;
}
