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
//     may compare a slot a writer is filling (the re-check after pinning makes that harmless);
//   - live count, last access and the per-CPU counters (relaxed): figures for reports only.
// Walks are bounded by E steps, so a reader that follows a recycled slot still terminates.
#include "cache/shm_cache.h"

#include <openssl/sha.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/json_text.h"
#include "core/logger.h"

using namespace shm_format;

// A key as stored: at most 255 characters. A key longer than 222 characters keeps its first 222,
// then "#" and 32 hex digits of its SHA-256, so long keys stay distinct and findable. Every key
// longer than 222 takes that form (not only those over 255), so a literal key can never spell out
// the digest form of another one.
struct StoredKey {
  alignas(8) char text[kKeyBytes];  // NUL-padded to the word boundary after the terminator
  size_t len;
  int words;  // 64-bit words covering the text and its NUL
};

namespace {

constexpr int kKeyWords = kKeyBytes / 8;
constexpr size_t kMaxKeyLen = kKeyBytes - 1;

using WriteLock = std::unique_lock<std::shared_mutex>;
using ReadLock = std::shared_lock<std::shared_mutex>;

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

int64_t now_s() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts.tv_sec;
}

int cpu_slot() {
  int c = sched_getcpu();
  return c < 0 ? 0 : (c & (kCpuSlots - 1));
}

inline void bump(uint64_t* counters) {
  std::atomic_ref<uint64_t>(counters[cpu_slot()]).fetch_add(1, std::memory_order_relaxed);
}

uint64_t sum_counters(const uint64_t* c) {
  uint64_t s = 0;
  for (int i = 0; i < kCpuSlots; ++i) s += ld(c[i]);
  return s;
}

void normalize_key(const char* key, StoredKey* out) {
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

inline bool key_equals(const Entry* e, const StoredKey& k) {
  const uint64_t* a = reinterpret_cast<const uint64_t*>(e->key);
  const uint64_t* b = reinterpret_cast<const uint64_t*>(k.text);
  for (int i = 0; i < k.words; ++i)
    if (ld(a[i]) != b[i]) return false;
  return true;
}

inline bool slot_empty(const Entry* e) {
  return (ld(reinterpret_cast<const uint64_t*>(e->key)[0]) & 0xFF) == 0;
}

void write_key(Entry* e, const StoredKey* k) {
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

}  // namespace

// Slot holding the key, and the link that points at it (bucket head or predecessor's next).
struct ResponseCache::Found {
  uint32_t idx = kNone;
  uint32_t* link = nullptr;
};

struct ResponseCache::Totals {
  uint32_t live = 0;
  uint64_t hits = 0, misses = 0, evictions = 0;
  double hit_rate() const {
    return hits + misses ? static_cast<double>(hits) / static_cast<double>(hits + misses) * 100.0 : 0.0;
  }
};

// ---- geometry ----

inline Entry* ResponseCache::entry_at(char* base, uint32_t i) const {
  return reinterpret_cast<Entry*>(base + entries_offset(buckets_)) + i;
}

inline char* ResponseCache::pool_of(char* base) const {
  return base + pool_offset(buckets_, entries_);
}

inline char* ResponseCache::shard_for(const StoredKey& k, uint32_t* hash) const {
  *hash = key_hash(k.text);
  return shard_base_[*hash & 15];
}

// ---- data pool (shard lock held) ----

uint32_t ResponseCache::pool_alloc(char* base, uint32_t len) {
  ShardHeader* h = header(base);
  char* pool = pool_of(base);
  const uint32_t P = pool_bytes_;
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
          Block(pool + prev).set_next(kNone);
        break;
      }
      Block b(pool + cur);
      if (b.size() == 0 || b.size() > P || uint64_t{cur} + sizeof(BlockHeader) + b.size() > P) {
        if (prev == kNone)
          h->free_head = b.next();
        else
          Block(pool + prev).set_next(b.next());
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
    Block b(pool + best);
    if (best_prev == kNone)
      h->free_head = b.next();
    else
      Block(pool + best_prev).set_next(b.next());
    if (b.size() - len > kSplitMin) {
      uint32_t rest = best + static_cast<uint32_t>(sizeof(BlockHeader)) + len;
      Block r(pool + rest);
      r.set_size(b.size() - len - static_cast<uint32_t>(sizeof(BlockHeader)));
      r.set_next(h->free_head);
      h->free_head = rest;
      b.set_size(len);
    }
    b.set_next(kNone);
    return best;
  }
}

void ResponseCache::pool_free(char* base, uint32_t off) {
  ShardHeader* h = header(base);
  char* pool = pool_of(base);
  if (off == kNone || off > pool_bytes_ - sizeof(BlockHeader)) return;
  Block b(pool + off);
  if (b.size() < 1 || b.size() > pool_bytes_) return;
  uint32_t cur = h->free_head;
  for (int i = 0; i < 50 && cur != kNone && cur <= pool_bytes_ - sizeof(BlockHeader); ++i) {
    if (cur == off) return;  // already free
    cur = Block(pool + cur).next();
  }
  b.set_next(h->free_head);
  h->free_head = off;
}

// ---- chains and LRU (shard lock held) ----

void ResponseCache::lru_unlink(char* base, uint32_t idx) {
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

void ResponseCache::lru_push_head(char* base, uint32_t idx) {
  ShardHeader* h = header(base);
  Entry* e = entry_at(base, idx);
  e->lru_prev = kNone;
  e->lru_next = h->lru_head;
  if (h->lru_head != kNone) entry_at(base, h->lru_head)->lru_prev = idx;
  h->lru_head = idx;
  if (h->lru_tail == kNone) h->lru_tail = idx;
}

ResponseCache::Found ResponseCache::find(char* base, const StoredKey& k, uint32_t bucket) {
  Found f;
  uint32_t* link = &bucket_heads(base)[bucket];
  for (uint32_t steps = 0; *link != kNone && *link < entries_ && steps <= entries_; ++steps) {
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

uint32_t* ResponseCache::link_to(char* base, uint32_t idx) {
  const Entry* e = entry_at(base, idx);
  uint32_t* link = &bucket_heads(base)[key_hash(e->key) % buckets_];
  for (uint32_t steps = 0; *link != kNone && *link < entries_ && steps <= entries_; ++steps) {
    if (*link == idx) return link;
    link = &entry_at(base, *link)->chain_next;
  }
  return nullptr;
}

// Resets a slot to the free state; readers must already be gone.
void ResponseCache::reset_slot(int si, uint32_t idx) {
  Entry* e = entry_at(shard_base_[si], idx);
  write_key(e, nullptr);
  e->data_block = kNone;
  e->size = 0;
  e->expires = 0;
  st(e->last_access, int64_t{0});
  st(e->chain_next, kNone);
  e->lru_prev = e->lru_next = kNone;
  memset(&e->meta, 0, sizeof(e->meta));
  if (idx < free_hint_[si]) free_hint_[si] = idx;
}

void ResponseCache::remove_at(int si, uint32_t idx, int polls_before_log) {
  char* base = shard_base_[si];
  Entry* e = entry_at(base, idx);
  std::atomic_ref<uint32_t>(e->deleting).store(1, std::memory_order_seq_cst);
  if (uint32_t* link = link_to(base, idx)) st(*link, ld(e->chain_next), std::memory_order_release);
  st(e->chain_next, kNone);
  lru_unlink(base, idx);
  wait_readers(e, polls_before_log);
  pool_free(base, e->data_block);
  reset_slot(si, idx);
  std::atomic_ref<uint32_t>(e->deleting).store(0, std::memory_order_release);
  ShardHeader* h = header(base);
  st(h->live_count, h->live_count - 1);
}

bool ResponseCache::evict_one(int si) {
  char* base = shard_base_[si];
  ShardHeader* h = header(base);
  const int64_t now = now_s();
  uint32_t victim = kNone;
  uint32_t scan = entries_ < 100 ? entries_ : 100;
  for (uint32_t i = 0; i < scan; ++i) {
    Entry* e = entry_at(base, i);
    if (!slot_empty(e) && e->expires > 0 && e->expires < now) {
      victim = i;
      break;
    }
  }
  if (victim == kNone) victim = h->lru_tail;
  if (victim == kNone) return false;
  remove_at(si, victim, 10000);
  bump(h->evictions);
  return true;
}

uint32_t ResponseCache::take_free_slot(int si) {
  for (uint32_t i = free_hint_[si]; i < entries_; ++i) {
    if (slot_empty(entry_at(shard_base_[si], i))) {
      free_hint_[si] = i + 1;
      return i;
    }
  }
  free_hint_[si] = entries_;
  return kNone;
}

// Fills a free slot (not reachable by any chain) and marks it live; the caller links it.
void ResponseCache::fill_slot(char* base, uint32_t idx, const StoredKey& k, uint32_t block, uint32_t size,
                              int64_t expires, const CacheMeta& meta) {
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

// A new segment is already zero-filled; only the non-zero fields are written.
void ResponseCache::format_shard(char* base, uint32_t index) {
  ShardHeader* h = header(base);
  memcpy(h->magic, kMagic, 4);
  h->version = kVersion;
  h->shard_index = index;
  h->entries = entries_;
  h->buckets = buckets_;
  h->pool_bytes = pool_bytes_;
  h->free_head = 0;
  h->lru_head = h->lru_tail = kNone;
  memset(bucket_heads(base), 0xFF, 4ull * buckets_);
  for (uint32_t i = 0; i < entries_; ++i) {
    Entry* e = entry_at(base, i);
    e->data_block = e->chain_next = e->lru_prev = e->lru_next = kNone;
  }
  Block b(pool_of(base));
  b.set_size(pool_bytes_ - static_cast<uint32_t>(sizeof(BlockHeader)));
  b.set_next(kNone);
}

ResponseCache::Totals ResponseCache::totals() const {
  Totals t;
  for (int si = 0; si < kShards; ++si) {
    if (!shard_base_[si]) continue;
    const ShardHeader* h = header(shard_base_[si]);
    t.live += ld(h->live_count);
    t.hits += sum_counters(h->hits);
    t.misses += sum_counters(h->misses);
    t.evictions += sum_counters(h->evictions);
  }
  return t;
}

// ---- lifecycle ----

int ResponseCache::init(int shm_key, int size_mb, int max_entries) {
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
  ShmAttachment seg;
  int attach_errno = 0;
  for (int attempt = 0; attempt < 64; ++attempt) {
    int old = shmget(shm_key, 0, 0);
    if (old >= 0) shmctl(old, IPC_RMID, nullptr);
    id = shmget(shm_key, total, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) {
      if (errno == EEXIST) continue;
      fprintf(stderr, "[SHM] shmget failed: %s\n", strerror(errno));
      return -1;
    }
    seg.reset(shmat(id, nullptr, 0));
    if (seg) break;
    attach_errno = errno;
    if (errno != EINVAL && errno != EIDRM) break;
  }
  if (id < 0) {
    fprintf(stderr, "[SHM] shmget failed: %s\n", strerror(EEXIST));
    return -1;
  }
  if (!seg) {
    fprintf(stderr, "[SHM] shmat failed: %s\n", strerror(attach_errno));
    shmctl(id, IPC_RMID, nullptr);
    return -1;
  }
  // The replaced segment serves nothing any more; detach it rather than keep its memory.
  detach();
  segment_ = std::move(seg);
  entries_ = d.entries;
  buckets_ = d.buckets;
  pool_bytes_ = d.pool_bytes;
  for (int si = 0; si < kShards; ++si) {
    shard_base_[si] = static_cast<char*>(segment_.get()) + d.shard_bytes * static_cast<uint64_t>(si);
    free_hint_[si] = 0;
    format_shard(shard_base_[si], static_cast<uint32_t>(si));
  }
  return 0;
}

void ResponseCache::detach() {
  for (char*& base : shard_base_) base = nullptr;
  segment_.reset();
}

// ---- store / lookup ----

int ResponseCache::store(const char* key, const void* data, size_t length, int ttl_seconds,
                         const CacheMeta* meta, const StoredHead* head) {
  if (!key || !data || length == 0 || length > UINT32_MAX - 8 - sizeof(HeadBlock) - kMaxHeadLines) return -1;
  if (head && head->lines.size() > kMaxHeadLines) return -1;
  StoredKey k;
  normalize_key(key, &k);
  if (k.len == 0) return -1;  // the empty key marks a free slot
  uint32_t h;
  char* base = shard_for(k, &h);
  if (!base) return -1;
  const uint32_t len = static_cast<uint32_t>(length);
  const uint32_t extra = head ? static_cast<uint32_t>(sizeof(HeadBlock) + head->lines.size()) : 0;
  if (uint64_t{len} + extra > pool_bytes_) return -1;
  const int64_t now = now_s();
  const int64_t expires = ttl_seconds > 0 ? now + ttl_seconds : 0;
  CacheMeta m;
  if (meta) {
    m = *meta;
  } else {
    memset(&m, 0, sizeof m);
    derive_content_type(k.text, static_cast<const char*>(data), length, m.content_type);
  }
  m.flags = head ? kMetaHeadBlock : 0;
  // Body, then the head block: the body keeps the place every reader of the segment expects.
  auto copy_in = [&](uint32_t block) {
    char* dst = pool_of(base) + block + sizeof(BlockHeader);
    memcpy(dst, data, len);
    if (!head) return;
    HeadBlock hb{static_cast<uint16_t>(head->lines.size()), 0, head->age, now};
    memcpy(dst + len, &hb, sizeof hb);
    memcpy(dst + len + sizeof hb, head->lines.data(), head->lines.size());
  };
  const int si = static_cast<int>(h & 15);
  ShardHeader* hd = header(base);
  const uint32_t bucket = h % buckets_;

  WriteLock lock(shard_lock_[si]);
  Found old = find(base, k, bucket);
  uint32_t block = kNone;
  if (old.idx == kNone) {
    if (ld(hd->live_count) >= entries_ && !evict_one(si)) return -1;
    uint32_t slot = take_free_slot(si);
    if (slot == kNone) return -1;
    block = pool_alloc(base, len + extra);
    if (block != kNone) copy_in(block);
    // Without a block the entry still goes live, without data: lookups count it as a miss.
    fill_slot(base, slot, k, block, block == kNone ? 0 : len, expires, m);
    uint32_t* chain = &bucket_heads(base)[bucket];
    st(entry_at(base, slot)->chain_next, *chain);
    st(*chain, slot, std::memory_order_release);
    lru_push_head(base, slot);
    st(hd->live_count, hd->live_count + 1);
    return block == kNone ? -1 : 0;
  }

  block = pool_alloc(base, len + extra);
  if (block == kNone) return -1;  // the old version stays
  copy_in(block);
  uint32_t slot = take_free_slot(si);
  if (slot != kNone) {
    // Copy-on-write: the new version takes the old one's place in the chain, then the old goes.
    fill_slot(base, slot, k, block, len, expires, m);
    Entry* oe = entry_at(base, old.idx);
    st(entry_at(base, slot)->chain_next, oe->chain_next);
    st(hd->live_count, hd->live_count + 1);
    std::atomic_ref<uint32_t>(oe->deleting).store(1, std::memory_order_seq_cst);
    st(*old.link, slot, std::memory_order_release);
    remove_at(si, old.idx, 1000);
    lru_push_head(base, slot);
    return 0;
  }
  // Every slot is live: retire the old version first (lookups miss meanwhile), then reuse its slot.
  remove_at(si, old.idx, 1000);
  slot = take_free_slot(si);
  fill_slot(base, slot, k, block, len, expires, m);
  uint32_t* chain = &bucket_heads(base)[bucket];
  st(entry_at(base, slot)->chain_next, *chain);
  st(*chain, slot, std::memory_order_release);
  lru_push_head(base, slot);
  st(hd->live_count, hd->live_count + 1);
  return 0;
}

CacheLease ResponseCache::lookup(const char* key) {
  CacheLease lease{};
  if (!key) return lease;
  StoredKey k;
  normalize_key(key, &k);
  uint32_t h;
  char* base = shard_for(k, &h);
  if (!base) return lease;
  ShardHeader* hd = header(base);
  if (k.len == 0) {
    bump(hd->misses);
    return lease;
  }
  uint32_t idx = ld(bucket_heads(base)[h % buckets_], std::memory_order_acquire);
  for (uint32_t steps = 0; idx < entries_ && steps <= entries_; ++steps) {
    Entry* e = entry_at(base, idx);
    if (ld(e->deleting) == 0 && key_equals(e, k)) {
      std::atomic_ref<uint32_t> readers(e->readers);
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (std::atomic_ref<uint32_t>(e->deleting).load(std::memory_order_seq_cst) == 0 && key_equals(e, k)) {
        const int64_t exp = e->expires;
        const uint32_t block = e->data_block;
        const uint32_t size = e->size;
        const int64_t now = now_s();
        if ((exp > 0 && exp < now) || block == kNone || block >= pool_bytes_ ||
            uint64_t{block} + sizeof(BlockHeader) + size > pool_bytes_) {
          readers.fetch_sub(1, std::memory_order_release);
          bump(hd->misses);
          return lease;
        }
        const char* data = pool_of(base) + block + sizeof(BlockHeader);
        lease.meta = e->meta;
        if (lease.meta.flags & kMetaHeadBlock) {
          // A head block that does not fit its pool block is not trusted: the hit goes without it.
          HeadBlock hb;
          const uint64_t room = Block(pool_of(base) + block).size();
          if (uint64_t{size} + sizeof hb <= room) {
            memcpy(&hb, data + size, sizeof hb);
            if (uint64_t{size} + sizeof hb + hb.length <= room) {
              lease.head_lines = data + size + sizeof hb;
              lease.head_length = hb.length;
              lease.age_at_store = hb.age;
              lease.stored_at = hb.stored_at;
            }
          }
          if (!lease.head_lines) lease.meta.flags = 0;
        }
        bump(hd->hits);
        if (ld(e->last_access) != now) st(e->last_access, now);
        lease.data = data;
        lease.length = size;
        lease.expires = exp;
        lease.valid = true;
        lease.entry_index = idx;
        lease.shard_index = h & 15;
        return lease;
      }
      readers.fetch_sub(1, std::memory_order_release);
    }
    idx = ld(e->chain_next, std::memory_order_acquire);
  }
  bump(hd->misses);
  return lease;
}

void ResponseCache::release(CacheLease* lease) {
  if (!lease) return;
  if (lease->valid && lease->shard_index < kShards && shard_base_[lease->shard_index] &&
      lease->entry_index < entries_) {
    Entry* e = entry_at(shard_base_[lease->shard_index], lease->entry_index);
    std::atomic_ref<uint32_t>(e->readers).fetch_sub(1, std::memory_order_release);
    lease->data = nullptr;
  }
  lease->valid = false;
}

int ResponseCache::erase(const char* key) {
  if (!key) return -1;
  StoredKey k;
  normalize_key(key, &k);
  uint32_t h;
  char* base = shard_for(k, &h);
  if (!base || k.len == 0) return -1;
  const int si = static_cast<int>(h & 15);
  WriteLock lock(shard_lock_[si]);
  Found f = find(base, k, h % buckets_);
  if (f.idx == kNone) return -1;
  remove_at(si, f.idx, 10000);
  return 0;
}

void ResponseCache::clear_all() {
  for (int si = 0; si < kShards; ++si) {
    if (!shard_base_[si]) continue;
    WriteLock lock(shard_lock_[si]);
    char* base = shard_base_[si];
    ShardHeader* h = header(base);
    uint32_t* heads = bucket_heads(base);
    for (uint32_t b = 0; b < buckets_; ++b) st(heads[b], kNone, std::memory_order_release);
    for (uint32_t i = 0; i < entries_; ++i) {
      Entry* e = entry_at(base, i);
      if (slot_empty(e) && e->data_block == kNone) continue;
      std::atomic_ref<uint32_t>(e->deleting).store(1, std::memory_order_seq_cst);
      wait_readers(e, 100);
      reset_slot(si, i);
      std::atomic_ref<uint32_t>(e->deleting).store(0, std::memory_order_release);
    }
    Block b(pool_of(base));
    b.set_size(pool_bytes_ - static_cast<uint32_t>(sizeof(BlockHeader)));
    b.set_next(kNone);
    h->free_head = 0;
    st(h->live_count, 0u);
    h->lru_head = h->lru_tail = kNone;
    for (int c = 0; c < kCpuSlots; ++c) {
      st(h->hits[c], uint64_t{0});
      st(h->misses[c], uint64_t{0});
      st(h->evictions[c], uint64_t{0});
    }
    free_hint_[si] = 0;
  }
}

int ResponseCache::cleanup() {
  int removed = 0;
  const int64_t now = now_s();
  for (int si = 0; si < kShards; ++si) {
    if (!shard_base_[si]) continue;
    WriteLock lock(shard_lock_[si]);
    for (uint32_t i = 0; i < entries_; ++i) {
      Entry* e = entry_at(shard_base_[si], i);
      if (!slot_empty(e) && e->expires > 0 && e->expires < now) {
        remove_at(si, i, 10000);
        ++removed;
      }
    }
  }
  return removed;
}

int ResponseCache::count() const {
  uint32_t n = 0;
  for (int si = 0; si < kShards; ++si)
    if (shard_base_[si]) n += ld(header(shard_base_[si])->live_count);
  return static_cast<int>(n);
}

char* ResponseCache::get_copy(const char* key, size_t* length, CacheMeta* meta) {
  if (length) *length = 0;
  if (meta) memset(meta, 0, sizeof *meta);
  CacheLease l = lookup(key);
  if (!l.valid) return nullptr;
  char* copy = static_cast<char*>(malloc(l.length + 1ull));
  if (copy) {
    memcpy(copy, l.data, l.length);
    copy[l.length] = 0;
    if (length) *length = l.length;
    if (meta) *meta = l.meta;
  }
  release(&l);
  return copy;
}

// ---- reports ----

// Visits the live entries of every shard in shard and slot order, each shard under the read side of
// its lock, until `fn` has accepted `limit` of them (fn returns whether it took the entry).
template <typename Fn>
void ResponseCache::visit_live_entries(int limit, Fn fn) const {
  int taken = 0;
  for (int si = 0; si < kShards && taken < limit; ++si) {
    if (!shard_base_[si]) continue;
    ReadLock lock(shard_lock_[si]);
    for (uint32_t i = 0; i < entries_ && taken < limit; ++i) {
      Entry* e = entry_at(shard_base_[si], i);
      if (!slot_empty(e) && fn(e, si)) ++taken;
    }
  }
}

std::string ResponseCache::report() const {
  Totals t = totals();
  JsonText out(64 * 1024);
  out.add(
      "{\n  \"total_entries\": %u,\n  \"max_entries\": %u,\n  \"total_size\": %u,\n  \"hits\": %lu,\n"
      "  \"misses\": %lu,\n  \"hit_rate\": %.2f,\n  \"evictions\": %lu,\n  \"num_shards\": %d,\n"
      "  \"entries\": [\n",
      t.live, entries_ * kShards, pool_bytes_ * kShards, static_cast<unsigned long>(t.hits),
      static_cast<unsigned long>(t.misses), t.hit_rate(), static_cast<unsigned long>(t.evictions), kShards);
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
  return out.str();
}

std::string ResponseCache::url_stats() const {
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
  return out.str();
}

std::string ResponseCache::expiration_report() const {
  const int64_t now = now_s();
  uint32_t total = 0;
  int expired = 0, soon = 0;
  for (int si = 0; si < kShards; ++si) {
    if (!shard_base_[si]) continue;
    ReadLock lock(shard_lock_[si]);
    total += ld(header(shard_base_[si])->live_count);
    for (uint32_t i = 0; i < entries_; ++i) {
      Entry* e = entry_at(shard_base_[si], i);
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
  return out.str();
}

std::string ResponseCache::status_report() const {
  Totals t = totals();
  const int64_t now = now_s();
  int expired = 0;
  uint64_t free_bytes = 0;
  for (int si = 0; si < kShards; ++si) {
    if (!shard_base_[si]) continue;
    ReadLock lock(shard_lock_[si]);
    for (uint32_t i = 0; i < entries_; ++i) {
      Entry* e = entry_at(shard_base_[si], i);
      if (!slot_empty(e) && e->expires > 0 && e->expires < now) ++expired;
    }
    char* pool = pool_of(shard_base_[si]);
    uint32_t cur = header(shard_base_[si])->free_head;
    for (uint64_t steps = 0;
         cur != kNone && cur <= pool_bytes_ - sizeof(BlockHeader) && steps < pool_bytes_ / 8; ++steps) {
      Block b(pool + cur);
      free_bytes += sizeof(BlockHeader) + uint64_t{b.size()};
      cur = b.next();
    }
  }
  const uint32_t cap = entries_ * kShards;
  const uint64_t pool_total = uint64_t{pool_bytes_} * kShards;
  double usage = cap ? static_cast<double>(t.live) / cap * 100.0 : 0.0;
  const char* health = usage > 90 ? "critical" : usage > 75 ? "warning" : "healthy";
  uint64_t used = pool_total > free_bytes ? pool_total - free_bytes : 0;
  JsonText out(2048);
  out.add(
      "{\n  \"status\": \"%s\",\n  \"health\": \"%s\",\n  \"total_entries\": %u,\n  \"max_entries\": %u,\n"
      "  \"usage_percent\": %.2f,\n  \"expired_count\": %d,\n  \"hit_rate\": %.2f,\n  \"evictions\": %lu,\n"
      "  \"data_pool_used\": %u,\n  \"data_pool_total\": %u,\n  \"num_shards\": %d\n}\n",
      t.live > 0 ? "active" : "empty", health, t.live, cap, usage, expired, t.hit_rate(),
      static_cast<unsigned long>(t.evictions), static_cast<uint32_t>(used), static_cast<uint32_t>(pool_total),
      kShards);
  return out.str();
}

int ResponseCache::sanity_check() {
  auto fail = [](int shard, const char* what, uint32_t v) {
    fprintf(stderr, "[CACHE] sanity: shard %d: %s (%u)\n", shard, what, v);
    return -1;
  };
  for (int si = 0; si < kShards; ++si) {
    if (!shard_base_[si]) continue;
    WriteLock lock(shard_lock_[si]);
    char* base = shard_base_[si];
    char* pool = pool_of(base);
    ShardHeader* h = header(base);
    if (memcmp(h->magic, kMagic, 4) != 0 || h->version != kVersion || h->shard_index != uint32_t(si))
      return fail(si, "bad header", 0);
    uint32_t live = 0, reached = 0;
    for (uint32_t i = 0; i < entries_; ++i) {
      Entry* e = entry_at(base, i);
      if (slot_empty(e)) continue;
      ++live;
      if (e->deleting) return fail(si, "live entry marked deleting", i);
      if (e->data_block != kNone) {
        if (e->data_block > pool_bytes_ - sizeof(BlockHeader))
          return fail(si, "data block outside the pool", i);
        Block b(pool + e->data_block);
        if (b.next() != kNone || b.size() < e->size) return fail(si, "data block not in use or too small", i);
      }
    }
    if (live != h->live_count) return fail(si, "live count differs from live slots", h->live_count);
    for (uint32_t b = 0; b < buckets_; ++b) {
      uint32_t idx = bucket_heads(base)[b], steps = 0;
      while (idx != kNone) {
        if (idx >= entries_ || ++steps > entries_) return fail(si, "chain leaves the table or cycles", b);
        Entry* e = entry_at(base, idx);
        if (slot_empty(e)) return fail(si, "free slot on a chain", idx);
        uint32_t kh = key_hash(e->key);
        if ((kh & 15) != uint32_t(si) || kh % buckets_ != b)
          return fail(si, "entry in the wrong bucket", idx);
        ++reached;
        idx = e->chain_next;
      }
    }
    if (reached != live) return fail(si, "live entries not all on chains", reached);
    uint32_t n = 0, prev = kNone;
    for (uint32_t idx = h->lru_head; idx != kNone; idx = entry_at(base, idx)->lru_next) {
      if (idx >= entries_ || ++n > live) return fail(si, "LRU list too long or out of range", idx);
      if (entry_at(base, idx)->lru_prev != prev) return fail(si, "LRU back link wrong", idx);
      prev = idx;
    }
    if (n != live || h->lru_tail != prev) return fail(si, "LRU list does not hold every live entry", n);
    uint64_t steps = 0;
    for (uint32_t cur = h->free_head; cur != kNone; cur = Block(pool + cur).next()) {
      if (cur > pool_bytes_ - sizeof(BlockHeader) || ++steps > pool_bytes_ / 8)
        return fail(si, "free list broken", cur);
      if (uint64_t{cur} + sizeof(BlockHeader) + Block(pool + cur).size() > pool_bytes_)
        return fail(si, "free block overruns the pool", cur);
    }
  }
  return 0;
}

// ---- the process's instance ----

namespace {

// Constant-initialized, so the lookup path tests no guard, and never destroyed: worker threads may
// still hold leases while the process exits.
union ProcessCache {
  constexpr ProcessCache() : cache() {}
  ~ProcessCache() {}
  ResponseCache cache;
};
constinit ProcessCache g_process;

}  // namespace

ResponseCache& response_cache() {
  return g_process.cache;
}

int cache_init(int size_mb, int max_entries) {
  return response_cache().init(kCacheShmKey, size_mb, max_entries);
}
int cache_init_with_key(int key, int size_mb, int max_entries) {
  return response_cache().init(key, size_mb, max_entries);
}
void cache_detach() {
  response_cache().detach();
}
int cache_store(const char* key, const void* data, size_t length, int ttl_seconds, const CacheMeta* meta,
                const StoredHead* head) {
  return response_cache().store(key, data, length, ttl_seconds, meta, head);
}
CacheLease cache_lookup(const char* key) {
  return response_cache().lookup(key);
}
void cache_release(CacheLease* lease) {
  response_cache().release(lease);
}
int cache_delete(const char* key) {
  return response_cache().erase(key);
}
void cache_clear_all() {
  response_cache().clear_all();
}
int cache_cleanup() {
  return response_cache().cleanup();
}
int cache_count() {
  return response_cache().count();
}
char* cache_get_copy(const char* key, size_t* length, CacheMeta* meta) {
  return response_cache().get_copy(key, length, meta);
}
std::string cache_report() {
  return response_cache().report();
}
std::string cache_url_stats() {
  return response_cache().url_stats();
}
std::string cache_expiration_report() {
  return response_cache().expiration_report();
}
std::string cache_status_report() {
  return response_cache().status_report();
}
int cache_sanity_check() {
  return response_cache().sanity_check();
}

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

CacheMeta cache_meta_json(int status) {
  CacheMeta m{};
  strcpy(m.content_type, "json");
  m.status = status > 0 ? static_cast<uint32_t>(status) : 0;
  return m;
}
