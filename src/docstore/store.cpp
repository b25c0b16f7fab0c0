/*
 * Keeps JSON documents in a System V shared memory segment: a header, hash bucket heads, record
 * tables and a text pool, linked by offsets and positions instead of pointers. JSON and CSV loads,
 * single inserts and journal replay meet in put_locked, which appends the text, chains the record
 * by id and by collection, logs it and feeds the indexes. Writers hold mu_ exclusively; a
 * StoreReader holds it while it lives and hands out views into the pool. Removal unlinks a
 * document but leaves its record and text in place, so positions stay valid. init() must succeed
 * before anything can be stored.
 */
#include "docstore/store.h"

#include <json-c/json.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/c_ptr.h"
#include "common/fd.h"
#include "common/json_text.h"
#include "docstore/csv_reader.h"

using namespace store_format;

namespace {

// Deeper documents are refused: the parser, the serialiser and every text walker stay bounded.
constexpr int kMaxDepth = 128;

// The segment stores offsets because another process may map it at a different address. The caller
// vouches that the offset lies inside the mapping and is aligned for T.
template <class T>
T* at_offset(void* base, uint64_t off) {
  return reinterpret_cast<T*>(static_cast<char*>(base) + off);
}
template <class T>
const T* at_offset(const void* base, uint64_t off) {
  return reinterpret_cast<const T*>(static_cast<const char*>(base) + off);
}

// NaN and the infinities are accepted by the parser but have no JSON form: a document holding one
// would make every answer that carries it invalid JSON.
bool all_finite(json_object* v, int depth = 0) {
  // Bounds the recursion by itself, whatever depth the parser let through; a value nested too deep
  // counts as not finite and is refused.
  if (depth > kMaxDepth) return false;
  switch (json_object_get_type(v)) {
    case json_type_double:
      return std::isfinite(json_object_get_double(v));
    case json_type_object: {
      json_object_object_foreach(v, key, val) {
        (void)key;
        // json-c represents a JSON null as a null pointer; it holds no number, so it passes.
        if (val && !all_finite(val, depth + 1)) return false;
      }
      return true;
    }
    case json_type_array: {
      size_t n = json_object_array_length(v);
      for (size_t i = 0; i < n; ++i) {
        json_object* e = json_object_array_get_idx(v, i);
        if (e && !all_finite(e, depth + 1)) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

// An empty range counts as space, so a text that ends right after its value is accepted.
bool only_space(const char* p, const char* end) {
  for (; p < end; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  return true;
}

// Parses [text, text + len) as exactly one JSON value (only white space after it); nullptr else.
JsonPtr parse_whole(json_tokener* tok, const char* text, size_t len) {
  // One tokener serves many texts; without the reset, the state left by a text that broke off
  // would leak into the next one.
  json_tokener_reset(tok);
  // The parser takes its length as an int, so a longer text is refused before the cast could
  // change its value.
  if (len > static_cast<size_t>(INT32_MAX)) return nullptr;
  JsonPtr v(json_tokener_parse_ex(tok, text, static_cast<int>(len)));
  // A bare null also yields a null pointer and therefore ends up refused, like a text that does
  // not parse.
  if (!v) {
    // A bare number at the end of the text waits for more input: finish it with an empty chunk.
    if (json_tokener_get_error(tok) != json_tokener_continue) return nullptr;
    // Length 1 passes the terminating NUL itself, which tells the parser that the number is over.
    // The whole text was consumed by then, so this path needs no check for trailing text.
    v.reset(json_tokener_parse_ex(tok, "", 1));
    if (!v) return nullptr;
    return v;
  }
  // The parser stops after the first value: for {"a":1} x it stops at offset 7, only_space then
  // meets the x and the text is refused.
  size_t used = json_tokener_get_parse_end(tok);
  if (!only_space(text + used, text + len)) return nullptr;
  return v;
}

// Field value text of a member (Data model of the field table); false when it gives no entry.
bool field_value(json_object* v, char* buf, size_t cap, const char** out, size_t* len) {
  // Strings and booleans are returned by pointer without a copy, numbers are printed into buf. The
  // result therefore lasts only as long as both v and buf are left alone.
  switch (json_object_get_type(v)) {
    case json_type_string:
      *out = json_object_get_string(v);
      *len = static_cast<size_t>(json_object_get_string_len(v));
      return true;
    case json_type_int: {
      int n = std::snprintf(buf, cap, "%lld", static_cast<long long>(json_object_get_int64(v)));
      *out = buf;
      *len = static_cast<size_t>(n);
      return true;
    }
    case json_type_double: {
      // Six decimals in fixed notation, so 2.5 becomes "2.500000"; a lookup by value has to use
      // the same form.
      int n = std::snprintf(buf, cap, "%.6f", json_object_get_double(v));
      // snprintf returns the length it wanted to write, so a result of cap or more means the text
      // was cut; no entry is better than a wrong number.
      if (n < 0 || static_cast<size_t>(n) >= cap) return false;
      *out = buf;
      *len = static_cast<size_t>(n);
      return true;
    }
    case json_type_boolean:
      *out = json_object_get_boolean(v) ? "true" : "false";
      *len = std::strlen(*out);
      return true;
    // Null, objects and arrays give no entry; they are found only in the document text.
    default:
      return false;
  }
}

}  // namespace

JsonStore::JsonStore(int key) : key_(key) {}

JsonStore::~JsonStore() {
  // IPC_RMID marks the segment for removal; the kernel frees it when the last process detaches, so
  // doing this while still attached is allowed.
  if (seg_ && shm_id_ >= 0) shmctl(shm_id_, IPC_RMID, nullptr);
}

// Takes the lock because init() sets seg_ under it; a true answer stays true, since nothing
// outside the destructor takes the segment away.
bool JsonStore::ready() const {
  std::shared_lock lk(mu_);
  return static_cast<bool>(seg_);
}

// Returns the bytes still free in the pool, not its total size, and 0 without a segment. Writers
// may use up the space as soon as the lock is released.
uint64_t JsonStore::pool_capacity() const {
  std::shared_lock lk(mu_);
  if (!seg_) return 0;
  const auto* h = static_cast<const StoreHeader*>(seg_.get());
  return h->pool_size - h->pool_used;
}

int JsonStore::init(int size_mb, int key) {
  {
    // The inner block releases the lock before init(size_mb) takes it again; holding it across the
    // call would make the thread wait for itself. A running store keeps the key it has.
    std::unique_lock lk(mu_);
    if (seg_) return 0;
    key_ = key;
  }
  return init(size_mb);
}

// Builds the segment completely before publishing it in seg_. Returns 0 on success and also when
// the store already runs, in which case size_mb is ignored; -1 leaves the store not running.
int JsonStore::init(int size_mb) {
  std::unique_lock lk(mu_);
  if (seg_) return 0;
  if (size_mb > kMaxSizeMb)
    std::printf("[JP_INIT] ⚠️ shm_size_mb %d capped at %d MB (store offsets are 32-bit)\n", size_mb,
                kMaxSizeMb);
  Geometry g = geometry(size_mb);
  // Another process starting with the same key may create its segment between our removal and
  // our creation: remove and try again a few times.
  int id = -1;
  for (int attempt = 0; attempt < 5 && id < 0; ++attempt) {
    // Size 0 and no flags look up an existing segment of whatever size without creating one.
    int old = shmget(key_, 0, 0);
    if (old >= 0) shmctl(old, IPC_RMID, nullptr);
    // IPC_EXCL makes the call fail if the key is taken, so the code never adopts a segment that
    // another process laid out. Mode 0600 limits access to the same user.
    id = shmget(key_, g.mapped_size, IPC_CREAT | IPC_EXCL | 0600);
    // Only EEXIST can go away by removing and trying again; other errors, such as a size over the
    // system limit, would simply repeat.
    if (id < 0 && errno != EEXIST) break;
  }
  if (id < 0) {
    std::fprintf(stderr, "[JP_INIT] shmget failed: %s\n", std::strerror(errno));
    return -1;
  }
  ShmAttachment seg(shmat(id, nullptr, 0));
  if (!seg) {
    std::fprintf(stderr, "[JP_INIT] shmat failed: %s\n", std::strerror(errno));
    // A System V segment outlives its process, so one that could not be attached has to be removed
    // explicitly.
    shmctl(id, IPC_RMID, nullptr);
    return -1;
  }
  // A new segment reads as zero: only the header and the bucket heads need writing, so the pool's
  // pages are not touched before use.
  auto* h = static_cast<StoreHeader*>(seg.get());
  std::memset(h, 0, sizeof *h);
  h->magic = kMagic;
  h->version = kVersion;
  h->doc_bucket_count = kDocBuckets;
  h->doc_buckets_offset = kDocBucketsOffset;
  h->field_bucket_count = kFieldBuckets;
  h->field_buckets_offset = kFieldBucketsOffset;
  h->fields_offset = kFieldsOffset;
  h->max_fields = g.max_fields;
  h->docs_offset = g.docs_offset;
  h->max_docs = g.max_docs;
  h->pool_offset = g.pool_offset;
  h->pool_size = g.pool_size;
  h->created = static_cast<int64_t>(std::time(nullptr));
  // Filling with 0xFF bytes makes each 32-bit head 0xFFFFFFFF, the mark of an empty chain. Zero
  // would not do, because position 0 is a real document.
  std::memset(at_offset<uint32_t>(h, kDocBucketsOffset), 0xFF, 4 * kDocBuckets);
  std::memset(at_offset<uint32_t>(h, kFieldBucketsOffset), 0xFF, 4 * kFieldBuckets);
  // Published after the header and bucket heads are written, because the other methods take a set
  // seg_ to mean a usable store.
  seg_ = std::move(seg);
  shm_id_ = id;
  geo_ = g;
  // The zeros are placeholders: last_[c] is read only once collection c holds a document.
  std::memset(last_, 0, sizeof last_);
  std::printf("[JP_INIT] ✅ v%u: %d MB, max_docs=%u, kv_max=%u\n", kVersion, size_mb, g.max_docs,
              g.max_fields);
  return 0;
}

// Takes the read lock through StoreReader, so it must not be called by a thread that already holds
// mu_ for writing. Gives -1 when the name is unknown or no store runs.
int JsonStore::collection_find(std::string_view name) const {
  StoreReader r(*this);
  return r.find(name);
}

// Needs the exclusive lock and a running store. Returns the collection's position in the header
// table, or -1 when the name is new and the table is full.
int JsonStore::find_or_create(std::string_view name) {
  auto* h = static_cast<StoreHeader*>(seg_.get());
  // The stored name needs room for its NUL. Names that agree in their first kNameCap - 1 bytes
  // therefore share one collection.
  if (name.size() >= kNameCap) name = name.substr(0, kNameCap - 1);
  for (uint32_t i = 0; i < h->collection_count; ++i)
    if (name == h->collections[i].name) return static_cast<int>(i);
  if (h->collection_count >= kMaxCollections) return -1;
  CollectionEntry& e = h->collections[h->collection_count];
  std::memset(e.name, 0, sizeof e.name);
  std::memcpy(e.name, name.data(), name.size());
  // No document sits at this position yet; walks test count before they use first.
  e.first = h->doc_count;
  e.count = 0;
  return static_cast<int>(h->collection_count++);
}

// Stores one document and commits the journal at once. True means both worked, so false can also
// mean that the document is in memory but its journal record was not written.
bool JsonStore::put(json_object* object, uint32_t sequence, int c) {
  std::unique_lock lk(mu_);
  if (!seg_) return false;
  auto* h = static_cast<StoreHeader*>(seg_.get());
  if (c < 0 || static_cast<uint32_t>(c) >= h->collection_count) return false;
  // The result is kept so that commit() runs even after a refusal; in the return expression it
  // stands first for the same reason.
  bool ok = put_locked(object, sequence, c);
  return journal_.commit() && ok;
}

// Needs the exclusive lock, a running store and a valid c. False means nothing was stored: the
// document table or the pool had no room, or the object gave no text. Member entries that do not
// fit are left out without failing the document. The caller commits the journal.
bool JsonStore::put_locked(json_object* object, uint32_t sequence, int c, uint32_t* pos_out) {
  char* base = static_cast<char*>(seg_.get());
  auto* h = reinterpret_cast<StoreHeader*>(base);
  // The table is checked before the pool so a refused document leaves no text behind.
  if (h->doc_count >= h->max_docs) return false;

  // The sequence is the fallback id; a member "id" wins over "entity_id". The value is taken as a
  // signed int and then cast, so -1 is stored as 4294967295.
  uint32_t id = sequence;
  json_object* idv = nullptr;
  if (json_object_object_get_ex(object, "id", &idv) || json_object_object_get_ex(object, "entity_id", &idv))
    id = static_cast<uint32_t>(json_object_get_int(idv));

  size_t len = 0;
  const char* text = json_object_to_json_string_length(object, JSON_C_TO_STRING_SPACED, &len);
  // The sum is made in 64 bits because it could wrap in 32. With a pool of 100 bytes and 90 used,
  // a text of 9 fits exactly with its NUL, while one of 10 is refused.
  if (!text || uint64_t{h->pool_used} + len + 1 > h->pool_size) return false;
  char* pool = base + h->pool_offset;
  uint32_t text_off = h->pool_used;
  // The text belongs to the json object and disappears with it, so the pool needs its own copy.
  std::memcpy(pool + text_off, text, len);
  pool[text_off + len] = '\0';
  h->pool_used += static_cast<uint32_t>(len + 1);

  uint32_t pos = h->doc_count;
  auto* docs = at_offset<StoredDoc>(base, h->docs_offset);
  auto* buckets = at_offset<uint32_t>(base, kDocBucketsOffset);
  auto* members = at_offset<DocMember>(base, geo_.members_offset);
  StoredDoc& d = docs[pos];
  d.id = id;
  d.text_offset = text_off;
  d.text_length = static_cast<uint32_t>(len);
  d.added = static_cast<int64_t>(std::time(nullptr));
  // The old head becomes the successor, which keeps each id chain newest first; find_id,
  // field_owner and sanity_check rely on this order.
  d.next = buckets[id % kDocBuckets];
  // A collection's walk runs the other way, in store order, so the new document is its tail and
  // has no successor.
  members[pos] = DocMember{static_cast<uint32_t>(c), kNone};
  CollectionEntry& coll = h->collections[c];
  // For the first document, first still holds a placeholder and is set here; later ones are linked
  // behind the tail kept in last_.
  if (coll.count == 0)
    coll.first = pos;
  else
    members[last_[c]].next = pos;
  last_[c] = pos;
  // Published last: a reader of another process that follows the chain sees a complete record.
  buckets[id % kDocBuckets] = pos;
  ++coll.count;
  ++h->doc_count;
  if (pos_out) *pos_out = pos;
  // During replay the record is already in the journal and must not be written twice. The sequence
  // is logged, not the id: replay passes it back in and the same id is worked out again.
  if (journal_.open() && !replaying_)
    journal_.add(DocJournal::kPut, coll.name, sequence, {pool + text_off, len});
  // Runs after the record and its text are in place, since the indexes read them from there. In
  // bulk mode the caller must call finish_indexes_locked afterwards.
  index_doc_locked(c, pos, bulk_);

  auto* fields = at_offset<FieldEntry>(base, kFieldsOffset);
  auto* fbuckets = at_offset<uint32_t>(base, kFieldBucketsOffset);
  // Large enough for the longest "%.6f" text: a sign, 309 digits, the point and six decimals make
  // 317 bytes.
  char num[400];
  json_object_object_foreach(object, key, val) {
    if (!val) continue;
    size_t klen = std::strlen(key);
    const char* vtext = nullptr;
    size_t vlen = 0;
    if (klen == 0 || klen > kMaxFieldKey) continue;
    if (!field_value(val, num, sizeof num, &vtext, &vlen)) continue;
    if (vlen == 0 || vlen > kMaxFieldValue) continue;
    // A full field table does not undo the document; it stays stored and readable but has no entry
    // for this member.
    if (h->field_count >= h->max_fields) continue;
    // Goes on to the next member instead of stopping, because a shorter one may still fit.
    if (uint64_t{h->pool_used} + klen + 1 + vlen + 1 > h->pool_size) continue;
    uint32_t koff = h->pool_used;
    std::memcpy(pool + koff, key, klen + 1);
    // Key and value lie side by side, each with a NUL. With the pool at 100, key "year" takes 100
    // to 104, value "1954" takes 105 to 109, and pool_used becomes 110.
    uint32_t voff = koff + static_cast<uint32_t>(klen + 1);
    std::memcpy(pool + voff, vtext, vlen);
    pool[voff + vlen] = '\0';
    h->pool_used = voff + static_cast<uint32_t>(vlen + 1);
    uint32_t hash = key_hash(key, klen);
    uint32_t fpos = h->field_count;
    // The entry records the document's id, not its position. field_owner finds the position later
    // by comparing offsets, which works because these strings are written after the document's own
    // text.
    fields[fpos] = FieldEntry{hash,
                              id,
                              koff,
                              static_cast<uint32_t>(klen),
                              voff,
                              static_cast<uint32_t>(vlen),
                              fbuckets[hash % kFieldBuckets]};
    fbuckets[hash % kFieldBuckets] = fpos;
    ++h->field_count;
  }
  return true;
}

namespace {}  // namespace

// For callers that need just the result code; the detailed counts are discarded.
int JsonStore::index(std::string_view collection, const char* text, size_t length) {
  LoadReport r;
  return index(collection, text, length, &r);
}

namespace {

// Line and column (1-based) of byte offset `at` of text.
void line_col(const char* text, size_t at, size_t* line, size_t* col) {
  *line = 1;
  size_t start = 0;
  for (size_t i = 0; i < at; ++i)
    if (text[i] == '\n') ++*line, start = i + 1;
  *col = at - start + 1;
}

// Why [text, text + len) is not one JSON value: "line L, column C: <parser's reason>".
std::string parse_failure(json_tokener* tok, const char* text, size_t len) {
  // Parses the text again because parse_whole returns nothing but a null pointer; this second run
  // leaves the error and the stopping place in the tokener.
  json_tokener_reset(tok);
  JsonPtr v(json_tokener_parse_ex(tok, text, static_cast<int>(std::min<size_t>(len, INT32_MAX))));
  enum json_tokener_error err = json_tokener_get_error(tok);
  size_t at = json_tokener_get_parse_end(tok);
  const char* what = json_tokener_error_desc(err);
  // The parser itself was content, so what made parse_whole refuse the text came after the first
  // value.
  if (v || err == json_tokener_success) what = "text after the first value", at = at < len ? at : len;
  if (err == json_tokener_continue) what = "the text ends inside a value";
  size_t line, col;
  line_col(text, std::min(at, len), &line, &col);
  char b[200];
  std::snprintf(b, sizeof b, "line %zu, column %zu: %s", line, col, what);
  return b;
}

}  // namespace

// Tries the text as one JSON value first and falls back to one value per line. Both ways feed the
// documents through take into put_locked under a single exclusive lock, so readers see the load as
// a whole. A -1 does not mean that nothing was stored: documents accepted before or after a bad
// one stay, and the report tells the counts.
int JsonStore::index(std::string_view collection, const char* text, size_t length, LoadReport* report) {
  LoadReport& n = *report;
  // Clears whatever an earlier load left, since the counters below also decide which failure is
  // the first one.
  n = LoadReport{};
  // Returns -1 so that a caller can report and leave in one statement. Its uses all come before
  // the first document is stored.
  auto whole_failure = [&](std::string why) {
    n.failed_whole = true;
    n.reason = std::move(why);
    return -1;
  };
  if (collection.empty() || text == nullptr) return whole_failure("no collection or no text");
  CPtr<json_tokener, json_tokener_free> tok(json_tokener_new_ex(kMaxDepth));
  if (!tok) return whole_failure("out of memory");
  std::unique_lock lk(mu_);
  if (!seg_) return whole_failure("the document store is not running");
  // Done before parsing because the stored collection name is itself one of the member names
  // looked for below.
  int c = find_or_create(collection);
  if (c < 0) return whole_failure("16 collections exist already");
  const auto* h = static_cast<const StoreHeader*>(seg_.get());
  const char* name = h->collections[c].name;
  bulk_ = true;
  // A destructor does this because the function has many returns. It is declared after lk and so
  // runs before the lock is released, which finish_indexes_locked needs.
  struct BulkEnd {
    JsonStore* s;
    int c;
    ~BulkEnd() {
      s->bulk_ = false;
      s->finish_indexes_locked(c);
    }
  } bulk_end{this, c};
  // Sorts one value into rejected, stored or dropped. Only the first problem is kept as the
  // reason, but the first drop replaces an earlier rejection, as a full store matters more.
  auto take = [&](json_object* v, uint32_t seq, const char* where, size_t at) {
    if (!json_object_is_type(v, json_type_object) || !all_finite(v)) {
      if (n.rejected++ == 0 && n.reason.empty()) {
        char b[160];
        std::snprintf(
            b, sizeof b, "%s %zu: %s", where, at,
            json_object_is_type(v, json_type_object) ? "a number is NaN or infinite" : "not an object");
        n.reason = b;
      }
    } else if (put_locked(v, seq, c)) {
      ++n.stored;
    } else {
      if (n.dropped++ == 0) n.reason = "the store is full (documents, fields or data pool)";
    }
  };

  bool lines = false;
  if (JsonPtr root = parse_whole(tok.get(), text, length)) {
    json_object* list = root.get();
    if (json_object_is_type(root.get(), json_type_object)) {
      // The shapes files come in: {"data":[…]}, {"items":[…]}, {"products":[…]}, {"<name>":[…]}.
      list = nullptr;
      // The first name that is present decides, whatever the order in the text: with both "items"
      // and "data", "data" is loaded. If that member is not an array, the load fails instead of
      // trying the next name.
      for (const char* key : {"data", "items", "documents", "products", name}) {
        json_object* m = nullptr;
        if (!json_object_object_get_ex(root.get(), key, &m)) continue;
        if (!json_object_is_type(m, json_type_array))
          return whole_failure(std::string("member \"") + key + "\" is not an array");
        list = m;
        break;
      }
      if (!list) {
        std::string why = std::string(
                              "one JSON object without an array member \"data\", \"items\", \"documents\", "
                              "\"products\" or \"") +
                          name + "\" (members:";
        int k = 0;
        json_object_object_foreach(root.get(), key, val) {
          (void)val;
          // Names at most eight members: the ninth finds k at 8, adds the ellipsis and ends the
          // loop, so an object with thousands of keys gives a short message.
          if (k++ == 8) {
            why += " …";
            break;
          }
          why += std::string(k > 1 ? ", " : " ") + key;
        }
        why += k == 0 ? " none)" : ")";
        std::fprintf(stderr, "[JP_INDEX] ❌ %s: %s\n", name, why.c_str());
        return whole_failure(why);
      }
    } else if (!json_object_is_type(root.get(), json_type_array)) {
      std::fprintf(stderr, "[JP_INDEX] ❌ %s: the text is one JSON value but not an array\n", name);
      return whole_failure("the text is one JSON value but neither an array nor an object");
    }
    size_t count = json_object_array_length(list);
    for (size_t i = 0; i < count; ++i) {
      json_object* el = json_object_array_get_idx(list, i);
      // The position counted from 1 is the fallback id, so the third element without an id gets 3.
      // A null element is passed over without being counted but still uses up its number.
      if (el) take(el, static_cast<uint32_t>(i + 1), "element", i + 1);
    }
    std::printf("[JP_INDEX] ✅ %s: %d docs (total=%u, kv=%u)\n", name, n.stored, h->doc_count, h->field_count);
  } else {
    // Reached when the text is not exactly one value, the normal case for JSON lines: a second
    // value after the first makes parse_whole refuse it.
    lines = true;
    int parsed = 0;
    uint32_t lineno = 0;
    size_t physical = 0;
    const char* p = text;
    const char* end = text + length;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* le = nl ? nl : end;
      const char* s = p;
      ++physical;
      while (s < le && (*s == ' ' || *s == '\t' || *s == '\r')) ++s;
      p = nl ? nl + 1 : end;
      if (s == le) continue;
      ++lineno;
      // A carriage return at the end of the line needs no handling, because parse_whole accepts
      // white space after the value.
      JsonPtr v = parse_whole(tok.get(), s, static_cast<size_t>(le - s));
      if (!v) {
        if (n.skipped++ == 0 && n.reason.empty()) {
          std::string why = parse_failure(tok.get(), s, static_cast<size_t>(le - s));
          // "line 1, column C" of the line's own text: give the file's line.
          size_t comma = why.find(", column ");
          n.reason = "line " + std::to_string(physical) +
                     (comma == std::string::npos ? ": " + why : why.substr(comma));
        }
        continue;
      }
      ++parsed;
      take(v.get(), lineno, "line", physical);
    }
    // Not one line parsed, so the text is treated as a single broken document rather than as JSON
    // lines. A text of blank lines also ends here.
    if (parsed == 0) {
      std::fprintf(stderr, "[JP_INDEX] ❌ %s: neither a JSON value nor JSON lines (%d lines)\n", name,
                   n.skipped);
      // The whole text's own parse error says more than the first line's for a JSON document.
      std::string why = parse_failure(tok.get(), text, length);
      std::fprintf(stderr, "[JP_INDEX] ❌ %s: %s\n", name, why.c_str());
      // The skipped lines were only an attempt at reading the text; leaving their count would
      // report one broken document as many bad lines.
      n.skipped = 0;
      return whole_failure(why);
    }
    std::printf("[JP_INDEX] ✅ %s (JSONL): %d docs\n", name, n.stored);
  }
  if (n.skipped > 0)
    std::printf("[JP_INDEX] ⚠️ %s: %d lines skipped (not JSON; first: %s)\n", name, n.skipped,
                n.reason.c_str());
  if (n.rejected > 0)
    std::printf("[JP_INDEX] ⚠️ %s: %d %s rejected (not an object, or NaN/Infinity)\n", name, n.rejected,
                lines ? "values" : "elements");
  // One commit covers all records of the load, instead of one for each document. On failure the
  // documents remain in memory.
  if (!journal_.commit()) {
    std::fprintf(stderr, "[JP_INDEX] ❌ %s: the journal could not be written\n", name);
    n.reason = "the journal could not be written (the documents are in memory, not on disk)";
    return -1;
  }
  if (n.dropped > 0) {
    std::fprintf(stderr, "[JP_INDEX] ❌ %s: %d docs dropped (store full)\n", name, n.dropped);
    return -1;
  }
  return n.failed() > 0 ? -1 : 0;
}

namespace {

// A CSV field as a JSON value: unquoted texts made only of digits, '-' and '.' are numbers (a
// double when a '.' is present, else a 64-bit integer; leading part); everything else a string.
json_object* csv_value(std::string_view f, bool quoted) {
  // Quotes in the CSV force a string, so "42" in quotes stays text while a bare 42 becomes an
  // integer. An empty field is an empty string, not zero.
  bool numeric = !quoted && !f.empty();
  bool dot = false;
  for (char ch : f) {
    if (ch == '.') dot = true;
    if (!(ch >= '0' && ch <= '9') && ch != '-' && ch != '.') numeric = false;
  }
  if (!numeric) return json_object_new_string_len(f.data(), static_cast<int>(f.size()));
  // The field is a view without a terminator, which strtod and strtoll need; the copy keeps at
  // most 63 bytes.
  char buf[64];
  size_t n = f.size() < sizeof buf - 1 ? f.size() : sizeof buf - 1;
  std::memcpy(buf, f.data(), n);
  buf[n] = '\0';
  if (dot) return json_object_new_double(std::strtod(buf, nullptr));
  // Conversion stops at the first character that does not fit: an unquoted 2024-01-31 passes the
  // character test and becomes 2024. Quoting the field keeps the whole text.
  return json_object_new_int64(std::strtoll(buf, nullptr, 10));
}

}  // namespace

// Turns each CSV record into an object of column name and value and stores it with put_locked.
// Returns -1 if the file cannot be opened or read, no columns are found or a row was dropped; rows
// stored before that remain.
int JsonStore::load_csv(std::string_view collection, const char* path, int start_line, const char* keys,
                        char separator, bool has_header) {
  if (collection.empty() || path == nullptr || !ready()) return -1;
  FilePtr f(std::fopen(path, "rb"));
  if (!f) {
    std::fprintf(stderr, "[CSV] Cannot open %s\n", path);
    return -1;
  }
  // Quotes and line ends already have a meaning in CSV, so a separator equal to one of them, or
  // NUL, is replaced by a comma.
  if (separator == '\0' || separator == '"' || separator == '\n' || separator == '\r') separator = ',';
  std::unique_lock lk(mu_);
  // Checked again because ready() released its lock before the file was opened.
  if (!seg_) return -1;
  int c = find_or_create(collection);
  if (c < 0) return -1;
  const char* name = static_cast<const StoreHeader*>(seg_.get())->collections[c].name;

  CsvReader rd(f.get(), separator);
  CsvNames names;
  bool header_is_data = false;
  bool wide = false;  // a line had more than kCsvMaxColumns fields
  // Given keys supply the names and no record is read here, so has_header then has no effect and
  // start_line alone decides where the data begins. Otherwise the first record is consumed for the
  // names.
  if (keys && keys[0]) {
    names.from_keys(keys);
    wide = names.overflow;
  } else if (rd.next()) {
    names.from_record(rd, has_header);
    wide = rd.total_fields() > kCsvMaxColumns;
    // Without a header the record just read is also the first row, and has to be stored separately
    // before the loop moves on.
    header_is_data = !has_header;
  }
  if (names.count == 0) {
    std::fprintf(stderr, "[CSV] %s: No columns detected\n", name);
    return -1;
  }
  // Records before the data line are skipped; with a header the data begins at record 2 at least.
  long first_data = start_line < 2 ? 1 : start_line;
  if (has_header && !(keys && keys[0]) && first_data < 2) first_data = 2;
  bulk_ = true;
  struct BulkEnd {
    JsonStore* s;
    int c;
    // Covers all returns below, the read error included, so rows already stored are indexed and
    // handed to the journal.
    ~BulkEnd() {
      s->bulk_ = false;
      s->finish_indexes_locked(c);
      s->journal_.commit();
    }
  } bulk_end{this, c};
  LoadReport n;
  auto store_row = [&](const CsvReader& r) {
    JsonPtr obj(json_object_new_object());
    if (!obj) return void(++n.dropped);
    // A short row simply lacks its last members, and fields beyond the known names are ignored.
    int k = r.field_count() < names.count ? r.field_count() : names.count;
    if (r.total_fields() > kCsvMaxColumns) wide = true;
    // The flags skip json-c's search for an existing key and its copy of the key. The names must
    // therefore be distinct, and names has to outlive obj.
    for (int i = 0; i < k; ++i)
      json_object_object_add_ex(obj.get(), names.name(i), csv_value(r.field(i), r.quoted(i)),
                                JSON_C_OBJECT_ADD_KEY_IS_NEW | JSON_C_OBJECT_KEY_IS_CONSTANT);
    // Dropped rows count too, so the fallback id follows the row's place among those attempted:
    // after two stored and one dropped, the next gets 4.
    if (put_locked(obj.get(), static_cast<uint32_t>(n.stored + n.dropped + 1), c))
      ++n.stored;
    else
      ++n.dropped;
  };
  // rd still holds the first record here; the next() in the loop below overwrites it.
  if (header_is_data && first_data <= 1 && !rd.empty_record()) store_row(rd);
  while (rd.next()) {
    if (rd.record_number() < first_data || rd.empty_record()) continue;
    store_row(rd);
  }
  // next() ends the loop both at the end of the file and on an error, so the two are told apart
  // here.
  if (rd.error()) {
    std::fprintf(stderr, "[CSV] %s: read error on %s\n", name, path);
    return -1;
  }
  if (wide) std::printf("[CSV] ⚠️ %s: fields beyond column %d ignored\n", name, kCsvMaxColumns);
  if (rd.oversize() > 0) std::printf("[CSV] ⚠️ %s: %ld rows over 1 MiB skipped\n", name, rd.oversize());
  std::printf("[CSV_INDEX] ✅ %s: %d documents loaded\n", name, n.stored);
  if (n.dropped > 0) {
    std::fprintf(stderr, "[CSV_INDEX] ❌ %s: %d documents dropped (store full)\n", name, n.dropped);
    return -1;
  }
  return 0;
}

// Needs the lock, and the record at pos must already be complete, because the index receives a
// view of the text in the pool rather than a copy.
void JsonStore::index_doc_locked(int c, uint32_t pos, bool bulk) {
  if (indexes_.empty()) return;
  const auto* h = static_cast<const StoreHeader*>(seg_.get());
  const auto* docs = at_offset<StoredDoc>(h, h->docs_offset);
  std::string_view text(static_cast<const char*>(seg_.get()) + h->pool_offset + docs[pos].text_offset,
                        docs[pos].text_length);
  for (auto& ix : indexes_)
    if (ix->collection() == c) ix->add(pos, text, bulk);
}

// Completes the bulk additions; index, load_csv, open_journal and add_index each reach finish()
// after their last add.
void JsonStore::finish_indexes_locked(int c) {
  for (auto& ix : indexes_)
    if (ix->collection() == c) ix->finish();
}

// Takes all documents with this id out of collection c, not just the first, and returns their
// number. Needs the exclusive lock. With a collection at positions 2, 5 and 9, removing 5 links 2
// to 9; positions of other documents do not change.
uint32_t JsonStore::remove_locked(int c, uint32_t id) {
  auto* h = static_cast<StoreHeader*>(seg_.get());
  auto* docs = at_offset<StoredDoc>(h, h->docs_offset);
  auto* members = at_offset<DocMember>(h, geo_.members_offset);
  CollectionEntry& coll = h->collections[c];
  uint32_t removed = 0;
  uint32_t prev = kNone;
  uint32_t left = coll.count;
  // first is meaningful only when count is above zero. The left counter bounds the walk by the
  // collection's count as well as by the end of the chain.
  for (uint32_t p = coll.count ? coll.first : kNone; p != kNone && left > 0; --left) {
    // Read before the unlinking below overwrites this member's link.
    uint32_t next = members[p].next;
    if (docs[p].id != id) {
      prev = p;
      p = next;
      continue;
    }
    // Off the collection's walk; the tombstone (collection kNone) keeps it out of id and field
    // lookups, which check membership. It stays on its id chain and its text stays in the pool.
    if (prev == kNone)
      coll.first = next == kNone ? h->doc_count : next;
    else
      members[prev].next = next;
    // The tail has to move back, or the next put would link its document behind a removed one and
    // the walk would never reach it.
    if (last_[c] == p) last_[c] = prev == kNone ? 0 : prev;
    members[p].collection = kNone;
    members[p].next = kNone;
    --coll.count;
    // doc_count does not fall, since the record stays; deleted_ lets sanity_check account for the
    // difference.
    ++deleted_;
    ++removed;
    for (auto& ix : indexes_)
      if (ix->collection() == c) ix->remove(p);
    p = next;
  }
  // One record for the id covers all the matches, because replay runs this same method. Nothing is
  // logged when nothing was removed or during replay itself.
  if (removed > 0 && journal_.open() && !replaying_) journal_.add(DocJournal::kDelete, coll.name, id, {});
  return removed;
}

// Adds a document, or with replace exchanges the one that has the same id. The id must be in the
// document; there is no sequence to fall back on. Parsing happens before the lock is taken, so a
// large or bad text does not hold up readers.
DocWrite JsonStore::insert(std::string_view collection, std::string_view json, bool replace, uint32_t* id) {
  CPtr<json_tokener, json_tokener_free> tok(json_tokener_new_ex(kMaxDepth));
  if (!tok) return DocWrite::kFull;
  JsonPtr obj = parse_whole(tok.get(), json.data(), json.size());
  if (!obj || !json_object_is_type(obj.get(), json_type_object) || !all_finite(obj.get()))
    return DocWrite::kNotObject;
  json_object* idv = nullptr;
  if (!json_object_object_get_ex(obj.get(), "id", &idv) &&
      !json_object_object_get_ex(obj.get(), "entity_id", &idv))
    return DocWrite::kNoId;
  *id = static_cast<uint32_t>(json_object_get_int(idv));
  std::unique_lock lk(mu_);
  if (!seg_) return DocWrite::kNoStore;
  int c = -1;
  {
    const auto* h = static_cast<const StoreHeader*>(seg_.get());
    // Cut as in find_or_create, so that a long name meets the collection stored under its
    // shortened form.
    std::string_view name = collection.size() >= kNameCap ? collection.substr(0, kNameCap - 1) : collection;
    for (uint32_t i = 0; i < h->collection_count; ++i)
      if (name == h->collections[i].name) c = static_cast<int>(i);
  }
  // Replacing never creates a collection: a document to replace cannot exist in one that is new.
  if (c < 0 && replace) return DocWrite::kNotFound;
  if (c < 0 && (c = find_or_create(collection)) < 0) return DocWrite::kNoCollection;
  bool exists = false;
  {
    const auto* h = static_cast<const StoreHeader*>(seg_.get());
    const auto* docs = at_offset<StoredDoc>(h, h->docs_offset);
    const auto* members = at_offset<DocMember>(h, geo_.members_offset);
    // The id chain also holds documents of other collections and removed ones. The membership test
    // leaves both out, as a removed document belongs to collection kNone.
    for (uint32_t p = at_offset<uint32_t>(h, kDocBucketsOffset)[*id % kDocBuckets]; p != kNone;
         p = docs[p].next)
      if (docs[p].id == *id && members[p].collection == static_cast<uint32_t>(c)) exists = true;
  }
  if (exists && !replace) return DocWrite::kExists;
  if (!exists && replace) return DocWrite::kNotFound;
  // Room first, so a replace that cannot store its new document leaves the old one.
  const auto* h = static_cast<const StoreHeader*>(seg_.get());
  // An estimate that allows for the spaced rewriting and the member copies: a text of 100 bytes
  // needs 264 free. put_locked checks the exact length again.
  if (h->doc_count >= h->max_docs || uint64_t{h->pool_used} + json.size() * 2 + 64 > h->pool_size)
    return DocWrite::kFull;
  // The new version is appended, not written over the old one, so a replaced document moves to the
  // end of its collection and the pool space of the old text is not reused.
  if (replace) remove_locked(c, *id);
  bool ok = put_locked(obj.get(), *id, c);
  // Counted before the commit, because the content in memory has changed whether or not the
  // journal write succeeds.
  gen_[c].fetch_add(1, std::memory_order_release);
  if (!journal_.commit()) return DocWrite::kJournal;
  return ok ? DocWrite::kOk : DocWrite::kFull;
}

// Deletes by id and commits at once. When nothing matches, neither the generation nor the journal
// is touched.
DocWrite JsonStore::remove(std::string_view collection, uint32_t id, uint32_t* removed) {
  *removed = 0;
  std::unique_lock lk(mu_);
  if (!seg_) return DocWrite::kNoStore;
  const auto* h = static_cast<const StoreHeader*>(seg_.get());
  int c = -1;
  for (uint32_t i = 0; i < h->collection_count; ++i)
    if (collection == h->collections[i].name) c = static_cast<int>(i);
  if (c < 0) return DocWrite::kNoCollection;
  *removed = remove_locked(c, id);
  if (*removed == 0) return DocWrite::kNotFound;
  gen_[c].fetch_add(1, std::memory_order_release);
  return journal_.commit() ? DocWrite::kOk : DocWrite::kJournal;
}

// Returns 0 also when the index exists already, so repeating the call is harmless. The collection
// is created if needed, which lets an index be set up before its data is loaded.
int JsonStore::add_index(std::string_view collection, std::string_view field) {
  // 63 bytes is also the most that JsonFilter::field can hold.
  if (field.empty() || field.size() > 63) return -1;
  std::unique_lock lk(mu_);
  if (!seg_) return -1;
  int c = find_or_create(collection);
  if (c < 0) return -1;
  for (auto& ix : indexes_)
    if (ix->collection() == c && ix->field() == field) return 0;
  const auto* h = static_cast<const StoreHeader*>(seg_.get());
  auto ix = std::make_unique<FieldIndex>(c, std::string(field),
                                         static_cast<const char*>(seg_.get()) + h->pool_offset);
  const auto* docs = at_offset<StoredDoc>(h, h->docs_offset);
  const auto* members = at_offset<DocMember>(h, geo_.members_offset);
  const char* pool = static_cast<const char*>(seg_.get()) + h->pool_offset;
  uint32_t left = h->collections[c].count;
  // Documents stored earlier are added here, in store order; later ones arrive through
  // index_doc_locked.
  for (uint32_t p = left ? h->collections[c].first : kNone; p != kNone && left > 0;
       p = members[p].next, --left)
    ix->add(p, std::string_view(pool + docs[p].text_offset, docs[p].text_length), true);
  ix->finish();
  // Registered after it is filled, so put_locked and remove_locked deal with a complete index.
  indexes_.push_back(std::move(ix));
  return 0;
}

// Holds the read lock while copying the names, so the result stays usable after add_index changes
// the list. An unknown collection gives an empty list.
std::vector<std::string> JsonStore::indexes(std::string_view collection) const {
  StoreReader r(*this);
  std::vector<std::string> out;
  int c = r.find(collection);
  if (c < 0) return out;
  for (auto& ix : indexes_)
    if (ix->collection() == c) out.push_back(ix->field());
  return out;
}

// Replays the journal into the store and leaves it open for later writes. Needs a running store. A
// -1 with why set can still leave the records that could be applied in memory.
int JsonStore::open_journal(const std::string& dir, JournalSync sync, std::string* why) {
  std::unique_lock lk(mu_);
  if (!seg_) return *why = "the document store is not running", -1;
  CPtr<json_tokener, json_tokener_free> tok(json_tokener_new_ex(kMaxDepth));
  if (!tok) return *why = "out of memory", -1;
  uint64_t records = 0, lost = 0;
  // Keeps put_locked and remove_locked from appending the records being read to the same journal
  // again.
  replaying_ = true;
  bulk_ = true;
  std::vector<bool> touched(kMaxCollections, false);
  int rc = journal_.open_and_replay(
      dir + "/docstore.journal", sync,
      [&](const DocJournal::Record& r) {
        int c = find_or_create(r.collection);
        if (c < 0) return void(++lost);
        touched[static_cast<size_t>(c)] = true;
        // The record's value has two meanings: the id to remove for a delete, the original
        // sequence for a put.
        if (r.op == DocJournal::kDelete) {
          remove_locked(c, r.value);
          return;
        }
        JsonPtr v = parse_whole(tok.get(), r.text.data(), r.text.size());
        // A record that no longer parses or finds no room is counted, and replay goes on with the
        // next one.
        if (!v || !put_locked(v.get(), r.value, c)) ++lost;
      },
      why, &records);
  replaying_ = false;
  bulk_ = false;
  // Done before the result is looked at, so the indexes are complete for whatever was applied even
  // if the replay broke off.
  for (uint32_t c = 0; c < kMaxCollections; ++c)
    if (touched[c])
      finish_indexes_locked(static_cast<int>(c)), gen_[c].fetch_add(1, std::memory_order_release);
  if (rc != 0) return -1;
  std::printf("[JP_JOURNAL] ✅ %s/docstore.journal: %llu records replayed\n", dir.c_str(),
              static_cast<unsigned long long>(records));
  if (lost > 0) {
    *why = std::to_string(lost) + " journal records could not be applied (store full or 17th collection)";
    return -1;
  }
  return 0;
}

std::string JsonStore::stats(const char* collection) const {
  StoreReader r(*this);
  if (!r.ready()) return "{\"error\":\"not initialized\"}";
  const StoreHeader* h = r.header();
  const char* name = collection && collection[0] ? collection : "*";
  int c = r.find(name);
  // Without such a collection doc_count shows the whole store's number. The store number includes
  // removed documents, since their records stay, while a collection's count does not.
  uint32_t count = c >= 0 ? h->collections[c].count : h->doc_count;
  JsonText t(512);
  t.add("{\"collection\":\"");
  // The name comes from the caller and may hold quotes or control characters, which would break
  // the JSON.
  t.escaped(name);
  t.add(
      "\",\"doc_count\":%u,\"total_docs\":%u,\"max_docs\":%u,\"kv_entries\":%u,\"data_used\":%u,"
      "\"data_size\":%u,\"collections\":%u,\"hits\":%u,\"misses\":%u}",
      count, h->doc_count, h->max_docs, h->field_count, h->pool_used, h->pool_size, h->collection_count,
      h->hits, h->misses);
  return t.str();
}

// Walks the whole store under the read lock and changes nothing. Stops at the first broken rule
// and names it in why, if given.
bool JsonStore::sanity_check(std::string* why) const {
  auto fail = [&](const char* what) {
    if (why) *why = what;
    return false;
  };
  StoreReader r(*this);
  if (!r.ready()) return fail("no store");
  const StoreHeader* h = r.header();
  if (h->magic != kMagic || h->version != kVersion) return fail("magic or version");
  // Comes before the walks because these counts are the bounds they test positions against.
  if (h->doc_count > h->max_docs || h->field_count > h->max_fields || h->pool_used > h->pool_size ||
      h->collection_count > kMaxCollections)
    return fail("count beyond capacity");
  const auto* docs = at_offset<StoredDoc>(h, h->docs_offset);
  const auto* buckets = at_offset<uint32_t>(h, kDocBucketsOffset);
  // Every document on exactly one chain, the one of its id, and chains end (no cycles).
  uint64_t chained = 0;
  for (uint32_t b = 0; b < kDocBuckets; ++b) {
    uint32_t prev = kNone;
    for (uint32_t p = buckets[b]; p != kNone; p = docs[p].next) {
      if (p >= h->doc_count) return fail("document chain out of range");
      if (docs[p].id % kDocBuckets != b) return fail("document in the wrong bucket");
      // Positions must fall strictly along a chain. That proves the newest-first order and also
      // ends the walk on a chain that loops.
      if (prev != kNone && p >= prev) return fail("document chain not newest first");
      // Equality fails too, because the NUL after the text must also lie inside the used part of
      // the pool.
      if (uint64_t{docs[p].text_offset} + docs[p].text_length >= h->pool_used)
        return fail("document text beyond the pool");
      prev = p;
      ++chained;
    }
  }
  // Removed documents stay on their id chain, so the chains must account for the full doc_count.
  if (chained != h->doc_count) return fail("documents missing from the chains");
  const auto* fields = at_offset<FieldEntry>(h, kFieldsOffset);
  const auto* fb = at_offset<uint32_t>(h, kFieldBucketsOffset);
  uint64_t fchained = 0;
  for (uint32_t b = 0; b < kFieldBuckets; ++b) {
    uint32_t prev = kNone;
    for (uint32_t p = fb[b]; p != kNone; p = fields[p].next) {
      if (p >= h->field_count) return fail("field chain out of range");
      if (prev != kNone && p >= prev) return fail("field chain not newest first");
      const FieldEntry& e = fields[p];
      if (e.hash % kFieldBuckets != b) return fail("field in the wrong bucket");
      // The value's end is the one tested, because put_locked writes the key in front of its
      // value.
      if (uint64_t{e.value_offset} + e.value_length >= h->pool_used) return fail("field beyond pool");
      std::string_view k = r.pool_text(e.key_offset, e.key_length);
      if (key_hash(k.data(), k.size()) != e.hash) return fail("field hash");
      prev = p;
      ++fchained;
    }
  }
  if (fchained != h->field_count) return fail("fields missing from the chains");
  // Membership: each collection's walk visits count ascending positions of its own, and together
  // the collections hold every document once.
  uint64_t members = 0;
  for (uint32_t c = 0; c < h->collection_count; ++c) {
    const CollectionEntry& e = h->collections[c];
    // Names are compared as C strings elsewhere, so a missing terminator would let those
    // comparisons run past the field.
    if (std::memchr(e.name, '\0', sizeof e.name) == nullptr) return fail("name not terminated");
    uint32_t seen = 0;
    uint32_t prev = kNone;
    for (auto it = r.docs(static_cast<int>(c)).begin(); it != r.docs(static_cast<int>(c)).end(); ++it) {
      uint32_t p = it.pos();
      if (p >= h->doc_count) return fail("membership out of range");
      if (!r.member(p, static_cast<int>(c))) return fail("document of another collection");
      if (prev != kNone && p <= prev) return fail("membership not in store order");
      if (seen == 0 && p != e.first) return fail("first is not the first document");
      // Ends the walk as soon as it exceeds the recorded count.
      if (++seen > e.count) return fail("membership longer than count");
      prev = p;
    }
    if (seen != e.count) return fail("membership shorter than count");
    members += seen;
  }
  // Removed documents belong to no collection; adding them back must give the number of records.
  if (members + deleted_ != h->doc_count) return fail("documents outside every collection");
  return true;
}

// Holds mu_ until the reader is destroyed, which keeps the pointers and returned views valid. The
// same thread must not call a writing method meanwhile, as it would wait for itself. Without a
// segment h_ stays unset, which find and count test.
StoreReader::StoreReader(const JsonStore& s) : lock_(s.mu_), s_(&s) {
  if (!s.seg_) return;
  const char* base = static_cast<const char*>(s.seg_.get());
  h_ = reinterpret_cast<const StoreHeader*>(base);
  doc_buckets_ = at_offset<uint32_t>(base, kDocBucketsOffset);
  field_buckets_ = at_offset<uint32_t>(base, kFieldBucketsOffset);
  fields_ = at_offset<FieldEntry>(base, kFieldsOffset);
  docs_ = at_offset<StoredDoc>(base, h_->docs_offset);
  members_ = at_offset<DocMember>(base, s.geo_.members_offset);
  pool_ = base + h_->pool_offset;
}

// The name must match in full; unlike find_or_create, nothing is cut here. The length limit
// follows from stored names having at most kNameCap - 1 bytes.
int StoreReader::find(std::string_view name) const {
  if (!h_ || name.empty() || name.size() >= kNameCap) return -1;
  for (uint32_t i = 0; i < h_->collection_count; ++i)
    if (name == h_->collections[i].name) return static_cast<int>(i);
  return -1;
}

// The pointer is owned by the store and is to be used while this reader lives. Null means no index
// on that field, so the caller has to walk the documents.
const FieldIndex* StoreReader::index(int c, std::string_view field) const {
  for (const auto& ix : s_->indexes_)
    if (ix->collection() == c && ix->field() == field) return ix.get();
  return nullptr;
}

// Gives 0 for a bad collection number or a missing store, which is what makes docs and find_id
// harmless in those cases.
uint32_t StoreReader::count(int c) const {
  if (!h_ || c < 0 || static_cast<uint32_t>(c) >= h_->collection_count) return 0;
  return h_->collections[c].count;
}

// Does not test pos: it must come from a walk, a chain or an index of this store. The text is a
// view into the pool and ends with the reader's lock.
DocRef StoreReader::at(uint32_t pos) const {
  const StoredDoc& d = docs_[pos];
  return DocRef{d.id, pos, std::string_view(pool_ + d.text_offset, d.text_length)};
}

StoreReader::Range StoreReader::docs(int c) const {
  // An empty collection's first may point past the last document, so it must not start a walk.
  if (count(c) == 0) return Range{Iter(this, kNone), Iter(this, kNone)};
  return Range{Iter(this, h_->collections[c].first), Iter(this, kNone)};
}

bool StoreReader::find_id(int c, uint32_t id, DocRef* out) const {
  if (count(c) == 0) return false;
  // The chain runs newest first; the earliest stored match in the collection answers.
  uint32_t found = kNone;
  // Goes through the whole chain and overwrites found at each match, so the last one seen, the
  // oldest, remains.
  for (uint32_t p = doc_buckets_[id % kDocBuckets]; p != kNone; p = docs_[p].next)
    if (docs_[p].id == id && members_[p].collection == static_cast<uint32_t>(c)) found = p;
  if (found == kNone) return false;
  *out = at(found);
  return true;
}

// Finds which of several documents with the same id an entry came from. If id 7 has texts at
// offsets 100 and 500, an entry whose key is at 150 belongs to the first: 500 is not below 150,
// 100 is. The result may be a removed document, so callers must check membership.
uint32_t StoreReader::field_owner(const FieldEntry& e) const {
  for (uint32_t p = doc_buckets_[e.doc_id % kDocBuckets]; p != kNone; p = docs_[p].next)
    if (docs_[p].id == e.doc_id && docs_[p].text_offset < e.key_offset) return p;
  return kNone;
}

// The chain mixes all keys whose hash falls into this bucket, so callers must compare the hash and
// the key of each entry.
uint32_t StoreReader::field_head(uint32_t hash) const {
  return field_buckets_[hash % kFieldBuckets];
}

// Reads a regular file into a malloc buffer with a NUL added. text and length are set only on kOk;
// on other results the caller's values are untouched. Bytes added to the file after its size was
// taken are not read.
FileRead json_read_file(const char* path, uint64_t max, MallocPtr<char>* text, size_t* length) {
  Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return FileRead::kCannotOpen;
  struct stat st {};
  // A FIFO or a device would block the reader or never end.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileRead::kNotRegular;
  if (st.st_size == 0) return FileRead::kEmpty;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // Tested before allocating, so an oversized file costs no memory.
  if (size > max) return FileRead::kTooLarge;
  MallocPtr<char> buf(static_cast<char*>(std::malloc(size + 1)));
  if (!buf) return FileRead::kNoMemory;
  size_t got = 0;
  // read() may return less than asked for, and a signal may interrupt it, so it is repeated until
  // the size is reached.
  while (got < size) {
    ssize_t n = read(fd.get(), buf.get() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileRead::kReadError;
    if (n == 0) break;  // the file shrank while it was read
    got += static_cast<size_t>(n);
  }
  buf.get()[got] = '\0';
  *text = std::move(buf);
  *length = got;
  return FileRead::kOk;
}

// Returns constant strings that the caller must not free. The text for kTooLarge fits callers that
// pass the pool's free space as max.
const char* json_read_file_reason(FileRead r) {
  switch (r) {
    case FileRead::kOk:
      return "ok";
    case FileRead::kCannotOpen:
      return "cannot open";
    case FileRead::kNotRegular:
      return "not a regular file";
    case FileRead::kEmpty:
      return "empty file";
    case FileRead::kTooLarge:
      return "larger than the free data pool of the store";
    case FileRead::kNoMemory:
      return "out of memory";
    case FileRead::kReadError:
      return "read error";
  }
  return "?";
}

// Never destroyed: workers may still read the segment while the process exits. The segment stays
// until the next start removes it, so a second process can read it while the server runs.
JsonStore& json_store() {
  // C++ makes the initialisation of a local static thread-safe, so the first callers may race here
  // and still get one store.
  static JsonStore* instance = new JsonStore();
  return *instance;
}

int json_store_init(int size_mb, int key) {
  return json_store().init(size_mb, key);
}

int json_collection_find(const char* name) {
  return name ? json_store().collection_find(name) : -1;
}

int json_store_index(const char* collection, const char* text, size_t length) {
  // Tested here because building a string_view from a null pointer is undefined.
  if (!collection) return -1;
  return json_store().index(collection, text, length);
}

void json_store_put(json_object* object, uint32_t sequence, int collection) {
  json_store().put(object, sequence, collection);
}

int json_store_load_csv(const char* collection, const char* path, int start_line, const char* keys,
                        char separator, int has_header) {
  if (!collection) return -1;
  return json_store().load_csv(collection, path, start_line, keys, separator, has_header != 0);
}

// Returns a copy allocated by strdup, which the caller must release with free().
char* json_store_stats(const char* collection) {
  std::string s = json_store().stats(collection);
  return s.empty() ? nullptr : strdup(s.c_str());
}

bool store_sanity_check() {
  return json_store().sanity_check();
}

// Runs after json_store_init and does nothing, successfully, if no store is running. A -1 reports
// a journal or index setting that could not be carried out; steps finished before it stay in
// effect.
int json_store_start_extras(const char* persistence_dir, int persist, const char* fsync,
                            const char* index_fields) {
  JsonStore& st = json_store();
  if (!st.ready()) return 0;
  if (persist) {
    JournalSync sync = JournalSync::kAlways;
    if (!journal_sync_parse(fsync ? fsync : "", &sync))
      std::fprintf(
          stderr, "[JP_JOURNAL] ⚠️ json_persist_fsync = %s is not always, everysec or no: using always\n",
          fsync ? fsync : "");
    std::string dir = persistence_dir && *persistence_dir ? persistence_dir : ".";
    // An existing directory is fine. Only the last path component is created, so its parents must
    // exist. Mode 0700 keeps the documents private to the user.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "[JP_JOURNAL] ❌ cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
      return -1;
    }
    std::string why;
    // Comes before the indexes, so that add_index then fills each one in a single pass over the
    // replayed documents.
    if (st.open_journal(dir, sync, &why) != 0) {
      std::fprintf(stderr, "[JP_JOURNAL] ❌ %s\n", why.c_str());
      return -1;
    }
  }
  // "COLLECTION FIELD FIELD; COLLECTION FIELD"
  std::string spec = index_fields ? index_fields : "";
  size_t at = 0;
  while (at < spec.size()) {
    // Each part up to a semicolon is cut into words at blanks, tabs and commas. "books
    // year,author; users email" gives books with year and author, then users with email.
    size_t semi = spec.find(';', at);
    std::string part = spec.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
    at = semi == std::string::npos ? spec.size() : semi + 1;
    std::vector<std::string> words;
    size_t p = 0;
    while (p < part.size()) {
      while (p < part.size() && (part[p] == ' ' || part[p] == '\t' || part[p] == ',')) ++p;
      size_t q = p;
      while (q < part.size() && part[q] != ' ' && part[q] != '\t' && part[q] != ',') ++q;
      if (q > p) words.push_back(part.substr(p, q - p));
      p = q;
    }
    // Allows a trailing semicolon or two in a row.
    if (words.empty()) continue;
    if (words.size() < 2) {
      std::fprintf(stderr, "[JP_INDEX] ❌ json_index_fields: \"%s\" names no field\n", words[0].c_str());
      return -1;
    }
    // Word 0 is the collection and the rest are its fields; the first one that cannot be indexed
    // ends the start-up.
    for (size_t i = 1; i < words.size(); ++i) {
      if (st.add_index(words[0], words[i]) != 0) {
        std::fprintf(stderr, "[JP_INDEX] ❌ json_index_fields: cannot index %s %s\n", words[0].c_str(),
                     words[i].c_str());
        return -1;
      }
      std::printf("[JP_INDEX] ✅ index %s.%s\n", words[0].c_str(), words[i].c_str());
    }
  }
  return 0;
}
