/*
 * Keeps a directed graph in one flat region, a System V segment or a mapped file, and adds, finds,
 * deletes, exports and imports its records. init_shm or init_mmap has to succeed first, because
 * they bind the pointers into the region. An add fills a record, links it in, then publishes the
 * count, and readers work through a GraphView bounded by those counts. mu_ guards the region
 * inside this process, and the functions ending in _locked expect it held. An adjacency copy in
 * process memory is rebuilt from the edge table. An import prepares everything on several threads,
 * then clears the store and refills it in batches.
 */
#include "graph/graph_store.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "common/c_ptr.h"
#include "common/fd.h"
#include "common/json_text.h"

using namespace graph_format;

namespace {

using TokenerPtr = CPtr<json_tokener, json_tokener_free>;

// Records added per hold of the write lock during an import. A range of 2500 nodes takes the lock
// three times, and other callers can get in between.
constexpr int kImportBatch = 1000;
constexpr int kMaxJsonDepth = 512;  // deeper documents do not parse: bounds every recursion below
// Imported texts are re-serialised with these flags, so {"x":1} is stored as { "x": 1 } and a
// slash is not escaped. Texts given to add_node and add_edge keep their own bytes.
constexpr int kSerialize = JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE;

// Counts are published with release stores and read with acquire loads: a reader that sees a count
// also sees the records, slots and links written before it (other processes read without our lock).
uint32_t load(const uint32_t& v) {
  return std::atomic_ref<const uint32_t>(v).load(std::memory_order_acquire);
}
// Call it after the records, slots and links the new count covers are written. The release order
// covers earlier writes, not later ones.
void publish(uint32_t& v, uint32_t x) {
  std::atomic_ref<uint32_t>(v).store(x, std::memory_order_release);
}

// Stored form of an id or relation: at most cap - 1 bytes, ended at the first NUL. A 70-byte id
// becomes its first 63 bytes, so two ids that differ only after byte 63 are the same node. Lookups
// must cut the same way as adds.
std::string_view cut(std::string_view s, size_t cap) {
  s = s.substr(0, std::min(s.size(), cap - 1));
  size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

bool refuse_capacities(uint32_t max_nodes, uint32_t max_edges, uint32_t pool_mb) {
  // More nodes than slots could not all be indexed, since each node takes one hash slot and a
  // deleted one keeps it.
  if (max_nodes > kHashSize) {
    std::fprintf(stderr, "❌ max_nodes (%u) exceeds GRAPH_HASH_SIZE (%u)\n", max_nodes, kHashSize);
    return true;
  }
  // The pool size is widened to 64 bits before the multiplication, as 4096 MB would wrap to 0 in
  // 32 bits. For 262144 nodes, 1000000 edges and 64 MB the sum is 1049296 + 29360128 + 64000000 +
  // 67108864 = 161518288 bytes.
  uint64_t bytes = region_size(max_nodes, max_edges, uint64_t{pool_mb} * 1048576);
  if (bytes > kMaxRegion) {
    std::printf("❌ Graph region of %llu MB exceeds 4096 MB (offsets are 32-bit): graph store off\n",
                static_cast<unsigned long long>(bytes >> 20));
    return true;
  }
  return false;
}

// ---- JSON validation without allocation ----

struct JsonCheck {
  // A recursive-descent checker over [p, end). Each method moves p past what it accepted and
  // returns true. After a false, p and depth are left where the check stopped, so the object is
  // not reusable. Callers must still test what follows p.
  const char* p;
  const char* end;
  int depth = 0;

  void ws() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  // Compares the word only, so "truex" passes here with p on the x and fails in the caller, which
  // finds neither a separator nor the end.
  bool lit(const char* w) {
    size_t n = std::strlen(w);
    if (static_cast<size_t>(end - p) < n || std::memcmp(p, w, n) != 0) return false;
    p += n;
    return true;
  }
  // Accepts a string with its quotes. Raw control bytes below 0x20 are refused; bytes from 0x80 up
  // pass without a UTF-8 check.
  bool string() {
    if (p >= end || *p != '"') return false;
    for (++p; p < end; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') return ++p, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p >= end) return false;
        if (*p == 'u') {
          // Exactly four hex digits must follow. Surrogate halves are not paired up here.
          for (int i = 0; i < 4; ++i)
            if (++p >= end || !std::isxdigit(static_cast<unsigned char>(*p))) return false;
        } else if (!std::strchr("\"\\/bfnrt", *p) || *p == 0) {
          return false;
        }
      }
    }
    return false;
  }
  bool digits() {
    const char* s = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p > s;
  }
  // A leading 0 ends the integer part, so for "01" this returns true with p on the 1 and the
  // caller refuses the rest. A minus sign without a digit after it fails.
  bool number() {
    if (p < end && *p == '-') ++p;
    if (p < end && *p == '0')
      ++p;
    else if (!digits())
      return false;
    // The comma expression steps over the dot first, then asks for at least one digit, so "1." is
    // refused.
    if (p < end && *p == '.' && (++p, !digits())) return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!digits()) return false;
    }
    return true;
  }
  // Skips white space before the value but not after it, so callers that allow trailing space skip
  // it themselves.
  bool value() {
    ws();
    if (p >= end) return false;
    switch (*p) {
      case '{':
      case '[': {
        // Starting from depth 0, 512 nested containers pass and the 513th fails. This also bounds
        // the recursion through value() below.
        if (++depth > kMaxJsonDepth) return false;
        char close = *p == '{' ? '}' : ']';
        bool obj = close == '}';
        ++p;
        ws();
        // The empty container is handled before the loop, because inside it a closing bracket
        // straight after a comma must fail, as in [1,] or {"a":1,}.
        if (p < end && *p == close) return ++p, --depth, true;
        for (;;) {
          if (obj) {
            ws();
            if (!string()) return false;
            ws();
            if (p >= end || *p++ != ':') return false;
          }
          if (!value()) return false;
          ws();
          if (p >= end) return false;
          // Going round again demands another member or element, which is what refuses a trailing
          // comma.
          if (*p == ',') {
            ++p;
            continue;
          }
          // Compares with the bracket that matches the opening one, so [1} is refused.
          if (*p++ != close) return false;
          --depth;
          return true;
        }
      }
      case '"':
        return string();
      case 't':
        return lit("true");
      case 'f':
        return lit("false");
      case 'n':
        return lit("null");
      default:
        return number();
    }
  }
};

// Parses a whole text (trailing white space only) with the depth bound; nullptr when it does not.
json_object* parse_document(const char* text, size_t len, bool* ok) {
  *ok = false;
  // The caller owns the returned object. json-c represents the JSON literal null by a null
  // pointer, so success has to be read from *ok and not from the pointer.
  TokenerPtr tok(json_tokener_new_ex(kMaxJsonDepth));
  // The tokener takes its length as an int, so a longer text is refused rather than cut by the
  // cast.
  if (!tok || len > INT32_MAX) return nullptr;
  json_object* root = json_tokener_parse_ex(tok.get(), text, static_cast<int>(len));
  if (json_tokener_get_error(tok.get()) != json_tokener_success) {
    json_object_put(root);
    return nullptr;
  }
  // The tokener stops at the end of the first complete value. Without this loop a text such as {}
  // x would pass as a document.
  for (size_t i = json_tokener_get_parse_end(tok.get()); i < len; ++i) {
    // A NUL byte would match the terminator of the strchr list, hence the second test.
    if (!std::strchr(" \t\r\n", text[i]) || text[i] == 0) {
      json_object_put(root);
      return nullptr;
    }
  }
  *ok = true;
  return root;
}

// One node of an import, prepared off the lock.
struct Prepared {
  // id is still uncut here, and text is the serialised properties. Both are copies, so the json-c
  // object they came from can be freed at once.
  std::string id;
  std::string text;
};

// Large short-lived import arrays: anonymous memory with transparent huge pages, since faulting in
// 80 MB page by page cost more than filling it on this kind of (virtualised) machine.
template <class T>
struct HugePageAlloc {
  using value_type = T;
  HugePageAlloc() = default;
  template <class U>
  HugePageAlloc(const HugePageAlloc<U>&) {}
  T* allocate(size_t n) {
    size_t bytes = n * sizeof(T);
    // Throws bad_alloc like the standard allocator, which is what the import catches around its
    // resize calls.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Only a hint: the result is ignored because the mapping works with ordinary pages too.
    madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }
  // munmap needs the size that was mapped, so n must be the count given to allocate. std::vector
  // passes back its capacity, which meets this.
  void deallocate(T* p, size_t n) { munmap(p, n * sizeof(T)); }
  // The allocator has no state, so memory from one instance can be released by another.
  bool operator==(const HugePageAlloc&) const { return true; }
};

// One edge of an import, prepared off the lock: views into the document, or into the preparing
// thread's arena when the element needed a full parse. a/b are the endpoints' indexes once resolved.
struct PreparedEdge {
  // The views own nothing: the document text and the arenas must outlive the last batch of edges.
  // ok stays false for an element that is not an edge, which the import counts as skipped.
  std::string_view from, to, rel, props;
  uint32_t a = kNone, b = kNone;
  bool ok = false;
};

// The properties text of an imported node: the export shape {"id","properties"} gives its
// "properties"; any other element is stored whole.
bool prepare_node(json_object* el, Prepared* out) {
  // False means the element has no "id" string or is not an object; the import counts it as
  // skipped.
  json_object* id = nullptr;
  if (!json_object_is_type(el, json_type_object) || !json_object_object_get_ex(el, "id", &id) ||
      !json_object_is_type(id, json_type_string))
    return false;
  json_object* props = nullptr;
  json_object* whole = el;
  // Exactly two members are required. {"id":"a","properties":{"x":1}} stores only the inner
  // object, while {"id":"a","properties":{},"y":2} has three members and is stored whole, id
  // included.
  if (json_object_object_length(el) == 2 && json_object_object_get_ex(el, "properties", &props))
    whole = props;
  size_t n = 0;
  const char* s = json_object_to_json_string_length(whole, kSerialize, &n);
  out->id.assign(json_object_get_string(id), static_cast<size_t>(json_object_get_string_len(id)));
  out->text.assign(s ? s : "null", s ? n : 4);
  return true;
}

std::string_view json_sv(json_object* s) {
  return {json_object_get_string(s), static_cast<size_t>(json_object_get_string_len(s))};
}

// An edge element from a parsed object; strings are copied into `arena` (stable addresses).
void prepare_edge(json_object* el, std::deque<std::string>* arena, PreparedEdge* out) {
  // Any missing or non-string member returns early with out->ok still false. A missing
  // "properties" is not an error and becomes {}.
  json_object *f = nullptr, *to = nullptr, *rel = nullptr, *props = nullptr;
  if (!json_object_is_type(el, json_type_object) || !json_object_object_get_ex(el, "from", &f) ||
      !json_object_object_get_ex(el, "to", &to) || !json_object_object_get_ex(el, "relation", &rel) ||
      !json_object_is_type(f, json_type_string) || !json_object_is_type(to, json_type_string) ||
      !json_object_is_type(rel, json_type_string))
    return;
  std::string_view p = "{}";
  if (json_object_object_get_ex(el, "properties", &props)) {
    size_t plen = 0;
    const char* s = json_object_to_json_string_length(props, kSerialize, &plen);
    if (!s) return;
    p = std::string_view(s, plen);
  }
  // The fast path frees the parsed element right after this call, so the strings must be copied. A
  // deque does not move its elements on emplace_back, so the views taken earlier stay valid.
  out->from = arena->emplace_back(json_sv(f));
  out->to = arena->emplace_back(json_sv(to));
  out->rel = arena->emplace_back(json_sv(rel));
  // The common {} points at a literal and costs no arena entry.
  out->props = p == "{}" ? std::string_view("{}") : std::string_view(arena->emplace_back(p));
  out->ok = true;
}

// ---- the import's scanner ----
//
// json-c builds a tree of the whole document (1.1 million objects for 100k nodes and 1M edges) on
// one thread. The scanner instead splits the document into its elements in one pass without
// allocating; threads then validate the elements, parse the nodes (json-c, for the stored
// serialisation) and read the edges' string members in place. Anything outside the common shape
// (escaped keys, odd top levels) returns false and the import takes the whole-tree path, so both
// paths give the same answers.

const char* skip_ws(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  return p;
}

// The end of the string starting at p ('"'), or nullptr. *escaped tells whether it holds a '\\'.
const char* skip_string(const char* p, const char* end, bool* escaped) {
  *escaped = false;
  // A backslash takes the next byte with it, so an escaped quote does not end the string. What the
  // escape says is left to element_valid.
  for (++p; p < end; ++p) {
    if (*p == '"') return p + 1;
    if (*p == '\\') {
      *escaped = true;
      if (++p >= end) return nullptr;
    }
  }
  return nullptr;
}

// The end of the value starting at p; not a validator (elements are validated apart).
const char* skip_value(const char* p, const char* end) {
  // Finds the extent by counting brackets of both kinds together, so [1} gets an end here and is
  // refused later by element_valid.
  if (p >= end) return nullptr;
  bool esc = false;
  if (*p == '"') return skip_string(p, end, &esc);
  if (*p == '{' || *p == '[') {
    int depth = 0;
    for (; p < end; ++p) {
      char c = *p;
      if (c == '"') {
        p = skip_string(p, end, &esc);
        if (!p) return nullptr;
        // skip_string returns one past the closing quote and the loop adds one more, so step back
        // to avoid jumping over a byte.
        --p;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return p + 1;
      }
    }
    return nullptr;
  }
  // A scalar runs to the next comma, closing bracket, white space or NUL. An empty run, as before
  // the ] of [1,], gives nullptr.
  const char* s = p;
  while (p < end && !std::strchr(",]} \t\r\n", *p) && *p) ++p;
  return p > s ? p : nullptr;
}

// The spans point into the document text. has_edges separates an empty "edges" array from no such
// member, and a document that is a bare array has its elements in nodes.
struct ScannedDoc {
  bool top_array = false;
  std::vector<std::string_view> nodes, edges;
  bool has_edges = false;
};

// depth is the number of containers already open around the element, so the limit matches a check
// of the whole document. An element of "nodes" starts at 2: the top object and the array.
bool element_valid(std::string_view s, int depth) {
  JsonCheck c{s.data(), s.data() + s.size(), depth};
  return c.value() && c.p == s.data() + s.size();
}

// The array starting at p as element spans; its end, or nullptr when it is not one.
const char* split_array_at(const char* p, const char* end, std::vector<std::string_view>* out) {
  // The elements are only separated here, not validated. The spans start at the first byte of the
  // element and exclude surrounding white space, so s[0] later tells its type.
  if (p >= end || *p != '[') return nullptr;
  p = skip_ws(p + 1, end);
  if (p < end && *p == ']') return p + 1;
  for (;;) {
    const char* v = skip_value(p, end);
    if (!v) return nullptr;
    out->emplace_back(p, static_cast<size_t>(v - p));
    p = skip_ws(v, end);
    if (p >= end) return nullptr;
    if (*p == ']') return p + 1;
    if (*p != ',') return nullptr;
    p = skip_ws(p + 1, end);
  }
}

// One pass over the document: top-level members, the elements of "nodes" and "edges".
bool scan_document(const char* text, size_t len, ScannedDoc* d) {
  // False does not mean bad JSON, only that json-c must decide on the whole text. A true result
  // still needs the elements of "nodes" and "edges" validated.
  const char* end = text + len;
  const char* p = skip_ws(text, end);
  if (p >= end) return false;
  if (*p == '[') {
    d->top_array = true;
    p = split_array_at(p, end, &d->nodes);
    return p && skip_ws(p, end) == end;
  }
  if (*p != '{') return false;
  bool nodes = false;
  p = skip_ws(p + 1, end);
  if (p < end && *p == '}') return false;  // no "nodes": the whole-tree path says so
  for (;;) {
    bool esc = false;
    if (p >= end || *p != '"') return false;
    const char* kend = skip_string(p, end, &esc);
    // An escaped key could spell "nodes" or "edges" after decoding, so it is not compared here.
    if (!kend || esc) return false;
    // kend is one past the closing quote. For "nodes" kend - p is 7, and taking off both quotes
    // leaves 5 characters.
    std::string_view key(p + 1, static_cast<size_t>(kend - p - 2));
    p = skip_ws(kend, end);
    if (p >= end || *p != ':') return false;
    p = skip_ws(p + 1, end);
    const char* ve;
    // json-c keeps the last of repeated keys.
    if (key == "nodes") {
      // Elements of an earlier "nodes" member are dropped, which gives the last one the say.
      d->nodes.clear();
      nodes = true;
      ve = split_array_at(p, end, &d->nodes);
    } else if (key == "edges") {
      d->edges.clear();
      d->has_edges = true;
      ve = split_array_at(p, end, &d->edges);
    } else {
      ve = skip_value(p, end);
      // The other members are validated here because the threads look only at nodes and edges.
      // Without this a broken value elsewhere in the document would be accepted.
      if (ve && !element_valid(std::string_view(p, static_cast<size_t>(ve - p)), 1)) return false;
    }
    if (!ve) return false;
    p = skip_ws(ve, end);
    if (p < end && *p == ',') {
      p = skip_ws(p + 1, end);
      continue;
    }
    if (p >= end || *p != '}' || skip_ws(p + 1, end) != end) return false;
    return nodes;
  }
}

// Reads an edge element in place when it is a flat object whose from/to/relation are strings
// without escapes, once each, and without "properties"; false sends it to a full parse.
bool edge_in_place(std::string_view s, PreparedEdge* out) {
  // The element must already have passed element_valid: the walk relies on its colons, commas and
  // closing brace and does not test the skip results for nullptr. True with out->ok still false
  // means a readable object that lacks one of the three members.
  const char* p = s.data();
  const char* end = p + s.size();
  if (*p != '{') return false;
  p = skip_ws(p + 1, end);
  std::string_view f, t, r;
  bool seen[3] = {false, false, false};
  if (p < end && *p == '}') return true;  // {}: not an edge (ok stays false)
  for (;;) {
    bool esc = false;
    const char* kend = skip_string(p, end, &esc);
    // The decoded key might be one of the four names, so a full parse has to settle it.
    if (!kend || esc) return false;
    std::string_view key(p + 1, static_cast<size_t>(kend - p - 2));
    p = skip_ws(skip_ws(kend, end) + 1, end);  // past ':' (validated)
    int which = key == "from" ? 0 : key == "to" ? 1 : key == "relation" ? 2 : key == "properties" ? 3 : -1;
    // Properties need json-c's serialisation, so they cannot be taken as a view.
    if (which == 3) return false;
    const char* ve;
    if (which >= 0) {
      // A repeated member also goes to the full parse, where json-c keeps the last value.
      if (*p != '"' || seen[which]) return false;
      ve = skip_string(p, end, &esc);
      // An escaped value has to be decoded, and the raw bytes would not match the stored id.
      if (esc) return false;
      std::string_view v(p + 1, static_cast<size_t>(ve - p - 2));
      (which == 0 ? f : which == 1 ? t : r) = v;
      seen[which] = true;
    } else {
      ve = skip_value(p, end);
    }
    p = skip_ws(ve, end);
    if (*p == '}') break;
    p = skip_ws(p + 1, end);
  }
  if (seen[0] && seen[1] && seen[2]) {
    out->from = f, out->to = t, out->rel = r, out->props = "{}";
    out->ok = true;
  }
  return true;
}

// Runs f(t, begin, end) on `threads` threads over [0, n) in contiguous ranges.
template <class F>
void parallel_ranges(size_t n, int threads, F&& f) {
  // Returns after all threads have ended, so f may refer to locals of the caller. threads must be
  // at least 1. f must catch its own exceptions, since one leaving a std::thread ends the process.
  std::vector<std::thread> workers;
  size_t per = n / static_cast<size_t>(threads);
  for (int t = 0; t < threads; ++t) {
    // The last thread takes the remainder: 10 items on 4 threads give [0,2), [2,4), [4,6) and
    // [6,10). With 3 items on 4 threads the last one does them all.
    size_t b = per * static_cast<size_t>(t), e = t == threads - 1 ? n : b + per;
    workers.emplace_back([&f, t, b, e] { f(t, b, e); });
  }
  for (auto& w : workers) w.join();
}

}  // namespace

// Allocates nothing and takes no lock. A null pointer, an empty text and anything but white space
// after the value are refused.
bool graph_json_valid(const char* text, size_t len) {
  if (text == nullptr) return false;
  JsonCheck c{text, text + len};
  if (!c.value()) return false;
  c.ws();
  return c.p == c.end;
}

// ---- GraphRwLock ----

// ---- GraphView ----

std::string_view GraphView::id(const NodeRecord& n) const {
  // The length is capped at 63, so a field that has lost its terminator is not read past its end.
  // A deleted node gives an empty view.
  return {n.id, strnlen(n.id, kIdCap - 1)};
}

std::string_view GraphView::relation(const EdgeRecord& e) const {
  return {e.relation, strnlen(e.relation, kRelationCap - 1)};
}

bool GraphView::text(uint32_t offset, std::string_view* out) const {
  // Offset 0 means no text. An offset past the published part of the pool is refused, and the
  // length below is bounded by the same limit.
  if (offset == 0 || offset >= pool_used_) return false;
  const char* s = pool_ + offset;
  *out = std::string_view(s, strnlen(s, pool_used_ - offset));
  return true;
}

// Returns the node index, or -1. Linear probing from the home slot, wrapping from 262143 to 0 by
// the mask, until a free slot ends the run.
int64_t GraphView::lookup(std::string_view id) const {
  id = cut(id, kIdCap);
  // An empty id has to stop here: comparing zero bytes would match the first deleted node on the
  // way, whose stored id is empty.
  if (id.empty()) return -1;
  uint32_t slot = id_slot(id.data(), id.size());
  for (uint32_t probes = 0; probes < kHashSize; ++probes, slot = (slot + 1) & kHashMask) {
    uint32_t i = hash_[slot];
    if (i >= nodes_n_) return -1;  // empty slot (kNone) or not published
    // Equal to id(nodes_[i]) == id without measuring the stored id (id holds no NUL).
    const char* s = nodes_[i].id;
    // The second test rejects a longer stored id with the same beginning: looking up "ab" against
    // "abc" finds a c where the NUL should be. At 63 bytes the field is full and no further byte
    // needs testing.
    if (std::memcmp(s, id.data(), id.size()) == 0 && (id.size() == kIdCap - 1 || s[id.size()] == '\0'))
      return i;
  }
  return -1;
}

// ---- GraphStore ----

GraphStore::GraphStore(int shm_key) : key_(shm_key) {}

GraphStore::~GraphStore() {
  std::unique_lock lock(mu_);
  // IPC_RMID marks the segment for removal; the kernel frees it when the last process has
  // detached.
  if (seg_ && shm_id_ >= 0) shmctl(shm_id_, IPC_RMID, nullptr);
}

bool GraphStore::ready() const {
  std::shared_lock lock(mu_);
  return hdr_ != nullptr;
}

uint64_t GraphStore::region_bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

int GraphStore::shm_id() const {
  std::shared_lock lock(mu_);
  return shm_id_;
}

// Only computes addresses and writes nothing to the region. It must run before format_locked and
// validate_reopened_locked, which work the capacities back out of the distances between these
// pointers.
void GraphStore::bind_locked(void* base, uint32_t max_nodes, uint32_t max_edges, uint32_t pool_bytes) {
  char* b = static_cast<char*>(base);
  bytes_ = region_size(max_nodes, max_edges, pool_bytes);
  hdr_ = reinterpret_cast<GraphHeader*>(b);
  hash_ = reinterpret_cast<uint32_t*>(b + kHashOffset);
  nodes_ = reinterpret_cast<NodeRecord*>(b + kNodeTableOffset);
  edges_ = reinterpret_cast<EdgeRecord*>(b + edge_table_offset(max_nodes));
  pool_ = b + data_pool_offset(max_nodes, max_edges);
}

// The region is zero (a new segment or a newly sized file): only non-zero fields are written.
void GraphStore::format_locked(bool file_backed, const char* path) {
  GraphHeader& h = *hdr_;
  uint32_t max_nodes = static_cast<uint32_t>(
      (reinterpret_cast<char*>(edges_) - reinterpret_cast<char*>(nodes_)) / sizeof(NodeRecord));
  uint32_t max_edges = static_cast<uint32_t>((pool_ - reinterpret_cast<char*>(edges_)) / sizeof(EdgeRecord));
  std::memcpy(h.magic, kMagic, 4);
  h.version = kVersion;
  h.max_nodes = max_nodes;
  h.max_edges = max_edges;
  h.data_pool_offset = static_cast<uint32_t>(data_pool_offset(max_nodes, max_edges));
  h.data_pool_size = static_cast<uint32_t>(bytes_ - h.data_pool_offset);
  h.hash_table_offset = kHashOffset;
  h.node_table_offset = kNodeTableOffset;
  h.edge_table_offset = static_cast<uint32_t>(edge_table_offset(max_nodes));
  h.created = h.updated = std::time(nullptr);
  h.file_backed = file_backed ? 1 : 0;
  if (path) std::snprintf(h.path, sizeof h.path, "%s", path);
  // All bytes 0xFF make each slot equal to kNone. A zero slot would name node 0.
  std::memset(hash_, 0xFF, size_t{kHashSize} * 4);
  pool_[0] = '\0';
  // Written last: until then a zeroed region has data_pool_used 0, which validate_reopened_locked
  // refuses, so a file whose formatting was cut short is not taken for a finished one.
  publish(h.data_pool_used, 1);
}

int GraphStore::init_shm(uint32_t max_nodes, uint32_t max_edges, uint32_t pool_mb, int key) {
  std::unique_lock lock(mu_);
  // A store that is already set up is kept as it is, whatever capacities or key this call names.
  if (hdr_) return 0;
  if (key != 0) key_ = key;
  if (refuse_capacities(max_nodes, max_edges, pool_mb)) return -1;
  uint64_t bytes = region_size(max_nodes, max_edges, uint64_t{pool_mb} * 1048576);
  // A segment left under this key is removed, not reused, so this kind of store starts empty.
  // Processes still attached to the old one keep their view of it until they detach.
  int old = shmget(key_, 0, 0);
  if (old >= 0) shmctl(old, IPC_RMID, nullptr);
  // Owner-only: any other local user could otherwise rewrite the lists the server walks.
  int id = shmget(key_, bytes, IPC_CREAT | IPC_EXCL | 0600);
  if (id < 0) return -1;
  ShmAttachment seg(shmat(id, nullptr, 0));
  if (!seg) {
    // Without this the segment would outlive the failed start, as the kernel keeps it until it is
    // removed.
    shmctl(id, IPC_RMID, nullptr);
    return -1;
  }
  seg_ = std::move(seg);
  shm_id_ = id;
  // The 32-bit product cannot wrap here: refuse_capacities has limited the region to 4096 MB, so
  // pool_mb is at most 4095.
  bind_locked(seg_.get(), max_nodes, max_edges, pool_mb * 1048576u);
  format_locked(false, nullptr);
  std::printf("✅ Graph initialized: %u nodes, %u edges, %u MB data pool\n", max_nodes, max_edges, pool_mb);
  return 0;
}

// A reopened file must be what this configuration would have written: same layout and capacities,
// counts within them, every slot, list and text sound.
bool GraphStore::validate_reopened_locked(uint64_t file_size) {
  const GraphHeader& h = *hdr_;
  uint32_t max_nodes = static_cast<uint32_t>(
      (reinterpret_cast<char*>(edges_) - reinterpret_cast<char*>(nodes_)) / sizeof(NodeRecord));
  uint32_t max_edges = static_cast<uint32_t>((pool_ - reinterpret_cast<char*>(edges_)) / sizeof(EdgeRecord));
  uint64_t pool_size = bytes_ - data_pool_offset(max_nodes, max_edges);
  if (std::memcmp(h.magic, kMagic, 4) != 0 || h.version != kVersion || h.file_backed != 1) return false;
  if (file_size != bytes_ || h.max_nodes != max_nodes || h.max_edges != max_edges ||
      h.data_pool_size != pool_size)
    return false;
  if (h.hash_table_offset != kHashOffset || h.node_table_offset != kNodeTableOffset ||
      h.edge_table_offset != edge_table_offset(max_nodes) ||
      h.data_pool_offset != data_pool_offset(max_nodes, max_edges))
    return false;
  // These limits come before the repair, which uses the counts to index the tables and to size its
  // own array.
  if (h.node_count > max_nodes || h.edge_count > max_edges || h.data_pool_used < 1 ||
      h.data_pool_used > pool_size)
    return false;
  // The repair runs first because sanity_locked is strict and would refuse a file with an add or
  // delete cut short.
  repair_locked();
  return sanity_locked();
}

// Undoes what an add or a delete interrupted by a crash left before it was complete: a hash slot
// naming an unpublished node, a list naming an unpublished, deleted or foreign edge, an edge left
// in one of its two lists. Every list is walked again and its count recounted, and the tombstone
// counts are recomputed. O(nodes + edges), once per reopen.
void GraphStore::repair_locked() {
  uint32_t nn = hdr_->node_count, ne = hdr_->edge_count;
  for (uint32_t s = 0; s < kHashSize; ++s)
    if (hash_[s] != kNone && hash_[s] >= nn) hash_[s] = kNone;
  // An edge in good order ends with the value 3. Both bits are needed for a self-loop too, which
  // is on the two lists of one node.
  std::vector<uint8_t> seen(ne, 0);  // bit 0: in its source's list, bit 1: in its target's list
  for (uint32_t i = 0; i < nn; ++i) {
    NodeRecord& n = nodes_[i];
    for (int d = 0; d < 2; ++d) {
      uint32_t* link = d == 0 ? &n.first_out : &n.first_in;
      uint32_t c = 0;
      // link points at the field that names the current edge, the node's head or the previous
      // edge's next, so an entry can be cut out by writing through it. The step limit ends a walk
      // whose links form a loop.
      for (uint32_t steps = 0; *link != kNone && steps <= ne; ++steps) {
        uint32_t e = *link;
        if (e >= hdr_->max_edges) {
          *link = kNone;
          break;
        }
        EdgeRecord& r = edges_[e];
        // An unpublished edge (an add cut short) is skipped: its next link is the older list.
        if (e >= ne || (d == 0 ? r.from : r.to) != i || (seen[e] & (1u << d))) {
          *link = d == 0 ? r.next_out : r.next_in;
          continue;
        }
        seen[e] |= static_cast<uint8_t>(1u << d);
        ++c;
        link = d == 0 ? &r.next_out : &r.next_in;
      }
      // The step limit was reached with entries left, so the list is cut here and what was counted
      // so far stands.
      if (*link != kNone) *link = kNone;
      (d == 0 ? n.out_count : n.in_count) = c;
    }
  }
  // An edge in only one list was being deleted: finish the delete.
  bool half = false;
  for (uint32_t e = 0; e < ne; ++e)
    if (seen[e] == 1 || seen[e] == 2) half = true;
  // The first pass has left only published edges on the lists, so indexing seen by them is in
  // range. delete_edge_locked unlinks the source side first, so a delete cut between its two steps
  // shows here as 2.
  if (half) {
    for (uint32_t i = 0; i < nn; ++i)
      for (int d = 0; d < 2; ++d) {
        NodeRecord& n = nodes_[i];
        uint32_t* link = d == 0 ? &n.first_out : &n.first_in;
        while (*link != kNone) {
          EdgeRecord& r = edges_[*link];
          if (seen[*link] != 3) {
            *link = d == 0 ? r.next_out : r.next_in;
            --(d == 0 ? n.out_count : n.in_count);
          } else {
            link = d == 0 ? &r.next_out : &r.next_in;
          }
        }
      }
  }
  uint32_t dn = 0, de = 0;
  for (uint32_t i = 0; i < nn; ++i)
    if (nodes_[i].id[0] == '\0') ++dn;
  for (uint32_t e = 0; e < ne; ++e)
    if (seen[e] != 3) {
      // Edges on neither list come here as well: both unlinks were done but the tombstone marks
      // were not.
      edges_[e].from = edges_[e].to = kNone;
      ++de;
    }
  hdr_->deleted_nodes = dn;
  hdr_->deleted_edges = de;
}

int GraphStore::init_mmap(const char* path, uint32_t max_nodes, uint32_t max_edges, uint32_t pool_mb) {
  std::unique_lock lock(mu_);
  if (hdr_) return 0;
  // The path is also stored in the header's 512-byte field, NUL included.
  if (path == nullptr || !*path || std::strlen(path) >= kPathCap) {
    std::fprintf(stderr, "❌ Failed to open mmap file: %s\n", "path empty or longer than 511 characters");
    return -1;
  }
  if (refuse_capacities(max_nodes, max_edges, pool_mb)) return -1;
  uint64_t bytes = region_size(max_nodes, max_edges, uint64_t{pool_mb} * 1048576);

  Fd fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    std::fprintf(stderr, "❌ Failed to open mmap file: %s\n", std::strerror(errno));
    return -1;
  }
  struct stat st {};
  bool existing = fstat(fd.get(), &st) == 0 && st.st_size > 0;
  if (existing) {
    bool kept = false;
    // The size follows from the capacities, so a changed setting that alters it sends the old file
    // to the .bak name without mapping it.
    if (static_cast<uint64_t>(st.st_size) == bytes) {
      MappedFile m(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0), bytes);
      if (m) {
        map_ = std::move(m);
        bind_locked(map_.get(), max_nodes, max_edges, pool_mb * 1048576u);
        kept = validate_reopened_locked(static_cast<uint64_t>(st.st_size));
        // The mapping is dropped before the file is renamed, and hdr_ goes back to null because
        // ready() and the other calls take it as the sign of a usable store.
        if (!kept) map_.reset(), hdr_ = nullptr;
      }
    }
    if (kept) {
      // The adjacency copy is not part of the file, so each reopen builds it again.
      rebuild_adjacency_locked();
      std::printf("✅ Graph reopened (MMAP): %s (%u nodes, %u edges kept)\n", path, hdr_->node_count,
                  hdr_->edge_count);
      return 0;
    }
    char bak[kPathCap + 8];
    std::snprintf(bak, sizeof bak, "%s.bak", path);
    fd.reset();
    // rename replaces an earlier .bak of the same name, so only the last refused file is kept.
    if (rename(path, bak) != 0) {
      std::fprintf(stderr, "❌ Failed to move aside mmap file: %s\n", std::strerror(errno));
      return -1;
    }
    std::printf("⚠️ Graph file %s did not validate: kept as %s, starting empty\n", path, bak);
    fd.reset(open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      std::fprintf(stderr, "❌ Failed to open mmap file: %s\n", std::strerror(errno));
      return -1;
    }
  }
  // Extending an empty file gives zero bytes, which is the state format_locked relies on.
  if (ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) {
    std::fprintf(stderr, "❌ Failed to truncate mmap file\n");
    return -1;
  }
  // MAP_SHARED carries the writes to the file and to other processes that map it.
  MappedFile m(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0), bytes);
  if (!m) {
    std::fprintf(stderr, "❌ mmap failed: %s\n", std::strerror(errno));
    return -1;
  }
  map_ = std::move(m);
  bind_locked(map_.get(), max_nodes, max_edges, pool_mb * 1048576u);
  format_locked(true, path);
  std::printf("✅ Graph initialized (MMAP): %s\n", path);
  std::printf("   Size: %llu MB, Nodes: %u, Edges: %u\n", static_cast<unsigned long long>(bytes >> 20),
              max_nodes, max_edges);
  return 0;
}

GraphView GraphStore::view_locked() const {
  GraphView v;
  if (!hdr_) return v;
  v.hash_ = hash_;
  v.nodes_ = nodes_;
  v.edges_ = edges_;
  v.pool_ = pool_;
  v.adj_ = adj_ && adj_->edges <= hdr_->max_edges ? adj_.get() : nullptr;
  v.max_nodes_ = hdr_->max_nodes;
  // The counts are cut to the table sizes, so a damaged header cannot send a walk past a table.
  // Nodes and edges are loaded before the pool position, so the texts of the records seen lie
  // inside pool_used_.
  v.nodes_n_ = std::min(load(hdr_->node_count), v.max_nodes_);
  v.edges_n_ = std::min(load(hdr_->edge_count), hdr_->max_edges);
  v.pool_used_ = std::min(load(hdr_->data_pool_used), hdr_->data_pool_size);
  v.deleted_nodes_ = hdr_->deleted_nodes;
  v.deleted_edges_ = hdr_->deleted_edges;
  return v;
}

int64_t GraphStore::lookup_locked(std::string_view id) const {
  if (!hdr_) return -1;
  return view_locked().lookup(id);
}

int64_t GraphStore::lookup(std::string_view id) const {
  std::shared_lock lock(mu_);
  return lookup_locked(id);
}

// Copies a text into the pool; its offset (0 for no text). *ok false when it does not fit.
uint32_t GraphStore::store_text_locked(const char* props, size_t len, bool* ok) {
  *ok = true;
  // Leaves data_pool_used alone: the caller publishes it once the record is complete, and until
  // then the next text goes to the same place. With used = 1, the text {} fills bytes 1 and 2, the
  // NUL byte 3, and the caller publishes 4.
  if (props == nullptr || len == 0) return 0;
  uint64_t used = hdr_->data_pool_used;
  if (used + len + 1 > hdr_->data_pool_size) return *ok = false, 0;
  std::memcpy(pool_ + used, props, len);
  pool_[used + len] = '\0';
  return static_cast<uint32_t>(used);
}

int GraphStore::add_node_locked(std::string_view id, const char* props, size_t len, int64_t now) {
  id = cut(id, kIdCap);
  GraphHeader& h = *hdr_;
  uint32_t n = h.node_count;
  // The same answer covers an empty id, a full table and an id that is already stored; the import
  // tells the last one apart by a second lookup.
  if (id.empty() || n >= h.max_nodes || n >= kHashSize || lookup_locked(id) >= 0) return -1;
  uint32_t home = id_slot(id.data(), id.size());
  uint32_t slot = home;
  uint32_t probes = 0;
  // A slot is free when its index is not published: kNone, or n itself when an earlier add stopped
  // after writing the slot. Slots of deleted nodes stay taken.
  for (; probes < kHashSize && hash_[slot] < n; ++probes) slot = (slot + 1) & kHashMask;
  if (probes == kHashSize) return -1;  // no free slot: never wrap around a full table
  bool ok = false;
  uint32_t off = store_text_locked(props, len, &ok);
  if (!ok) return -1;
  NodeRecord& r = nodes_[n];
  std::memset(&r, 0, sizeof r);
  // Keeps the home slot, not the one found by probing; sanity_locked recomputes it from the id.
  r.hash = home;
  r.data_offset = off;
  r.data_length = static_cast<uint32_t>(len);
  r.first_out = r.first_in = kNone;
  r.created = r.updated = now;
  std::memcpy(r.id, id.data(), id.size());
  hash_[slot] = n;
  // The pool position goes out before the node count, so a reader that sees the node also finds
  // its text inside the published part.
  if (off) publish(h.data_pool_used, static_cast<uint32_t>(off + len + 1));
  publish(h.node_count, n + 1);
  return 0;
}

int GraphStore::add_node(std::string_view id, const char* props, size_t len) {
  // Checked before taking the lock, so a long text does not hold up other callers. A null or empty
  // text is allowed and stored as no text.
  if (props && len && !graph_json_valid(props, len)) return -1;
  std::unique_lock lock(mu_);
  if (!hdr_) return -1;
  return add_node_locked(id, props, len, std::time(nullptr));
}

int GraphStore::add_edge_locked(std::string_view from, std::string_view to, std::string_view relation,
                                const char* props, size_t len) {
  int64_t a = lookup_locked(from), b = lookup_locked(to);
  // Both ends must exist already. Edges are not compared with stored ones, so adding the same edge
  // twice gives two records.
  if (a < 0 || b < 0) return -1;
  int rc = add_edge_at_locked(static_cast<uint32_t>(a), static_cast<uint32_t>(b), relation, props, len,
                              std::time(nullptr));
  // Single adds leave the copy behind; rebuilt once the uncovered tail is as long as the covered
  // part (at least 65536), so the rebuilds cost O(1) per add.
  uint32_t covered = adj_ ? adj_->edges : 0;
  // With no copy yet, the rebuilds come at 65536, 131072 and 262144 edges.
  if (rc == 0 && hdr_->edge_count - covered >= std::max<uint32_t>(65536, covered)) rebuild_adjacency_locked();
  return rc;
}

int GraphStore::add_edge_at_locked(uint32_t a, uint32_t b, std::string_view relation, const char* props,
                                   size_t len, int64_t now) {
  GraphHeader& h = *hdr_;
  uint32_t e = h.edge_count;
  if (a >= h.node_count || b >= h.node_count || e >= h.max_edges) return -1;
  bool ok = false;
  uint32_t off = store_text_locked(props, len, &ok);
  if (!ok) return -1;
  NodeRecord& src = nodes_[a];
  NodeRecord& dst = nodes_[b];
  EdgeRecord& r = edges_[e];
  std::memset(&r, 0, sizeof r);
  r.from = a;
  r.to = b;
  r.data_offset = off;
  r.data_length = static_cast<uint32_t>(len);
  // The new edge goes to the front of both lists. If the source's list was 7 then 3 and this is
  // edge 9, next_out becomes 7 and first_out 9. The old head has to be saved before it is
  // overwritten below.
  r.next_out = src.first_out;
  r.next_in = dst.first_in;
  // Cut to 31 bytes, so the zeroed record supplies the closing NUL.
  relation = cut(relation, kRelationCap);
  std::memcpy(r.relation, relation.data(), relation.size());
  r.created = now;
  src.first_out = e;
  src.out_count++;
  dst.first_in = e;
  dst.in_count++;
  if (off) publish(h.data_pool_used, static_cast<uint32_t>(off + len + 1));
  publish(h.edge_count, e + 1);
  return 0;
}

// Unlinks edge e from node x's list in direction d (0 outgoing); false when it is not on it.
bool GraphStore::unlink_locked(uint32_t x, int d, uint32_t e) {
  NodeRecord& n = nodes_[x];
  uint32_t* link = d == 0 ? &n.first_out : &n.first_in;
  uint32_t& count = d == 0 ? n.out_count : n.in_count;
  const uint32_t ne = hdr_->edge_count;
  // link is the field that names the current edge, so taking off the head and taking off a later
  // edge are the same write. The count bounds the walk.
  for (uint32_t left = count; left > 0 && *link < ne; --left) {
    EdgeRecord& r = edges_[*link];
    if (*link == e) {
      // One aligned 4-byte store takes it off the list for readers in other processes.
      std::atomic_ref<uint32_t>(*link).store(d == 0 ? r.next_out : r.next_in, std::memory_order_release);
      --count;
      return true;
    }
    link = d == 0 ? &r.next_out : &r.next_in;
  }
  return false;
}

// Unlinks edge e from both lists, then marks it a tombstone. A crash between the steps leaves an
// edge on one list only, which the reopen's repair finishes deleting.
void GraphStore::delete_edge_locked(uint32_t e) {
  EdgeRecord& r = edges_[e];
  // A tombstone is left alone, so deleted_edges is not raised twice.
  if (r.from == kNone && r.to == kNone) return;
  // The unlinks read from and to, so they have to come before these are set to kNone. The next
  // links are left in place, so a reader already standing on this edge can go on.
  unlink_locked(r.from, 0, e);
  unlink_locked(r.to, 1, e);
  r.from = r.to = kNone;
  r.data_offset = 0;
  r.data_length = 0;
  ++hdr_->deleted_edges;
}

int GraphStore::delete_edges(std::string_view from, std::string_view to, std::string_view relation,
                             uint32_t* removed) {
  *removed = 0;
  std::unique_lock lock(mu_);
  if (!hdr_) return -1;
  int64_t a = lookup_locked(from), b = lookup_locked(to);
  if (a < 0 || b < 0) return -1;
  // Stored relations are cut to 31 bytes, so a longer argument must be cut the same way to match.
  // An empty relation matches each edge between the two nodes.
  relation = cut(relation, kRelationCap);
  std::vector<uint32_t> doomed;
  GraphView v = view_locked();
  // The matches are gathered first, because unlinking would change the list being walked.
  v.for_each_edge(nodes_[a], 0, [&](uint32_t e, const EdgeRecord& r) {
    if (r.to == static_cast<uint32_t>(b) && (relation.empty() || v.relation(r) == relation))
      doomed.push_back(e);
    return true;
  });
  for (uint32_t e : doomed) delete_edge_locked(e);
  *removed = static_cast<uint32_t>(doomed.size());
  if (!doomed.empty()) {
    hdr_->updated = std::time(nullptr);
    // The copy still holds the old neighbours, so it is renewed before the lock is released.
    rebuild_adjacency_locked();
  }
  // Finding nothing to delete gives -1, the same as an unknown node.
  return doomed.empty() ? -1 : 0;
}

int GraphStore::delete_node(std::string_view id, uint32_t* edges_removed) {
  *edges_removed = 0;
  std::unique_lock lock(mu_);
  if (!hdr_) return -1;
  int64_t x = lookup_locked(id);
  if (x < 0) return -1;
  NodeRecord& n = nodes_[x];
  std::vector<uint32_t> doomed;
  GraphView v = view_locked();
  for (int d = 0; d < 2; ++d)
    v.for_each_edge(n, d, [&](uint32_t e, const EdgeRecord&) {
      doomed.push_back(e);
      return true;
    });
  // A self-loop is on both lists: deleted once.
  std::sort(doomed.begin(), doomed.end());
  // For gathered indexes 5, 5, 8 this leaves 5 and 8, so *edges_removed reports 2 and not 3.
  doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
  for (uint32_t e : doomed) delete_edge_locked(e);
  *edges_removed = static_cast<uint32_t>(doomed.size());
  // The empty id is the delete's commit: the slot stays (probing goes on past it) and no lookup
  // can match an empty id. Its text stays in the pool, unreachable.
  n.data_offset = 0;
  n.data_length = 0;
  n.first_out = n.first_in = kNone;
  n.out_count = n.in_count = 0;
  std::atomic_ref<char>(n.id[0]).store('\0', std::memory_order_release);
  ++hdr_->deleted_nodes;
  hdr_->updated = n.updated = std::time(nullptr);
  rebuild_adjacency_locked();
  return 0;
}

// Builds the neighbours of all nodes as one array per direction, by counting, summing and filling.
// The node's part of peer[d] runs from start[d][i] up to start[d][i + 1].
void GraphStore::rebuild_adjacency_locked() {
  if (!hdr_) return;
  try {
    if (!adj_) adj_ = std::make_unique<GraphAdjacency>();
    GraphAdjacency& g = *adj_;
    GraphView v = view_locked();
    const uint32_t n = v.node_count(), m = v.edge_count();
    g.nodes = g.edges = 0;  // empty while rebuilding: a failure below leaves the region walk
    for (int d = 0; d < 2; ++d) {
      g.start[d].assign(size_t{n} + 1, 0);
      g.head[d].assign(n, kNone);
      g.peer[d].resize(m);
    }
    for (uint32_t e = 0; e < m; ++e) {
      const EdgeRecord& r = edges_[e];
      // A deleted edge has kNone at both ends and is passed over here. The filling loop below must
      // skip by the same test, or positions and counts would not agree.
      if (r.from >= n || r.to >= n) continue;
      ++g.start[0][r.from + 1];
      ++g.start[1][r.to + 1];
    }
    for (int d = 0; d < 2; ++d)
      for (uint32_t i = 0; i < n; ++i) g.start[d][i + 1] += g.start[d][i];
    // Descending edge index = newest first, the lists' order.
    std::vector<uint32_t> pos[2] = {g.start[0], g.start[1]};
    // With edges 0: 0→1, 1: 0→2 and 2: 1→2, start[0] is 0, 2, 3, 3 and peer[0] becomes 2, 1, 2.
    // Node 0 has its newer neighbour 2 first.
    for (uint32_t e = m; e-- > 0;) {
      const EdgeRecord& r = edges_[e];
      if (r.from >= n || r.to >= n) continue;
      uint32_t& po = pos[0][r.from];
      // The first edge placed for a node is its newest, so it becomes the head.
      if (po == g.start[0][r.from]) g.head[0][r.from] = e;
      g.peer[0][po++] = r.to;
      uint32_t& pi = pos[1][r.to];
      if (pi == g.start[1][r.to]) g.head[1][r.to] = e;
      g.peer[1][pi++] = r.from;
    }
    g.nodes = n;
    g.edges = m;
  } catch (const std::bad_alloc&) {
    // Losing the copy is not an error: the lists in the region hold the same edges.
    adj_.reset();
  }
}

int GraphStore::add_edge(std::string_view from, std::string_view to, std::string_view relation,
                         const char* props, size_t len) {
  if (props && len && !graph_json_valid(props, len)) return -1;
  std::unique_lock lock(mu_);
  if (!hdr_) return -1;
  return add_edge_locked(from, to, relation, props, len);
}

bool GraphStore::get_node(std::string_view id, std::string* out) const {
  // False covers an unknown id and also a node stored without a text.
  return read([&](const GraphView& v) {
    int64_t i = v.lookup(id);
    std::string_view t;
    if (i < 0 || !v.text(v.node(static_cast<uint32_t>(i))->data_offset, &t)) return false;
    out->assign(t);
    return true;
  });
}

bool GraphStore::get_edges(std::string_view id, int dir, std::vector<uint32_t>* out) const {
  return read([&](const GraphView& v) {
    // Gives edge indexes, to be looked up with edge_at. An unknown node and a node without edges
    // in this direction both give false.
    out->clear();
    int64_t i = v.lookup(id);
    if (i < 0) return false;
    v.for_each_edge(*v.node(static_cast<uint32_t>(i)), dir, [&](uint32_t e, const EdgeRecord&) {
      out->push_back(e);
      return true;
    });
    return !out->empty();
  });
}

uint32_t GraphStore::edge_total(std::string_view id, int dir) const {
  return read([&](const GraphView& v) -> uint32_t {
    int64_t i = v.lookup(id);
    if (i < 0) return 0;
    const NodeRecord* n = v.node(static_cast<uint32_t>(i));
    // Direction 0 is outgoing; any other value counts the incoming edges.
    return dir == 0 ? n->out_count : n->in_count;
  });
}

int GraphStore::edge_at(uint32_t index, GraphEdgeInfo* out) const {
  return read([&](const GraphView& v) {
    const EdgeRecord* e = v.edge(index);
    const NodeRecord* a = e ? v.node(e->from) : nullptr;
    const NodeRecord* b = e ? v.node(e->to) : nullptr;
    // A deleted edge names kNone at both ends, so it is answered like an index out of range.
    if (!a || !b) return -1;
    std::string_view f = v.id(*a), t = v.id(*b), r = v.relation(*e);
    // Writes at most 64 bytes each to from and to and 32 to relation, NUL included.
    std::memcpy(out->from, f.data(), f.size());
    out->from[f.size()] = 0;
    std::memcpy(out->to, t.data(), t.size());
    out->to[t.size()] = 0;
    std::memcpy(out->relation, r.data(), r.size());
    out->relation[r.size()] = 0;
    return 0;
  });
}

bool GraphStore::node_data_at(uint32_t index, std::string* out) const {
  return read([&](const GraphView& v) {
    const NodeRecord* n = v.node(index);
    std::string_view t;
    if (!n || !v.text(n->data_offset, &t)) return false;
    out->assign(t);
    return true;
  });
}

uint32_t GraphStore::node_count() const {
  // Includes deleted nodes, so it is the upper bound for node_data_at indexes. stats() gives the
  // number of live nodes.
  return read([](const GraphView& v) { return v.node_count(); });
}

GraphStats GraphStore::stats() const {
  return read([](const GraphView& v) {
    // The min keeps the unsigned subtraction from wrapping should a tombstone count exceed the
    // table's count. The pool figure still includes the texts of deleted records.
    return GraphStats{v.node_count() - std::min(v.node_count(), v.deleted_nodes()),
                      v.edge_count() - std::min(v.edge_count(), v.deleted_edges()), v.data_pool_used()};
  });
}

void GraphStore::clear() {
  std::unique_lock lock(mu_);
  if (!hdr_) return;
  GraphHeader& h = *hdr_;
  // The old extents are taken before the counts are reset, since the zeroing below needs them.
  // Only the used part of each table is touched.
  uint32_t nn = std::min(h.node_count, h.max_nodes), ne = std::min(h.edge_count, h.max_edges);
  uint32_t used = std::min(h.data_pool_used, h.data_pool_size);
  // Counts first, so a reader in another process sees an empty graph rather than zeroed records.
  publish(h.node_count, 0);
  publish(h.edge_count, 0);
  publish(h.data_pool_used, 1);
  h.deleted_nodes = h.deleted_edges = 0;
  std::memset(hash_, 0xFF, size_t{kHashSize} * 4);
  std::memset(nodes_, 0, size_t{nn} * sizeof(NodeRecord));
  std::memset(edges_, 0, size_t{ne} * sizeof(EdgeRecord));
  std::memset(pool_, 0, used);
  // Left as they were, these counts would serve old neighbours, and edge_count - covered in
  // add_edge_locked would wrap to a huge number.
  if (adj_) adj_->nodes = adj_->edges = 0;
}

std::string GraphStore::export_json() const {
  // An empty string means the store is not set up; an empty graph still gives
  // {"nodes":[],"edges":[]}.
  if (!ready()) return {};
  return read([](const GraphView& v) -> std::string {
    JsonText t(256 * (size_t{v.edge_count()} + 2 * size_t{v.node_count()} + 4));
    t.add("{\"nodes\":[");
    std::string_view props;
    char id[kIdCap];
    bool first = true;
    for (uint32_t i = 0; i < v.node_count(); ++i) {
      const NodeRecord& n = *v.node(i);
      std::string_view s = v.id(n);
      if (s.empty()) continue;  // deleted
      // The view has no NUL of its own, so the id is copied to a terminated buffer before it is
      // escaped.
      std::memcpy(id, s.data(), s.size());
      id[s.size()] = 0;
      t.add("%s{\"id\":\"", first ? "" : ",");
      first = false;
      t.escaped(id);
      // Printing the view's pointer with %s works because store_text_locked ends each text with a
      // NUL. The text was validated when stored, so it goes in unescaped.
      t.add("\",\"properties\":%s}", v.text(n.data_offset, &props) ? props.data() : "{}");
    }
    t.add("],\"edges\":[");
    first = true;
    char rel[kRelationCap];
    for (uint32_t i = 0; i < v.edge_count(); ++i) {
      const EdgeRecord& e = *v.edge(i);
      const NodeRecord* a = v.node(e.from);
      const NodeRecord* b = v.node(e.to);
      if (!a || !b) continue;  // deleted
      t.add("%s{\"from\":\"", first ? "" : ",");
      first = false;
      std::string_view s = v.id(*a);
      std::memcpy(id, s.data(), s.size());
      id[s.size()] = 0;
      t.escaped(id);
      t.add("\",\"to\":\"");
      s = v.id(*b);
      std::memcpy(id, s.data(), s.size());
      id[s.size()] = 0;
      t.escaped(id);
      t.add("\",\"relation\":\"");
      s = v.relation(e);
      std::memcpy(rel, s.data(), s.size());
      rel[s.size()] = 0;
      t.escaped(rel);
      t.add("\",\"properties\":%s}", v.text(e.data_offset, &props) ? props.data() : "{}");
    }
    t.add("]}");
    return t.str();
  });
}

int GraphStore::import_json(const char* text, size_t len, int threads, GraphImportResult* result) {
  GraphImportResult res;
  if (result) *result = res;
  // Held for the whole import, because mu_ is released between batches and a second import would
  // otherwise clear or mix into this one.
  std::lock_guard whole(import_mu_);
  if (!ready() || text == nullptr || len == 0) {
    std::printf("❌ Graph not initialized or no data\n");
    return -1;
  }
  if (threads < 1) threads = 4;
  if (threads > 16) threads = 16;
  std::printf("📥 Importing JSON with %d threads... (len=%u)\n", threads, static_cast<unsigned>(len));

  // Everything is prepared before the store is touched: a document that fails leaves it as it was.
  const auto nt = static_cast<size_t>(threads);
  // One list per thread, so the threads need no lock. Reading the lists in thread order gives
  // document order.
  std::vector<std::vector<Prepared>> ranges(nt);
  std::vector<PreparedEdge, HugePageAlloc<PreparedEdge>> edges;
  std::vector<std::deque<std::string>> arenas(nt);
  bool has_edges = false;
  size_t count = 0;
  std::atomic<bool> failed{false};
  // Drops what the fast path prepared before it failed, or the whole-tree path would add the same
  // nodes again.
  auto reset = [&] {
    for (auto& r : ranges) r.clear();
    for (auto& a : arenas) a.clear();
    edges.clear();
    failed = false;
  };

  ScannedDoc sd;
  bool fast = false;
  // Running out of memory in the scan is not final; fast stays false and the other path gets its
  // try.
  try {
    fast = scan_document(text, len, &sd);
  } catch (const std::bad_alloc&) {
  }
  if (fast) {
    count = sd.nodes.size();
    has_edges = sd.has_edges;
    edges.resize(sd.edges.size());
    parallel_ranges(count, threads, [&](int t, size_t b, size_t e) {
      try {
        TokenerPtr tok(json_tokener_new_ex(kMaxJsonDepth));
        auto& out = ranges[static_cast<size_t>(t)];
        out.reserve(e - b);
        for (size_t i = b; i < e && !failed; ++i) {
          std::string_view s = sd.nodes[i];
          if (!tok || !element_valid(s, 2)) return void(failed = true);
          // Valid but not an object, so it cannot be a node. It is left out of the candidates and
          // ends up in nodes_skipped.
          if (s[0] != '{') continue;
          json_tokener_reset(tok.get());
          JsonPtr o(json_tokener_parse_ex(tok.get(), s.data(), static_cast<int>(s.size())));
          // json-c refusing what the check took: the whole-tree path decides.
          if (!o) return void(failed = true);
          Prepared p;
          if (prepare_node(o.get(), &p)) out.push_back(std::move(p));
        }
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    });
    parallel_ranges(edges.size(), threads, [&](int t, size_t b, size_t e) {
      try {
        TokenerPtr tok(json_tokener_new_ex(kMaxJsonDepth));
        for (size_t i = b; i < e && !failed; ++i) {
          std::string_view s = sd.edges[i];
          if (!tok || !element_valid(s, 2)) return void(failed = true);
          // Only edges with escapes, properties, repeated members or non-string ends cost a json-c
          // parse.
          if (edge_in_place(s, &edges[i])) continue;
          json_tokener_reset(tok.get());
          JsonPtr o(json_tokener_parse_ex(tok.get(), s.data(), static_cast<int>(s.size())));
          if (!o) return void(failed = true);
          prepare_edge(o.get(), &arenas[static_cast<size_t>(t)], &edges[i]);
        }
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    });
    if (failed) fast = false, reset();
  }

  JsonPtr doc;  // the whole-tree path's document: edges' views point into it until the end
  if (!fast) {
    bool ok = false;
    doc.reset(parse_document(text, len, &ok));
    if (!ok) {
      std::printf("❌ Failed to parse JSON\n");
      return -1;
    }
    json_object* list = nullptr;
    if (json_object_is_type(doc.get(), json_type_array))
      list = doc.get();
    else if (!json_object_is_type(doc.get(), json_type_object) ||
             !json_object_object_get_ex(doc.get(), "nodes", &list) ||
             !json_object_is_type(list, json_type_array))
      list = nullptr;
    if (!list) {
      std::printf("❌ No valid nodes array found\n");
      return -1;
    }
    count = json_object_array_length(list);
    json_object* elist = nullptr;
    // An "edges" member that is not an array is ignored here, and the nodes are still imported.
    if (json_object_is_type(doc.get(), json_type_object) &&
        json_object_object_get_ex(doc.get(), "edges", &elist) &&
        json_object_is_type(elist, json_type_array)) {
      has_edges = true;
      try {
        edges.resize(json_object_array_length(elist));
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    }
    // Serialising the properties is the costly part: ranges are prepared in parallel, off the lock.
    parallel_ranges(count, threads, [&](int t, size_t b, size_t e) {
      try {
        auto& out = ranges[static_cast<size_t>(t)];
        out.reserve(e - b);
        for (size_t i = b; i < e; ++i) {
          Prepared p;
          if (prepare_node(json_object_array_get_idx(list, i), &p)) out.push_back(std::move(p));
        }
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    });
    if (!failed && has_edges)
      parallel_ranges(edges.size(), threads, [&](int t, size_t b, size_t e) {
        try {
          for (size_t i = b; i < e; ++i)
            prepare_edge(json_object_array_get_idx(elist, i), &arenas[static_cast<size_t>(t)], &edges[i]);
        } catch (const std::bad_alloc&) {
          failed = true;
        }
      });
  }

  res.nodes_found = static_cast<int>(count);
  std::printf("📦 Found %d nodes\n", res.nodes_found);
  std::vector<int> mine_of(nt, 0);
  size_t per = count / nt;
  for (size_t t = 0; t < nt; ++t)
    std::printf("🧵 Thread %zu: nodes %zu to %zu\n", t, t * per, t == nt - 1 ? count : t * per + per);
  size_t candidates = 0;
  for (auto& r : ranges) candidates += r.size();
  // The last exit before the store changes. The caller's result keeps the initial values set at
  // the top.
  if (failed || candidates == 0) {
    std::printf("❌ No importable nodes (an \"id\" string is required)\n");
    std::printf("✅ Imported 0/%d nodes\n", res.nodes_found);
    return -1;
  }

  // Insertion follows document order, so two imports of one document give the same graph. Each
  // batch holds the write lock for at most kImportBatch records.
  clear();
  const int64_t now = std::time(nullptr);
  int total = 0;
  bool full = false;
  for (size_t t = 0; t < nt; ++t) {
    const auto& r = ranges[t];
    int& mine = mine_of[t];
    for (size_t b = 0; b < r.size() && !full; b += kImportBatch) {
      std::unique_lock lock(mu_);
      size_t end = std::min(r.size(), b + kImportBatch);
      for (size_t k = b; k < end; ++k) {
        if (hdr_->node_count >= hdr_->max_nodes) {
          full = true;
          break;
        }
        const Prepared& p = r[k];
        if (add_node_locked(p.id, p.text.data(), p.text.size(), now) == 0)
          ++mine, ++total;
        else if (lookup_locked(p.id) >= 0)
          ++res.nodes_repeated;
      }
      lock.unlock();
      std::printf("🧵 Thread %zu: imported %d nodes (total: %d)\n", t, mine, total);
    }
    std::printf("🧵 Thread %zu finished: %d nodes\n", t, mine);
  }
  for (size_t t = 0; t < nt; ++t) std::printf("🧵 Thread %zu: imported %d nodes\n", t, mine_of[t]);
  std::printf("✅ Imported %d/%d nodes\n", total, res.nodes_found);
  res.nodes_imported = total;
  // With 10 elements, 9 of them with an id, 6 stored and 1 repeated, skipped is 1 + 1 = 2 and
  // failed is 9 - 6 - 1 = 2. Nodes not tried after the table filled up count as failed.
  res.nodes_skipped = static_cast<int>(count - candidates) + res.nodes_repeated;
  res.nodes_failed = static_cast<int>(candidates) - total - res.nodes_repeated;
  res.full = full || res.nodes_failed > 0;

  if (has_edges) {
    int ecount = static_cast<int>(edges.size());
    res.edges_found = ecount;
    std::printf("📦 Found %d edges\n", ecount);
    // Endpoints are resolved in parallel under the read lock; the batches below then only write.
    parallel_ranges(edges.size(), threads, [&](int, size_t b, size_t e) {
      read([&](const GraphView& v) {
        for (size_t i = b; i < e; ++i) {
          PreparedEdge& pe = edges[i];
          if (!pe.ok) continue;
          int64_t x = v.lookup(pe.from), y = v.lookup(pe.to);
          // Both indexes are set together or not at all, so the loop below needs to test only
          // pe.a.
          if (x >= 0 && y >= 0) pe.a = static_cast<uint32_t>(x), pe.b = static_cast<uint32_t>(y);
        }
      });
    });
    int added = 0;
    for (size_t b = 0; b < edges.size(); b += kImportBatch) {
      std::unique_lock lock(mu_);
      for (size_t i = b; i < std::min(edges.size(), b + kImportBatch); ++i) {
        const PreparedEdge& pe = edges[i];
        if (!pe.ok)
          ++res.edges_skipped;
        else if (pe.a == kNone)
          ++res.edges_failed;  // an endpoint that is not stored
        else if (add_edge_at_locked(pe.a, pe.b, pe.rel, pe.props.data(), pe.props.size(), now) == 0)
          ++added;
        else
          ++res.edges_failed, res.full = true;
      }
    }
    std::printf("✅ Imported %d/%d edges\n", added, ecount);
    res.edges_imported = added;
  }
  {
    std::unique_lock lock(mu_);
    // add_edge_at_locked does not touch the adjacency copy, so it is built once here instead of
    // during the batches.
    rebuild_adjacency_locked();
  }
  std::fflush(stdout);
  if (result) *result = res;
  // One stored node is enough for 0; how much was left out is told by the result.
  return total > 0 ? 0 : -1;
}

// Changes nothing and stops at the first rule that does not hold. It reads each table and parses
// the texts again, so its cost grows with the whole graph.
bool GraphStore::sanity_locked() const {
  if (!hdr_) return false;
  const GraphHeader& h = *hdr_;
  uint32_t nn = h.node_count, ne = h.edge_count;
  if (nn > h.max_nodes || ne > h.max_edges || h.data_pool_used < 1 || h.data_pool_used > h.data_pool_size)
    return false;
  GraphView v = view_locked();
  // Each node is in exactly one slot, reachable by lookup; no slot names an unpublished node.
  uint32_t slots_used = 0;
  for (uint32_t s = 0; s < kHashSize; ++s) {
    if (hash_[s] == kNone) continue;
    if (hash_[s] >= nn) return false;
    ++slots_used;
  }
  // Deleted nodes keep their slots, so the number of used slots equals the full node count.
  if (slots_used != nn) return false;
  uint64_t outs = 0, ins = 0;
  uint32_t dead_nodes = 0, dead_edges = 0;
  for (uint32_t i = 0; i < nn; ++i) {
    const NodeRecord& n = nodes_[i];
    std::string_view id = v.id(n);
    if (id.empty()) {  // a deleted node: no text, no edges
      if (n.data_offset != 0 || n.out_count || n.in_count || n.first_out != kNone || n.first_in != kNone)
        return false;
      ++dead_nodes;
      continue;
    }
    // Looking the id up must lead back to this index. That fails for a repeated id and for a slot
    // that probing cannot reach.
    if (n.hash != id_slot(id.data(), id.size()) || v.lookup(id) != i) return false;
    std::string_view t;
    if (n.data_offset != 0 &&
        (!v.text(n.data_offset, &t) || t.size() != n.data_length || !graph_json_valid(t.data(), t.size())))
      return false;
    // Lists hold exactly their count of edges, each naming this node, and end there.
    for (int dir = 0; dir < 2; ++dir) {
      uint32_t e = dir == 0 ? n.first_out : n.first_in;
      uint32_t want = dir == 0 ? n.out_count : n.in_count;
      for (uint32_t c = 0; c < want; ++c) {
        if (e >= ne) return false;
        const EdgeRecord& r = edges_[e];
        if ((dir == 0 ? r.from : r.to) != i) return false;
        e = dir == 0 ? r.next_out : r.next_in;
      }
      // Since the next link depends only on the edge, a walk that met an edge twice would not end
      // in kNone. Passing here means the list holds distinct edges.
      if (e != kNone) return false;
    }
    outs += n.out_count;
    ins += n.in_count;
  }
  for (uint32_t i = 0; i < ne; ++i)
    if (edges_[i].from == kNone && edges_[i].to == kNone) ++dead_edges;
  if (dead_nodes != h.deleted_nodes || dead_edges != h.deleted_edges) return false;
  // With 5 edges and 1 deleted, both sums must be 4. A live edge missing from one of its lists
  // makes that sum too small.
  if (outs != ne - dead_edges || ins != ne - dead_edges) return false;
  for (uint32_t i = 0; i < ne; ++i) {
    const EdgeRecord& e = edges_[i];
    std::string_view t;
    if (e.from == kNone && e.to == kNone) continue;
    if (e.from >= nn || e.to >= nn) return false;
    if (e.data_offset != 0 &&
        (!v.text(e.data_offset, &t) || t.size() != e.data_length || !graph_json_valid(t.data(), t.size())))
      return false;
  }
  return true;
}

bool GraphStore::sanity_check() const {
  std::shared_lock lock(mu_);
  return sanity_locked();
}

// ---- the process's instance ----

GraphStore& graph_store() {
  // Created on first use and not deleted, so it remains usable while the process exits.
  // ~GraphStore does not run for it; a segment left behind is removed by the next init_shm with
  // the same key.
  static GraphStore* instance = new GraphStore();
  return *instance;
}

int graph_init_shm(uint32_t max_nodes, uint32_t max_edges, uint32_t pool_mb, int key) {
  return graph_store().init_shm(max_nodes, max_edges, pool_mb, key);
}
int graph_init_mmap(const char* path, uint32_t max_nodes, uint32_t max_edges, uint32_t pool_mb) {
  return graph_store().init_mmap(path, max_nodes, max_edges, pool_mb);
}
int64_t graph_lookup(std::string_view id) {
  return graph_store().lookup(id);
}
int graph_add_node(std::string_view id, const char* props, size_t len) {
  return graph_store().add_node(id, props, len);
}
int graph_add_edge(std::string_view from, std::string_view to, std::string_view relation, const char* props,
                   size_t len) {
  return graph_store().add_edge(from, to, relation, props, len);
}
bool graph_get_node(std::string_view id, std::string* out) {
  return graph_store().get_node(id, out);
}
bool graph_get_edges(std::string_view id, int dir, std::vector<uint32_t>* out) {
  return graph_store().get_edges(id, dir, out);
}
int graph_edge_at(uint32_t index, GraphEdgeInfo* out) {
  return graph_store().edge_at(index, out);
}
bool graph_node_data_at(uint32_t index, std::string* out) {
  return graph_store().node_data_at(index, out);
}
uint32_t graph_node_count() {
  return graph_store().node_count();
}
GraphStats graph_stats() {
  return graph_store().stats();
}
void graph_clear() {
  graph_store().clear();
}
bool graph_export(std::string* out) {
  *out = graph_store().export_json();
  // False means the store is not set up, not that the graph is empty.
  return !out->empty();
}
int graph_import(const char* text, size_t len, int threads, GraphImportResult* result) {
  return graph_store().import_json(text, len, threads, result);
}
int graph_delete_node(std::string_view id, uint32_t* edges_removed) {
  return graph_store().delete_node(id, edges_removed);
}
int graph_delete_edges(std::string_view from, std::string_view to, std::string_view relation,
                       uint32_t* removed) {
  return graph_store().delete_edges(from, to, relation, removed);
}
bool graph_sanity_check() {
  return graph_store().sanity_check();
}
