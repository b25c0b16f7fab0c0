#include "quantum/engine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <new>
#include <vector>

#include "common/c_ptr.h"
#include "common/fd.h"
#include "common/utf8.h"

namespace quantum {

namespace {

constexpr const char kNotInitialized[] = "{\"error\":\"Quantum engine not initialized\"}";
constexpr const char kMemoryError[] = "{\"error\":\"Memory error\"}";
constexpr const char kEmptyPage[] =
    "{\"results\":[],\"total\":0,\"page\":1,\"limit\":20,\"search_time_ms\":0}";
constexpr const char kFailedInit[] = "{\"status\":\"error\",\"message\":\"Failed to initialize\"}";

struct DelimiterTable {
  bool is[256] = {};
  constexpr DelimiterTable() {
    for (unsigned char c : std::string_view(" \t\n\r.,;:!?\"'()[]{}<>-")) is[c] = true;
    is[0] = true;  // a NUL byte in the file ends a word like any other separator
  }
};
constexpr DelimiterTable kDelimiters;

inline unsigned char lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// ---- JSON validation ----

inline bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A string starting at s[*i] == '"'; *i moves past its closing quote.
bool scan_string(const unsigned char* s, size_t len, size_t* i) {
  size_t k = *i + 1;
  while (k < len) {
    unsigned char c = s[k];
    if (c == '"') {
      *i = k + 1;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (k + 1 >= len) return false;
      unsigned char e = s[k + 1];
      if (e == 'u') {
        if (k + 5 >= len) return false;
        for (int h = 2; h < 6; ++h)
          if (!is_hex(s[k + h])) return false;
        k += 6;
      } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != 0) {
        k += 2;
      } else {
        return false;
      }
      continue;
    }
    if (c < 0x80) {
      ++k;
      continue;
    }
    size_t n = utf8_seq(std::string_view(reinterpret_cast<const char*>(s), len), k);
    if (n == 0) return false;
    k += n;
  }
  return false;
}

bool scan_digits(const unsigned char* s, size_t len, size_t* k) {
  size_t start = *k;
  while (*k < len && s[*k] >= '0' && s[*k] <= '9') ++*k;
  return *k > start;
}

bool scan_number(const unsigned char* s, size_t len, size_t* i) {
  size_t k = *i;
  if (k < len && s[k] == '-') ++k;
  if (k < len && s[k] == '0') {
    ++k;
  } else if (!scan_digits(s, len, &k)) {
    return false;
  }
  if (k < len && s[k] == '.') {
    ++k;
    if (!scan_digits(s, len, &k)) return false;
  }
  if (k < len && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < len && (s[k] == '+' || s[k] == '-')) ++k;
    if (!scan_digits(s, len, &k)) return false;
  }
  *i = k;
  return true;
}

bool scan_literal(const unsigned char* s, size_t len, size_t* i) {
  for (std::string_view lit : {"true", "false", "null"}) {
    if (len - *i >= lit.size() && std::memcmp(s + *i, lit.data(), lit.size()) == 0) {
      *i += lit.size();
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_delimiter(unsigned char c) {
  return kDelimiters.is[c];
}

bool json_valid(const char* text, size_t len) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  // One bit per open container (1 = object); grows only for deep documents.
  std::vector<uint64_t> open;
  size_t depth = 0;
  auto push = [&](bool object) {
    if (depth / 64 >= open.size()) open.push_back(0);
    uint64_t bit = uint64_t{1} << (depth % 64);
    open[depth / 64] = object ? open[depth / 64] | bit : open[depth / 64] & ~bit;
    ++depth;
  };
  auto top_is_object = [&] { return (open[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1; };
  auto skip_ws = [&](size_t* k) {
    while (*k < len && is_ws(static_cast<char>(s[*k]))) ++*k;
  };
  // An object member's key and colon, with *k at the key's quote.
  auto key = [&](size_t* k) {
    if (*k >= len || s[*k] != '"' || !scan_string(s, len, k)) return false;
    skip_ws(k);
    if (*k >= len || s[*k] != ':') return false;
    ++*k;
    return true;
  };

  size_t i = 0;
  try {
    for (;;) {
      // A value is expected at i.
      skip_ws(&i);
      if (i >= len) return false;
      unsigned char c = s[i];
      if (c == '{' || c == '[') {
        push(c == '{');
        ++i;
        skip_ws(&i);
        if (i < len && s[i] == (c == '{' ? '}' : ']')) {
          ++i;
          --depth;
        } else {
          if (c == '{' && !key(&i)) return false;
          continue;
        }
      } else if (c == '"') {
        if (!scan_string(s, len, &i)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!scan_number(s, len, &i)) return false;
      } else if (!scan_literal(s, len, &i)) {
        return false;
      }
      // After a complete value: close containers, or go on after a comma.
      for (;;) {
        skip_ws(&i);
        if (depth == 0) return i == len;
        if (i >= len) return false;
        bool object = top_is_object();
        if (s[i] == (object ? '}' : ']')) {
          ++i;
          --depth;
          continue;
        }
        if (s[i] != ',') return false;
        ++i;
        if (object) {
          skip_ws(&i);
          if (!key(&i)) return false;
        }
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool valid_identifier(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(name[0])) return false;
  for (char c : name.substr(1))
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '$') return false;
  return true;
}

bool valid_table_name(std::string_view name) {
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return valid_identifier(name);
  return valid_identifier(name.substr(0, dot)) && valid_identifier(name.substr(dot + 1));
}

bool valid_column_list(std::string_view list, std::string* canonical) {
  canonical->clear();
  for (size_t at = 0;;) {
    size_t comma = list.find(',', at);
    std::string_view name =
        list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!valid_identifier(name)) return false;
    if (!canonical->empty()) *canonical += ", ";
    *canonical += name;
    if (comma == std::string_view::npos) return true;
    at = comma + 1;
  }
}

// ---- the index ----

namespace {

// One distinct word. Its records are post[first, first + records) of the index, in record order.
struct Slot {
  uint64_t hash;     // 0 = empty
  uint64_t oracle;   // bit (occurrence number AND 63) per occurrence; 0: no such word
  int32_t count;     // occurrences
  uint32_t records;  // records holding the word
  uint64_t first;
};
static_assert(sizeof(Slot) == 32);

struct Posting {
  uint32_t record;
  uint32_t occurrences;
};

// A word's occurrences in one record, as a load finds them (record order).
struct Occurrence {
  uint32_t slot;
  uint32_t record;
  uint32_t occurrences;
};

// A record: where its data lies, and whether those bytes are one JSON value (else "data":null).
struct Record {
  uint64_t offset;
  uint32_t length;
  uint32_t doc_id;  // file: its 1-based number; database: the row's id
  uint16_t block;   // the text block holding the data
  uint16_t source;  // 0: the file; k: the k-th table loaded (tables[k - 1])
  bool valid;
};

// Zeroed anonymous memory for the slot table. Large tables ask for transparent huge pages: a load
// touches nearly every page of a 512 MB table, and 4 KiB pages cost a fault and a TLB miss each.
class SlotTable {
 public:
  SlotTable() = default;
  ~SlotTable() {
    if (p_ != nullptr) munmap(p_, bytes_);
  }
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;
  bool allocate(uint32_t n) {
    constexpr size_t kHuge = 2 << 20;
    bytes_ = (static_cast<size_t>(n) * sizeof(Slot) + kHuge - 1) / kHuge * kHuge;
    void* p =
        mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    madvise(p, bytes_, MADV_HUGEPAGE);  // advice only: without it the table works the same
    p_ = static_cast<Slot*>(p);
    return true;
  }
  Slot& operator[](uint32_t i) { return p_[i]; }
  const Slot& operator[](uint32_t i) const { return p_[i]; }
  Slot* data() { return p_; }

 private:
  Slot* p_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace

// Built by one writer, then published; read-only after that except the counters.
struct Index {
  uint32_t n = 0;
  SlotTable slots;
  std::vector<Posting> post;
  std::vector<Record> records;
  // Text blocks the records' data lies in: block 0 the private copy of the file (a file changed or
  // truncated on disk never reaches a search), then one per database load.
  std::vector<std::shared_ptr<const std::string>> blocks;
  std::vector<std::string> tables;  // lower-cased names of the tables loaded, by source - 1
  uint32_t total_words = 0;

  // Updated by concurrent searches.
  std::atomic<uint64_t> queries{0}, oracle_hits{0}, oracle_misses{0}, fallback_searches{0};

  // The slot of `h`: its own or the first empty one after it; UINT32_MAX when the table is full
  // without it (a word never shares another word's slot: its records would be that word's).
  uint32_t find(uint64_t h) const {
    uint32_t start = static_cast<uint32_t>(h % n);
    uint32_t i = start;
    do {
      if (slots[i].hash == 0 || slots[i].hash == h) return i;
      i = i + 1 == n ? 0 : i + 1;
    } while (i != start);
    return UINT32_MAX;
  }

  // The slot of the query word `h` when it is there, counting an oracle hit or miss.
  const Slot* lookup(uint64_t h) {
    uint32_t i = find(h);
    if (i != UINT32_MAX && slots[i].hash == h && slots[i].oracle != 0 && slots[i].records != 0) {
      oracle_hits.fetch_add(1, std::memory_order_relaxed);
      return &slots[i];
    }
    oracle_misses.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }

  std::string_view data(const Record& r) const {
    return std::string_view(blocks[r.block]->data() + r.offset, r.length);
  }

  void stats_text(std::string* out) const {
    char buf[320];
    int k = std::snprintf(
        buf, sizeof buf,
        "{\"total_docs\":%u,\"total_words\":%u,\"hash_size\":%u,\"queries\":%lu,"
        "\"oracle_hits\":%lu,\"oracle_misses\":%lu,\"fallback_searches\":%lu}",
        static_cast<uint32_t>(records.size()), total_words, n, static_cast<unsigned long>(queries.load()),
        static_cast<unsigned long>(oracle_hits.load()), static_cast<unsigned long>(oracle_misses.load()),
        static_cast<unsigned long>(fallback_searches.load()));
    out->append(buf, static_cast<size_t>(k));
  }
};

namespace {

// Words of a record's bytes, lower-cased and split at the delimiters; pieces of one character are
// skipped and not numbered. Calls word(hash) for each until it returns false.
template <class F>
void each_word(const unsigned char* s, size_t len, F&& word) {
  for (size_t i = 0; i < len;) {
    while (i < len && kDelimiters.is[s[i]]) ++i;
    size_t start = i;
    uint64_t h = kFnvBasis;
    while (i < len && !kDelimiters.is[s[i]]) {
      h ^= lower(s[i++]);
      h *= kFnvPrime;
    }
    if (i - start < 2) continue;
    if (!word(h)) return;
  }
}

// Sorts one record's word slots and appends one occurrence entry per distinct word.
void add_record_words(std::vector<uint32_t>* slots, uint32_t record, std::vector<Occurrence>* out) {
  std::sort(slots->begin(), slots->end());
  for (size_t i = 0; i < slots->size();) {
    size_t j = i;
    while (j < slots->size() && (*slots)[j] == (*slots)[i]) ++j;
    out->push_back(Occurrence{(*slots)[i], record, static_cast<uint32_t>(j - i)});
    i = j;
  }
  slots->clear();
}

// The posting lists of `idx`: the kept postings of `base` (remapped: UINT32_MAX drops a record)
// followed, per slot, by the new occurrences, which come in record order after every kept record.
void build_postings(Index* idx, const Index* base, const std::vector<uint32_t>& remap,
                    const std::vector<Occurrence>& fresh) {
  const uint32_t n = idx->n;
  std::vector<uint64_t> start(static_cast<size_t>(n) + 1, 0);
  auto kept = [&](const Posting& p) { return remap.empty() || remap[p.record] != UINT32_MAX; };
  if (base) {
    for (uint32_t i = 0; i < n; ++i) {
      const Slot& s = base->slots[i];
      for (uint64_t k = s.first; k < s.first + s.records; ++k) start[i + 1] += kept(base->post[k]) ? 1 : 0;
    }
  }
  for (const Occurrence& o : fresh) ++start[o.slot + 1];
  for (uint32_t i = 0; i < n; ++i) start[i + 1] += start[i];
  idx->post.assign(start[n], Posting{0, 0});
  std::vector<uint64_t> at(start.begin(), start.end() - 1);
  for (uint32_t i = 0; i < n; ++i) {
    Slot& s = idx->slots[i];
    s.first = start[i];
    s.records = static_cast<uint32_t>(start[i + 1] - start[i]);
    if (!base) continue;
    const Slot& b = base->slots[i];
    int64_t dropped = 0;
    for (uint64_t k = b.first; k < b.first + b.records; ++k) {
      const Posting& p = base->post[k];
      if (!kept(p)) {
        dropped += p.occurrences;
        continue;
      }
      idx->post[at[i]++] = Posting{remap.empty() ? p.record : remap[p.record], p.occurrences};
    }
    s.count = static_cast<int32_t>(s.count - dropped < 0 ? 0 : s.count - dropped);
  }
  for (const Occurrence& o : fresh) idx->post[at[o.slot]++] = Posting{o.record, o.occurrences};
  // A word left in no record is no word any more.
  for (uint32_t i = 0; i < n; ++i)
    if (idx->slots[i].records == 0) idx->slots[i].oracle = 0;
}

bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Calls each(begin, end) for every child value of the JSON container starting at s[from] (an array's
// elements, an object's member values). The text must be valid JSON.
template <class F>
void each_child(const char* s, size_t len, size_t from, F&& each) {
  bool object = s[from] == '{';
  int depth = 0;
  size_t begin = SIZE_MAX;
  bool in_string = false;
  bool key = object;  // in an object, the next string at depth 1 is a key
  for (size_t k = from; k < len; ++k) {
    char c = s[k];
    if (in_string) {
      if (c == '\\')
        ++k;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (is_blank(static_cast<unsigned char>(c))) continue;
    if (depth == 1 && begin == SIZE_MAX && c != ',' && c != ']' && c != '}' && !(object && key) &&
        !(object && c == ':')) {
      begin = k;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) {
        if (begin != SIZE_MAX) each(begin, k);
        return;
      }
    } else if (depth == 1 && c == ',') {
      if (begin != SIZE_MAX) each(begin, k);
      begin = SIZE_MAX;
      key = object;
    } else if (depth == 1 && c == ':') {
      key = false;
    }
  }
}

// The records of a file: the elements of a JSON array, or of the one array member of a JSON object
// ({"products":[…]}); otherwise its non-blank lines. Each as [begin, end) without the blanks
// around it.
void split_records(const char* s, size_t len, std::vector<std::pair<size_t, size_t>>* out) {
  size_t first = 0;
  while (first < len && is_blank(static_cast<unsigned char>(s[first]))) ++first;
  auto trim_push = [&](size_t b, size_t e) {
    while (e > b && is_blank(static_cast<unsigned char>(s[e - 1]))) --e;
    out->emplace_back(b, e);
  };
  if (first < len && (s[first] == '[' || s[first] == '{') && json_valid(s, len)) {
    size_t array = SIZE_MAX;
    if (s[first] == '[') {
      array = first;
    } else {
      int members = 0;
      each_child(s, len, first, [&](size_t b, size_t) {
        ++members;
        array = s[b] == '[' ? b : SIZE_MAX;
      });
      if (members != 1) array = SIZE_MAX;
    }
    if (array != SIZE_MAX) {
      each_child(s, len, array, trim_push);
      return;
    }
  }
  for (size_t at = 0; at < len;) {
    const char* nl = static_cast<const char*>(std::memchr(s + at, '\n', len - at));
    size_t end = nl ? static_cast<size_t>(nl - s) : len;
    size_t b = at;
    while (b < end && is_blank(static_cast<unsigned char>(s[b]))) ++b;
    if (b < end) trim_push(b, end);
    at = end + 1;
  }
}

// Reads the regular file at `path` whole into a private string.
bool read_file(const char* path, std::string* text) {
  Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size >= INT32_MAX)
    return false;
  size_t want = static_cast<size_t>(st.st_size);
  text->resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t r = read(fd.get(), text->data() + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // shrunk while read: what was there is the file
    got += static_cast<size_t>(r);
  }
  text->resize(got);
  return got > 0;
}

void append_json_string(std::string* out, const char* v) {
  out->push_back('"');
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(v); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(*p));
    } else if (*p < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", *p);
      out->append(esc);
    } else {
      out->push_back(static_cast<char>(*p));
    }
  }
  out->push_back('"');
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
  return out;
}

// Per-thread search scratch, kept between searches.
struct Match {
  uint32_t record;
  uint32_t occurrences;
};
thread_local std::vector<Match> t_matches;

// The first position in p[from, end) whose record is not below `record` (galloping: the lists are
// walked in record order, so each step starts where the last one stopped).
uint64_t seek(const Posting* p, uint64_t from, uint64_t end, uint32_t record) {
  uint64_t step = 1, lo = from;
  while (lo + step < end && p[lo + step].record < record) {
    lo += step;
    step <<= 1;
  }
  uint64_t hi = lo + step < end ? lo + step + 1 : end;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (p[mid].record < record)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace

// ---- QuantumEngine ----

QuantumEngine::QuantumEngine() = default;
QuantumEngine::~QuantumEngine() = default;

bool QuantumEngine::loaded() const {
  std::shared_lock<WriterFirstLock> lock(mu_);
  return idx_ != nullptr;
}

void QuantumEngine::set_connector(RowConnector c) {
  std::lock_guard<std::mutex> writer(writer_mu_);
  connector_ = std::move(c);
}

void QuantumEngine::clear() {
  std::lock_guard<std::mutex> writer(writer_mu_);
  std::unique_ptr<Index> old;
  {
    std::unique_lock<WriterFirstLock> lock(mu_);
    old = std::move(idx_);
  }
  // The tables are freed outside the lock: searches waiting for it need not wait for free().
}

std::string QuantumEngine::load(const char* path, uint32_t hash_size) {
  try {
    std::lock_guard<std::mutex> writer(writer_mu_);
    {
      // The old engine goes first: two full engines never live side by side.
      std::unique_ptr<Index> old;
      std::unique_lock<WriterFirstLock> lock(mu_);
      old = std::move(idx_);
    }
    uint32_t n = hash_size == 0 ? kDefaultHashSize : hash_size;
    auto idx = std::make_unique<Index>();
    auto text = std::make_shared<std::string>();
    if (path == nullptr || n > kMaxHashSize || !read_file(path, text.get()) || !idx->slots.allocate(n))
      return kFailedInit;
    idx->n = n;
    std::vector<std::pair<size_t, size_t>> spans;
    split_records(text->data(), text->size(), &spans);
    // Words are numbered through the whole file (the oracle bit) and indexed while fewer than n have
    // been: so a word always finds a slot of its own.
    std::vector<Occurrence> occ;
    std::vector<uint32_t> words;
    uint32_t word = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text->data());
    for (const auto& [b, e] : spans) {
      if (word >= n) break;
      uint32_t record = static_cast<uint32_t>(idx->records.size());
      each_word(bytes + b, e - b, [&](uint64_t h) {
        uint32_t i = idx->find(h);
        Slot& s = idx->slots[i];
        s.hash = h;
        s.oracle |= uint64_t{1} << (word & 63);
        if (s.count < INT32_MAX) ++s.count;
        words.push_back(i);
        return ++word < n;
      });
      add_record_words(&words, record, &occ);
      idx->records.push_back(
          Record{b, static_cast<uint32_t>(e - b), record + 1, 0, 0, json_valid(text->data() + b, e - b)});
    }
    if (word >= n)
      std::printf(
          "⚠️ Quantum load: %s has more than %u words; the records after the first %u words are not "
          "indexed (raise hash_size)\n",
          path, n, n);
    idx->total_words = word;
    idx->blocks.push_back(std::move(text));
    build_postings(idx.get(), nullptr, {}, occ);
    std::string out = "{\"status\":\"ok\",\"stats\":";
    idx->stats_text(&out);
    out += '}';
    std::unique_lock<WriterFirstLock> lock(mu_);
    idx_ = std::move(idx);
    return out;
  } catch (const std::bad_alloc&) {
    return kFailedInit;
  }
}

int QuantumEngine::load_db(const DbTarget& target, const char* table, const char* columns) {
  try {
    return load_db_locked(target, table, columns);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "❌ Quantum database load: out of memory\n");
    return -1;
  }
}

int QuantumEngine::load_db_locked(const DbTarget& target, const char* table, const char* columns) {
  std::lock_guard<std::mutex> writer(writer_mu_);  // idx_ changes only under it: read it freely below
  if (!idx_) {
    std::fprintf(stderr, "❌ Quantum engine not initialized\n");
    return -1;
  }
  if (table == nullptr || columns == nullptr || !*table || !*columns) {
    std::fprintf(stderr, "❌ Invalid parameters\n");
    return -1;
  }
  std::string cols;
  if (!valid_table_name(table) || !valid_column_list(columns, &cols)) {
    // Names go into the statement as they are: anything but plain identifiers is refused unsent.
    std::fprintf(stderr, "❌ Invalid table or column name\n");
    return -1;
  }
  if (!connector_) {
    std::fprintf(stderr, "❌ PostgreSQL not available. Install libpq-dev and libpq5\n");
    return -1;
  }
  std::printf("📚 Connecting to PostgreSQL...\n");
  std::fflush(stdout);
  std::string error;
  std::unique_ptr<RowSession> db = connector_(target, &error);
  if (!db) {
    std::fprintf(stderr, "❌ Connection failed: %s\n", error.c_str());
    return -1;
  }
  std::printf("✅ Connected to PostgreSQL\n");
  std::string select = "SELECT id, " + cols + " FROM " + table;
  std::printf("📚 Query: %s\n", select.c_str());
  std::fflush(stdout);
  auto none = [](const char* const*, int) {};
  auto run = [&](const std::string& sql, const std::function<void(const char* const*, int)>& row) {
    if (db->run(sql, row)) return true;
    std::fprintf(stderr, "❌ Query failed: %s\n", db->error().c_str());
    return false;
  };
  // One snapshot for the count and the cursor; the table arrives kFetchBatch rows at a time.
  long records = -1;
  if (!run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", none) ||
      !run(std::string("SELECT count(*) FROM ") + table,
           [&](const char* const* v, int) { records = v[0] ? std::strtol(v[0], nullptr, 10) : 0; }) ||
      !run("DECLARE vk_quantum_rows NO SCROLL CURSOR FOR " + select, none))
    return -1;
  std::vector<std::string> names;
  for (size_t at = 0; at <= cols.size();) {
    size_t comma = cols.find(", ", at);
    names.push_back(cols.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 2;
  }
  int fields = 1 + static_cast<int>(names.size());
  std::printf("📚 Found %ld records, %d fields\n", records, fields);
  std::printf("🔍 Building Oracle from %ld records...\n", records);
  std::fflush(stdout);

  const Index& base = *idx_;
  auto idx = std::make_unique<Index>();
  const uint32_t n = base.n;
  if (!idx->slots.allocate(n)) {
    std::fprintf(stderr, "❌ Quantum database load: out of memory\n");
    return -1;
  }
  idx->n = n;
  std::memcpy(idx->slots.data(), &base.slots[0], static_cast<size_t>(n) * sizeof(Slot));
  idx->total_words = base.total_words;
  idx->blocks = base.blocks;
  idx->tables = base.tables;
  // A table loaded before is replaced: its earlier rows leave, the others keep their order.
  std::string name = lower_ascii(table);
  uint16_t source = 0;
  for (size_t t = 0; t < idx->tables.size(); ++t)
    if (idx->tables[t] == name) source = static_cast<uint16_t>(t + 1);
  if (source == 0) {
    if (idx->tables.size() >= UINT16_MAX - 1 || idx->blocks.size() >= UINT16_MAX) {
      std::fprintf(stderr, "❌ Quantum database load: too many tables\n");
      return -1;
    }
    idx->tables.push_back(name);
    source = static_cast<uint16_t>(idx->tables.size());
  }
  std::vector<uint32_t> remap(base.records.size(), UINT32_MAX);
  for (size_t r = 0; r < base.records.size(); ++r) {
    if (base.records[r].source == source) continue;
    remap[r] = static_cast<uint32_t>(idx->records.size());
    idx->records.push_back(base.records[r]);
  }
  const uint16_t block = static_cast<uint16_t>(idx->blocks.size());
  auto data = std::make_shared<std::string>();

  std::vector<Occurrence> occ;
  std::vector<uint32_t> words;
  long loaded = 0, unindexed = 0;
  char text[kMaxRecordText + 1];
  const std::string fetch = "FETCH " + std::to_string(kFetchBatch) + " FROM vk_quantum_rows";
  auto on_row = [&](const char* const* v, int nf) {
    uint32_t id = v[0] ? static_cast<uint32_t>(std::strtoull(v[0], nullptr, 10)) : 0;
    // Columns 2..16 joined with a blank after each; only the first 4095 characters are indexed.
    int last = nf < 16 ? nf : 16;
    size_t len = 0;
    for (int f = 1; f < last && len < kMaxRecordText; ++f) {
      size_t vl = v[f] ? std::strlen(v[f]) : 0;
      if (vl == 0) continue;
      size_t take = vl < kMaxRecordText - len ? vl : kMaxRecordText - len;
      std::memcpy(text + len, v[f], take);
      len += take;
      if (len < kMaxRecordText) text[len++] = ' ';
    }
    uint32_t record = static_cast<uint32_t>(idx->records.size());
    uint32_t piece = 0;
    each_word(reinterpret_cast<const unsigned char*>(text), len, [&](uint64_t h) {
      uint32_t i = idx->find(h);
      if (i == UINT32_MAX) {
        ++unindexed;  // a full table: the word has no slot of its own
      } else {
        Slot& s = idx->slots[i];
        s.hash = h;
        s.oracle |= uint64_t{1} << (piece & 63);
        if (s.count < INT32_MAX) ++s.count;
        words.push_back(i);
      }
      return ++piece < n;
    });
    add_record_words(&words, record, &occ);
    // The row's data: {"id": …, column: value …}, every value a string (NULL: "").
    size_t at = data->size();
    data->append("{\"id\":");
    append_json_string(data.get(), v[0] ? v[0] : "");
    for (int f = 1; f < nf && static_cast<size_t>(f) <= names.size(); ++f) {
      data->push_back(',');
      append_json_string(data.get(), names[static_cast<size_t>(f - 1)].c_str());
      data->push_back(':');
      append_json_string(data.get(), v[f] ? v[f] : "");
    }
    data->push_back('}');
    size_t dl = data->size() - at;
    bool fits = dl <= kMaxRowData;
    if (!fits) data->resize(at);
    idx->records.push_back(Record{at, fits ? static_cast<uint32_t>(dl) : 0, id, block, source, fits});
    if (++loaded % 10000 == 0) std::printf("  Indexed %ld records...\n", loaded);
  };
  for (;;) {
    long before = loaded;
    if (!run(fetch, on_row)) return -1;
    if (loaded == before) break;
    if (idx->records.size() >= UINT32_MAX - kFetchBatch) {
      std::fprintf(stderr, "❌ Quantum database load: too many records\n");
      return -1;
    }
  }
  run("CLOSE vk_quantum_rows", none);
  run("COMMIT", none);
  db.reset();
  if (unindexed > 0)
    std::printf(
        "⚠️ Quantum database load: the table of %u words is full, %ld words not indexed (raise "
        "hash_size)\n",
        n, unindexed);
  idx->blocks.push_back(std::move(data));
  build_postings(idx.get(), &base, remap, occ);
  idx->queries.store(base.queries.load());
  idx->oracle_hits.store(base.oracle_hits.load());
  idx->oracle_misses.store(base.oracle_misses.load());
  idx->fallback_searches.store(base.fallback_searches.load());
  std::unique_ptr<Index> old;
  {
    std::unique_lock<WriterFirstLock> lock(mu_);
    old = std::move(idx_);
    idx_ = std::move(idx);
  }
  std::printf("✅ Oracle built: %ld records indexed\n", loaded);
  std::fflush(stdout);
  return 0;
}

bool QuantumEngine::search_into(std::string_view query, uint32_t page, uint32_t limit, std::string* out) {
  out->clear();
  try {
    std::shared_lock<WriterFirstLock> lock(mu_);
    Index* idx = idx_.get();
    if (idx == nullptr) {
      out->append(kNotInitialized);
      return true;
    }
    if (page == 0) page = 1;
    if (limit == 0) limit = 1;
    idx->queries.fetch_add(1, std::memory_order_relaxed);
    double t0 = thread_cpu_ms();

    // Words split at blanks only (a hyphenated word stays one), each cut and lower-cased; every
    // one must be there (its oracle is the quick test), a repeated one counts once.
    std::string_view q = query.substr(0, kMaxQuery);
    const Slot* lists[kMaxQuery / 2 + 1];
    int nlists = 0, words = 0;
    bool missing = false;
    char word[kMaxQueryWord];
    for (size_t i = 0; i < q.size();) {
      while (i < q.size() && q[i] == ' ') ++i;
      size_t start = i;
      while (i < q.size() && q[i] != ' ') ++i;
      if (i == start) continue;
      size_t wl = i - start < kMaxQueryWord ? i - start : kMaxQueryWord;
      for (size_t k = 0; k < wl; ++k)
        word[k] = static_cast<char>(lower(static_cast<unsigned char>(q[start + k])));
      ++words;
      const Slot* s = idx->lookup(word_hash(std::string_view(word, wl)));
      if (s == nullptr) {
        missing = true;
        continue;
      }
      bool seen = false;
      for (int k = 0; k < nlists; ++k) seen = seen || lists[k] == s;
      if (!seen) lists[nlists++] = s;
    }
    char num[160];
    auto none = [&] {
      int k = std::snprintf(num, sizeof num,
                            "{\"results\":[],\"total\":0,\"page\":%u,\"limit\":%u,\"total_pages\":0,"
                            "\"search_time_ms\":0}",
                            page, limit);
      out->append(num, static_cast<size_t>(k));
      return true;
    };
    if (words == 0 || missing) {
      idx->fallback_searches.fetch_add(1, std::memory_order_relaxed);  // the oracle alone answered
      return none();
    }

    // The records of the rarest word, each kept when every other word is there too.
    std::sort(lists, lists + nlists, [](const Slot* a, const Slot* b) { return a->records < b->records; });
    uint64_t cursor[kMaxQuery / 2 + 1];
    for (int k = 0; k < nlists; ++k) cursor[k] = lists[k]->first;
    std::vector<Match>& matches = t_matches;
    matches.clear();
    const Posting* post = idx->post.data();
    const Slot& rare = *lists[0];
    for (uint64_t p = rare.first; p < rare.first + rare.records; ++p) {
      uint32_t record = post[p].record;
      uint64_t occurrences = post[p].occurrences;
      bool all = true;
      for (int k = 1; k < nlists && all; ++k) {
        uint64_t end = lists[k]->first + lists[k]->records;
        cursor[k] = seek(post, cursor[k], end, record);
        all = cursor[k] < end && post[cursor[k]].record == record;
        if (all) occurrences += post[cursor[k]].occurrences;
      }
      if (all)
        matches.push_back(
            Match{record, static_cast<uint32_t>(occurrences > UINT32_MAX ? UINT32_MAX : occurrences)});
    }

    // The best kMaxResults, most occurrences first, then in record order.
    uint32_t total = static_cast<uint32_t>(matches.size() < kMaxResults ? matches.size() : kMaxResults);
    uint64_t start = static_cast<uint64_t>(limit) * (page - 1);
    if (total == 0) return none();  // every word is there, never all in one record
    if (start >= total) {
      out->append(kEmptyPage);
      return true;
    }
    uint64_t end = start + limit < total ? start + limit : total;
    auto better = [](const Match& a, const Match& b) {
      return a.occurrences != b.occurrences ? a.occurrences > b.occurrences : a.record < b.record;
    };
    std::partial_sort(matches.begin(), matches.begin() + static_cast<ptrdiff_t>(end), matches.end(), better);
    out->append("{\"results\":[");
    for (uint64_t e = start; e < end; ++e) {
      const Match& m = matches[e];
      const Record& r = idx->records[m.record];
      double score = 1.0 + 0.1 * m.occurrences;
      int k =
          std::snprintf(num, sizeof num, "%s{\"doc_id\":%u,\"score\":%.2f,\"data\":", e == start ? "" : ",",
                        r.doc_id, score > 10.0 ? 10.0 : score);
      out->append(num, static_cast<size_t>(k));
      if (r.valid && r.length != 0)
        out->append(idx->data(r));
      else
        out->append("null");
      out->push_back('}');
    }
    auto pages = static_cast<uint32_t>((uint64_t{total} + limit - 1) / limit);
    double ms = thread_cpu_ms() - t0;
    int k =
        std::snprintf(num, sizeof num,
                      "],\"total\":%u,\"page\":%u,\"limit\":%u,\"total_pages\":%u,\"search_time_ms\":%.3f}",
                      total, page, limit, pages < 1 ? 1 : pages, ms < 0 ? 0.0 : ms);
    out->append(num, static_cast<size_t>(k));
    return true;
  } catch (const std::bad_alloc&) {
    out->clear();
    try {
      out->append(kMemoryError);
    } catch (const std::bad_alloc&) {
      out->clear();
    }
    return false;
  }
}

std::string QuantumEngine::search(std::string_view query, uint32_t page, uint32_t limit) {
  std::string out;
  search_into(query, page, limit, &out);
  return out;
}

std::string QuantumEngine::stats() {
  try {
    std::string out;
    std::shared_lock<WriterFirstLock> lock(mu_);
    if (!idx_) return kNotInitialized;
    idx_->stats_text(&out);
    return out;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace quantum

namespace {

// Never destroyed: a worker may still search while the process exits.
quantum::QuantumEngine& engine() {
  static auto* e = new quantum::QuantumEngine;
  return *e;
}

}  // namespace

std::string quantum_load(const char* path, uint32_t hash_size) {
  return engine().load(path, hash_size);
}
int quantum_load_db(const quantum::DbTarget& target, const char* table, const char* columns) {
  return engine().load_db(target, table, columns);
}
void quantum_set_connector(quantum::RowConnector c) {
  engine().set_connector(std::move(c));
}
std::string quantum_search(std::string_view query, uint32_t page, uint32_t limit) {
  return engine().search(query, page, limit);
}
std::string quantum_fuzzy_search(std::string_view query, uint32_t page, uint32_t limit, uint8_t) {
  return engine().search(query, page, limit);
}
bool quantum_search_into(std::string_view query, uint32_t page, uint32_t limit, std::string* out) {
  return engine().search_into(query, page, limit, out);
}
std::string quantum_stats() {
  return engine().stats();
}
void quantum_clear() {
  engine().clear();
}
