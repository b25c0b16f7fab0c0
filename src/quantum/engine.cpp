#include "quantum/engine.h"

#include <dlfcn.h>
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
#include <new>
#include <vector>

#include "common/c_ptr.h"
#include "common/fd.h"
#include "common/utf8.h"

namespace quantum {

namespace {

constexpr int kSelectable = 64;  // mask bits, so slots a search can select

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

Cut cut_data(const char* text, size_t len, size_t offset) {
  Cut cut;
  if (offset >= len || text[offset] == '\0') return cut;
  const char* brace = static_cast<const char*>(std::memchr(text + offset, '{', len - offset));
  const char* start = brace;
  bool array = false;
  if (start == nullptr) {
    start = static_cast<const char*>(std::memchr(text + offset, '[', len - offset));
    if (start == nullptr) return cut;
    array = true;
  }
  size_t from = static_cast<size_t>(start - text);
  size_t limit = array && len - from > kMaxArrayCut ? from + kMaxArrayCut : len;
  // Objects count braces, arrays brackets and braces; a quote toggles the string state unless a
  // backslash stands right before it.
  long depth = 0;
  bool in_string = false;
  bool closed = false;
  size_t k = from;
  for (; k < limit; ++k) {
    char c = text[k];
    if (c == '"') {
      if (k == 0 || text[k - 1] != '\\') in_string = !in_string;
      continue;
    }
    if (in_string) continue;
    if (c == '{' || (array && c == '[')) {
      ++depth;
    } else if (c == '}' || (array && c == ']')) {
      if (--depth == 0) {
        ++k;
        closed = true;
        break;
      }
    }
  }
  cut.offset = static_cast<uint32_t>(from);
  cut.length = static_cast<uint32_t>(k - from);
  cut.valid = closed && json_valid(text + from, k - from);
  return cut;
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

std::string conninfo_quote(std::string_view value) {
  std::string q = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') q += '\\';
    q += c;
  }
  q += '\'';
  return q;
}

std::string conninfo(const DbTarget& t) {
  std::string s = "host=" + conninfo_quote(t.host) + " dbname=" + conninfo_quote(t.dbname) +
                  " user=" + conninfo_quote(t.user);
  if (!t.password.empty()) s += " password=" + conninfo_quote(t.password);
  if (!t.port.empty()) s += " port=" + conninfo_quote(t.port);
  // A host that never answers must not hold the admin thread for the system's TCP time-out.
  s += " connect_timeout='10'";
  return s;
}

// ---- the index ----

// The five per-slot tables of the data model, interleaved: an occurrence (load) or a probe (search)
// touches one cache line instead of four.
struct Slot {
  uint64_t hash;         // 0 = empty
  uint64_t oracle;       // bit (occurrence number AND 63) per occurrence
  int32_t count;         // occurrences
  uint32_t first_doc;    // word number of the first occurrence, or the database record id
  int32_t first_offset;  // byte offset of the first occurrence (0 for database words)
  uint32_t unused;
};
static_assert(sizeof(Slot) == 32);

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

 private:
  Slot* p_ = nullptr;
  size_t bytes_ = 0;
};

struct Index {
  // Constant after the load: the private copy of the file (NUL after its last byte), so a file
  // changed or truncated on disk never reaches a search; and the data cut for each selectable slot.
  MallocPtr<char> text;
  size_t len = 0;
  uint32_t n = 0;
  Cut cuts[kSelectable];
  bool skip[kSelectable] = {};  // first_offset not below the file length: the bit gives no entry

  // Written by loads under the engine's exclusive lock, read by searches under the shared one.
  SlotTable slots;
  uint32_t total_docs = 1;
  uint32_t total_words = 0;

  // Updated by concurrent searches.
  std::atomic<uint64_t> queries{0}, oracle_hits{0}, oracle_misses{0}, fallback_searches{0};

  bool allocate(uint32_t slots_n) {
    n = slots_n;
    return slots.allocate(n);
  }

  // The slot of `h`: its own, the first empty one after it, or (table full) the first probed,
  // which keeps its word and takes the occurrence as well.
  uint32_t find(uint64_t h) const {
    uint32_t start = static_cast<uint32_t>(h % n);
    uint32_t i = start;
    do {
      if (slots[i].hash == 0 || slots[i].hash == h) return i;
      i = i + 1 == n ? 0 : i + 1;
    } while (i != start);
    return start;
  }

  void add(uint64_t h, uint32_t doc, int32_t offset, uint32_t bit) {
    uint32_t i = find(h);
    Slot& s = slots[i];
    if (s.hash == 0) {
      s.hash = h;
      s.first_doc = doc;
      s.first_offset = offset;
    }
    s.oracle |= uint64_t{1} << (bit & 63);
    if (s.count < INT32_MAX) ++s.count;
  }

  // The oracle of the query word `h`, counting a hit or a miss.
  uint64_t lookup(uint64_t h) {
    uint32_t start = static_cast<uint32_t>(h % n);
    uint32_t i = start;
    do {
      const Slot& s = slots[i];
      if (s.hash == 0) break;
      if (s.hash == h) {
        if (s.oracle == 0) break;
        oracle_hits.fetch_add(1, std::memory_order_relaxed);
        return s.oracle;
      }
      i = i + 1 == n ? 0 : i + 1;
    } while (i != start);
    oracle_misses.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }

  // Words of two or more characters, lower-cased, split at the delimiters, while fewer than n have
  // been indexed; single characters are skipped and not numbered.
  void index_text() {
    const auto* s = reinterpret_cast<const unsigned char*>(text.get());
    uint32_t word = 0;
    size_t i = 0;
    while (i < len && word < n) {
      while (i < len && kDelimiters.is[s[i]]) ++i;
      size_t start = i;
      uint64_t h = kFnvBasis;
      while (i < len && !kDelimiters.is[s[i]]) {
        h ^= lower(s[i++]);
        h *= kFnvPrime;
      }
      if (i - start < 2) continue;
      add(h, word, static_cast<int32_t>(start), word & 63);
      ++word;
    }
    total_words = word;
    total_docs = word < 10 ? 1 : word / 10;
  }

  // Only slots 0..63 can be selected, and their first offsets change only with a file load (a
  // database word takes offset 0, which an empty slot already has): cut their data once here.
  void cut_selectable() {
    for (int i = 0; i < kSelectable && static_cast<uint32_t>(i) < n; ++i) {
      size_t off = static_cast<size_t>(slots[i].first_offset);
      skip[i] = off >= len;
      if (!skip[i]) cuts[i] = cut_data(text.get(), len, off);
    }
  }

  void stats_text(std::string* out) const {
    char buf[320];
    int k = std::snprintf(buf, sizeof buf,
                          "{\"total_docs\":%u,\"total_words\":%u,\"hash_size\":%u,\"queries\":%lu,"
                          "\"oracle_hits\":%lu,\"oracle_misses\":%lu,\"fallback_searches\":%lu}",
                          total_docs, total_words, n, static_cast<unsigned long>(queries.load()),
                          static_cast<unsigned long>(oracle_hits.load()),
                          static_cast<unsigned long>(oracle_misses.load()),
                          static_cast<unsigned long>(fallback_searches.load()));
    out->append(buf, static_cast<size_t>(k));
  }
};

namespace {

// Reads the regular file at `path` whole into a private buffer with a NUL after it.
bool read_file(const char* path, MallocPtr<char>* text, size_t* len) {
  Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size >= INT32_MAX)
    return false;
  size_t want = static_cast<size_t>(st.st_size);
  text->reset(static_cast<char*>(std::malloc(want + 1)));
  if (!*text) return false;
  size_t got = 0;
  while (got < want) {
    ssize_t r = read(fd.get(), text->get() + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // shrunk while read: what was there is the file
    got += static_cast<size_t>(r);
  }
  if (got == 0) return false;
  text->get()[got] = '\0';
  *len = got;
  return true;
}

// ---- libpq, loaded at run time ----

using PgConn = void;
using PgResult = void;
constexpr int kConnectionOk = 0;
constexpr int kCommandOk = 1;
constexpr int kTuplesOk = 2;

struct PgApi {
  PgConn* (*connectdb)(const char*);
  int (*status)(const PgConn*);
  char* (*error_message)(const PgConn*);
  PgResult* (*exec)(PgConn*, const char*);
  int (*result_status)(const PgResult*);
  int (*ntuples)(const PgResult*);
  char* (*getvalue)(const PgResult*, int, int);
  int (*nfields)(const PgResult*);
  char* (*fname)(const PgResult*, int);
  void (*clear)(PgResult*);
  void (*finish)(PgConn*);
};

std::mutex g_pg_mu;
PgApi g_pg;               // guarded by g_pg_mu until g_pg_ready, constant after
bool g_pg_ready = false;  // guarded by g_pg_mu

const PgApi* load_libpq() {
  std::lock_guard<std::mutex> lock(g_pg_mu);
  if (g_pg_ready) return &g_pg;
  void* h = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) h = dlopen("libpq.so", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = dlerror();
    std::fprintf(stderr, "⚠️ PostgreSQL not available: %s\n", e ? e : "unknown error");
    return nullptr;
  }
  struct Sym {
    const char* name;
    void** slot;
  };
  PgApi api{};
  const Sym syms[] = {
      {"PQconnectdb", reinterpret_cast<void**>(&api.connectdb)},
      {"PQstatus", reinterpret_cast<void**>(&api.status)},
      {"PQerrorMessage", reinterpret_cast<void**>(&api.error_message)},
      {"PQexec", reinterpret_cast<void**>(&api.exec)},
      {"PQresultStatus", reinterpret_cast<void**>(&api.result_status)},
      {"PQntuples", reinterpret_cast<void**>(&api.ntuples)},
      {"PQgetvalue", reinterpret_cast<void**>(&api.getvalue)},
      {"PQnfields", reinterpret_cast<void**>(&api.nfields)},
      {"PQfname", reinterpret_cast<void**>(&api.fname)},
      {"PQclear", reinterpret_cast<void**>(&api.clear)},
      {"PQfinish", reinterpret_cast<void**>(&api.finish)},
  };
  for (const Sym& s : syms) {
    *s.slot = dlsym(h, s.name);
    if (*s.slot == nullptr) {
      std::fprintf(stderr, "❌ Symbol %s not found\n", s.name);
      dlclose(h);
      return nullptr;
    }
  }
  g_pg = api;
  g_pg_ready = true;  // the library stays loaded for the process's life
  std::printf("✅ PostgreSQL support loaded dynamically\n");
  return &g_pg;
}

class PgConnection {
 public:
  PgConnection(const PgApi& api, const char* info) : api_(api), c_(api.connectdb(info)) {}
  ~PgConnection() {
    if (c_ != nullptr) api_.finish(c_);
  }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  PgConn* get() const { return c_; }
  const char* error() const {
    const char* e = c_ != nullptr ? api_.error_message(c_) : nullptr;
    return e != nullptr ? e : "out of memory\n";
  }

 private:
  const PgApi& api_;
  PgConn* c_;
};

class PgResultOwner {
 public:
  PgResultOwner(const PgApi& api, PgResult* r) : api_(api), r_(r) {}
  ~PgResultOwner() {
    if (r_ != nullptr) api_.clear(r_);
  }
  PgResultOwner(const PgResultOwner&) = delete;
  PgResultOwner& operator=(const PgResultOwner&) = delete;
  PgResult* get() const { return r_; }
  int status() const { return r_ != nullptr ? api_.result_status(r_) : -1; }

 private:
  const PgApi& api_;
  PgResult* r_;
};

// Runs one statement that must succeed with `want`; prints the failure.
bool run(const PgApi& pg, const PgConnection& conn, const std::string& sql, int want) {
  PgResultOwner r(pg, pg.exec(conn.get(), sql.c_str()));
  if (r.status() == want) return true;
  std::fprintf(stderr, "❌ Query failed: %s", conn.error());
  return false;
}

struct PendingWord {
  uint64_t hash;
  uint32_t record;
  uint32_t bit;
};

}  // namespace

// ---- WriterFirstLock ----

// ---- QuantumEngine ----

QuantumEngine::QuantumEngine() = default;
QuantumEngine::~QuantumEngine() = default;

bool QuantumEngine::loaded() const {
  std::shared_lock<WriterFirstLock> lock(mu_);
  return idx_ != nullptr;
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
  std::lock_guard<std::mutex> writer(writer_mu_);
  {
    // The old engine goes first: two full engines never live side by side.
    std::unique_ptr<Index> old;
    std::unique_lock<WriterFirstLock> lock(mu_);
    old = std::move(idx_);
    lock.unlock();
  }
  uint32_t n = hash_size == 0 ? kDefaultHashSize : hash_size;
  std::unique_ptr<Index> idx(new (std::nothrow) Index);
  if (!idx || path == nullptr || n > kMaxHashSize || !read_file(path, &idx->text, &idx->len) ||
      !idx->allocate(n))
    return kFailedInit;
  idx->index_text();
  idx->cut_selectable();
  std::string out;
  try {
    out = "{\"status\":\"ok\",\"stats\":";
    idx->stats_text(&out);
    out += '}';
  } catch (const std::bad_alloc&) {
    out.clear();
  }
  std::unique_lock<WriterFirstLock> lock(mu_);
  idx_ = std::move(idx);
  return out;
}

int QuantumEngine::load_db(const std::string& info, const char* table, const char* columns) {
  try {
    return load_db_locked(info, table, columns);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "❌ Quantum database load: out of memory\n");
    return -1;
  }
}

int QuantumEngine::load_db_locked(const std::string& info, const char* table, const char* columns) {
  std::lock_guard<std::mutex> writer(writer_mu_);  // idx_ changes only under it: read it freely below
  if (!idx_) {
    std::fprintf(stderr, "❌ Quantum engine not initialized\n");
    return -1;
  }
  if (info.empty() || table == nullptr || columns == nullptr || !*table || !*columns) {
    std::fprintf(stderr, "❌ Invalid parameters\n");
    return -1;
  }
  std::string cols;
  if (!valid_table_name(table) || !valid_column_list(columns, &cols)) {
    // Names go into the statement as they are: anything but plain identifiers is refused unsent.
    std::fprintf(stderr, "❌ Invalid table or column name\n");
    return -1;
  }
  const PgApi* pg = load_libpq();
  if (pg == nullptr) {
    std::fprintf(stderr, "❌ PostgreSQL not available. Install libpq-dev and libpq5\n");
    return -1;
  }
  std::printf("📚 Connecting to PostgreSQL...\n");
  std::fflush(stdout);
  PgConnection conn(*pg, info.c_str());
  if (conn.get() == nullptr || pg->status(conn.get()) != kConnectionOk) {
    std::fprintf(stderr, "❌ Connection failed: %s", conn.error());
    return -1;
  }
  std::printf("✅ Connected to PostgreSQL\n");
  std::string select = "SELECT id, " + cols + " FROM " + table;
  std::printf("📚 Query: %s\n", select.c_str());
  std::fflush(stdout);
  // A cursor in a transaction: the table arrives kFetchBatch rows at a time, never whole.
  if (!run(*pg, conn, "BEGIN READ ONLY", kCommandOk) ||
      !run(*pg, conn, "DECLARE vk_quantum_rows NO SCROLL CURSOR FOR " + select, kCommandOk))
    return -1;

  Index& idx = *idx_;
  const uint32_t n = idx.n;
  std::vector<PendingWord> pending;
  pending.reserve(65536);
  auto flush = [&] {
    std::unique_lock<WriterFirstLock> lock(mu_);
    for (const PendingWord& w : pending) idx.add(w.hash, w.record, 0, w.bit);
    pending.clear();
  };
  const std::string fetch = "FETCH " + std::to_string(kFetchBatch) + " FROM vk_quantum_rows";
  long records = 0;
  int fields = 0;
  char text[kMaxRecordText + 1];
  for (bool first = true;; first = false) {
    PgResultOwner r(*pg, pg->exec(conn.get(), fetch.c_str()));
    if (r.status() != kTuplesOk) {
      std::fprintf(stderr, "❌ Query failed: %s", conn.error());
      if (!pending.empty()) flush();
      return -1;
    }
    int rows = pg->ntuples(r.get());
    if (first) {
      fields = pg->nfields(r.get());
      std::printf("🔍 Building Oracle in batches of %d records...\n", kFetchBatch);
    }
    if (rows <= 0) break;
    int last_field = fields < 16 ? fields : 16;
    for (int row = 0; row < rows; ++row) {
      uint32_t id = static_cast<uint32_t>(std::strtoull(pg->getvalue(r.get(), row, 0), nullptr, 10));
      // Columns 2..16 joined with a blank after each; only the first 4095 characters are indexed.
      size_t len = 0;
      for (int f = 1; f < last_field && len < kMaxRecordText; ++f) {
        const char* v = pg->getvalue(r.get(), row, f);
        size_t vl = v != nullptr ? std::strlen(v) : 0;
        if (vl == 0) continue;
        size_t take = vl < kMaxRecordText - len ? vl : kMaxRecordText - len;
        std::memcpy(text + len, v, take);
        len += take;
        if (len < kMaxRecordText) text[len++] = ' ';
      }
      const auto* s = reinterpret_cast<const unsigned char*>(text);
      uint32_t piece = 0;
      for (size_t i = 0; i < len && piece < n;) {
        while (i < len && kDelimiters.is[s[i]]) ++i;
        size_t start = i;
        uint64_t h = kFnvBasis;
        while (i < len && !kDelimiters.is[s[i]]) {
          h ^= lower(s[i++]);
          h *= kFnvPrime;
        }
        if (i - start < 2) continue;
        pending.push_back(PendingWord{h, id, piece & 63});
        ++piece;
      }
      // Applied in bounded batches, each under the exclusive lock for a short while.
      if (pending.size() >= 60000) flush();
      if (++records % 10000 == 0) std::printf("  Indexed %ld records...\n", records);
    }
  }
  flush();
  run(*pg, conn, "CLOSE vk_quantum_rows", kCommandOk);
  run(*pg, conn, "COMMIT", kCommandOk);
  {
    std::unique_lock<WriterFirstLock> lock(mu_);
    idx.total_docs = static_cast<uint32_t>(records > UINT32_MAX ? UINT32_MAX : records);
  }
  std::printf("📚 Found %ld records, %d fields\n", records, fields);
  std::printf("✅ Oracle built: %ld records indexed\n", records);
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

    // Words split at blanks only (a hyphenated word stays one), each cut and lower-cased.
    std::string_view q = query.substr(0, kMaxQuery);
    uint64_t mask = 0;
    int words = 0;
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
      mask |= idx->lookup(word_hash(std::string_view(word, wl)));
    }
    char num[160];
    if (words == 0 || mask == 0) {
      idx->fallback_searches.fetch_add(1, std::memory_order_relaxed);
      int k = std::snprintf(num, sizeof num,
                            "{\"results\":[],\"total\":0,\"page\":%u,\"limit\":%u,\"total_pages\":0,"
                            "\"search_time_ms\":0}",
                            page, limit);
      out->append(num, static_cast<size_t>(k));
      return true;
    }

    struct Entry {
      uint32_t doc_id;
      int slot;
      float score;
    };
    Entry entries[kSelectable];
    int count = 0;
    // Each set bit i selects slot i.
    for (int i = 0; i < kSelectable && count < static_cast<int>(kMaxResults); ++i) {
      if (!((mask >> i) & 1) || static_cast<uint32_t>(i) >= idx->n || idx->skip[i]) continue;
      const Slot& slot = idx->slots[i];
      uint32_t doc = slot.first_doc;
      float score = 1.0f + 0.1f * static_cast<float>(slot.count);
      entries[count++] =
          Entry{doc != 0 ? doc : static_cast<uint32_t>(i) + 1, i, score > 10.0f ? 10.0f : score};
    }
    // Exchange sort, highest score first: at most 64 entries, and its order of equal scores is the
    // documented one.
    for (int a = 0; a < count; ++a)
      for (int b = a + 1; b < count; ++b)
        if (entries[b].score > entries[a].score) std::swap(entries[a], entries[b]);

    uint64_t start = static_cast<uint64_t>(limit) * (page - 1);
    if (start >= static_cast<uint64_t>(count)) {
      out->append(kEmptyPage);
      return true;
    }
    uint64_t end =
        start + limit < static_cast<uint64_t>(count) ? start + limit : static_cast<uint64_t>(count);
    out->append("{\"results\":[");
    for (uint64_t e = start; e < end; ++e) {
      const Entry& en = entries[e];
      const Cut& cut = idx->cuts[en.slot];
      int k =
          std::snprintf(num, sizeof num, "%s{\"doc_id\":%u,\"score\":%.2f,\"data\":", e == start ? "" : ",",
                        en.doc_id, static_cast<double>(en.score));
      out->append(num, static_cast<size_t>(k));
      if (cut.length != 0 && cut.valid)
        out->append(idx->text.get() + cut.offset, cut.length);
      else
        out->append("null");
      out->push_back('}');
    }
    uint32_t total = static_cast<uint32_t>(count);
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
int quantum_load_db(const std::string& conninfo, const char* table, const char* columns) {
  return engine().load_db(conninfo, table, columns);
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
