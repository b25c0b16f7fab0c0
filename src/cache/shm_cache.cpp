// The shared-memory response cache (layout: cache/shm_format.h).
//
// Concurrency design. Writers (store, delete, eviction, clear, cleanup) hold the shard's write
// lock; lookups take no lock. A published entry never changes its key, data block, size, expiry or
// metadata: a store of an existing key fills a fresh slot, splices it into the chain in place of the
// old entry and then removes the old one (copy-on-write), so a reader sees the old version or the
// new one, never a mixture. What the atomics publish:
//   - bucket heads and chain links (release/acquire): a slot reachable from a chain is fully written;
//   - deleting flag and reader count (seq_cst, a Dekker pair): a reader increments readers, then
//     loads deleting; a writer stores deleting = 1, then loads readers. Either the reader sees the
//     flag and backs off, or the writer sees the pin and waits. Every change of a slot's key, data or
//     metadata happens only after deleting = 1 and readers == 0, so a pinned, non-deleting entry is
//     stable; a reader re-checks the key after pinning because it may have reached a recycled slot;
//   - the key bytes are read and written as relaxed 64-bit words, since a reader on a stale chain
//     may compare a slot a writer is filling (the re-check after pinning makes that harmless).
// Walks are bounded by E steps, so a reader that follows a recycled slot still terminates.
#include "cache/shm_cache.h"

#include <openssl/sha.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/json_text.h"
#include "core/logger.h"
#include "wire/wire.h"

using namespace shm_format;

namespace {

constexpr int kKeyWords = kKeyBytes / 8;
constexpr size_t kMaxKeyLen = kKeyBytes - 1;

struct ShardSlot {
  char* base = nullptr;  // shard start in the attached segment; nullptr before init
  uint64_t size = 0;     // S
  // Guards every write to the shard (headers, chains, LRU, pool, slots). Lookups never take it;
  // reports take the read side. A thread holds at most one shard lock at a time.
  pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
  uint32_t free_hint = 0;  // every slot below this index is occupied (guarded by lock)
};

// The process's view of the segment; written only by init/detach (single-threaded phases).
struct CacheState {
  ShardSlot shards[kShards];
  void* segment = nullptr;
  uint32_t E = 0, B = 0, P = 0;
};
CacheState g;

template <class T>
inline T ld(const T& x, std::memory_order o = std::memory_order_relaxed) {
  return std::atomic_ref<T>(const_cast<T&>(x)).load(o);
}
template <class T>
inline void st(T& x, T v, std::memory_order o = std::memory_order_relaxed) {
  std::atomic_ref<T>(x).store(v, o);
}

inline ShardHeader* header(char* base) {
  return reinterpret_cast<ShardHeader*>(base);
}
inline uint32_t* bucket_heads(char* base) {
  return reinterpret_cast<uint32_t*>(base + buckets_offset());
}
inline Entry* entry_at(char* base, uint32_t i) {
  return reinterpret_cast<Entry*>(base + entries_offset(g.B)) + i;
}
inline char* pool_of(char* base) {
  return base + pool_offset(g.B, g.E);
}
// Pool blocks start at any byte offset (a split leaves the rest right after the data), so their
// headers are read and written with memcpy rather than through an aligned struct.
class Block {
 public:
  explicit Block(char* p) : p_(p) {}
  uint32_t size() const { return get(0); }
  uint32_t next() const { return get(4); }
  void set_size(uint32_t v) { memcpy(p_, &v, 4); }
  void set_next(uint32_t v) { memcpy(p_ + 4, &v, 4); }

 private:
  uint32_t get(int at) const {
    uint32_t v;
    memcpy(&v, p_ + at, 4);
    return v;
  }
  char* p_;
};
inline Block block_at(char* base, uint32_t off) {
  return Block(pool_of(base) + off);
}

int64_t now_s() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts.tv_sec;
}

int cpu_slot() {
  int c = sched_getcpu();
  return c < 0 ? 0 : (c & (kCpuSlots - 1));
}

inline void count(uint64_t* counters) {
  std::atomic_ref<uint64_t>(counters[cpu_slot()]).fetch_add(1, std::memory_order_relaxed);
}

uint64_t sum_counters(const uint64_t* c) {
  uint64_t s = 0;
  for (int i = 0; i < kCpuSlots; ++i) s += ld(c[i]);
  return s;
}

// A key as stored: at most 255 characters. A key longer than 222 characters keeps its first 222,
// then "#" and 32 hex digits of its SHA-256, so long keys stay distinct and findable. Every key
// longer than 222 takes that form (not only those over 255), so a literal key can never spell out
// the digest form of another one.
struct NormKey {
  alignas(8) char text[kKeyBytes];  // NUL-padded to the word boundary after the terminator
  size_t len;
  int words;  // 64-bit words covering the text and its NUL
};

void normalize_key(const char* key, NormKey* out) {
  constexpr size_t keep = kMaxKeyLen - 33;
  size_t n = strlen(key);
  if (n <= keep) {
    memcpy(out->text, key, n);
    out->len = n;
  } else {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key), n, md);
    memcpy(out->text, key, keep);
    out->text[keep] = '#';
    for (int i = 0; i < 16; ++i) snprintf(out->text + keep + 1 + 2 * i, 3, "%02x", md[i]);
    out->len = kMaxKeyLen;
  }
  out->words = static_cast<int>(out->len / 8 + 1);
  memset(out->text + out->len, 0, static_cast<size_t>(out->words) * 8 - out->len);
}

inline bool key_equals(const Entry* e, const NormKey& k) {
  const uint64_t* a = reinterpret_cast<const uint64_t*>(e->key);
  const uint64_t* b = reinterpret_cast<const uint64_t*>(k.text);
  for (int i = 0; i < k.words; ++i)
    if (ld(a[i]) != b[i]) return false;
  return true;
}

inline bool slot_empty(const Entry* e) {
  return (ld(reinterpret_cast<const uint64_t*>(e->key)[0]) & 0xFF) == 0;
}

void write_key(Entry* e, const NormKey* k) {
  uint64_t* w = reinterpret_cast<uint64_t*>(e->key);
  const uint64_t* src = reinterpret_cast<const uint64_t*>(k ? k->text : nullptr);
  for (int i = 0; i < kKeyWords; ++i) st(w[i], (k && i < k->words) ? src[i] : uint64_t{0});
}

// Waits until no reader pins the entry. The poll bound only decides when to say so in the log:
// a block is never reused while a lease on it exists.
void wait_readers(Entry* e, int polls_before_log) {
  int polls = 0;
  bool logged = false;
  while (std::atomic_ref<uint32_t>(e->readers).load(std::memory_order_seq_cst) != 0) {
    if (++polls > polls_before_log) {
      if (!logged) {
        vk_log("[CACHE] writer still waiting for readers of an entry after %d polls", polls_before_log);
        logged = true;
      }
      usleep(100);
    } else {
      usleep(10);
    }
  }
}

// ---- data pool (shard lock held) ----

uint32_t pool_alloc(char* base, uint32_t len) {
  ShardHeader* h = header(base);
  const uint32_t P = g.P;
restart:
  if (h->free_head == kNone) return kNone;
  {
    uint32_t prev = kNone, cur = h->free_head, best = kNone, best_prev = kNone, best_size = UINT32_MAX;
    int visited = 0;
    while (cur != kNone && visited < 100) {
      if (cur > P - sizeof(BlockHeader)) {  // a link outside the pool: cut the list there
        if (prev == kNone)
          h->free_head = kNone;
        else
          block_at(base, prev).set_next(kNone);
        break;
      }
      Block b = block_at(base, cur);
      if (b.size() == 0 || b.size() > P || uint64_t{cur} + sizeof(BlockHeader) + b.size() > P) {
        if (prev == kNone)
          h->free_head = b.next();
        else
          block_at(base, prev).set_next(b.next());
        goto restart;
      }
      if (b.size() == len) {
        best = cur;
        best_prev = prev;
        break;
      }
      if (b.size() > len && b.size() < best_size) {
        best = cur;
        best_prev = prev;
        best_size = b.size();
      }
      if (b.next() == cur) {
        b.set_next(kNone);
        break;
      }
      prev = cur;
      cur = b.next();
      ++visited;
    }
    if (best == kNone) return kNone;
    Block b = block_at(base, best);
    if (best_prev == kNone)
      h->free_head = b.next();
    else
      block_at(base, best_prev).set_next(b.next());
    if (b.size() - len > kSplitMin) {
      uint32_t rest = best + static_cast<uint32_t>(sizeof(BlockHeader)) + len;
      Block r = block_at(base, rest);
      r.set_size(b.size() - len - static_cast<uint32_t>(sizeof(BlockHeader)));
      r.set_next(h->free_head);
      h->free_head = rest;
      b.set_size(len);
    }
    b.set_next(kNone);
    return best;
  }
}

void pool_free(char* base, uint32_t off) {
  ShardHeader* h = header(base);
  if (off == kNone || off > g.P - sizeof(BlockHeader)) return;
  Block b = block_at(base, off);
  if (b.size() < 1 || b.size() > g.P) return;
  uint32_t cur = h->free_head;
  for (int i = 0; i < 50 && cur != kNone && cur <= g.P - sizeof(BlockHeader); ++i) {
    if (cur == off) return;  // already free
    cur = block_at(base, cur).next();
  }
  b.set_next(h->free_head);
  h->free_head = off;
}

// ---- chains and LRU (shard lock held) ----

void lru_unlink(char* base, uint32_t idx) {
  ShardHeader* h = header(base);
  Entry* e = entry_at(base, idx);
  if (e->lru_prev != kNone)
    entry_at(base, e->lru_prev)->lru_next = e->lru_next;
  else if (h->lru_head == idx)
    h->lru_head = e->lru_next;
  if (e->lru_next != kNone)
    entry_at(base, e->lru_next)->lru_prev = e->lru_prev;
  else if (h->lru_tail == idx)
    h->lru_tail = e->lru_prev;
  e->lru_prev = e->lru_next = kNone;
}

void lru_push_head(char* base, uint32_t idx) {
  ShardHeader* h = header(base);
  Entry* e = entry_at(base, idx);
  e->lru_prev = kNone;
  e->lru_next = h->lru_head;
  if (h->lru_head != kNone) entry_at(base, h->lru_head)->lru_prev = idx;
  h->lru_head = idx;
  if (h->lru_tail == kNone) h->lru_tail = idx;
}

// Slot holding the key, and the link that points at it (bucket head or predecessor's next).
struct Found {
  uint32_t idx = kNone;
  uint32_t* link = nullptr;
};

Found find(char* base, const NormKey& k, uint32_t bucket) {
  Found f;
  uint32_t* link = &bucket_heads(base)[bucket];
  for (uint32_t steps = 0; *link != kNone && *link < g.E && steps <= g.E; ++steps) {
    Entry* e = entry_at(base, *link);
    if (key_equals(e, k)) {
      f.idx = *link;
      f.link = link;
      return f;
    }
    link = &e->chain_next;
  }
  return f;
}

uint32_t* link_to(char* base, uint32_t idx) {
  const Entry* e = entry_at(base, idx);
  uint32_t* link = &bucket_heads(base)[key_hash(e->key) % g.B];
  for (uint32_t steps = 0; *link != kNone && *link < g.E && steps <= g.E; ++steps) {
    if (*link == idx) return link;
    link = &entry_at(base, *link)->chain_next;
  }
  return nullptr;
}

// Resets a slot to the free state; readers must already be gone.
void reset_slot(char* base, uint32_t idx) {
  Entry* e = entry_at(base, idx);
  write_key(e, nullptr);
  e->data_block = kNone;
  e->size = 0;
  e->expires = 0;
  st(e->last_access, int64_t{0});
  st(e->chain_next, kNone);
  e->lru_prev = e->lru_next = kNone;
  memset(&e->meta, 0, sizeof(e->meta));
  ShardSlot& s = g.shards[header(base)->shard_index];
  if (idx < s.free_hint) s.free_hint = idx;
}

void remove_at(char* base, uint32_t idx, int polls_before_log) {
  Entry* e = entry_at(base, idx);
  std::atomic_ref<uint32_t>(e->deleting).store(1, std::memory_order_seq_cst);
  if (uint32_t* link = link_to(base, idx)) st(*link, ld(e->chain_next), std::memory_order_release);
  st(e->chain_next, kNone);
  lru_unlink(base, idx);
  wait_readers(e, polls_before_log);
  pool_free(base, e->data_block);
  reset_slot(base, idx);
  std::atomic_ref<uint32_t>(e->deleting).store(0, std::memory_order_release);
  ShardHeader* h = header(base);
  st(h->live_count, h->live_count - 1);
}

bool evict_one(char* base) {
  ShardHeader* h = header(base);
  const int64_t now = now_s();
  uint32_t victim = kNone;
  uint32_t scan = g.E < 100 ? g.E : 100;
  for (uint32_t i = 0; i < scan; ++i) {
    Entry* e = entry_at(base, i);
    if (!slot_empty(e) && e->expires > 0 && e->expires < now) {
      victim = i;
      break;
    }
  }
  if (victim == kNone) victim = h->lru_tail;
  if (victim == kNone) return false;
  remove_at(base, victim, 10000);
  count(h->evictions);
  return true;
}

uint32_t take_free_slot(char* base) {
  ShardSlot& s = g.shards[header(base)->shard_index];
  for (uint32_t i = s.free_hint; i < g.E; ++i) {
    if (slot_empty(entry_at(base, i))) {
      s.free_hint = i + 1;
      return i;
    }
  }
  s.free_hint = g.E;
  return kNone;
}

// Content type of data stored without metadata: a "Content-Type:" line in the data, else the
// key's extension.
void derive_content_type(const char* key, const char* data, size_t len, char* out) {
  out[0] = 0;
  static const char kName[] = "Content-Type:";
  const char* p = static_cast<const char*>(memmem(data, len, kName, sizeof kName - 1));
  if (p) {
    const char* end = data + len;
    p += sizeof kName - 1;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* q = p;
    while (q < end && *q != ';' && *q != '\r' && *q != '\n' && *q != 0) ++q;
    size_t n = static_cast<size_t>(q - p);
    if (n >= 1 && n <= 62) {
      memcpy(out, p, n);
      out[n] = 0;
      return;
    }
  }
  const char* dot = strrchr(key, '.');
  const char* t;
  if (!dot) {
    t = strcmp(key, "/") == 0 ? "text/html" : "application/octet-stream";
  } else {
    static const struct {
      const char* ext;
      const char* type;
    } kTypes[] = {{".html", "text/html"},        {".htm", "text/html"},
                  {".css", "text/css"},          {".js", "application/javascript"},
                  {".json", "application/json"}, {".png", "image/png"},
                  {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
                  {".svg", "image/svg+xml"}};
    t = "application/octet-stream";
    for (const auto& k : kTypes)
      if (strcmp(dot, k.ext) == 0) t = k.type;
  }
  strcpy(out, t);
}

// Fills a free slot (not reachable by any chain) and marks it live; the caller links it.
void fill_slot(char* base, uint32_t idx, const NormKey& k, uint32_t block, uint32_t size, int64_t expires,
               const CacheMeta& meta) {
  Entry* e = entry_at(base, idx);
  std::atomic_ref<uint32_t>(e->deleting).store(1, std::memory_order_seq_cst);
  wait_readers(e, 1000);  // only readers that strayed onto the free slot, backing off
  write_key(e, &k);
  e->data_block = block;
  e->size = size;
  e->expires = expires;
  st(e->last_access, now_s());
  e->meta = meta;
  e->meta.content_type[sizeof(e->meta.content_type) - 1] = 0;
  std::atomic_ref<uint32_t>(e->deleting).store(0, std::memory_order_release);
}

void format_shard(char* base, uint32_t index) {
  ShardHeader* h = header(base);
  memcpy(h->magic, kMagic, 4);
  h->version = kVersion;
  h->shard_index = index;
  h->entries = g.E;
  h->buckets = g.B;
  h->pool_bytes = g.P;
  h->free_head = 0;
  h->lru_head = h->lru_tail = kNone;
  memset(bucket_heads(base), 0xFF, 4ull * g.B);
  for (uint32_t i = 0; i < g.E; ++i) {
    Entry* e = entry_at(base, i);
    e->data_block = e->chain_next = e->lru_prev = e->lru_next = kNone;
  }
  Block b = block_at(base, 0);
  b.set_size(g.P - static_cast<uint32_t>(sizeof(BlockHeader)));
  b.set_next(kNone);
}

char* shard_for(const NormKey& k, uint32_t* hash) {
  *hash = key_hash(k.text);
  return g.shards[*hash & 15].base;
}

struct Totals {
  uint32_t live = 0;
  uint64_t hits = 0, misses = 0, evictions = 0;
};

Totals totals() {
  Totals t;
  for (auto& s : g.shards) {
    if (!s.base) continue;
    ShardHeader* h = header(s.base);
    t.live += ld(h->live_count);
    t.hits += sum_counters(h->hits);
    t.misses += sum_counters(h->misses);
    t.evictions += sum_counters(h->evictions);
  }
  return t;
}

double hit_rate(const Totals& t) {
  return t.hits + t.misses ? static_cast<double>(t.hits) / static_cast<double>(t.hits + t.misses) * 100.0
                           : 0.0;
}

struct ReadLock {
  pthread_rwlock_t* l;
  explicit ReadLock(pthread_rwlock_t* x) : l(x) { pthread_rwlock_rdlock(l); }
  ~ReadLock() { pthread_rwlock_unlock(l); }
};
struct WriteLock {
  pthread_rwlock_t* l;
  explicit WriteLock(pthread_rwlock_t* x) : l(x) { pthread_rwlock_wrlock(l); }
  ~WriteLock() { pthread_rwlock_unlock(l); }
};

const char* reason_phrase(uint32_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 300:
      return "Multiple Choices";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 410:
      return "Gone";
    case 414:
      return "URI Too Long";
    case 451:
      return "Unavailable For Legal Reasons";
    default:
      return "OK";
  }
}

}  // namespace

const char* cache_encoding_name(uint8_t enc) {
  switch (enc) {
    case kEncGzip:
      return "gzip";
    case kEncDeflate:
      return "deflate";
    case kEncBr:
      return "br";
    case kEncZstd:
      return "zstd";
    default:
      return nullptr;
  }
}

// ---- lifecycle ----

int cache_init(int size_mb, int max_entries) {
  return cache_init_with_key(kCacheShmKey, size_mb, max_entries);
}

int cache_init_with_key(int key, int size_mb, int max_entries) {
  if (size_mb < 1 || size_mb > 65535) {
    fprintf(stderr, "[SHM] shmget failed: %s\n", strerror(EINVAL));
    return -1;
  }
  Dimensions d = dimensions(size_mb, max_entries);
  size_t total = static_cast<size_t>(d.shard_bytes) * kShards;
  // Remove whatever holds the key, then create exclusively: another instance racing on the same
  // key can never hand us its segment (its attachment survives the removal). The race can also
  // remove our fresh segment before we attach it (shmat then fails with EINVAL or EIDRM), so
  // creation and attachment retry together.
  int id = -1;
  void* p = reinterpret_cast<void*>(-1);
  int attach_errno = 0;
  for (int attempt = 0; attempt < 64; ++attempt) {
    int old = shmget(key, 0, 0);
    if (old >= 0) shmctl(old, IPC_RMID, nullptr);
    id = shmget(key, total, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) {
      if (errno == EEXIST) continue;
      fprintf(stderr, "[SHM] shmget failed: %s\n", strerror(errno));
      return -1;
    }
    p = shmat(id, nullptr, 0);
    if (p != reinterpret_cast<void*>(-1)) break;
    attach_errno = errno;
    if (errno != EINVAL && errno != EIDRM) break;
  }
  if (id < 0) {
    fprintf(stderr, "[SHM] shmget failed: %s\n", strerror(EEXIST));
    return -1;
  }
  if (p == reinterpret_cast<void*>(-1)) {
    fprintf(stderr, "[SHM] shmat failed: %s\n", strerror(attach_errno));
    shmctl(id, IPC_RMID, nullptr);
    return -1;
  }
  // The replaced segment serves nothing any more; detach it rather than keep its memory.
  cache_detach();
  g.segment = p;
  g.E = d.entries;
  g.B = d.buckets;
  g.P = d.pool_bytes;
  // A new segment is already zero-filled; only the non-zero fields are written.
  for (int i = 0; i < kShards; ++i) {
    ShardSlot& s = g.shards[i];
    s.base = static_cast<char*>(p) + d.shard_bytes * static_cast<uint64_t>(i);
    s.size = d.shard_bytes;
    s.free_hint = 0;
    format_shard(s.base, static_cast<uint32_t>(i));
  }
  return 0;
}

void cache_detach() {
  if (!g.segment) return;
  shmdt(g.segment);
  g.segment = nullptr;
  for (auto& s : g.shards) {
    s.base = nullptr;
    s.size = 0;
  }
}

// ---- store / lookup ----

int cache_store(const char* key, const void* data, size_t length, int ttl_seconds, const CacheMeta* meta) {
  if (!key || !data || length == 0 || length > UINT32_MAX - 8) return -1;
  NormKey k;
  normalize_key(key, &k);
  if (k.len == 0) return -1;  // the empty key marks a free slot
  uint32_t h;
  char* base = shard_for(k, &h);
  if (!base) return -1;
  const uint32_t len = static_cast<uint32_t>(length);
  if (len > g.P) return -1;
  const int64_t now = now_s();
  const int64_t expires = ttl_seconds > 0 ? now + ttl_seconds : 0;
  CacheMeta m;
  if (meta) {
    m = *meta;
  } else {
    memset(&m, 0, sizeof m);
    derive_content_type(k.text, static_cast<const char*>(data), length, m.content_type);
  }
  ShardSlot& s = g.shards[h & 15];
  ShardHeader* hd = header(base);
  const uint32_t bucket = h % g.B;

  WriteLock lock(&s.lock);
  Found old = find(base, k, bucket);
  uint32_t block = kNone;
  if (old.idx == kNone) {
    if (ld(hd->live_count) >= g.E && !evict_one(base)) return -1;
    uint32_t slot = take_free_slot(base);
    if (slot == kNone) return -1;
    block = pool_alloc(base, len);
    if (block != kNone) memcpy(pool_of(base) + block + sizeof(BlockHeader), data, len);
    // Without a block the entry still goes live, without data: lookups count it as a miss.
    fill_slot(base, slot, k, block, block == kNone ? 0 : len, expires, m);
    uint32_t* head = &bucket_heads(base)[bucket];
    st(entry_at(base, slot)->chain_next, *head);
    st(*head, slot, std::memory_order_release);
    lru_push_head(base, slot);
    st(hd->live_count, hd->live_count + 1);
    return block == kNone ? -1 : 0;
  }

  block = pool_alloc(base, len);
  if (block == kNone) return -1;  // the old version stays
  memcpy(pool_of(base) + block + sizeof(BlockHeader), data, len);
  uint32_t slot = take_free_slot(base);
  if (slot != kNone) {
    // Copy-on-write: the new version takes the old one's place in the chain, then the old goes.
    fill_slot(base, slot, k, block, len, expires, m);
    Entry* oe = entry_at(base, old.idx);
    st(entry_at(base, slot)->chain_next, oe->chain_next);
    st(hd->live_count, hd->live_count + 1);
    std::atomic_ref<uint32_t>(oe->deleting).store(1, std::memory_order_seq_cst);
    st(*old.link, slot, std::memory_order_release);
    remove_at(base, old.idx, 1000);
    lru_push_head(base, slot);
    return 0;
  }
  // Every slot is live: retire the old version first (lookups miss meanwhile), then reuse its slot.
  remove_at(base, old.idx, 1000);
  slot = take_free_slot(base);
  fill_slot(base, slot, k, block, len, expires, m);
  uint32_t* head = &bucket_heads(base)[bucket];
  st(entry_at(base, slot)->chain_next, *head);
  st(*head, slot, std::memory_order_release);
  lru_push_head(base, slot);
  st(hd->live_count, hd->live_count + 1);
  return 0;
}

CacheLease cache_lookup(const char* key) {
  CacheLease lease{};
  if (!key) return lease;
  NormKey k;
  normalize_key(key, &k);
  uint32_t h;
  char* base = shard_for(k, &h);
  if (!base) return lease;
  ShardHeader* hd = header(base);
  if (k.len == 0) {
    count(hd->misses);
    return lease;
  }
  uint32_t idx = ld(bucket_heads(base)[h % g.B], std::memory_order_acquire);
  for (uint32_t steps = 0; idx < g.E && steps <= g.E; ++steps) {
    Entry* e = entry_at(base, idx);
    if (ld(e->deleting) == 0 && key_equals(e, k)) {
      std::atomic_ref<uint32_t> readers(e->readers);
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (std::atomic_ref<uint32_t>(e->deleting).load(std::memory_order_seq_cst) == 0 && key_equals(e, k)) {
        const int64_t exp = e->expires;
        const uint32_t block = e->data_block;
        const uint32_t size = e->size;
        const int64_t now = now_s();
        if ((exp > 0 && exp < now) || block == kNone || block >= g.P ||
            uint64_t{block} + sizeof(BlockHeader) + size > g.P) {
          readers.fetch_sub(1, std::memory_order_release);
          count(hd->misses);
          return lease;
        }
        count(hd->hits);
        if (ld(e->last_access) != now) st(e->last_access, now);
        lease.data = pool_of(base) + block + sizeof(BlockHeader);
        lease.length = size;
        lease.valid = true;
        lease.meta = e->meta;
        lease.entry_index = idx;
        lease.shard_index = h & 15;
        return lease;
      }
      readers.fetch_sub(1, std::memory_order_release);
    }
    idx = ld(e->chain_next, std::memory_order_acquire);
  }
  count(hd->misses);
  return lease;
}

void cache_release(CacheLease* lease) {
  if (!lease) return;
  if (lease->valid && lease->shard_index < kShards && g.shards[lease->shard_index].base &&
      lease->entry_index < g.E) {
    Entry* e = entry_at(g.shards[lease->shard_index].base, lease->entry_index);
    std::atomic_ref<uint32_t>(e->readers).fetch_sub(1, std::memory_order_release);
    lease->data = nullptr;
  }
  lease->valid = false;
}

int cache_delete(const char* key) {
  if (!key) return -1;
  NormKey k;
  normalize_key(key, &k);
  uint32_t h;
  char* base = shard_for(k, &h);
  if (!base || k.len == 0) return -1;
  WriteLock lock(&g.shards[h & 15].lock);
  Found f = find(base, k, h % g.B);
  if (f.idx == kNone) return -1;
  remove_at(base, f.idx, 10000);
  return 0;
}

void cache_clear_all() {
  for (auto& s : g.shards) {
    if (!s.base) continue;
    WriteLock lock(&s.lock);
    char* base = s.base;
    ShardHeader* h = header(base);
    uint32_t* heads = bucket_heads(base);
    for (uint32_t b = 0; b < g.B; ++b) st(heads[b], kNone, std::memory_order_release);
    for (uint32_t i = 0; i < g.E; ++i) {
      Entry* e = entry_at(base, i);
      if (slot_empty(e) && e->data_block == kNone) continue;
      std::atomic_ref<uint32_t>(e->deleting).store(1, std::memory_order_seq_cst);
      wait_readers(e, 100);
      reset_slot(base, i);
      std::atomic_ref<uint32_t>(e->deleting).store(0, std::memory_order_release);
    }
    Block b = block_at(base, 0);
    b.set_size(g.P - static_cast<uint32_t>(sizeof(BlockHeader)));
    b.set_next(kNone);
    h->free_head = 0;
    st(h->live_count, 0u);
    h->lru_head = h->lru_tail = kNone;
    for (int c = 0; c < kCpuSlots; ++c) {
      st(h->hits[c], uint64_t{0});
      st(h->misses[c], uint64_t{0});
      st(h->evictions[c], uint64_t{0});
    }
    s.free_hint = 0;
  }
}

int cache_cleanup() {
  int removed = 0;
  const int64_t now = now_s();
  for (auto& s : g.shards) {
    if (!s.base) continue;
    WriteLock lock(&s.lock);
    for (uint32_t i = 0; i < g.E; ++i) {
      Entry* e = entry_at(s.base, i);
      if (!slot_empty(e) && e->expires > 0 && e->expires < now) {
        remove_at(s.base, i, 10000);
        ++removed;
      }
    }
  }
  return removed;
}

int cache_count() {
  uint32_t n = 0;
  for (auto& s : g.shards)
    if (s.base) n += ld(header(s.base)->live_count);
  return static_cast<int>(n);
}

char* cache_get_copy(const char* key, size_t* length, CacheMeta* meta) {
  if (length) *length = 0;
  if (meta) memset(meta, 0, sizeof *meta);
  CacheLease l = cache_lookup(key);
  if (!l.valid) return nullptr;
  char* copy = static_cast<char*>(malloc(l.length + 1ull));
  if (copy) {
    memcpy(copy, l.data, l.length);
    copy[l.length] = 0;
    if (length) *length = l.length;
    if (meta) *meta = l.meta;
  }
  cache_release(&l);
  return copy;
}

// ---- reports ----

// Visits the live entries of every shard in shard and slot order, each shard under the read side of
// its lock, until `fn` has accepted `limit` of them (fn returns whether it took the entry).
template <typename Fn>
void visit_live_entries(int limit, Fn fn) {
  int taken = 0;
  for (int si = 0; si < kShards && taken < limit; ++si) {
    ShardSlot& s = g.shards[si];
    if (!s.base) continue;
    ReadLock lock(&s.lock);
    for (uint32_t i = 0; i < g.E && taken < limit; ++i) {
      Entry* e = entry_at(s.base, i);
      if (!slot_empty(e) && fn(e, si)) ++taken;
    }
  }
}

char* cache_report() {
  Totals t = totals();
  JsonText out(64 * 1024);
  out.add(
      "{\n  \"total_entries\": %u,\n  \"max_entries\": %u,\n  \"total_size\": %u,\n  \"hits\": %lu,\n"
      "  \"misses\": %lu,\n  \"hit_rate\": %.2f,\n  \"evictions\": %lu,\n  \"num_shards\": %d,\n"
      "  \"entries\": [\n",
      t.live, g.E * kShards, g.P * kShards, static_cast<unsigned long>(t.hits),
      static_cast<unsigned long>(t.misses), hit_rate(t), static_cast<unsigned long>(t.evictions), kShards);
  const int64_t now = now_s();
  int shown = 0;
  visit_live_entries(100, [&](Entry* e, int si) {
    if (shown++) out.add(",\n");
    out.add("    {\"key\": \"");
    out.escaped(e->key);
    out.add(
        "\", \"size\": %u, \"expires\": %ld, \"expired\": %d, \"expiring_soon\": %d, \"last_access\": %ld, "
        "\"shard\": %d, \"content_type\": \"",
        e->size, static_cast<long>(e->expires), e->expires > 0 && e->expires < now ? 1 : 0,
        e->expires > 0 && e->expires - now < 3600 ? 1 : 0, static_cast<long>(ld(e->last_access)), si);
    out.escaped(e->meta.content_type);
    out.add("\"}");
    return true;
  });
  out.add("\n  ],\n  \"total_shown\": %d\n}\n", shown);
  return out.release();
}

char* cache_url_stats() {
  Totals t = totals();
  JsonText out(8192);
  out.add("{\n  \"total_urls\": %u,\n  \"top_urls\": [\n", t.live);
  int shown = 0;
  visit_live_entries(20, [&](Entry* e, int) {
    if (shown++) out.add(",\n");
    out.add("    {\"url\": \"");
    out.escaped(e->key);
    out.add("\", \"last_access\": %ld}", static_cast<long>(ld(e->last_access)));
    return true;
  });
  out.add("\n  ]\n}\n");
  return out.release();
}

char* cache_expiration_report() {
  const int64_t now = now_s();
  uint32_t total = 0;
  int expired = 0, soon = 0;
  for (auto& s : g.shards) {
    if (!s.base) continue;
    ReadLock lock(&s.lock);
    total += ld(header(s.base)->live_count);
    for (uint32_t i = 0; i < g.E; ++i) {
      Entry* e = entry_at(s.base, i);
      if (slot_empty(e)) continue;
      if (e->expires > 0 && e->expires < now)
        ++expired;
      else if (e->expires >= now && e->expires < now + 3600)
        ++soon;
    }
  }
  JsonText out(8192);
  out.add(
      "{\n  \"total_entries\": %u,\n  \"expired\": %d,\n  \"expiring_soon\": %d,\n  \"healthy\": %d,\n"
      "  \"expiring_entries\": [\n",
      total, expired, soon, static_cast<int>(total) - expired - soon);
  int shown = 0;
  visit_live_entries(20, [&](Entry* e, int) {
    if (!(e->expires >= now && e->expires < now + 3600)) return false;
    if (shown++) out.add(",\n");
    out.add("    {\"key\": \"");
    out.escaped(e->key);
    out.add("\", \"expires_in\": %ld}", static_cast<long>(e->expires - now));
    return true;
  });
  out.add("\n  ]\n}\n");
  return out.release();
}

char* cache_status_report() {
  Totals t = totals();
  const int64_t now = now_s();
  int expired = 0;
  uint64_t free_bytes = 0;
  for (auto& s : g.shards) {
    if (!s.base) continue;
    ReadLock lock(&s.lock);
    for (uint32_t i = 0; i < g.E; ++i) {
      Entry* e = entry_at(s.base, i);
      if (!slot_empty(e) && e->expires > 0 && e->expires < now) ++expired;
    }
    uint32_t cur = header(s.base)->free_head;
    for (uint64_t steps = 0; cur != kNone && cur <= g.P - sizeof(BlockHeader) && steps < g.P / 8; ++steps) {
      Block b = block_at(s.base, cur);
      free_bytes += sizeof(BlockHeader) + uint64_t{b.size()};
      cur = b.next();
    }
  }
  const uint32_t cap = g.E * kShards;
  const uint64_t pool_total = uint64_t{g.P} * kShards;
  double usage = cap ? static_cast<double>(t.live) / cap * 100.0 : 0.0;
  const char* health = usage > 90 ? "critical" : usage > 75 ? "warning" : "healthy";
  uint64_t used = pool_total > free_bytes ? pool_total - free_bytes : 0;
  JsonText out(2048);
  out.add(
      "{\n  \"status\": \"%s\",\n  \"health\": \"%s\",\n  \"total_entries\": %u,\n  \"max_entries\": %u,\n"
      "  \"usage_percent\": %.2f,\n  \"expired_count\": %d,\n  \"hit_rate\": %.2f,\n  \"evictions\": %lu,\n"
      "  \"data_pool_used\": %u,\n  \"data_pool_total\": %u,\n  \"num_shards\": %d\n}\n",
      t.live > 0 ? "active" : "empty", health, t.live, cap, usage, expired, hit_rate(t),
      static_cast<unsigned long>(t.evictions), static_cast<uint32_t>(used), static_cast<uint32_t>(pool_total),
      kShards);
  return out.release();
}

int cache_sanity_check() {
  auto fail = [](int shard, const char* what, uint32_t v) {
    fprintf(stderr, "[CACHE] sanity: shard %d: %s (%u)\n", shard, what, v);
    return -1;
  };
  for (int si = 0; si < kShards; ++si) {
    ShardSlot& s = g.shards[si];
    if (!s.base) continue;
    WriteLock lock(&s.lock);
    char* base = s.base;
    ShardHeader* h = header(base);
    if (memcmp(h->magic, kMagic, 4) != 0 || h->version != kVersion || h->shard_index != uint32_t(si))
      return fail(si, "bad header", 0);
    uint32_t live = 0, reached = 0;
    for (uint32_t i = 0; i < g.E; ++i) {
      Entry* e = entry_at(base, i);
      if (slot_empty(e)) continue;
      ++live;
      if (e->deleting) return fail(si, "live entry marked deleting", i);
      if (e->data_block != kNone) {
        if (e->data_block > g.P - sizeof(BlockHeader)) return fail(si, "data block outside the pool", i);
        Block b = block_at(base, e->data_block);
        if (b.next() != kNone || b.size() < e->size) return fail(si, "data block not in use or too small", i);
      }
    }
    if (live != h->live_count) return fail(si, "live count differs from live slots", h->live_count);
    for (uint32_t b = 0; b < g.B; ++b) {
      uint32_t idx = bucket_heads(base)[b], steps = 0;
      while (idx != kNone) {
        if (idx >= g.E || ++steps > g.E) return fail(si, "chain leaves the table or cycles", b);
        Entry* e = entry_at(base, idx);
        if (slot_empty(e)) return fail(si, "free slot on a chain", idx);
        uint32_t kh = key_hash(e->key);
        if ((kh & 15) != uint32_t(si) || kh % g.B != b) return fail(si, "entry in the wrong bucket", idx);
        ++reached;
        idx = e->chain_next;
      }
    }
    if (reached != live) return fail(si, "live entries not all on chains", reached);
    uint32_t n = 0, prev = kNone;
    for (uint32_t idx = h->lru_head; idx != kNone; idx = entry_at(base, idx)->lru_next) {
      if (idx >= g.E || ++n > live) return fail(si, "LRU list too long or out of range", idx);
      if (entry_at(base, idx)->lru_prev != prev) return fail(si, "LRU back link wrong", idx);
      prev = idx;
    }
    if (n != live || h->lru_tail != prev) return fail(si, "LRU list does not hold every live entry", n);
    uint64_t steps = 0;
    for (uint32_t cur = h->free_head; cur != kNone; cur = block_at(base, cur).next()) {
      if (cur > g.P - sizeof(BlockHeader) || ++steps > g.P / 8) return fail(si, "free list broken", cur);
      Block b = block_at(base, cur);
      if (uint64_t{cur} + sizeof(BlockHeader) + b.size() > g.P)
        return fail(si, "free block overruns the pool", cur);
    }
  }
  return 0;
}

// ---- hit answer ----

namespace {

// The server's own header lines (the same block http/wire inserts into every pipeline answer).
}  // namespace

int cache_send_hit(int fd, const CacheLease& lease, bool head_only) {
  if (!lease.valid) return -1;
  const CacheMeta& m = lease.meta;
  const uint32_t status = m.status ? m.status : 200;
  const char* ctype = m.content_type;
  if (!ctype[0] || strcmp(ctype, "json") == 0) ctype = "application/json";
  const char* enc = cache_encoding_name(m.encoding);
  char head[320];
  int n = snprintf(
      head, sizeof head,
      "HTTP/1.1 %u %s\r\nContent-Type: %.63s\r\n%s%s%sContent-Length: %u\r\nConnection: close\r\n\r\n",
      status, reason_phrase(status), ctype, enc ? "Content-Encoding: " : "", enc ? enc : "",
      enc ? "\r\n" : "", lease.length);
  // Head and body leave in one gathered write straight from the segment: a hit costs one send.
  if (send_head_body(fd, head, static_cast<size_t>(n), head_only ? nullptr : lease.data,
                     head_only ? 0 : lease.length) != 0) {
    if (!head_only) vk_log("[CACHE] Failed to send cached body");
    return -1;
  }
  return 0;
}

CacheMeta cache_meta_json(int status) {
  CacheMeta m{};
  strcpy(m.content_type, "json");
  m.status = status > 0 ? static_cast<uint32_t>(status) : 0;
  return m;
}
