// Registry and base segment, index regions (base segment or mapped file), their formatting and
// resolution, and the pool reports.
#include "fulltext/fulltext.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/fd.h"
#include "common/json_text.h"
#include "fulltext/fulltext_internal.h"

using namespace ft_detail;

namespace {

// Cuts src to cap - 1 bytes and zeroes the rest, so the field ends in a NUL and keeps no bytes of
// an earlier, longer value. With cap 8, "en" leaves six zero bytes, while a ten-byte value keeps
// its first seven. cap must be at least 1, or the subtraction wraps.
void copy_field(char* dst, size_t cap, std::string_view src) {
  size_t n = std::min(src.size(), cap - 1);
  memcpy(dst, src.data(), n);
  memset(dst + n, 0, cap - n);
}

// strnlen stops at cap, so a field filled to its last byte without a NUL is still read within
// bounds.
std::string_view field(const char* f, size_t cap) {
  return {f, strnlen(f, cap)};
}

bool size_ok(int64_t size_mb) {
  return size_mb >= 1 && size_mb <= kMaxSizeMb;
}

// Header and empty tables of a region of `size` bytes with the given capacities; false when the
// tables leave no pool. The region is zero already.
bool write_layout(IndexHeader* h, uint64_t size, FtCaps caps) {
  // The capacities are stored with the offsets because header_consistent recomputes the layout
  // from them. The factors 32, 24 and 12 below are the record sizes in bytes of docs, terms and
  // postings, so changing a record means changing both functions.
  h->bucket_count = kBucketCount;
  h->max_docs = caps.max_docs;
  h->max_terms = caps.max_terms;
  h->max_postings = caps.max_postings;
  h->buckets_offset = kHeaderBytes;
  // 32-bit sums, in table order; sizes up to 4095 MiB keep them below 2^32.
  h->docs_offset = h->buckets_offset + 4 * h->bucket_count;
  h->terms_offset = h->docs_offset + 32 * h->max_docs;
  h->postings_offset = h->terms_offset + 24 * h->max_terms;
  h->pool_offset = h->postings_offset + 12 * h->max_postings;
  // The pool takes whatever the tables leave, so tables that reach the end of the region make it
  // unusable. On this return the magic has not been published, and the region does not count as
  // formatted.
  if (h->pool_offset >= size) return false;
  h->pool_used = 0;
  h->pool_size = static_cast<uint32_t>(size - h->pool_offset);
  uint32_t* buckets = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(h) + h->buckets_offset);
  // Zero is a valid term number, so an empty bucket needs kNone; a zeroed bucket would point at
  // term 0.
  std::fill(buckets, buckets + kBucketCount, kNone);
  return true;
}

// Formats a zeroed mapped file as an empty index.
bool format_file(void* addr, uint64_t size, std::string_view path, std::string_view lang) {
  auto* h = static_cast<IndexHeader*>(addr);
  time_t now = time(nullptr);
  h->version = 1;
  h->storage = 1;
  copy_field(h->file_path, sizeof h->file_path, path);
  h->file_size = static_cast<uint32_t>(size);
  copy_field(h->language, sizeof h->language, lang);
  h->created = h->modified = now;
  if (!write_layout(h, size, ft_caps_file(size))) return false;
  publish(h->magic, kIndexMagic);  // last: a crash before it leaves an unformatted file
  return true;
}

}  // namespace

namespace ft_detail {

// Recomputes the table offsets from the stored capacities and demands exact equality, so a view
// never follows an offset that disagrees with its table sizes. The sums are 64-bit because damaged
// capacities could wrap a 32-bit sum back into range. size may exceed the end of the pool but not
// fall short of it. The magic is not looked at here; callers test it separately.
bool header_consistent(const IndexHeader* h, uint64_t size) {
  if (h->bucket_count != kBucketCount || h->buckets_offset != kHeaderBytes || h->docs_offset != kDocsOffset)
    return false;
  uint64_t terms = uint64_t{h->docs_offset} + 32ull * h->max_docs;
  uint64_t postings = terms + 24ull * h->max_terms;
  uint64_t pool = postings + 12ull * h->max_postings;
  if (h->terms_offset != terms || h->postings_offset != postings || h->pool_offset != pool) return false;
  if (pool + h->pool_size > size || h->pool_size == 0) return false;
  return h->doc_count <= h->max_docs && h->term_count <= h->max_terms &&
         h->postings_used <= h->max_postings && h->pool_used <= h->pool_size;
}

}  // namespace ft_detail

// The constant 3720 is 5 × 744, and each divisor is 100 times a record size. For 1 MiB, five is
// 5239160, which gives 1637 docs, 4365 terms and 17463 postings. A size below 744 would wrap the
// unsigned subtraction, so the size has to be checked before the call, as region_format does.
FtCaps ft_caps_region(uint64_t size) {
  // Integer arithmetic exactly as the format defines it (5 % / 10 % / 20 % of size − 744).
  uint64_t five = 5 * size - 3720;
  FtCaps c;
  c.max_docs = static_cast<uint32_t>(five / 3200);
  c.max_terms = static_cast<uint32_t>(2 * five / 2400);
  c.max_postings = static_cast<uint32_t>(4 * five / 1200);
  // max_docs comes out as 0 only below 1384 bytes. The 200 docs put in its place need 6400 bytes,
  // so write_layout then refuses the region.
  if (c.max_docs == 0) c.max_docs = 200;
  if (c.max_terms == 0) c.max_terms = 2000;
  if (c.max_postings == 0) c.max_postings = 8000;
  return c;
}

// Regrouping the factors could change the rounding and move a capacity by one. Files that already
// exist are not measured against this formula: header_consistent goes by the capacities in their
// own header.
FtCaps ft_caps_file(uint64_t size) {
  // Double precision, operation by operation in the order written, truncated toward zero.
  double usable = static_cast<double>(size - kHeaderBytes);
  FtCaps c;
  double d = 0.05 * usable;
  d = d * 0.03125;
  c.max_docs = static_cast<uint32_t>(d);
  d = 0.1 * usable;
  d = d / 24;
  c.max_terms = static_cast<uint32_t>(d);
  d = usable * 0.2;
  d = d / 12;
  c.max_postings = static_cast<uint32_t>(d);
  if (c.max_docs == 0) c.max_docs = 1000;
  if (c.max_terms == 0) c.max_terms = 5000;
  if (c.max_postings == 0) c.max_postings = 20000;
  return c;
}

FullText::FullText(int registry_key, int base_key) : reg_key_(registry_key), base_key_(base_key) {}

// A key can change only until its segment exists; after that the call leaves it alone without an
// error. The registry lock is released before ft_mu_ is taken, because index_drop and clear take
// ft_mu_ first and the registry lock inside it. Nesting them the other way round here could
// deadlock.
void FullText::set_keys(int registry_key, int base_key) {
  {
    std::unique_lock lock(reg_mu_);
    if (reg_ == nullptr) reg_key_ = registry_key;
  }
  std::unique_lock lock(ft_mu_);
  if (base_ == nullptr) base_key_ = base_key;
}

FullText::~FullText() {
  // IPC_RMID only marks the segment: the system frees it after the last process detaches. The ids
  // are set once initialization has succeeded, so a failed start leaves nothing to remove here.
  if (reg_id_ >= 0) shmctl(reg_id_, IPC_RMID, nullptr);
  if (base_id_ >= 0) shmctl(base_id_, IPC_RMID, nullptr);
}

// Starts with an empty registry: a segment left under the same key is removed, not reused, so
// index entries do not carry over. A second call returns 0 and ignores its size. size_bytes also
// becomes the limit up to which index_create hands out region offsets.
int FullText::registry_init(uint64_t size_bytes) {
  std::unique_lock lock(reg_mu_);
  if (reg_ != nullptr) return 0;
  if (size_bytes < kRegistryBytes) return -1;
  int old = shmget(reg_key_, 0, 0);
  if (old >= 0) shmctl(old, IPC_RMID, nullptr);
  // Owner-only: a world-writable registry would let any local user redirect the offsets searches
  // follow. A fresh segment is zero already.
  int id = shmget(reg_key_, size_bytes, IPC_CREAT | IPC_EXCL | 0600);
  if (id < 0) return -1;
  ShmAttachment seg(shmat(id, nullptr, 0));
  if (!seg) {
    shmctl(id, IPC_RMID, nullptr);
    return -1;
  }
  auto* r = static_cast<RegistryHeader*>(seg.get());
  r->version = 1;
  r->count = 0;
  r->total = size_bytes;
  r->next_offset = kFirstRegionOffset;
  // The magic goes last, once the counters and offsets it vouches for are in place.
  publish(r->magic, kRegistryMagic);
  reg_seg_ = std::move(seg);
  reg_id_ = id;
  reg_ = r;
  lock.unlock();
  printf("✓ Multi-Index initialized: %llu MB\n", static_cast<unsigned long long>(size_bytes / kMiB));
  return 0;
}

// Creates the segment that holds the index regions; offsets in the registry count from its start.
// Like the registry, it replaces any segment left under its key. A missing locale brings a warning
// and does not stop the start.
int FullText::base_init(int size_mb) {
  if (base_ready_.load(std::memory_order_acquire)) return 0;
  if (!ft_set_locale())
    fprintf(stderr,
            "⚠️ Locale en_US.UTF-8 is not available: non-ASCII letters are not word characters\n");
  std::unique_lock lock(ft_mu_);
  // Two threads can both pass the unlocked test above, so the one that gets the lock second has to
  // stop here. Otherwise it would remove the segment the first has just created.
  if (base_ != nullptr) return 0;
  if (size_mb <= 0) return -1;
  uint64_t bytes = static_cast<uint64_t>(size_mb) * kMiB;
  if (bytes < kMinBaseBytes) return -1;
  int old = shmget(base_key_, 0, 0);
  if (old >= 0) shmctl(old, IPC_RMID, nullptr);
  int id = shmget(base_key_, bytes, IPC_CREAT | IPC_EXCL | 0600);
  if (id < 0) return -1;
  ShmAttachment seg(shmat(id, nullptr, 0));
  if (!seg) {
    shmctl(id, IPC_RMID, nullptr);
    return -1;
  }
  base_ = static_cast<char*>(seg.get());
  base_seg_ = std::move(seg);
  base_id_ = id;
  base_bytes_ = bytes;
  if (!add_tokens_) add_tokens_.reset(new FtTokens[1]);
  // Set after the pointer, size and token buffer: the release store pairs with the acquire load in
  // has_base, so a thread that reads true also sees those values.
  base_ready_.store(true, std::memory_order_release);
  lock.unlock();
  printf("✓ Full-Text base segment initialized: %llu MB\n", static_cast<unsigned long long>(size_mb));
  return 0;
}

bool FullText::has_base() const {
  return base_ready_.load(std::memory_order_acquire);
}

// Only reserves a range of offsets and writes the registry entry. The region itself is neither
// touched nor checked against the base segment; resolve_locked does that and formats the region on
// first use with write access. A duplicate name gives -1, as do a full registry and a lack of
// space.
int FullText::index_create(std::string_view name, std::string_view lang, int64_t size_mb) {
  if (name.empty() || !size_ok(size_mb)) return -1;
  uint64_t bytes = static_cast<uint64_t>(size_mb) * kMiB;
  uint64_t offset;
  {
    std::unique_lock lock(reg_mu_);
    if (reg_ == nullptr) return -1;
    RegistryEntry* e = reinterpret_cast<RegistryEntry*>(reg_ + 1);
    // Names are stored with at most 63 bytes, so the duplicate test uses the shortened form: two
    // long names with the same first 63 bytes collide.
    std::string_view cut = name.substr(0, 63);
    for (uint32_t i = 0; i < reg_->count; ++i)
      if (field(e[i].name, sizeof e[i].name) == cut) return -1;
    if (reg_->count >= kMaxIndexes) return -1;
    // Comparing with the space left avoids the overflow that adding bytes to next_offset could
    // bring, and the first test keeps the subtraction from wrapping. With 100 MiB left, a 128 MiB
    // request is refused and changes nothing.
    if (reg_->next_offset > reg_->total || bytes > reg_->total - reg_->next_offset) return -1;
    RegistryEntry& n = e[reg_->count];
    memset(&n, 0, sizeof n);
    copy_field(n.name, sizeof n.name, cut);
    copy_field(n.lang, sizeof n.lang, lang.empty() ? "en" : lang);
    n.offset = reg_->next_offset;
    n.size = bytes;
    n.created = n.modified = time(nullptr);
    n.active = 1;
    offset = n.offset;
    reg_->next_offset += bytes;
    // The count rises only after the entry is complete, so a slot below the count holds a whole
    // entry.
    publish(reg_->count, reg_->count + 1);
  }
  printf("✓ Index created: %.*s (offset=%llu, size=%llu MB)\n",
         static_cast<int>(std::min<size_t>(name.size(), 63)), name.data(),
         static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size_mb));
  return 0;
}

// Copies the entry out under the shared lock instead of returning a pointer, because index_drop
// shifts later entries down and would leave a pointer on another index. out may be null when only
// existence matters.
bool FullText::index_find(std::string_view name, FtEntry* out) const {
  std::shared_lock lock(reg_mu_);
  if (reg_ == nullptr || name.empty()) return false;
  const RegistryEntry* e = reinterpret_cast<const RegistryEntry*>(reg_ + 1);
  for (uint32_t i = 0; i < reg_->count && i < kRegistrySlots; ++i) {
    if (field(e[i].name, sizeof e[i].name) != name) continue;
    if (out) {
      memcpy(out->name, e[i].name, sizeof out->name);
      // The copied arrays are used as C strings later, so the terminator is forced even if the
      // stored field lacks one.
      out->name[63] = 0;
      memcpy(out->lang, e[i].lang, sizeof out->lang);
      out->lang[7] = 0;
      out->doc_count = e[i].doc_count;
      out->term_count = e[i].term_count;
      out->offset = e[i].offset;
      out->size = e[i].size;
      out->created = e[i].created;
    }
    return true;
  }
  return false;
}

int FullText::index_list(std::string* out) const {
  std::shared_lock lock(reg_mu_);
  if (reg_ == nullptr) return -1;
  JsonText t(4096);
  t.add("{\"indexes\":[");
  const RegistryEntry* e = reinterpret_cast<const RegistryEntry*>(reg_ + 1);
  for (uint32_t i = 0; i < reg_->count && i < kRegistrySlots; ++i) {
    char name[64], lang[8];
    copy_field(name, sizeof name, field(e[i].name, sizeof e[i].name));
    copy_field(lang, sizeof lang, field(e[i].lang, sizeof e[i].lang));
    t.add("%s{\"name\":\"", i ? "," : "");
    t.escaped(name);
    t.add("\",\"lang\":\"");
    t.escaped(lang);
    t.add("\",\"docs\":%u,\"size_mb\":%llu,\"offset\":%llu}", e[i].doc_count,
          static_cast<unsigned long long>(e[i].size / kMiB), static_cast<unsigned long long>(e[i].offset));
  }
  t.add("]}");
  *out = t.str();
  // A successful document has at least its outer braces, so an empty string can only mean that the
  // text could not be built.
  return out->empty() ? -1 : 0;
}

int FullText::index_info(std::string_view name, std::string* out) const {
  FtEntry e;
  if (!index_find(name, &e)) return -1;
  JsonText t(512);
  t.add("{\"name\":\"");
  t.escaped(e.name);
  t.add("\",\"lang\":\"");
  t.escaped(e.lang);
  t.add("\",\"docs\":%u,\"size_mb\":%llu,\"offset\":%llu,\"created\":%ld}", e.doc_count,
        static_cast<unsigned long long>(e.size / kMiB), static_cast<unsigned long long>(e.offset),
        static_cast<long>(e.created));
  *out = t.str();
  return out->empty() ? -1 : 0;
}

// Removes the registry entry and the derived structures but leaves the region's bytes alone.
// next_offset does not move back, so the space is not handed out again and a later index of the
// same name gets a new, still zero region.
int FullText::index_drop(std::string_view name) {
  // The write lock keeps searches off the derived structures while the entry goes away.
  std::unique_lock ft(ft_mu_);
  uint64_t offset = 0;
  {
    std::unique_lock lock(reg_mu_);
    if (reg_ == nullptr || name.empty()) return -1;
    RegistryEntry* e = reinterpret_cast<RegistryEntry*>(reg_ + 1);
    uint32_t n = std::min(reg_->count, kRegistrySlots), i = 0;
    while (i < n && field(e[i].name, sizeof e[i].name) != name) ++i;
    if (i == n) return -1;
    offset = e[i].offset;
    // Closes the gap so that entries stay contiguous below the count and keep their order. With n
    // = 4 and i = 1, two entries move down and slot 3, now a duplicate, is zeroed.
    memmove(&e[i], &e[i + 1], (n - 1 - i) * sizeof(RegistryEntry));
    memset(&e[n - 1], 0, sizeof(RegistryEntry));
    reg_->count = n - 1;
  }
  // The registry limit and the base segment are sized separately, so an entry may lie beyond the
  // segment; such a region was never resolved and has nothing derived.
  if (base_ != nullptr && offset < base_bytes_) drop_derived(base_ + offset);
  // A later index of the same name starts with the default ranking again (unless it is mapped: a
  // mapped index outlives its registry entry).
  bool is_mapped = false;
  for (auto& m : mapped_) is_mapped |= field(m->name, sizeof m->name) == name;
  if (!is_mapped) std::erase_if(scoring_, [&](const ScoringEntry& e) { return e.name == name; });
  printf("✓ Index dropped: %.*s\n", static_cast<int>(name.size()), name.data());
  return 0;
}

// Maps an index file, creating and formatting it when new, and then registers the name. The file
// work runs under ft_mu_, which is released before index_create. The mapping works without a
// registry entry, since resolve_locked looks through mapped_ first; the entry serves the listings.
int FullText::mmap_open(std::string_view name, std::string_view path, int64_t size_mb,
                        std::string_view lang) {
  if (name.empty() || path.empty() || lang.empty() || size_mb == 0) return -1;
  // 511 bytes plus the NUL is the longest path that clear can carry from the old header to the new
  // one.
  if (!size_ok(size_mb) || path.size() > 511) return -1;
  uint64_t bytes = static_cast<uint64_t>(size_mb) * kMiB;
  std::string p(path);
  uint32_t docs = 0, terms = 0;
  {
    std::unique_lock lock(ft_mu_);
    Fd fd(open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      fprintf(stderr, "❌ Failed to open mmap file: %s (%s)\n", p.c_str(), strerror(errno));
      return -1;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -1;
    uint64_t have = static_cast<uint64_t>(st.st_size);
    uint64_t map_bytes = bytes;
    // Only a file of length zero gets formatted. One that was extended but never received its
    // magic has a length, so it takes the branch below and is refused.
    bool fresh = have == 0;
    if (!fresh) {
      // An existing file is used at its recorded size; anything that is not an index file of ours
      // is refused and left as it is.
      IndexHeader h;
      if (have < sizeof h || pread(fd.get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
          h.magic != kIndexMagic) {
        fprintf(stderr, "❌ Not an index file, left unchanged: %s\n", p.c_str());
        return -1;
      }
      if (!header_consistent(&h, have)) {
        fprintf(stderr, "❌ Inconsistent index file, not opened: %s\n", p.c_str());
        return -1;
      }
      // The end of the pool is the true size of the index. header_consistent has shown that the
      // file reaches that far, so the mapping does not run past its end, where an access would
      // raise SIGBUS.
      map_bytes = uint64_t{h.pool_offset} + h.pool_size;
      if (map_bytes != bytes)
        fprintf(stderr, "⚠️ %s holds a %llu-byte index; configured %lld MB ignored\n", p.c_str(),
                static_cast<unsigned long long>(map_bytes), static_cast<long long>(size_mb));
    } else if (ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) {
      fprintf(stderr, "❌ Failed to truncate mmap file: %s\n", strerror(errno));
      return -1;
    }
    // MAP_SHARED carries index changes into the file. The mapping stays valid after the descriptor
    // is closed.
    MappedFile map(mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0), map_bytes);
    if (!map) {
      fprintf(stderr, "❌ mmap failed: %s\n", strerror(errno));
      return -1;
    }
    // A new file is zero after ftruncate.
    if (fresh && !format_file(map.get(), map_bytes, path, lang)) return -1;
    const auto* h = static_cast<const IndexHeader*>(map.get());
    // The counts are copied out while the lock is held, because the registry update happens after
    // this block, when other threads may already be changing the index.
    docs = load(h->doc_count);
    terms = load(h->term_count);
    if (mapped_.size() < kMaxIndexes) {
      auto m = std::make_unique<Mapped>();
      copy_field(m->name, sizeof m->name, name.substr(0, 63));
      m->map = std::move(map);
      FtView v = view_of(m->map.get(), map_bytes, true);
      mapped_.push_back(std::move(m));
      derived_for(v);
    }
  }
  // The registry entry starts at zero counts; a reopened file already holds documents.
  if (index_create(name, lang, size_mb) == 0) sync_registry_counts(name, docs, terms);
  printf("✅ FT Index '%.*s' initialized with MMAP: %s (%llu MB)\n", static_cast<int>(name.size()),
         name.data(), p.c_str(), static_cast<unsigned long long>(size_mb));
  return 0;
}

// An index that exists keeps its size and language, whatever is passed here. If two threads both
// find the name missing, the duplicate test in index_create lets only one of them add it.
int FullText::shm_open(std::string_view name, int64_t size_mb, std::string_view lang) {
  if (name.empty() || size_mb == 0) return -1;
  if (!index_find(name)) index_create(name, lang, size_mb);
  return 0;
}

// Needs ft_mu_ held exclusively, since it writes to the region. A region that already has its
// magic is left as it is with result 0, so repeated calls do not erase an index. lang must be
// NUL-terminated, which index_find ensures for the entries passed in.
int FullText::region_format(uint64_t offset, uint64_t size, const char* lang) {
  // Written as a subtraction so that offset + size cannot overflow: in a 64 MiB segment, a region
  // of 8 MiB at 60 MiB fails because only 4 MiB are left.
  if (base_ == nullptr || offset > base_bytes_ || size > base_bytes_ - offset || size <= kHeaderBytes)
    return -1;
  auto* h = reinterpret_cast<IndexHeader*>(base_ + offset);
  if (load(h->magic) == kIndexMagic) return 0;
  // Regions are never handed out twice and the segment starts zero; clear() zeroes before calling.
  memset(h, 0, kHeaderBytes);
  h->version = 0;
  copy_field(h->language, sizeof h->language, lang);
  h->created = h->modified = time(nullptr);
  h->storage = 0;
  if (!write_layout(h, size, ft_caps_region(size))) {
    h->magic = 0;
    return -1;
  }
  publish(h->magic, kIndexMagic);
  return 0;
}

// Turns a name into a view; the caller holds ft_mu_, exclusively if may_format is set. Mapped
// indexes come first because mmap_open registers them too: their entry also names a range of the
// base segment, which is not where their documents are.
bool FullText::resolve_locked(std::string_view name, bool create, bool may_format, FtView* out) {
  if (name.empty()) return false;
  for (auto& m : mapped_)
    if (field(m->name, sizeof m->name) == name) {
      *out = view_of(m->map.get(), m->map.size(), true);
      return true;
    }
  if (base_ == nullptr) return false;
  FtEntry e;
  if (!index_find(name, &e)) {
    if (!create || !may_format) return false;
    index_create(name, "en", 64);
    // The second lookup decides, not the result of index_create: it fetches the new offset, and it
    // also succeeds if another thread registered the name in between.
    if (!index_find(name, &e)) return false;
  }
  // The registry can hand out offsets beyond the base segment, so the range is checked before the
  // header is read.
  if (e.offset > base_bytes_ || e.size > base_bytes_ - e.offset || e.size <= kHeaderBytes) return false;
  auto* h = reinterpret_cast<IndexHeader*>(base_ + e.offset);
  if (load(h->magic) != kIndexMagic) {
    // A search never writes: the caller retries under the write lock.
    if (!may_format || region_format(e.offset, e.size, e.lang) != 0) return false;
  }
  if (!header_consistent(h, e.size)) return false;
  *out = view_of(h, e.size, false);
  return true;
}

// Takes no lock on ft_mu_ itself, although it may create and format an index. The view points into
// live index memory and is not a copy.
bool FullText::resolve(std::string_view name, bool create_if_missing, FtView* out) {
  return resolve_locked(name, create_if_missing, true, out);
}

// Keeps the registry's copy of the counts, which index_list and index_info report, in step with
// the index header. An unregistered name is ignored. It takes the registry lock itself, so callers
// must not hold that lock.
void FullText::sync_registry_counts(std::string_view name, uint32_t docs, uint32_t terms) {
  std::unique_lock lock(reg_mu_);
  if (reg_ == nullptr) return;
  RegistryEntry* e = reinterpret_cast<RegistryEntry*>(reg_ + 1);
  for (uint32_t i = 0; i < reg_->count && i < kRegistrySlots; ++i)
    if (field(e[i].name, sizeof e[i].name) == name) {
      e[i].doc_count = docs;
      e[i].term_count = terms;
      return;
    }
}

// Empties the index but keeps its name, size, language and ranking; the creation time in its
// header starts anew. The exclusive lock keeps readers off the memory while it is zeroed.
int FullText::clear(std::string_view index) {
  std::unique_lock lock(ft_mu_);
  for (auto& m : mapped_)
    if (field(m->name, sizeof m->name) == index) {
      auto* h = static_cast<IndexHeader*>(m->map.get());
      // These have to be local copies: format_file needs both values after the memset has erased
      // the header they come from.
      char path[512], lang[8];
      copy_field(path, sizeof path, field(h->file_path, sizeof h->file_path));
      copy_field(lang, sizeof lang, field(h->language, sizeof h->language));
      drop_derived(h);
      // The magic is withdrawn first, so a process that dies during the memset leaves a file that
      // mmap_open refuses and does not take for a valid index.
      publish(h->magic, 0u);
      memset(m->map.get(), 0, m->map.size());
      format_file(m->map.get(), m->map.size(), path, lang);
      derived_for(view_of(m->map.get(), m->map.size(), true));
      sync_registry_counts(index, 0, 0);
      return 0;
    }
  FtEntry e;
  if (base_ == nullptr || !index_find(index, &e)) return -1;
  if (e.offset > base_bytes_ || e.size > base_bytes_ - e.offset) return -1;
  drop_derived(base_ + e.offset);
  // Zeroing the region also wipes the magic; with it in place, region_format would return at once
  // and leave the index without tables.
  memset(base_ + e.offset, 0, e.size);
  sync_registry_counts(index, 0, 0);
  return region_format(e.offset, e.size, e.lang);
}

// Walks the whole index under the shared lock and writes nothing. A registered index whose region
// has not been formatted yet therefore gives false.
bool FullText::sanity_check(std::string_view index) {
  std::shared_lock lock(ft_mu_);
  FtView v;
  if (!resolve_locked(index, false, false, &v)) return false;
  const IndexHeader* h = v.hdr;
  if (!header_consistent(h, v.size)) return false;
  // The extra 1 counts the byte after the text. With pool_used 10, a text at offset 6 may have 3
  // bytes (6 + 3 + 1 = 10) but not 4.
  for (uint32_t d = 0; d < h->doc_count; ++d)
    if (uint64_t{v.docs[d].text_offset} + v.docs[d].text_length + 1 > h->pool_used) return false;
  for (uint32_t t = 0; t < h->term_count; ++t) {
    const TermRecord& r = v.terms[t];
    // The range test must precede the hash test, which reads the term's bytes from the pool.
    if (uint64_t{r.string_offset} + r.length + 1 > h->pool_used) return false;
    if (r.hash != ft_term_hash(v.pool + r.string_offset, r.length)) return false;
    // The posting chain: every link below the count, no more steps than the count.
    uint32_t steps = 0;
    // The body tests p before the loop step reads its next link, so a bad number is never
    // followed. The step limit ends a chain that loops back on itself.
    for (uint32_t p = r.first_posting; p != kNone; p = v.postings[p].next)
      if (p >= h->postings_used || ++steps > h->postings_used) return false;
    if (steps != r.doc_freq) return false;
  }
  // A term may only stand in the bucket its hash selects, and a chain that ends cannot contain it
  // twice, so no term is counted double. A total equal to term_count thus proves that lookups can
  // reach each term.
  uint32_t seen = 0;
  for (uint32_t b = 0; b < kBucketCount; ++b) {
    uint32_t steps = 0;
    for (uint32_t t = v.buckets[b]; t != kNone; t = v.terms[t].next_in_bucket) {
      if (t >= h->term_count || ++steps > h->term_count) return false;
      if (v.terms[t].hash % kBucketCount != b) return false;
      ++seen;
    }
  }
  return seen == h->term_count;
}

// Accepts exactly these lower-case names; other text leaves *out unchanged.
bool ft_scoring_parse(std::string_view text, FtScoring* out) {
  if (text == "tfidf") return *out = FtScoring::kTfIdf, true;
  if (text == "bm25") return *out = FtScoring::kBm25, true;
  return false;
}

// Only rankings other than the default are stored, so setting kTfIdf just removes the entry.
// Erasing first keeps at most one entry per name. The index need not exist yet.
void FullText::set_scoring(std::string_view index, FtScoring s) {
  if (index.empty()) return;
  std::unique_lock lock(ft_mu_);
  std::erase_if(scoring_, [&](const ScoringEntry& e) { return e.name == index; });
  if (s != FtScoring::kTfIdf) scoring_.push_back({std::string(index), s});
}

// For callers that already hold ft_mu_, which a thread must not lock a second time; scoring is the
// variant that takes the lock.
FtScoring FullText::scoring_locked(std::string_view index) const {
  for (const auto& e : scoring_)
    if (e.name == index) return e.scoring;
  return FtScoring::kTfIdf;
}

FtScoring FullText::scoring(std::string_view index) const {
  std::shared_lock lock(ft_mu_);
  return scoring_locked(index);
}

// ---- pools ----

int pools_stats(int pool, std::string* out) {
  static const char* const kNames[] = {"DATA", "SEARCH", "CACHE"};
  // The number indexes kNames: 0 is DATA, 1 SEARCH and 2 CACHE. Other values give -1 and leave
  // *out untouched.
  if (pool < 0 || pool > 2) return -1;
  char buf[160];
  snprintf(buf, sizeof buf,
           "{\"pool\":\"%s\",\"entries\":0,\"size_mb\":0,\"hits\":0,\"misses\":0,\"status\":\"active\"}",
           kNames[pool]);
  *out = buf;
  return 0;
}

int pools_clear(int pool) {
  if (pool < 0 || pool > 2) return -1;
  printf("✅ Pool %d cleared (TEMP implementation)\n", pool);
  return 0;
}

// ---- the process's instance ----

FullText& ft_instance() {
  // The language guarantees that concurrent first calls create a single instance. It is never
  // deleted here, so ~FullText does not remove its segments at process exit; the next
  // initialization under the same keys does.
  static FullText* ft = new FullText();
  return *ft;
}

// Has to come before ft_registry_init and ft_base_init to have an effect, since a key is fixed
// once its segment exists.
void ft_set_keys(int registry_key, int base_key) {
  ft_instance().set_keys(registry_key, base_key);
}
int ft_registry_init(uint64_t size_bytes) {
  return ft_instance().registry_init(size_bytes);
}
int ft_base_init(int size_mb) {
  return ft_instance().base_init(size_mb);
}
int ft_index_create(std::string_view name, std::string_view lang, int64_t size_mb) {
  return ft_instance().index_create(name, lang, size_mb);
}
bool ft_index_find(std::string_view name, FtEntry* out) {
  return ft_instance().index_find(name, out);
}
int ft_index_list(std::string* out) {
  return ft_instance().index_list(out);
}
int ft_index_info(std::string_view name, std::string* out) {
  return ft_instance().index_info(name, out);
}
int ft_index_drop(std::string_view name) {
  return ft_instance().index_drop(name);
}
int ft_mmap_open(std::string_view name, std::string_view path, int64_t size_mb, std::string_view lang) {
  return ft_instance().mmap_open(name, path, size_mb, lang);
}
int ft_shm_open(std::string_view name, int64_t size_mb, std::string_view lang) {
  return ft_instance().shm_open(name, size_mb, lang);
}
bool ft_resolve(std::string_view name, bool create_if_missing, FtView* out) {
  return ft_instance().resolve(name, create_if_missing, out);
}
int ft_add(std::string_view index, uint32_t doc_id, std::string_view text) {
  return ft_instance().add(index, doc_id, text);
}
FtSearchResult ft_search(std::string_view index, std::string_view query) {
  return ft_instance().search(index, query);
}
int ft_stats(std::string_view index, std::string* out) {
  return ft_instance().stats(index, out);
}
int ft_clear(std::string_view index) {
  return ft_instance().clear(index);
}
uint32_t ft_doc_count(std::string_view index) {
  return ft_instance().doc_count(index);
}
void ft_configure(const FtSettings& s) {
  ft_instance().set_settings(s);
}
void ft_set_scoring(std::string_view index, FtScoring s) {
  ft_instance().set_scoring(index, s);
}
FtScoring ft_scoring(std::string_view index) {
  return ft_instance().scoring(index);
}
void ft_set_doc_lookup(FtDocLookup fn) {
  ft_instance().set_doc_lookup(fn);
}
