// The document query engine. Everything works on the stored texts in place: paths are walked
// byte by byte, members a query needs are found in one pass over the document's top level, and
// the per-thread scratch (sort heap, id order, group table) is reused so a query allocates nothing
// per document.
#include "docstore/query.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "docstore/field_index.h"
#include "docstore/store.h"

namespace {

// Page 1 and limit 20 are the defaults of parse_params(), so this reads like an ordinary page
// without matches.
constexpr std::string_view kEmptyAnswer =
    "{\"results\":[],\"total\":0,\"page\":1,\"limit\":20,\"total_pages\":0}";
constexpr size_t kMaxPath = 511;
constexpr uint32_t kPageCap = 10000;  // page paging keeps at most this many matches
constexpr int kMaxFilters = 16;
constexpr int kMaxSpecs = 16;
constexpr int kMaxSlots = 8;
// Has to be a power of two: aggregate() masks hashes with kGroupSlots - 1.
constexpr int kGroupSlots = 4096;

inline bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline const char* skip_blanks(const char* p, const char* end) {
  while (p < end && blank(*p)) ++p;
  return p;
}
// Folds ASCII letters only; bytes of multi-byte UTF-8 characters pass unchanged.
inline unsigned char lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c;
}

// p is just after an opening quote: the position after the closing quote, nullptr when the string
// does not end before `end`. A quote preceded by an odd run of backslashes is escaped.
const char* skip_string_memchr(const char* p, const char* end) {
  while (p < end) {
    const char* q = static_cast<const char*>(memchr(p, '"', static_cast<size_t>(end - p)));
    if (!q) return nullptr;
    // In a\" one backslash precedes the quote, so the string goes on; in a\\" there are two, which
    // form an escaped backslash, and the quote closes the string.
    size_t run = 0;
    for (const char* b = q; b > p && b[-1] == '\\'; --b) ++run;
    if ((run & 1) == 0) return q + 1;
    p = q + 1;
  }
  return nullptr;
}

// The same, 32 bytes at a time while a whole block fits: most strings (member names, short
// values) end in their first block, where a library call per string would cost more than the scan.
__attribute__((target("avx2"))) const char* skip_string_avx2(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  // Kept because the run of backslashes before a quote can begin in an earlier block.
  const char* from = p;
  while (end - p >= 32) {
    unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), quote)));
    // Visits the quotes of the block from left to right, clearing the lowest set bit each time.
    for (; bits; bits &= bits - 1) {
      const char* q = p + __builtin_ctz(bits);
      size_t run = 0;
      for (const char* b = q; b > from && b[-1] == '\\'; --b) ++run;
      if ((run & 1) == 0) return q + 1;
    }
    p += 32;
  }
  // Fewer than 32 bytes left: a quote found here may still be escaped by backslashes before p.
  while (p < end) {
    const char* q = static_cast<const char*>(memchr(p, '"', static_cast<size_t>(end - p)));
    if (!q) return nullptr;
    size_t run = 0;
    for (const char* b = q; b > from && b[-1] == '\\'; --b) ++run;
    if ((run & 1) == 0) return q + 1;
    p = q + 1;
  }
  return nullptr;
}

inline const char* skip_string(const char* p, const char* end) {
  // The processor is asked once; the answer is kept for later calls.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? skip_string_avx2(p, end) : skip_string_memchr(p, end);
}

JsonKind kind_of(std::string_view v) {
  // Only the first byte decides. Objects, arrays and empty text fall under kNumber, and callers
  // find out by failing to read a number from them.
  if (v.empty()) return JsonKind::kNumber;
  switch (v[0]) {
    case '"':
      return JsonKind::kString;
    case 'n':
      return JsonKind::kNull;
    case 't':
    case 'f':
      return JsonKind::kBool;
    default:
      return JsonKind::kNumber;
  }
}

inline JsonValue value_view(const char* p, const char* end) {
  const char* e = json_value_end(p, end);
  // Leading blanks are dropped so that kind_of() sees the value's first byte.
  p = skip_blanks(p, e);
  std::string_view t(p, static_cast<size_t>(e - p));
  return JsonValue{t, kind_of(t)};
}

// Walks the members of the object whose "{" is at p.
class Members {
 public:
  // Requires that p is at the opening brace, which is stepped over without a check.
  Members(const char* p, const char* end) : p_(p + 1), end_(end) {}
  // The next member's raw key text (between its quotes) and value bounds; false at the end or at
  // anything malformed.
  bool next(std::string_view* key, const char** vstart, const char** vend) {
    const char* p = skip_blanks(p_, end_);
    if (p >= end_ || *p != '"') return false;
    const char* ke = skip_string(p + 1, end_);
    if (!ke) return false;
    *key = std::string_view(p + 1, static_cast<size_t>(ke - 1 - (p + 1)));
    p = skip_blanks(ke, end_);
    if (p >= end_ || *p != ':') return false;
    p = skip_blanks(p + 1, end_);
    *vstart = p;
    *vend = json_value_end(p, end_);
    p = skip_blanks(*vend, end_);
    // A missing comma is let through; the next call then stops unless a quote follows.
    if (p < end_ && *p == ',') ++p;
    p_ = p;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

// The element `index` of the array whose "[" is at p, or nullptr.
const char* array_element(const char* p, const char* end, uint32_t index) {
  // For index 1 in [10, 20] the first round skips 10 and its comma, and the second returns the
  // start of 20. A negative answer comes as soon as the array ends or a comma is missing.
  ++p;
  for (uint32_t i = 0;; ++i) {
    p = skip_blanks(p, end);
    if (p >= end || *p == ']') return nullptr;
    if (i == index) return p;
    p = skip_blanks(json_value_end(p, end), end);
    if (p >= end || *p != ',') return nullptr;
    ++p;
  }
}

// The leading decimal digits of seg; false when they do not fit 32 bits.
bool parse_index(std::string_view seg, uint32_t* out) {
  uint64_t v = 0;
  // Segments are sent here only when they start with a digit, so "2abc" reads as 2 and the case
  // without digits does not arise.
  for (char c : seg) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// Reads the first 63 bytes of a value as a number; false when nothing can be read.
bool json_read_number(std::string_view v, double* out) {
  if (v.empty()) return false;
  // Plain integers of up to 15 digits are exact as doubles: no strtod needed.
  size_t i = v[0] == '-' ? 1 : 0, digits = 0;
  int64_t n = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9' && digits < 16) n = n * 10 + (v[i++] - '0'), ++digits;
  // The digit loop stops after 16, so a longer integer fails this test and goes to strtod, as do
  // 4.5 and 1e3. "42" or "42," ends here with 42.
  if (digits > 0 && digits <= 15 &&
      (i == v.size() || (v[i] != '.' && v[i] != 'e' && v[i] != 'E' && (v[i] < '0' || v[i] > '9')))) {
    *out = static_cast<double>(v[0] == '-' ? -n : n);
    return true;
  }
  // strtod needs a terminating NUL, which a view into the store does not have, hence the copy.
  char buf[64];
  size_t len = std::min(v.size(), sizeof buf - 1);
  memcpy(buf, v.data(), len);
  buf[len] = 0;
  char* endp = nullptr;
  double d = strtod(buf, &endp);
  if (endp == buf) return false;
  *out = d;
  return true;
}

namespace {

bool read_number(std::string_view v, double* out) {
  return json_read_number(v, out);
}

// The inner text of a string value (its quotes removed; escapes kept), cut to cap bytes.
std::string_view inner_text(std::string_view v, size_t cap) {
  // A string needs at least its opening quote and one more byte to have inner text.
  if (v.size() < 2) return {};
  // An unterminated string loses only its opening quote.
  size_t n = v.back() == '"' ? v.size() - 2 : v.size() - 1;
  return v.substr(1, std::min(n, cap));
}

inline int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query value once ("+" is a blank, "%XX" a byte; a "%" without two hex digits stays as
// it is) into out, at most cap bytes. Returns the decoded length.
size_t decode_into(std::string_view in, char* out, size_t cap) {
  size_t n = 0;
  // "a%20b+c" becomes "a b c". A "%41" is taken as one byte and i moves past its digits, so the
  // result is not decoded a second time.
  for (size_t i = 0; i < in.size() && n < cap; ++i) {
    char c = in[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < in.size() && hexval(in[i + 1]) >= 0 && hexval(in[i + 2]) >= 0) {
      c = static_cast<char>(hexval(in[i + 1]) * 16 + hexval(in[i + 2]));
      i += 2;
    }
    out[n++] = c;
  }
  return n;
}

// A value held in a fixed buffer, cut to N - 1 bytes.
template <size_t N>
struct Fixed {
  char s[N];
  size_t n = 0;
  // Tells a parameter given with an empty value, such as "agg=", from one that was not given at
  // all.
  bool present = false;
  void assign(std::string_view v, bool decode) {
    present = true;
    if (decode) {
      n = decode_into(v, s, N - 1);
    } else {
      n = std::min(v.size(), N - 1);
      memcpy(s, v.data(), n);
    }
    // The extra byte kept free by N - 1 holds this NUL.
    s[n] = 0;
  }
  std::string_view view() const { return {s, n}; }
  bool empty() const { return n == 0; }
};

// Text without digits gives 0, which the callers' range checks then turn into a default where 0 is
// not allowed.
int64_t parse_int(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && blank(v[i])) ++i;
  bool neg = false;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
  int64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    // Checked before the multiplication, so a long run of digits ends at the limit of the type
    // instead of overflowing.
    if (n > (INT64_MAX - 9) / 10) return neg ? INT64_MIN : INT64_MAX;
    n = n * 10 + (v[i] - '0');
  }
  return neg ? -n : n;
}

// Holds decoded copies of the parameters. Query, its probe and its aggregation specs keep views
// into them, so a Params must outlive the Query made from it and must not change meanwhile.
struct Params {
  Fixed<512> term;
  Fixed<128> field;
  Fixed<512> fields;
  Fixed<512> exclude;
  int64_t count_only = 0;
  Fixed<128> sort;
  Fixed<32> sort_dir;
  JsonFilter filters[kMaxFilters];
  int nfilters = 0;
  bool has_cursor = false, has_before = false;
  uint32_t cursor = 0, before = 0;
  int64_t circular = 0;
  Fixed<512> agg;
  Fixed<128> group_by;
  int agg_limit = 50;
  Fixed<32> agg_sort;
  int page = 1;
  int limit = 20;
};

// Saturates, so a cursor beyond 32 bits means the largest id and a negative one means 0.
uint32_t to_u32(int64_t v) {
  return v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// Too small and too large are treated differently: limit=0 falls back to the default 20, while
// limit=500 is cut to 100.
int clamp_int(int64_t v, int lo, int hi, int below) {
  if (v < lo) return below;
  return v > hi ? hi : static_cast<int>(v);
}

// A parameter is NAME= at the start of an "&"-separated segment after the term; the first one of
// each name counts (filter= repeats).
void parse_params(std::string_view text, bool decode, Params* p) {
  // The text up to the first "&" is the term itself and has no name: in "dune&sort=year" the term
  // is dune.
  size_t amp = text.find('&');
  p->term.assign(text.substr(0, amp), decode);
  int64_t page = 1, limit = 20, agg_limit = 50;
  bool have_page = false, have_limit = false, have_agg_limit = false, have_count = false, have_circ = false;
  while (amp != std::string_view::npos) {
    size_t start = amp + 1;
    amp = text.find('&', start);
    std::string_view seg =
        text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = seg.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = seg.substr(0, eq), raw = seg.substr(eq + 1);
    char ibuf[64];
    // Numbers are decoded whatever the query form, so "%31%30" reads as 10 either way.
    auto ival = [&] { return parse_int(std::string_view(ibuf, decode_into(raw, ibuf, sizeof ibuf - 1))); };
    // The first occurrence wins; a later one of the same name is ignored even when the first was
    // empty.
    auto take = [](auto& f, std::string_view v, bool d) {
      if (!f.present) f.assign(v, d);
    };
    if (name == "field") {
      take(p->field, raw, decode);
    } else if (name == "fields") {
      take(p->fields, raw, decode);
    } else if (name == "exclude") {
      take(p->exclude, raw, decode);
    } else if (name == "count_only") {
      if (!have_count) p->count_only = ival(), have_count = true;
    } else if (name == "sort") {
      take(p->sort, raw, decode);
    } else if (name == "sort_dir") {
      take(p->sort_dir, raw, decode);
    } else if (name == "filter") {
      if (p->nfilters < kMaxFilters) {
        char fbuf[512];
        size_t n = decode ? decode_into(raw, fbuf, sizeof fbuf - 1) : std::min(raw.size(), sizeof fbuf - 1);
        if (!decode) memcpy(fbuf, raw.data(), n);
        // The slot is kept only if the text parses, so a filter without an operator is dropped and
        // does not use up one of the 16 places.
        if (json_filter_parse(std::string_view(fbuf, n), &p->filters[p->nfilters])) ++p->nfilters;
      }
    } else if (name == "cursor") {
      if (!p->has_cursor) p->cursor = to_u32(ival()), p->has_cursor = true;
    } else if (name == "before") {
      if (!p->has_before) p->before = to_u32(ival()), p->has_before = true;
    } else if (name == "circular") {
      if (!have_circ) p->circular = ival(), have_circ = true;
    } else if (name == "agg") {
      take(p->agg, raw, decode);
    } else if (name == "group_by") {
      take(p->group_by, raw, decode);
    } else if (name == "agg_limit") {
      if (!have_agg_limit) agg_limit = ival(), have_agg_limit = true;
    } else if (name == "agg_sort") {
      take(p->agg_sort, raw, decode);
    } else if (name == "page") {
      if (!have_page) page = ival(), have_page = true;
    } else if (name == "limit") {
      if (!have_limit) limit = ival(), have_limit = true;
    }
  }
  // Applied after the loop so that the defaults and the given values pass through the same limits.
  p->page = clamp_int(page, 1, INT32_MAX, 1);
  p->limit = clamp_int(limit, 1, 100, 20);
  p->agg_limit = clamp_int(agg_limit, 1, 500, 50);
}

// ---- per-document member lookups ----

// The distinct paths a query reads, resolved at most once per document. Top-level names are found
// together in one pass over the document's members; deeper paths are walked one by one.
class Probe {
 public:
  // add() has no bounds check and relies on this size. The largest use is an aggregation: a term
  // field, 16 filters, a group path and 8 slots, together 26 of the 27 places.
  static constexpr int kMax = 1 + 1 + kMaxFilters + 1 + kMaxSlots;

  // A path that is already known gets its old index back, so a filter and a sort on the same
  // member share one lookup.
  int add(std::string_view path) {
    for (int i = 0; i < n_; ++i)
      if (paths_[i] == path) return i;
    paths_[n_] = path;
    // A name qualifies for the common pass if it has no slash and does not start with a digit,
    // since json_value_at() would take that as an array index. An empty path stands for the whole
    // document and is resolved there too.
    top_[n_] =
        !path.empty() && path.find('/') == std::string_view::npos && !(path[0] >= '0' && path[0] <= '9');
    return n_++;
  }

  // Has to run before get() for each new document. Only the states are cleared; a value from the
  // document before stays in vals_ but is not reachable.
  void reset(std::string_view doc) {
    doc_ = doc;
    memset(state_, 0, static_cast<size_t>(n_));
  }

  // The value at path i of the current document, nullptr when it is missing.
  const JsonValue* get(int i) {
    // State 0 is not looked up yet, 1 is found and 2 is missing, so a missing member is also
    // searched for only once.
    if (state_[i] == 0) {
      if (top_[i]) {
        scan_top();
      } else {
        state_[i] = json_value_at(doc_, paths_[i], &vals_[i]) ? 1 : 2;
      }
    }
    return state_[i] == 1 ? &vals_[i] : nullptr;
  }

 private:
  // Asking for one top-level name resolves the others as well: with filters on year and price, the
  // lookup of year also fills in price. The walk ends as soon as none is left.
  void scan_top() {
    const char* end = doc_.data() + doc_.size();
    const char* p = skip_blanks(doc_.data(), end);
    int left = 0;
    for (int i = 0; i < n_; ++i)
      if (top_[i] && state_[i] == 0) ++left;
    if (p < end && *p == '{') {
      Members m(p, end);
      std::string_view key;
      const char *vs, *ve;
      while (left > 0 && m.next(&key, &vs, &ve)) {
        for (int i = 0; i < n_; ++i) {
          // A name that is already found is passed over, so the first of duplicate members counts,
          // as in json_value_at().
          if (!top_[i] || state_[i] != 0 || paths_[i] != key) continue;
          std::string_view t(vs, static_cast<size_t>(ve - vs));
          vals_[i] = JsonValue{t, kind_of(t)};
          state_[i] = 1;
          --left;
        }
      }
    }
    // Names not met are marked missing, including when the document is no object.
    for (int i = 0; i < n_; ++i)
      if (top_[i] && state_[i] == 0) state_[i] = 2;
  }

  std::string_view paths_[kMax];
  bool top_[kMax] = {};
  int n_ = 0;
  std::string_view doc_;
  JsonValue vals_[kMax];
  uint8_t state_[kMax] = {};
};

// Case-insensitive (ASCII) substring search. Two bytes of the term (the rarest in English text) are
// compared at 32 (AVX2) or 16 positions at a time, a letter's case bit folded; only candidates are
// verified byte by byte.
class TermMatcher {
 public:
  // A term longer than 511 bytes is searched for by its first 511.
  void set(std::string_view term) {
    n_ = std::min(term.size(), sizeof t_);
    for (size_t i = 0; i < n_; ++i) t_[i] = static_cast<char>(lower(static_cast<unsigned char>(term[i])));
    a_ = b_ = 0;
    // A term of one byte uses position 0 for both comparisons, which is still correct.
    if (n_ < 2) return;
    // Lower rank = more common; bytes other than letters and blanks are rare in prose.
    auto rank = [](unsigned char c) {
      static constexpr std::string_view kCommon = " etaoinshrdlucmfwypvbgkjqxz";
      size_t r = kCommon.find(static_cast<char>(c));
      return r == std::string_view::npos ? 30 : static_cast<int>(r);
    };
    // For "dune" the ranks are d 10, u 12, n 6 and e 1, so a_ points at u and b_ at d. Ties go to
    // the earlier position.
    for (size_t i = 1; i < n_; ++i)
      if (rank(t_[i]) > rank(t_[a_])) a_ = i;
    // Start at a position other than a_, so that the two comparisons test different bytes of the
    // term.
    b_ = a_ == 0 ? 1 : 0;
    for (size_t i = 0; i < n_; ++i)
      if (i != a_ && rank(t_[i]) > rank(t_[b_])) b_ = i;
  }
  bool empty() const { return n_ == 0; }

  bool find(std::string_view hay) const {
    const size_t m = n_, n = hay.size();
    // An empty term is contained in any text.
    if (m == 0) return true;
    if (m > n) return false;
    const unsigned char* h = reinterpret_cast<const unsigned char*>(hay.data());
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return (avx2 ? find_avx2(h, n) : find_sse2(h, n)) == 0;
  }

 private:
  static constexpr size_t kNone = ~size_t{0};
  size_t far() const { return std::max(a_, b_); }
  // Setting bit 0x20 maps exactly the two cases of a letter onto each other. For other bytes it
  // could make different characters equal, so they are compared as they are.
  unsigned char fold(size_t k) const {
    unsigned char c = static_cast<unsigned char>(t_[k]);
    return c >= 'a' && c <= 'z' ? 0x20 : 0;
  }

  // 0 when found, kNone when absent.
  size_t find_sse2(const unsigned char* h, size_t n) const {
    const size_t m = n_;
    const __m128i va = _mm_set1_epi8(t_[a_]), vb = _mm_set1_epi8(t_[b_]);
    const __m128i fa = _mm_set1_epi8(static_cast<char>(fold(a_))),
                  fb = _mm_set1_epi8(static_cast<char>(fold(b_)));
    size_t i = 0;
    // Both conditions keep the block inside the text: each of the 16 starts leaves room for the
    // term, and the two loads end before n.
    for (; i + m + 16 <= n && i + far() + 16 <= n; i += 16) {
      __m128i x = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + a_)), fa);
      __m128i y = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + b_)), fb);
      unsigned bits = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb))));
      for (; bits; bits &= bits - 1)
        if (verify(h + i + static_cast<size_t>(__builtin_ctz(bits)), m)) return 0;
    }
    if (i + m > n) return kNone;
    // With fewer than 16 possible starts the closing block would begin before the text. With n =
    // 40 and m = 4 it begins at 21 and covers the starts 21 to 36.
    if (n < m + 15) return scalar_rest(h, n, i);
    // The tail as one more block whose last start is the last possible one: starts already seen
    // are only seen again (the answer is yes or no), so no byte-by-byte tail is needed.
    const size_t t = n - m - 15;  // its last start is n - m, its loads end before n
    const __m128i x = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + t + a_)), fa);
    const __m128i y = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + t + b_)), fb);
    unsigned bits =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb))));
    for (; bits; bits &= bits - 1)
      if (verify(h + t + static_cast<size_t>(__builtin_ctz(bits)), m)) return 0;
    return kNone;
  }

  // The same steps as find_sse2() with blocks of 32; a change to one has to be made in the other,
  // as the processor decides which one runs.
  __attribute__((target("avx2"))) size_t find_avx2(const unsigned char* h, size_t n) const {
    const size_t m = n_;
    const __m256i va = _mm256_set1_epi8(t_[a_]), vb = _mm256_set1_epi8(t_[b_]);
    const __m256i fa = _mm256_set1_epi8(static_cast<char>(fold(a_))),
                  fb = _mm256_set1_epi8(static_cast<char>(fold(b_)));
    size_t i = 0;
    for (; i + m + 32 <= n && i + far() + 32 <= n; i += 32) {
      __m256i x = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + a_)), fa);
      __m256i y = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + b_)), fb);
      unsigned bits = static_cast<unsigned>(
          _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(x, va), _mm256_cmpeq_epi8(y, vb))));
      for (; bits; bits &= bits - 1)
        if (verify(h + i + static_cast<size_t>(__builtin_ctz(bits)), m)) return 0;
    }
    if (i + m > n) return kNone;
    // The closing block covers 32 starts, so shorter texts are checked start by start.
    if (n < m + 31) return scalar_rest(h, n, i);
    const size_t t = n - m - 31;  // its last start is n - m, its loads end before n
    const __m256i x = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + t + a_)), fa);
    const __m256i y = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + t + b_)), fb);
    unsigned bits = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(x, va), _mm256_cmpeq_epi8(y, vb))));
    for (; bits; bits &= bits - 1)
      if (verify(h + t + static_cast<size_t>(__builtin_ctz(bits)), m)) return 0;
    return kNone;
  }

  // Every start position from i on, checked one by one.
  size_t scalar_rest(const unsigned char* h, size_t n, size_t i) const {
    for (; i + n_ <= n; ++i)
      if (verify(h + i, n_)) return 0;
    return kNone;
  }

  bool verify(const unsigned char* p, size_t m) const {
    for (size_t k = 0; k < m; ++k)
      if (lower(p[k]) != static_cast<unsigned char>(t_[k])) return false;
    return true;
  }
  char t_[511];
  size_t n_ = 0;
  size_t a_ = 0, b_ = 0;  // the two compared positions of the term
};

// The kind of the stored value decides how the filter's text is read. FieldIndex::matches()
// applies these rules to indexed values and takes the place of this function there, so the two
// have to be changed together.
bool value_matches(const JsonValue& v, const JsonFilter& f) {
  std::string_view fv(f.value, f.value_len);
  switch (v.kind) {
    case JsonKind::kString: {
      // Compared with escapes as stored: a filter has to spell a quote inside the string as \".
      std::string_view in = inner_text(v.text, 255);
      if (f.op == FilterOp::kEq) return in == fv;
      if (f.op == FilterOp::kNe) return in != fv;
      return false;
    }
    case JsonKind::kBool: {
      // Filter text other than "true" stands for false.
      bool d = v.text[0] == 't', want = fv == "true";
      if (f.op == FilterOp::kEq) return d == want;
      if (f.op == FilterOp::kNe) return d != want;
      return false;
    }
    case JsonKind::kNull:
      return false;
    case JsonKind::kNumber: {
      double d, x = 0;
      // Objects and arrays arrive here as kNumber; no number can be read from them, so they match
      // no filter.
      if (!read_number(v.text, &d)) return false;
      // price=abc is treated as price=0.
      if (!read_number(fv, &x)) x = 0;
      switch (f.op) {
        case FilterOp::kEq:
          return d == x;
        case FilterOp::kNe:
          return d != x;
        case FilterOp::kGt:
          return d > x;
        case FilterOp::kLt:
          return d < x;
        case FilterOp::kGe:
          return d >= x;
        case FilterOp::kLe:
          return d <= x;
      }
    }
  }
  return false;
}

void append_escaped(std::string* out, std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(ch);
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      out->append(b, 6);
    } else {
      out->push_back(ch);
    }
  }
}

void append_i64(std::string* out, int64_t v) {
  char b[24];
  int n = snprintf(b, sizeof b, "%lld", static_cast<long long>(v));
  out->append(b, static_cast<size_t>(n));
}
// "%.15g" keeps every digit a 6-digit value had and most of a sum's; non-finite values are null.
void append_double(std::string* out, double v) {
  if (!std::isfinite(v)) return out->append("null"), void();
  char b[40];
  int n = snprintf(b, sizeof b, "%.15g", v);
  out->append(b, static_cast<size_t>(n));
}

// Splits a comma list into trimmed names (leading blanks, trailing blanks and tabs).
template <typename Fn>
void for_each_name(std::string_view list, Fn fn) {
  size_t start = 0;
  // The condition includes list.size() so that text ending in a comma still yields its last, empty
  // name. Callers have to expect empty names: "a,,b" gives a, an empty one and b.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view name =
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    // The callback returns false to end the walk early, which callers use when their tables are
    // full.
    if (!fn(name)) return;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

// ---- per-thread scratch, reused by every query of the thread ----

struct SortKey {
  // Stays 0 for texts and for values without a usable number, so a document lacking the member
  // sorts among the zeros.
  double num;
  const char* text;  // into the store, valid under the read lock; nullptr for numbers
  uint32_t text_len;
  uint32_t pos;  // store order
};

// Numbers (NaN and infinities taken as 0) before texts, texts by byte order; equal keys keep store
// order whatever the direction, so the order is strict and pages never overlap.
struct KeyLess {
  bool desc;
  bool operator()(const SortKey& a, const SortKey& b) const {
    int c;
    if (!a.text != !b.text) {
      c = a.text ? 1 : -1;
    } else if (a.text) {
      int m = memcmp(a.text, b.text, std::min(a.text_len, b.text_len));
      c = m != 0 ? m : (a.text_len < b.text_len ? -1 : a.text_len > b.text_len ? 1 : 0);
    } else {
      c = a.num < b.num ? -1 : a.num > b.num ? 1 : 0;
    }
    // Only the key comparison is turned round. Two documents with the same year keep their store
    // order in both directions.
    if (desc) c = -c;
    return c != 0 ? c < 0 : a.pos < b.pos;
  }
};

struct Acc {
  double sum, min, max;
  // Tells a group that has seen no number from one whose numbers add up to 0.
  bool has;
};
struct Group {
  bool used;
  // One byte is enough because group_key() gives at most 127 bytes.
  uint8_t key_len;
  char key[128];
  int64_t count;
  Acc acc[kMaxSlots];
};

// The buffers keep their capacity between queries, and their old contents too, so each user clears
// its own buffer first. A buffer must not be taken for a second purpose while a query still reads
// it.
struct Scratch {
  std::vector<SortKey> heap;
  std::vector<uint64_t> order;  // (id << 32 | store index) for cursor paging
  std::vector<uint32_t> positions;
  std::vector<uint32_t> candidates;  // an index's positions for one query
  std::vector<Group> groups;
  std::vector<int> used;
  std::string render;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// ---- aggregation specs ----

struct Spec {
  bool count;
  char op[8];
  // A view into the agg parameter held by Params.
  std::string_view field;
  int slot;  // accumulator slot, -1 when ignored (more than 8 distinct fields)
};

enum class AggParse { kOk, kEmpty, kUnknownOp };

// Fills specs in the order of the list and gives each distinct field one accumulator slot.
// "sum:price,avg:price,count" makes three specs but a single slot, since one accumulator holds
// sum, minimum and maximum together.
AggParse parse_specs(std::string_view list, Spec* specs, int* nspecs, std::string_view* slot_field,
                     int* nslots) {
  int n = 0;
  bool unknown = false;
  for_each_name(list, [&](std::string_view s) {
    if (n >= kMaxSpecs) return false;
    Spec& sp = specs[n];
    if (s == "count") {
      sp.count = true;
      sp.slot = -1;
      sp.op[0] = 0;
      ++n;
      return true;
    }
    size_t colon = s.find(':');
    // An entry that is neither "count" nor has a colon is skipped; a list of nothing else ends as
    // kEmpty.
    if (colon == std::string_view::npos) return true;
    // Cut to 7 bytes so that it fits op with its NUL. An overlong operator is still unknown after
    // the cut.
    std::string_view op = s.substr(0, std::min<size_t>(colon, 7)), field = s.substr(colon + 1);
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    field = field.substr(0, 127);
    sp.count = false;
    memcpy(sp.op, op.data(), op.size());
    sp.op[op.size()] = 0;
    // Remembered and reported at the end, so one unknown operator rejects the whole list.
    if (op != "sum" && op != "avg" && op != "min" && op != "max") unknown = true;
    sp.field = field;
    sp.slot = -1;
    for (int i = 0; i < *nslots; ++i)
      if (slot_field[i] == field) sp.slot = i;
    // A ninth distinct field finds no free slot and keeps -1; write_values() then leaves it out of
    // the answer.
    if (sp.slot < 0 && *nslots < kMaxSlots) {
      sp.slot = *nslots;
      slot_field[(*nslots)++] = field;
    }
    ++n;
    return true;
  });
  *nspecs = n;
  if (n == 0) return AggParse::kEmpty;
  return unknown ? AggParse::kUnknownOp : AggParse::kOk;
}

// An integer literal that fits 64 bits.
bool integer_literal(std::string_view t, int64_t* out) {
  size_t i = t.size() > 0 && t[0] == '-' ? 1 : 0;
  // Empty text and a lone "-" are no integers.
  if (i == t.size()) return false;
  uint64_t v = 0;
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return false;
    // After this check v is at most 922337203685477580, so ten times that plus a digit still fits
    // 64 unsigned bits.
    if (v > (uint64_t{1} << 63) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(t[k] - '0');
  }
  // The negative side reaches one further: -9223372036854775808 passes, 9223372036854775808 does
  // not.
  if (v > (i ? (uint64_t{1} << 63) : uint64_t{INT64_MAX})) return false;
  *out = i ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// ---- one query ----

class Query {
 public:
  // Registers the paths a match needs and looks up which filters have an index. The page and
  // aggregate forms add their own paths later, but before the first document is read, so one Query
  // serves one call of one form.
  Query(const StoreReader& r, int coll, const Params& p, std::string* out)
      : r_(r), c_(coll), p_(p), out_(out) {
    term_.set(p.term.view());
    // field= narrows the term search and nothing else, so without a term it is not even looked up.
    if (!term_.empty() && p.field.present) field_ = probe_.add(p.field.view());
    for (int i = 0; i < p.nfilters; ++i) {
      std::string_view f(p.filters[i].field, p.filters[i].field_len);
      filter_idx_[i] = probe_.add(f);
      findex_[i] = coll >= 0 ? r.index(coll, f) : nullptr;
    }
  }

  void page();
  void count_only();
  void cursor();
  void aggregate();

 private:
  // The documents to visit in store order: the collection, or the positions an index gives for
  // the most selective indexed filter when it is well below the collection's size.
  template <class F>
  void each_candidate(F&& f) {
    // Picks the indexed filter with the smallest estimate. The candidates come in store order, so
    // callers get the same sequence as from a full scan, only with fewer documents; they still
    // have to test each with matches().
    int best = -1;
    size_t best_n = 0;
    for (int i = 0; i < p_.nfilters; ++i) {
      if (!findex_[i]) continue;
      size_t n = findex_[i]->estimate(p_.filters[i]);
      if (best < 0 || n < best_n) best = i, best_n = n;
    }
    // For 1000 documents an estimate of 500 uses the index and one of 501 scans everything, as
    // collecting and ordering that many positions would save little.
    if (best < 0 || best_n > r_.count(c_) / 2) {
      for (DocRef d : r_.docs(c_)) f(d);
      return;
    }
    std::vector<uint32_t>& cand = scratch().candidates;
    findex_[best]->candidates(p_.filters[best], &cand);
    for (uint32_t pos : cand) f(r_.at(pos));
  }

  // Indexed filters come first because they need no look at the text, so most of the work is saved
  // for documents they reject.
  bool matches(const DocRef& d) {
    for (int i = 0; i < p_.nfilters; ++i)
      if (findex_[i] && !findex_[i]->matches(d.pos, p_.filters[i])) return false;
    return matches(d.text, true);
  }

  // Leaves the probe set to this document. sort_key() and the grouping code read further members
  // through it right after a match, so nothing may reset it in between.
  bool matches(std::string_view doc, bool indexed_done = false) {
    probe_.reset(doc);
    if (!term_.empty()) {
      std::string_view hay = doc;
      if (field_ >= 0) {
        const JsonValue* v = probe_.get(field_);
        if (!v) return false;
        // The raw text of the value is searched, including a string's quotes and the whole of an
        // object or array.
        hay = v->text;
      }
      if (!term_.find(hay)) return false;
    }
    for (int i = 0; i < p_.nfilters; ++i) {
      // Already checked by the caller through the index.
      if (indexed_done && findex_[i]) continue;
      const JsonValue* v = probe_.get(filter_idx_[i]);
      if (!v || !value_matches(*v, p_.filters[i])) return false;
    }
    return true;
  }
  void render(std::string_view doc);
  void sort_key(int idx, uint32_t pos, SortKey* k);
  void group_key(const JsonValue& v, char* key, size_t* len);
  void cursor_order(std::vector<uint64_t>* order, std::vector<uint32_t>* positions);

  const StoreReader& r_;
  int c_;
  const Params& p_;
  std::string* out_;
  Probe probe_;
  TermMatcher term_;
  int field_ = -1;
  int filter_idx_[kMaxFilters] = {};
  const FieldIndex* findex_[kMaxFilters] = {};
  const FieldIndex* sindex_ = nullptr;  // the sort path's index
};

void Query::render(std::string_view doc) {
  const bool proj = !p_.fields.empty(), excl = !p_.exclude.empty();
  if (proj && excl) {
    std::string& tmp = scratch().render;
    tmp.clear();
    // Projection goes first, into a scratch string, and the exclusion then works on that result.
    // With fields=title,year and exclude=year only title remains.
    if (json_project_fields(doc, p_.fields.view(), &tmp) && json_exclude_fields(tmp, p_.exclude.view(), out_))
      return;
  } else if (proj) {
    if (json_project_fields(doc, p_.fields.view(), out_)) return;
  } else if (excl) {
    if (json_exclude_fields(doc, p_.exclude.view(), out_)) return;
  }
  // Reached when no projection was asked for or when it failed. A failed projection leaves out_ as
  // it was, so the document can be added whole.
  out_->append(doc);
}

void Query::sort_key(int idx, uint32_t pos, SortKey* k) {
  *k = SortKey{0, nullptr, 0, pos};
  // The index holds the key ready, so the document text need not be searched.
  if (sindex_) return sindex_->sort_key(pos, &k->num, &k->text, &k->text_len);
  const JsonValue* v = probe_.get(idx);
  if (!v) return;
  if (v->kind == JsonKind::kString) {
    // Two strings that agree in their first 63 bytes count as equal and stay in store order.
    std::string_view t = inner_text(v->text, 63);
    k->text = t.data();
    k->text_len = static_cast<uint32_t>(t.size());
    return;
  }
  double d;
  if (v->kind == JsonKind::kNumber && read_number(v->text, &d) && std::isfinite(d)) k->num = d;
}

void Query::page() {
  // Computed in 64 bits: page may be as large as INT32_MAX and limit 100, whose product does not
  // fit an int.
  const int64_t offset = int64_t{p_.page - 1} * p_.limit, wanted = int64_t{p_.page} * p_.limit;
  const int64_t collect = std::min<int64_t>(wanted, kPageCap);
  const bool sorted = !p_.sort.empty();
  const int sort_idx = sorted ? probe_.add(p_.sort.view()) : -1;
  // Only the first four bytes count; a value that does not begin with "desc" sorts upwards.
  const bool desc = p_.sort_dir.view().substr(0, 4) == "desc";
  uint32_t total = 0;
  bool any = false;
  out_->append("{\"results\":[");
  if (c_ >= 0 && !sorted) {
    each_candidate([&](const DocRef& d) {
      if (!matches(d)) return;
      // Matches outside the requested page are still counted, because the answer reports the
      // total.
      if (total >= offset && total < collect) {
        if (any) out_->push_back(',');
        any = true;
        render(d.text);
      }
      ++total;
    });
  } else if (c_ >= 0) {
    sindex_ = r_.index(c_, p_.sort.view());
    // The best `collect` matches in a bounded max-heap (worst on top); only they are ever ordered.
    std::vector<SortKey>& heap = scratch().heap;
    heap.clear();
    const KeyLess less{desc};
    // With limit=100, page 101 starts at match 10000, which is the cap, so nothing is collected
    // and the pass only counts.
    const bool keep = offset < collect;
    each_candidate([&](const DocRef& d) {
      if (!matches(d)) return;
      ++total;
      if (!keep) return;
      SortKey k;
      // Uses the member values matches() has just set up for this document.
      sort_key(sort_idx, d.pos, &k);
      if (static_cast<int64_t>(heap.size()) < collect) {
        heap.push_back(k);
        std::push_heap(heap.begin(), heap.end(), less);
      } else if (less(k, heap.front())) {
        // The new key beats the worst one kept: pop_heap moves that one to the back, where it is
        // overwritten, and push_heap restores the order.
        std::pop_heap(heap.begin(), heap.end(), less);
        heap.back() = k;
        std::push_heap(heap.begin(), heap.end(), less);
      }
    });
    // Leaves the keys best first, so an index in the heap is a rank in the result.
    std::sort_heap(heap.begin(), heap.end(), less);
    const int64_t kept = static_cast<int64_t>(heap.size());
    // Clipped to what was kept: with 45 matches, page 3 at limit 20 writes ranks 40 to 44, and
    // page 4 writes none.
    for (int64_t i = std::min(kept, offset); i < std::min(kept, wanted); ++i) {
      if (i > std::min(kept, offset)) out_->push_back(',');
      render(r_.at(heap[static_cast<size_t>(i)].pos).text);
    }
  }
  char tail[160];
  // Rounds up: 45 matches at limit 20 give (45 + 19) / 20 = 3 pages.
  uint64_t pages = (uint64_t{total} + static_cast<uint64_t>(p_.limit) - 1) / static_cast<uint64_t>(p_.limit);
  int n = snprintf(tail, sizeof tail, "],\"total\":%u,\"page\":%d,\"limit\":%d,\"total_pages\":%llu}", total,
                   p_.page, p_.limit, static_cast<unsigned long long>(pages));
  out_->append(tail, static_cast<size_t>(n));
}

void Query::count_only() {
  uint32_t total = 0;
  // An unknown collection counts as empty and gives a total of 0.
  if (c_ >= 0)
    each_candidate([&](const DocRef& d) {
      if (matches(d)) ++total;
    });
  char b[40];
  int n = snprintf(b, sizeof b, "{\"total\":%u}", total);
  out_->append(b, static_cast<size_t>(n));
}

// The collection in ascending id order, store order among equal ids: order[k] = id << 32 | store
// index, positions[store index] = table position. A collection loaded in id order needs no sort.
void Query::cursor_order(std::vector<uint64_t>* order, std::vector<uint32_t>* positions) {
  order->clear();
  positions->clear();
  bool ascending = true;
  for (DocRef d : r_.docs(c_)) {
    uint64_t e = uint64_t{d.id} << 32 | positions->size();
    // With the id in the upper half, comparing two entries as plain integers orders by id first
    // and store index second. The index only grows here, so equal ids do not cause a sort.
    if (!order->empty() && e < order->back()) ascending = false;
    order->push_back(e);
    positions->push_back(d.pos);
  }
  if (!ascending) std::sort(order->begin(), order->end());
}

void Query::cursor() {
  // Cursors are ids and the walk goes in id order, so a different sort order cannot be combined
  // with them.
  if (!p_.sort.empty()) {
    out_->append("{\"error\":\"cursor+sort not supported yet. Use page/limit for sorted results.\"}");
    return;
  }
  if (c_ < 0) {
    out_->append("{\"results\":[],\"limit\":0,\"has_more\":false}");
    return;
  }
  const int L = p_.limit;
  const bool circular = p_.circular != 0;
  std::vector<uint64_t>& order = scratch().order;
  std::vector<uint32_t>& positions = scratch().positions;
  cursor_order(&order, &positions);
  const size_t N = order.size();
  auto doc_at = [&](size_t k) { return r_.at(positions[order[k] & 0xFFFFFFFFu]); };
  auto id_at = [&](size_t k) { return static_cast<uint32_t>(order[k] >> 32); };
  auto first_with_id_at_least = [&](uint64_t id) {
    return static_cast<size_t>(std::lower_bound(order.begin(), order.end(), id << 32) - order.begin());
  };
  // Room for the largest limit, 100, and the one further match that shows whether more follow.
  size_t res[101];
  int n = 0;
  uint32_t total = 0;
  bool has_more;
  if (!p_.has_before) {
    // The cursor itself is excluded: cursor=41 starts at the first document with an id of 42 or
    // more.
    const size_t start = p_.has_cursor ? first_with_id_at_least(uint64_t{p_.cursor} + 1) : 0;
    for (size_t k = start; k < N; ++k) {
      if (!matches(doc_at(k).text)) continue;
      if (n < L + 1) {
        res[n++] = k;
        ++total;
        // One match beyond the limit proves that there are more, so the walk may end. A circular
        // query goes on, to count the matches up to the end.
        if (n == L + 1 && !circular) break;
      } else {
        ++total;
      }
    }
    // The end was reached before limit + 1 matches were found: wrap round to the lowest ids and
    // stop before start, so no document appears twice.
    if (circular && n <= L) {
      for (size_t k = 0; k < start && n < L + 1; ++k)
        if (matches(doc_at(k).text)) res[n++] = k, ++total;
    }
    has_more = circular || n > L;
    // The look-ahead match is not part of the answer.
    if (n > L) n = L;
  } else {
    const size_t end = first_with_id_at_least(p_.before);
    // Walks downwards from just below the before id, so the results are in descending id order,
    // nearest first. The count runs on to the lowest id.
    for (size_t k = end; k-- > 0;) {
      if (!matches(doc_at(k).text)) continue;
      ++total;
      if (n < L) res[n++] = k;
    }
    has_more = circular || total > static_cast<uint32_t>(L);
    if (circular && n < L) {
      // The circular wrap for this direction: from the highest id down to end, where the first
      // walk began.
      for (size_t k = N; k-- > end && n < L;)
        if (matches(doc_at(k).text)) res[n++] = k, ++total;
    }
  }
  out_->append("{\"results\":[");
  for (int i = 0; i < n; ++i) {
    if (i) out_->push_back(',');
    // Documents are written whole here; fields and exclude are applied by render(), which only
    // page() calls.
    out_->append(doc_at(res[i]).text);
  }
  char b[200];
  int len = snprintf(b, sizeof b, "],\"limit\":%d,\"total\":%u,\"has_more\":%s", L, total,
                     has_more ? "true" : "false");
  out_->append(b, static_cast<size_t>(len));
  // A circular walk names a next cursor even without results, then "0".
  if (n > 0 || circular) {
    len = snprintf(b, sizeof b, ",\"next_cursor\":\"%u\"", n > 0 ? id_at(res[n - 1]) : 0u);
    out_->append(b, static_cast<size_t>(len));
  }
  // The previous cursor repeats the one the request came with. Only a circular query without a
  // cursor takes the first result's id instead, provided it is not 0.
  bool prev = true;
  uint32_t prev_id = 0;
  if (p_.has_cursor) {
    prev_id = p_.cursor;
  } else if (p_.has_before) {
    prev_id = p_.before;
  } else if (circular && n > 0 && id_at(res[0]) != 0) {
    prev_id = id_at(res[0]);
  } else {
    prev = false;
  }
  if (prev) {
    len = snprintf(b, sizeof b, ",\"prev_cursor\":\"%u\"", prev_id);
    out_->append(b, static_cast<size_t>(len));
  }
  if (circular) out_->append(",\"circular\":true");
  out_->push_back('}');
}

// Group key of a value: a string's inner text (cut to 127 bytes; "(empty)" when empty or
// unterminated), an integer's decimal text, another number's "%.15g" (0 when unreadable), or
// true / false / null.
void Query::group_key(const JsonValue& v, char* key, size_t* len) {
  std::string_view t = v.text;
  // Writes into the caller's 128-byte buffer without a NUL, so the length has to travel with the
  // key.
  auto put = [&](std::string_view s) {
    memcpy(key, s.data(), s.size());
    *len = s.size();
  };
  switch (v.kind) {
    case JsonKind::kString:
      if (t.size() < 2 || t.back() != '"' || t.size() == 2) return put("(empty)");
      return put(t.substr(1, std::min<size_t>(t.size() - 2, 127)));
    case JsonKind::kBool:
      return put(t[0] == 't' ? "true" : "false");
    case JsonKind::kNull:
      return put("null");
    case JsonKind::kNumber: {
      int64_t i;
      double d = 0;
      // Integers keep their exact digits, which a double would lose beyond 15 or so. 1.0 is
      // printed as 1 and so falls into the same group as the integer 1.
      int n = integer_literal(t, &i)
                  ? snprintf(key, 128, "%lld", static_cast<long long>(i))
                  : snprintf(key, 128, "%.15g", read_number(t, &d) && std::isfinite(d) ? d : 0.0);
      *len = static_cast<size_t>(n);
      return;
    }
  }
}

void Query::aggregate() {
  Spec specs[kMaxSpecs];
  std::string_view slot_field[kMaxSlots];
  int nspecs = 0, nslots = 0;
  // The specs are checked before the collection, so a bad list is reported even when the
  // collection does not exist.
  switch (parse_specs(p_.agg.view(), specs, &nspecs, slot_field, &nslots)) {
    case AggParse::kEmpty:
      out_->append("{\"error\":\"empty agg spec\"}");
      return;
    case AggParse::kUnknownOp:
      out_->append("{\"error\":\"unknown agg op (use sum/avg/min/max/count)\"}");
      return;
    case AggParse::kOk:
      break;
  }
  if (c_ < 0) {
    out_->append("{\"groups\":[],\"total_groups\":0,\"total_docs\":0}");
    return;
  }
  const bool grouped = p_.group_by.present;
  // Added before the loop, so the probe's reset for the first document covers these paths as well.
  const int group_idx = grouped ? probe_.add(p_.group_by.view()) : -1;
  int slot_idx[kMaxSlots];
  for (int s = 0; s < nslots; ++s) slot_idx[s] = probe_.add(slot_field[s]);

  std::vector<Group>& groups = scratch().groups;
  std::vector<int>& used = scratch().used;
  // The table is allocated once per thread. Afterwards only the slots listed in used are released,
  // which makes a small aggregation cheap despite the 4096 places.
  if (groups.size() != kGroupSlots) groups.assign(kGroupSlots, Group{});
  for (int g : used) groups[static_cast<size_t>(g)].used = false;
  used.clear();

  uint32_t total_docs = 0;
  bool truncated = false;
  char key[128];
  for (DocRef d : r_.docs(c_)) {
    if (!matches(d.text)) continue;
    ++total_docs;
    // Without group_by the key stays empty for every document, so they all meet in one group.
    size_t klen = 0;
    if (grouped) {
      const JsonValue* v = probe_.get(group_idx);
      // A document without the group member counts in total_docs but belongs to no group.
      if (!v) continue;
      group_key(*v, key, &klen);
    }
    uint32_t h = store_format::key_hash(key, klen) & (kGroupSlots - 1);
    Group* g = nullptr;
    // Linear probing with wrap-around. Groups are not removed during a query, so an unused slot
    // proves that the key is new.
    for (int probes = 0; probes < kGroupSlots; ++probes, h = (h + 1) & (kGroupSlots - 1)) {
      Group& cand = groups[h];
      if (!cand.used) {
        cand.used = true;
        cand.key_len = static_cast<uint8_t>(klen);
        memcpy(cand.key, key, klen);
        cand.count = 0;
        for (Acc& a : cand.acc) a = Acc{0, 0, 0, false};
        used.push_back(static_cast<int>(h));
        g = &cand;
        break;
      }
      if (cand.key_len == klen && memcmp(cand.key, key, klen) == 0) {
        g = &cand;
        break;
      }
    }
    if (!g) {  // every slot holds another key
      truncated = true;
      continue;
    }
    ++g->count;
    for (int s = 0; s < nslots; ++s) {
      const JsonValue* v = probe_.get(slot_idx[s]);
      double x;
      // Strings, booleans, nulls and objects add nothing to the accumulator, though the document
      // was counted in its group.
      if (!v || v->kind != JsonKind::kNumber || !read_number(v->text, &x)) continue;
      Acc& a = g->acc[s];
      if (!a.has) {
        a = Acc{x, x, x, true};
      } else {
        a.sum += x;
        a.min = std::min(a.min, x);
        a.max = std::max(a.max, x);
      }
    }
  }

  auto write_values = [&](const Group& g) {
    for (int i = 0; i < nspecs; ++i) {
      const Spec& sp = specs[i];
      if (sp.count || sp.slot < 0) continue;
      out_->append(",\"");
      out_->append(sp.op);
      out_->push_back('_');
      append_escaped(out_, sp.field);
      out_->append("\":");
      const Acc& a = g.acc[sp.slot];
      // The second letter tells the four operators apart; parse_specs() has let no others through.
      switch (sp.op[1]) {
        case 'u':  // sum
          append_double(out_, a.sum);
          break;
        case 'v':  // avg
          append_double(out_, g.count ? a.sum / static_cast<double>(g.count) : 0.0);
          break;
        default:  // min, max
          // There is no minimum or maximum of nothing, so null is written in place of the zero the
          // slot was set to.
          if (!a.has) {
            out_->append("null");
          } else {
            append_double(out_, sp.op[1] == 'i' ? a.min : a.max);
          }
      }
    }
  };
  char b[96];
  if (!grouped) {
    const Group* g = used.empty() ? nullptr : &groups[static_cast<size_t>(used[0])];
    // Stands in when nothing matched: count and sums come out as 0, min and max as null.
    Group empty{};
    out_->append("{\"count\":");
    append_i64(out_, g ? g->count : 0);
    write_values(g ? *g : empty);
    int n = snprintf(b, sizeof b, ",\"total_docs\":%u}", total_docs);
    out_->append(b, static_cast<size_t>(n));
    return;
  }

  // The order without agg_sort; it also fixes the starting point for the exchanges below.
  std::sort(used.begin(), used.end());  // slot order
  const std::string_view as = p_.agg_sort.view();
  if (p_.agg_sort.present) {
    const bool desc = as.find("_desc") != std::string_view::npos;
    const bool by_key = as.find("key_") != std::string_view::npos;
    int value_slot = -1;
    // Sorting by sum uses the first spec other than "count", whatever its operator is, since its
    // accumulator holds a sum in any case.
    for (int i = 0; i < nspecs && value_slot < 0; ++i)
      if (!specs[i].count) value_slot = specs[i].slot;
    auto value = [&](int gi) -> double {
      const Group& g = groups[static_cast<size_t>(gi)];
      if (as.substr(0, 3) == "sum") return value_slot >= 0 ? g.acc[value_slot].sum : 0;
      if (as.substr(0, 5) == "count") return static_cast<double>(g.count);
      // An agg_sort that starts with neither "sum" nor "count" and does not contain "key_" makes
      // all groups equal, so slot order stays.
      return 0;
    };
    auto out_of_order = [&](int a, int b) {  // b belongs before a
      if (by_key) {
        const Group &ga = groups[static_cast<size_t>(a)], &gb = groups[static_cast<size_t>(b)];
        // Keys compare as bytes, also when they are numbers: "10" comes before "9".
        int m = memcmp(ga.key, gb.key, std::min(ga.key_len, gb.key_len));
        int c = m != 0 ? m : ga.key_len - gb.key_len;
        return desc ? c < 0 : c > 0;
      }
      double va = value(a), vb = value(b);
      return desc ? va < vb : va > vb;
    };
    // The exchange sort's pass i fixes position i; only the listed positions need their pass.
    const size_t passes = std::min(used.size(), static_cast<size_t>(p_.agg_limit));
    // With 4096 groups and a limit of 50 this does 50 passes instead of ordering the whole list;
    // what lies behind the listed part stays unordered.
    for (size_t i = 0; i < passes && i + 1 < used.size(); ++i)
      for (size_t j = i + 1; j < used.size(); ++j)
        if (out_of_order(used[i], used[j])) std::swap(used[i], used[j]);
  }
  out_->append("{\"groups\":[");
  const size_t listed = std::min(used.size(), static_cast<size_t>(p_.agg_limit));
  for (size_t i = 0; i < listed; ++i) {
    const Group& g = groups[static_cast<size_t>(used[i])];
    if (i) out_->push_back(',');
    out_->append("{\"key\":\"");
    append_escaped(out_, std::string_view(g.key, g.key_len));
    out_->append("\",\"count\":");
    append_i64(out_, g.count);
    write_values(g);
    out_->push_back('}');
  }
  // total_groups counts the groups found, not just those listed. With a full table it leaves out
  // the keys that found no slot, which truncated reports.
  int n = snprintf(b, sizeof b, "],\"total_groups\":%zu,\"total_docs\":%u%s}", used.size(), total_docs,
                   truncated ? ",\"truncated\":true" : "");
  out_->append(b, static_cast<size_t>(n));
}

}  // namespace

// ---- public functions ----

const char* json_value_end(const char* p, const char* end) {
  p = skip_blanks(p, end);
  if (p >= end) return end;
  const char c = *p;
  if (c == '"') {
    const char* e = skip_string(p + 1, end);
    // An unterminated string reaches to the end of the text.
    return e ? e : end;
  }
  if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    // Only the value's own kind of bracket is counted: in {"a":[1,2]} the square brackets are
    // passed over and the last brace brings depth back to 0.
    size_t depth = 0;
    while (p < end) {
      const char ch = *p;
      // Strings are skipped whole, so the brace in {"a":"}"} does not end the object.
      if (ch == '"') {
        p = skip_string(p + 1, end);
        if (!p) return end;
        continue;
      }
      if (ch == c) {
        ++depth;
      } else if (ch == close && --depth == 0) {
        return p + 1;
      }
      ++p;
    }
    return end;
  }
  while (p < end && *p != ']' && *p != '}' && *p != ',' && !blank(*p)) ++p;
  return p;
}

// Follows the path segment by segment, keeping cur at the start of the value reached. For
// "authors/0/name" it finds the member authors, enters element 0 of that array and then looks for
// name. An empty path gives the whole document.
bool json_value_at(std::string_view doc, std::string_view path, JsonValue* out) {
  const char* end = doc.data() + doc.size();
  const char* cur = skip_blanks(doc.data(), end);
  path = path.substr(0, kMaxPath);
  size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (cur >= end) return false;
    // A segment starting with a digit is always an array index, so a member called "2024" cannot
    // be reached by a path.
    if (!seg.empty() && seg[0] >= '0' && seg[0] <= '9') {
      uint32_t index;
      if (*cur != '[' || !parse_index(seg, &index)) return false;
      cur = array_element(cur, end, index);
      if (!cur) return false;
    } else {
      if (*cur != '{') return false;
      Members m(cur, end);
      std::string_view key;
      const char *vs, *ve;
      bool found = false;
      while (m.next(&key, &vs, &ve)) {
        // Compared with the key as it is stored, escapes included; the first of duplicate members
        // is taken.
        if (key == seg) {
          cur = vs;
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  *out = value_view(cur, end);
  return true;
}

bool json_filter_parse(std::string_view text, JsonFilter* out) {
  // The two-character operators stand first. Were "=" or ">" tried before ">=", "year>=1965" would
  // be split in the wrong place; this way it gives year and 1965.
  static constexpr struct {
    std::string_view text;
    FilterOp op;
  } kOps[] = {{">=", FilterOp::kGe}, {"<=", FilterOp::kLe}, {"!=", FilterOp::kNe},
              {">", FilterOp::kGt},  {"<", FilterOp::kLt},  {"=", FilterOp::kEq}};
  for (const auto& o : kOps) {
    // The operators are tried in table order over the whole text, so an earlier entry wins even
    // when another operator stands further left: "a=b>=c" has the field "a=b".
    size_t at = text.find(o.text);
    if (at == std::string_view::npos) continue;
    // An overlong field or value is cut to fit its buffer, not refused.
    std::string_view field = text.substr(0, std::min<size_t>(at, sizeof out->field - 1));
    std::string_view value = text.substr(at + o.text.size());
    value = value.substr(0, sizeof out->value - 1);
    memcpy(out->field, field.data(), field.size());
    out->field[field.size()] = 0;
    out->field_len = static_cast<uint8_t>(field.size());
    memcpy(out->value, value.data(), value.size());
    out->value[value.size()] = 0;
    out->value_len = static_cast<uint16_t>(value.size());
    out->op = o.op;
    return true;
  }
  return false;
}

bool json_filter_match(std::string_view doc, const JsonFilter& f) {
  JsonValue v;
  // A document without the field fails every filter, "!=" too.
  return json_value_at(doc, std::string_view(f.field, f.field_len), &v) && value_matches(v, f);
}

bool json_project_fields(std::string_view doc, std::string_view list, std::string* out) {
  // Remembered so that running out of memory removes the partly written object and leaves what out
  // held before.
  const size_t mark = out->size();
  try {
    out->push_back('{');
    bool first = true;
    for_each_name(list.substr(0, 511), [&](std::string_view name) {
      JsonValue v;
      // Names are paths here, and the whole path becomes the key: author/name is written as
      // "author/name". Names that are not found are left out, and the members follow the list's
      // order, not the document's.
      if (name.empty() || !json_value_at(doc, name, &v) || v.text.empty()) return true;
      if (!first) out->push_back(',');
      first = false;
      out->push_back('"');
      append_escaped(out, name);
      out->append("\":");
      out->append(v.text);
      return true;
    });
    out->push_back('}');
    return true;
  } catch (const std::bad_alloc&) {
    out->resize(mark);
    return false;
  }
}

bool json_exclude_fields(std::string_view doc, std::string_view list, std::string* out) {
  std::string_view names[64];
  int n = 0;
  for_each_name(list.substr(0, 511), [&](std::string_view name) {
    // The walk stops once 64 names are stored; further ones are ignored and their members stay in
    // the output.
    if (!name.empty()) names[n++] = name;
    return n < 64;
  });
  const char* end = doc.data() + doc.size();
  const char* p = skip_blanks(doc.data(), end);
  // Refused before anything is written, so the caller's text is unchanged.
  if (p >= end || *p != '{') return false;
  const size_t mark = out->size();
  try {
    out->push_back('{');
    Members m(p, end);
    std::string_view key;
    const char *vs, *ve;
    bool first = true;
    while (m.next(&key, &vs, &ve)) {
      bool skip = false;
      // Names are matched against top-level keys only; author/name does not reach into the author
      // object.
      for (int i = 0; i < n && !skip; ++i) skip = names[i] == key;
      if (skip) continue;
      if (!first) out->push_back(',');
      first = false;
      out->push_back('"');
      // The key is copied with its escapes as stored, so it needs no escaping again.
      out->append(key);
      out->append("\":");
      out->append(vs, static_cast<size_t>(ve - vs));
    }
    out->push_back('}');
    return true;
  } catch (const std::bad_alloc&) {
    out->resize(mark);
    return false;
  }
}

bool query_text_decodes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // A "%" needs two hex digits after it: "a%20b" passes, "100%" and "%4x" do not. decode_into()
    // would keep such a "%" as it stands.
    if (i + 2 >= text.size() || hexval(text[i + 1]) < 0 || hexval(text[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// Parses the text, takes the read lock and runs exactly one form of query, whose answer replaces
// the contents of out.
void json_query(const JsonStore& store, std::string_view collection, std::string_view text, std::string* out,
                QueryForm form) {
  out->clear();
  try {
    if (collection.empty() || text.empty()) return out->assign(kEmptyAnswer), void();
    Params p;
    parse_params(text, form == QueryForm::kPercentEncoded, &p);
    // Held until the answer is complete, because sort keys and candidate positions refer to the
    // store.
    StoreReader r(store);
    if (!r.ready()) return out->assign(kEmptyAnswer), void();
    Query q(r, r.find(collection), p, out);
    // The order settles requests that mix forms: a cursor or before goes ahead of agg, agg ahead
    // of count_only, and paging is what remains.
    if (p.has_cursor || p.has_before) {
      q.cursor();
    } else if (p.agg.present) {
      if (p.agg.empty()) {
        out->assign("{\"error\":\"invalid params\"}");
      } else {
        q.aggregate();
      }
    } else if (p.count_only != 0) {
      q.count_only();
    } else {
      q.page();
    }
  } catch (const std::bad_alloc&) {
    // Replaces whatever part of an answer was already written.
    out->assign("{\"error\":\"mem\"}");
  }
}

std::string json_query(std::string_view collection, std::string_view text) {
  std::string out;
  json_query(json_store(), collection, text, &out);
  return out;
}
