#include "autocomplete/autocomplete.h"

#include <json-c/json.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "common/c_ptr.h"
#include "core/config.h"

using trie_format::kMaxWord;
using trie_format::kNone;
using trie_format::TrieHeader;
using trie_format::TrieNode;

namespace {

using TokenerPtr = CPtr<json_tokener, json_tokener_free>;

bool lowercases(std::string_view language) {
  for (const char* l : {"en", "fr", "de", "es", "it", "pt"})
    if (language == l) return true;
  return false;
}

// Byte-wise lower-casing of ASCII letters: what tolower does in the C locale, independent of the
// locale the process runs under.
inline unsigned char lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Bytes up to the first NUL, cut to 63 at a character boundary, lower-cased when asked.
size_t normalize(std::string_view in, bool fold, char* out) {
  size_t n = in.find('\0');
  if (n == std::string_view::npos) n = in.size();
  n = ac_utf8_cut(in.data(), n, kMaxWord);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    out[i] = static_cast<char>(fold ? lower(c) : c);
  }
  return n;
}

void reset_root(TrieNode* root) {
  std::memset(root, 0, sizeof *root);
  root->next_sibling = kNone;
  root->first_child = kNone;
  root->parent = kNone;
}

}  // namespace

size_t ac_utf8_cut(const char* s, size_t len, size_t max) {
  if (len <= max) return len;
  // Look back (at most 3 bytes) for the lead byte of the character holding byte `max`.
  for (size_t back = 1; back <= 3 && back <= max; ++back) {
    unsigned char b = static_cast<unsigned char>(s[max - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking
    size_t seq = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return seq > back ? max - back : max;
  }
  return max;
}

AutoComplete::AutoComplete(int key) : key_(key) {}

AutoComplete::~AutoComplete() {
  if (shm_id_ >= 0) shmctl(shm_id_, IPC_RMID, nullptr);
}

int AutoComplete::init(int size_mb) {
  std::unique_lock lock(mu_);
  if (hdr_ != nullptr) return 0;
  // 64-bit: a 32-bit product wraps for 4096 MB and more.
  const uint64_t bytes = size_mb > 0 ? static_cast<uint64_t>(size_mb) * 1048576u : 0;
  if (bytes < trie_format::kMinSegmentBytes) return -1;
  int id = -1;
  ShmAttachment seg;
  // Another server starting at the same moment may create the key between our removal and our
  // exclusive create, or remove our fresh segment before we attach it (nothing attached yet, so it
  // goes at once): remove, create and attach again a few times.
  for (int attempt = 0; attempt < 8 && !seg; ++attempt) {
    int old = shmget(key_, 0, 0);
    if (old >= 0) shmctl(old, IPC_RMID, nullptr);
    id = shmget(key_, bytes, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) {
      if (errno == EEXIST) continue;
      std::perror("shmget (auto-complete)");
      return -1;
    }
    seg = ShmAttachment(shmat(id, nullptr, 0));
    if (!seg && errno != EINVAL && errno != EIDRM) {
      std::perror("shmat (auto-complete)");
      shmctl(id, IPC_RMID, nullptr);
      return -1;
    }
  }
  if (!seg) return -1;
  // A fresh segment is zero already: only the non-zero fields are written.
  auto* h = static_cast<TrieHeader*>(seg.get());
  h->magic = trie_format::kMagic;
  h->version = trie_format::kVersion;
  h->node_count = 1;
  h->max_nodes = trie_format::max_nodes_for(bytes);
  h->nodes_offset = trie_format::kHeaderBytes;
  h->nodes_end = trie_format::kHeaderBytes + uint64_t{trie_format::kNodeBytes} * h->max_nodes;
  h->created = static_cast<int64_t>(time(nullptr));
  std::memcpy(h->language, "en", 3);
  reset_root(trie_format::nodes_of(h));
  seg_ = std::move(seg);
  shm_id_ = id;
  bytes_ = bytes;
  hdr_ = h;
  nodes_ = trie_format::nodes_of(h);
  std::printf("✅ Auto-Complete initialized: %llu MB (separate SHM)\n",
              static_cast<unsigned long long>(size_mb));
  return 0;
}

bool AutoComplete::ready() const {
  std::shared_lock lock(mu_);
  return hdr_ != nullptr;
}

int AutoComplete::insert(std::string_view word, uint32_t frequency, std::string_view language) {
  if (word.data() == nullptr) return -1;
  char buf[kMaxWord];
  size_t n = normalize(word, lowercases(language), buf);
  if (n < 2) return -1;
  std::unique_lock lock(mu_);
  return insert_locked(buf, n, frequency);
}

int AutoComplete::insert_locked(const char* word, size_t len, uint32_t frequency) {
  if (hdr_ == nullptr) return -1;
  uint32_t cur = 0;
  for (size_t i = 0; i < len; ++i) {
    const uint8_t b = static_cast<uint8_t>(word[i]);
    uint32_t last = kNone;
    uint32_t c = nodes_[cur].first_child;
    while (c != kNone && nodes_[c].ch != b) {
      last = c;
      c = nodes_[c].next_sibling;
    }
    if (c == kNone) {
      if (hdr_->node_count >= hdr_->max_nodes) return -1;
      c = hdr_->node_count;
      TrieNode& k = nodes_[c];
      std::memset(&k, 0, sizeof k);  // the slot may hold a node from before a clear
      k.ch = b;
      k.next_sibling = kNone;
      k.first_child = kNone;
      k.parent = cur;
      k.depth = nodes_[cur].depth + 1;
      if (last == kNone) {
        nodes_[cur].first_child = c;
      } else {
        nodes_[last].next_sibling = c;
      }
      hdr_->node_count = c + 1;
    }
    cur = c;
  }
  TrieNode& end = nodes_[cur];
  const uint32_t f = frequency == 0 ? 1 : frequency;
  if (end.is_word) {
    end.frequency = end.frequency > UINT32_MAX - f ? UINT32_MAX : end.frequency + f;
  } else {
    end.is_word = 1;
    end.frequency = f;
  }
  return 0;
}

int AutoComplete::add(std::string_view word, uint32_t frequency) {
  // The trie's language is fixed at "en" when it is made.
  return insert(word, frequency, "en");
}

int AutoComplete::suggest(std::string_view prefix, int limit, AcWords* out) const {
  out->count = 0;
  if (prefix.data() == nullptr) return 0;
  if (limit > AcWords::kCap) limit = AcWords::kCap;
  char path[kMaxWord + 1];
  size_t plen = normalize(prefix, true, path);
  std::shared_lock lock(mu_);
  if (hdr_ == nullptr) return 0;
  const uint32_t count = hdr_->node_count;
  uint32_t start = 0;
  for (size_t i = 0; i < plen; ++i) {
    uint32_t c = nodes_[start].first_child;
    while (c != kNone && c < count && nodes_[c].ch != static_cast<uint8_t>(path[i]))
      c = nodes_[c].next_sibling;
    if (c == kNone || c >= count) return 0;
    start = c;
  }
  // Pre-order walk below `start` through the sibling and parent links: no recursion, no stack.
  // path[0, depth) spells the current node; depths stay within 63 because words do.
  uint32_t n = start;
  while (out->count < limit) {
    const TrieNode& node = nodes_[n];
    if (node.is_word && node.depth <= kMaxWord) {
      std::memcpy(out->text[out->count], path, node.depth);
      out->len[out->count] = static_cast<uint8_t>(node.depth);
      ++out->count;
      if (out->count >= limit) break;
    }
    uint32_t next = node.first_child;
    if (next == kNone) {
      while (n != start && n < count && nodes_[n].next_sibling == kNone) n = nodes_[n].parent;
      if (n == start || n >= count) break;
      next = nodes_[n].next_sibling;
    }
    if (next >= count || nodes_[next].depth == 0 || nodes_[next].depth > kMaxWord) break;
    n = next;
    path[nodes_[n].depth - 1] = static_cast<char>(nodes_[n].ch);
  }
  // Readers share the lock: the counter is the one field they write.
  std::atomic_ref<uint32_t>(hdr_->hits).fetch_add(1, std::memory_order_relaxed);
  return out->count;
}

bool AutoComplete::stats(AcStats* out) const {
  std::shared_lock lock(mu_);
  if (hdr_ == nullptr) return false;
  out->node_count = hdr_->node_count;
  out->max_nodes = hdr_->max_nodes;
  out->hits = std::atomic_ref<uint32_t>(hdr_->hits).load(std::memory_order_relaxed);
  out->misses = hdr_->misses;
  size_t l = strnlen(hdr_->language, sizeof out->language - 1);
  std::memcpy(out->language, hdr_->language, l);
  out->language[l] = '\0';
  return true;
}

int AutoComplete::clear() {
  std::unique_lock lock(mu_);
  if (hdr_ == nullptr) return -1;
  reset_root(nodes_);
  hdr_->node_count = 1;
  std::atomic_ref<uint32_t>(hdr_->hits).store(0, std::memory_order_relaxed);
  hdr_->misses = 0;
  std::printf("✓ Auto-complete cleared\n");
  return 0;
}

int AutoComplete::remove(std::string_view) {
  return -1;
}

int AutoComplete::add_text(std::string_view text) {
  text = text.substr(0, ac_utf8_cut(text.data(), text.size(), kMaxWord));
  int counted = 0;
  while (!text.empty()) {
    size_t sp = text.find(' ');
    std::string_view piece = text.substr(0, sp);
    if (piece.size() > 1) {
      insert(piece, 1, "en");
      ++counted;
    }
    if (sp == std::string_view::npos) break;
    text.remove_prefix(sp + 1);
  }
  return counted;
}

int AutoComplete::load_json(const char* path) {
  if (path == nullptr || !ready()) return -1;
  FilePtr f(std::fopen(path, "rb"));
  if (!f) {
    std::printf("❌ Failed to open JSON file: %s\n", path);
    return -1;
  }
  std::string text;
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) text.append(chunk, got);
  TokenerPtr tok(json_tokener_new_ex(JSON_TOKENER_DEFAULT_DEPTH));
  JsonPtr doc;
  // The terminating NUL goes in too: it tells the tokener the text ends, so a document that is a
  // bare number still completes.
  if (tok && text.size() < static_cast<size_t>(INT32_MAX))
    doc.reset(json_tokener_parse_ex(tok.get(), text.c_str(), static_cast<int>(text.size() + 1)));
  if (!doc || json_tokener_get_error(tok.get()) != json_tokener_success) {
    std::printf("❌ Failed to parse JSON\n");
    return -1;
  }
  json_object* list = nullptr;
  if (json_object_is_type(doc.get(), json_type_object)) {
    for (const char* member : {"data", "items", "products"})
      if (json_object_object_get_ex(doc.get(), member, &list)) break;
  } else {
    list = doc.get();
  }
  if (list == nullptr || !json_object_is_type(list, json_type_array)) {
    std::printf("❌ JSON root is not an array or object with data field\n");
    return -1;
  }
  const size_t n = json_object_array_length(list);
  std::printf("📁 Adding %d documents to Auto-complete...\n", static_cast<int>(n));
  int words = 0;
  for (size_t i = 0; i < n; ++i) {
    json_object* item = json_object_array_get_idx(list, i);
    if (!json_object_is_type(item, json_type_object)) continue;
    for (const char* member : {"name", "brand"}) {
      json_object* v = nullptr;
      // Only strings: a number's or an object's JSON text is not a product word.
      if (!json_object_object_get_ex(item, member, &v) || !json_object_is_type(v, json_type_string)) continue;
      words += add_text({json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v))});
    }
  }
  std::printf("✅ Added %d words to Auto-complete\n", words);
  return 0;
}

int AutoComplete::load_url(const char*) {
  std::printf("⚠️ shm_ac_batch_add_url: Not implemented yet\n");
  return -1;
}

int AutoComplete::shm_id() const {
  std::shared_lock lock(mu_);
  return shm_id_;
}

bool AutoComplete::sanity_check() const {
  std::shared_lock lock(mu_);
  return hdr_ != nullptr && trie_format::sanity_check(hdr_, bytes_);
}

AutoComplete& ac_instance() {
  // Made on first use, after start-up read the configuration: the key is that of this run.
  static AutoComplete* instance =
      new AutoComplete(cfg().ac_shm_key != 0 ? cfg().ac_shm_key : trie_format::kKey);
  return *instance;
}

int ac_init(int size_mb) {
  return ac_instance().init(size_mb);
}
int ac_insert(std::string_view word, uint32_t frequency, std::string_view language) {
  return ac_instance().insert(word, frequency, language);
}
int ac_add(std::string_view word, uint32_t frequency) {
  return ac_instance().add(word, frequency);
}
int ac_suggest(std::string_view prefix, int limit, AcWords* out) {
  return ac_instance().suggest(prefix, limit, out);
}
int ac_stats(char* out, size_t cap) {
  AcStats s;
  if (!ac_instance().stats(&s)) return -1;
  int n = std::snprintf(out, cap,
                        "{\"node_count\":%u,\"max_nodes\":%u,\"hits\":%u,\"misses\":%u,\"language\":\"%s\"}",
                        s.node_count, s.max_nodes, s.hits, s.misses, s.language);
  return n < 0 || static_cast<size_t>(n) >= cap ? -1 : n;
}
int ac_clear() {
  return ac_instance().clear();
}
int ac_delete(std::string_view word) {
  return ac_instance().remove(word);
}
int ac_load_json(const char* path) {
  return ac_instance().load_json(path);
}
int ac_load_url(const char* url) {
  return ac_instance().load_url(url);
}
