// Pieces shared by the engine's own sources (not a public header).
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fulltext/fulltext.h"

namespace ft_detail {

using namespace ft_format;

template <typename T>
inline T load(const T& v) {
  return std::atomic_ref<const T>(v).load(std::memory_order_acquire);
}
// Publishes a count or a link: everything written before it is visible (and, for a mapped file,
// already in the page) before readers or a restart can follow it.
template <typename T>
inline void publish(T& field, T v) {
  std::atomic_ref<T>(field).store(v, std::memory_order_release);
}

// The view of a formatted region starting at hdr, `size` bytes long.
inline FtView view_of(void* region, uint64_t size, bool mapped) {
  FtView v;
  char* base = static_cast<char*>(region);
  v.hdr = reinterpret_cast<IndexHeader*>(base);
  v.buckets = reinterpret_cast<uint32_t*>(base + v.hdr->buckets_offset);
  v.docs = reinterpret_cast<DocRecord*>(base + v.hdr->docs_offset);
  v.terms = reinterpret_cast<TermRecord*>(base + v.hdr->terms_offset);
  v.postings = reinterpret_cast<PostingRecord*>(base + v.hdr->postings_offset);
  v.pool = base + v.hdr->pool_offset;
  v.size = size;
  v.mapped = mapped;
  return v;
}

// True when the header's layout lies inside `size` bytes and its counts within its capacities
// (a mapped file from disk, or a region another process may have written).
bool header_consistent(const IndexHeader* h, uint64_t size);

// The pool bytes of a record, or an empty view when they lie outside the pool.
inline std::string_view pool_text(const FtView& v, uint32_t off, uint32_t len) {
  uint64_t end = uint64_t{off} + len;
  if (end > v.hdr->pool_size) return {};
  return {v.pool + off, len};
}

}  // namespace ft_detail

// One term's postings by document position, oldest first (so positions ascend).
struct FtPost {
  uint32_t pos;  // the document record's position (not its doc_id)
  uint32_t tf;
};
// Postings of a term per block of kFtBlock: the largest term_freq and the shortest document in it
// (an upper bound of any score the block can give, whatever N and the mean length are).
constexpr uint32_t kFtBlock = 128;
struct FtBlock {
  uint32_t max_tf;
  uint32_t min_len;
};
struct FtTermList {
  std::vector<FtPost> post;
  std::vector<FtBlock> blocks;
};

// Structures the process keeps beside a region so that adds and searches avoid linear work. They
// are rebuilt from the region (resolve under the write lock) and kept current by add; they never
// change an answer.
struct FullText::Derived {
  const void* region = nullptr;
  int64_t created = 0;    // header's created: a re-format (clear) makes it stale
  uint32_t docs = 0;      // doc records taken into `map` and `ids`
  uint32_t terms = 0;     // term records taken into `slots`
  uint32_t postings = 0;  // posting records taken into `lists` (when `lists_ok`)
  // The posting lists as contiguous arrays of positions, one per term position, beside the chains
  // of the region (which stay the source of truth). Kept while every doc_id is stored once: with a
  // doc_id stored twice a posting's position depends on the search's binary search, and searches
  // walk the chains instead (until a clear).
  bool lists_ok = true;
  std::vector<FtTermList> lists;
  std::vector<uint32_t> doc_len;  // by position: the term_freq sum of its postings
  uint64_t total_len = 0;
  // (doc_id << 32 | position), sorted: equal doc_ids stay in position order, so the documented
  // binary search reaches the same record it would over an insertion-sorted map.
  std::vector<uint64_t> map;
  // doc_ids stored so far (open addressing, 0 marks an empty slot; doc_id d is stored as d + 1).
  std::vector<uint64_t> ids;
  uint32_t id_count = 0;
  // Term positions by hash (open addressing, kNone empty); capacity a power of two.
  std::vector<uint32_t> slots;

  bool current(const FtView& v) const {
    return v.hdr->created == created && ft_detail::load(v.hdr->doc_count) == docs &&
           ft_detail::load(v.hdr->term_count) == terms && ft_detail::load(v.hdr->postings_used) == postings;
  }
  bool has_id(uint32_t id) const {
    if (ids.empty()) return false;
    size_t mask = ids.size() - 1;
    for (size_t i = (id * 0x9E3779B1u) & mask;; i = (i + 1) & mask) {
      if (ids[i] == 0) return false;
      if (ids[i] == uint64_t{id} + 1) return true;
    }
  }
  void add_id(uint32_t id);
  uint32_t find_term(const FtView& v, uint32_t h, const char* s, size_t len) const {
    if (slots.empty()) return ft_format::kNone;
    size_t mask = slots.size() - 1;
    for (size_t i = (h * 0x9E3779B1u) & mask;; i = (i + 1) & mask) {
      uint32_t t = slots[i];
      if (t == ft_format::kNone) return ft_format::kNone;
      const ft_format::TermRecord& r = v.terms[t];
      if (r.hash == h && r.length == len) {
        std::string_view str = ft_detail::pool_text(v, r.string_offset, r.length);
        if (str.size() == len && memcmp(str.data(), s, len) == 0) return t;
      }
    }
  }
  void add_term(const FtView& v, uint32_t pos);
  // Brings every structure up to the region's counts (REQUIRES: the write lock).
  void catch_up(const FtView& v);
  // The lists from the region's chains (a region this process did not fill, or filled elsewhere).
  void rebuild_lists(const FtView& v);
  // Folds the last posting of `term` (its document just added) into the term's last block.
  void close_posting(uint32_t term);
  void rebuild_blocks(uint32_t term);
  std::vector<uint32_t> touched;  // the add in progress: terms whose lists it changed
};
