// Adding documents and answering searches, statistics and export walks.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/json_text.h"
#include "fulltext/fulltext.h"
#include "fulltext/fulltext_internal.h"

using namespace ft_detail;

namespace {

std::string_view field(const char* f, size_t cap) {
  return {f, strnlen(f, cap)};
}

constexpr size_t kShown = 20;
constexpr size_t kSnippet = 50;
constexpr size_t kTitle = 255;
constexpr char kEmpty[] = "{\"results\":[],\"total\":0}";
constexpr char kNotFound[] = "{\"results\":[],\"total\":0,\"error\":\"Index not found\"}";

// Per-thread search scratch: sized for the largest index this thread searched, never shrunk.
struct Scratch {
  std::vector<float> score;  // by document position; all zero between searches
  std::vector<uint32_t> touched;
  std::vector<uint32_t> results;
  std::unique_ptr<FtTokens[]> tokens;
  std::string out, data;
  std::vector<int> row;
  struct Cand {
    std::string_view word;
    int dist;
    uint32_t doc_id;
  };
  std::vector<Cand> cands;
  std::vector<uint32_t> select_tmp;
  std::vector<uint32_t> qterms;  // the query's term positions, token order
  std::vector<double> rscore;    // scores of results[0, shown)
  // BM25 ranking.
  struct Cursor {
    const FtPost* p;
    const FtPost* end;
    const FtBlock* blocks;
    const FtPost* begin;
    double idf, ub;
    uint32_t order;  // the token's place in the query
  };
  std::vector<Cursor> cur;
  std::vector<double> cum, contrib;
  std::vector<uint32_t> by_order;
  std::vector<std::pair<double, uint32_t>> heap;  // (score, position), the worst on top
  std::vector<uint64_t> bits;                     // one bit per position: the matches counted
};

Scratch& scratch() {
  thread_local Scratch s;
  if (!s.tokens) s.tokens.reset(new FtTokens[1]);
  return s;
}

// w = ln(term_freq) + 1, exactly as the scoring defines it; small frequencies from a table.
struct WeightTable {
  float w[64];
  WeightTable() {
    for (int i = 0; i < 64; ++i)
      w[i] = static_cast<float>(std::log(static_cast<double>(static_cast<float>(i))) + 1.0);
  }
};
inline float weight(uint32_t tf) {
  static const WeightTable t;
  if (tf < 64) return t.w[tf];
  return static_cast<float>(std::log(static_cast<double>(static_cast<float>(tf))) + 1.0);
}

// Length of the valid UTF-8 sequence at s (n bytes available), 0 when invalid.
inline size_t utf8_seq(const unsigned char* s, size_t n) {
  unsigned char b = s[0];
  if (b < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    unsigned char lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    unsigned char lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// At most `max` bytes of s as JSON string content: cut back to a character boundary, invalid
// bytes as \ufffd, quotes, backslashes and control bytes escaped.
void append_text(std::string& out, std::string_view s, size_t max) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0, lim = std::min(n, max);
  while (i < lim) {
    size_t k = utf8_seq(p + i, n - i);
    if (k == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    if (i + k > lim) break;
    unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out.append(esc);
    } else {
      out.append(s.data() + i, k);
    }
    i += k;
  }
}

// The documented binary search over the sorted document map: the position it reaches, or kNone.
inline uint32_t map_find(const std::vector<uint64_t>& map, uint32_t n, uint32_t doc_id) {
  int64_t lo = 0, hi = static_cast<int64_t>(n) - 1;
  while (lo <= hi) {
    int64_t mid = (lo + hi) / 2;
    uint32_t id = static_cast<uint32_t>(map[mid] >> 32);
    if (id == doc_id) return static_cast<uint32_t>(map[mid]);
    if (id < doc_id)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return kNone;
}

// Position of the first record (in position order) holding doc_id, or kNone.
inline uint32_t map_first(const std::vector<uint64_t>& map, uint32_t doc_id) {
  auto it = std::lower_bound(map.begin(), map.end(), uint64_t{doc_id} << 32);
  if (it == map.end() || static_cast<uint32_t>(*it >> 32) != doc_id) return kNone;
  return static_cast<uint32_t>(*it);
}

void put_u32(std::string& out, const char* fmt, uint32_t v) {
  char b[48];
  int n = snprintf(b, sizeof b, fmt, v);
  out.append(b, static_cast<size_t>(n));
}

// BM25: idf = ln((N - df + 0.5) / (df + 0.5)), at least 1e-6 (a term in most documents still
// matches); a posting weighs idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * len / mean len)), len being
// the document's indexed tokens.
constexpr double kK1 = 1.2, kB = 0.75;
constexpr size_t kTopK = 20;
// Bounds are widened by this much so that rounding never prunes a document that would qualify.
constexpr double kSlack = 1.0 + 1e-9;

inline double bm25_idf(uint32_t N, size_t df) {
  double x =
      std::log((static_cast<double>(N) - static_cast<double>(df) + 0.5) / (static_cast<double>(df) + 0.5));
  return x > 1e-6 ? x : 1e-6;
}
inline double bm25_w(double idf, uint32_t tf, uint32_t len, double inv_mean) {
  double t = tf;
  return idf * t * (kK1 + 1.0) / (t + kK1 * (1.0 - kB + kB * static_cast<double>(len) * inv_mean));
}

// Moves c to its first posting at or after position d (galloping, then a binary search).
inline void seek(Scratch::Cursor& c, uint32_t d) {
  if (c.p == c.end || c.p->pos >= d) return;
  size_t step = 1;
  const FtPost* lo = c.p;
  while (step < static_cast<size_t>(c.end - lo) && lo[step].pos < d) {
    lo += step;
    step *= 2;
  }
  const FtPost* hi = step < static_cast<size_t>(c.end - lo) ? lo + step + 1 : c.end;
  c.p = std::lower_bound(lo + 1, hi, d, [](const FtPost& e, uint32_t q) { return e.pos < q; });
}

// Ranks the query's terms by BM25 over the derived lists: the best kTopK positions (score
// descending, position ascending among equal scores) into s.results / s.rscore; returns the number
// of matching documents. Block-max MaxScore: lists are ordered by their bound; the ones whose
// bounds together cannot lift a document above the current k-th score are only probed for
// documents the others bring, and a document whose block bounds cannot beat it is skipped whole.
// A document's score is summed in query order, so pruning never changes a printed score.
size_t rank_bm25(const FullText::Derived& d, uint32_t N, Scratch& s) {
  size_t n = s.qterms.size();
  if (n == 0 || N == 0) return 0;
  double inv_mean = d.total_len ? static_cast<double>(N) / static_cast<double>(d.total_len) : 0.0;
  s.cur.clear();
  for (size_t i = 0; i < n; ++i) {
    const FtTermList& l = d.lists[s.qterms[i]];
    if (l.post.empty()) continue;
    double idf = bm25_idf(N, l.post.size());
    double ub = 0;
    for (const FtBlock& b : l.blocks) ub = std::max(ub, bm25_w(idf, b.max_tf, b.min_len, inv_mean));
    s.cur.push_back({l.post.data(), l.post.data() + l.post.size(), l.blocks.data(), l.post.data(), idf,
                     ub * kSlack, static_cast<uint32_t>(i)});
  }
  n = s.cur.size();
  if (n == 0) return 0;

  // The total: every document of any list.
  size_t count = 0;
  if (n == 1) {
    count = s.cur[0].end - s.cur[0].p;
  } else {
    size_t words = (N + 63) / 64;
    if (s.bits.size() < words) s.bits.resize(words, 0);
    uint32_t lo = UINT32_MAX, hi = 0;
    for (const auto& c : s.cur) {
      for (const FtPost* e = c.p; e != c.end; ++e) s.bits[e->pos >> 6] |= uint64_t{1} << (e->pos & 63);
      lo = std::min(lo, c.p->pos >> 6);
      hi = std::max(hi, (c.end - 1)->pos >> 6);
    }
    for (uint32_t w = lo; w <= hi; ++w) {
      count += static_cast<size_t>(__builtin_popcountll(s.bits[w]));
      s.bits[w] = 0;
    }
  }

  std::sort(s.cur.begin(), s.cur.end(), [](const auto& a, const auto& b) { return a.ub < b.ub; });
  s.cum.assign(n, 0.0);
  for (size_t i = 0; i < n; ++i) s.cum[i] = (i ? s.cum[i - 1] : 0.0) + s.cur[i].ub;
  s.by_order.resize(n);
  for (size_t i = 0; i < n; ++i) s.by_order[i] = static_cast<uint32_t>(i);
  std::sort(s.by_order.begin(), s.by_order.end(),
            [&](uint32_t a, uint32_t b) { return s.cur[a].order < s.cur[b].order; });
  s.contrib.assign(n, -1.0);
  s.heap.clear();
  // Ordered by `better`, the heap keeps its worst entry on top (lower score, or the later position
  // among equal scores).
  auto better = [](const std::pair<double, uint32_t>& a, const std::pair<double, uint32_t>& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  double theta = -1.0;  // a document must score above it to enter (once the heap is full)
  size_t ess = 0;       // lists [ess, n) are essential
  const uint32_t* len = d.doc_len.data();
  for (;;) {
    uint32_t doc = UINT32_MAX;
    for (size_t i = ess; i < n; ++i)
      if (s.cur[i].p != s.cur[i].end && s.cur[i].p->pos < doc) doc = s.cur[i].p->pos;
    if (doc == UINT32_MAX) break;
    bool full = s.heap.size() == kTopK;
    double rest = ess ? s.cum[ess - 1] : 0.0;
    if (full) {
      double bound = rest;
      for (size_t i = ess; i < n; ++i) {
        const auto& c = s.cur[i];
        if (c.p == c.end || c.p->pos != doc) continue;
        const FtBlock& b = c.blocks[(c.p - c.begin) / kFtBlock];
        bound += bm25_w(c.idf, b.max_tf, b.min_len, inv_mean) * kSlack;
      }
      if (bound <= theta) {
        if (ess + 1 == n) {
          // One essential list: nothing in the rest of its block can qualify either.
          auto& c = s.cur[ess];
          size_t next = ((c.p - c.begin) / kFtBlock + 1) * kFtBlock;
          c.p = next < static_cast<size_t>(c.end - c.begin) ? c.begin + next : c.end;
        } else {
          for (size_t i = ess; i < n; ++i)
            if (s.cur[i].p != s.cur[i].end && s.cur[i].p->pos == doc) ++s.cur[i].p;
        }
        continue;
      }
    }
    double partial = 0;
    for (size_t i = ess; i < n; ++i) {
      auto& c = s.cur[i];
      if (c.p == c.end || c.p->pos != doc) continue;
      double w = bm25_w(c.idf, c.p->tf, len[doc], inv_mean);
      s.contrib[i] = w;
      partial += w;
      ++c.p;
    }
    bool pruned = false;
    for (size_t j = ess; j-- > 0;) {
      if (full && (partial + s.cum[j]) * kSlack <= theta) {
        pruned = true;
        break;
      }
      auto& c = s.cur[j];
      seek(c, doc);
      if (c.p != c.end && c.p->pos == doc) {
        double w = bm25_w(c.idf, c.p->tf, len[doc], inv_mean);
        s.contrib[j] = w;
        partial += w;
      }
    }
    double score = 0;
    for (uint32_t i : s.by_order) {
      if (s.contrib[i] >= 0) score += s.contrib[i];
      s.contrib[i] = -1.0;
    }
    if (pruned) continue;
    if (!full) {
      s.heap.push_back({score, doc});
      std::push_heap(s.heap.begin(), s.heap.end(), better);
    } else if (score > theta) {
      std::pop_heap(s.heap.begin(), s.heap.end(), better);
      s.heap.back() = {score, doc};
      std::push_heap(s.heap.begin(), s.heap.end(), better);
    } else {
      continue;
    }
    if (s.heap.size() == kTopK) {
      theta = s.heap.front().first;
      while (ess < n && s.cum[ess] <= theta) ++ess;
      if (ess == n) break;
    }
  }
  std::sort(s.heap.begin(), s.heap.end(), better);  // best first
  for (const auto& [sc, pos] : s.heap) {
    s.results.push_back(pos);
    s.rscore.push_back(sc);
  }
  return count;
}

}  // namespace

// ---- exposed pieces ----

uint32_t ft_term_hash(const char* s, size_t len) {
  uint32_t h = 5381;
  for (size_t i = 0; i < len; ++i) h = h * 33 + static_cast<unsigned char>(s[i]);
  return h;
}

int ft_levenshtein(std::string_view a, std::string_view b, int max) {
  size_t la = a.size(), lb = b.size();
  if ((la > lb ? la - lb : lb - la) > static_cast<size_t>(max)) return max + 1;
  thread_local std::vector<int> row;
  if (row.size() < lb + 1) row.resize(lb + 1);
  for (size_t j = 0; j <= lb; ++j) row[j] = static_cast<int>(j);
  for (size_t i = 1; i <= la; ++i) {
    int diag = row[0];
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= lb; ++j) {
      int up = row[j];
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({up + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[lb];
}

bool ft_title(std::string_view text, std::string_view* title) {
  size_t br = text.find(']');
  if (br == std::string_view::npos) return false;
  size_t s = br + 1;
  while (s < text.size() && text[s] == ' ') ++s;
  std::string_view t = text.substr(s, kTitle);
  for (size_t k = 0; k < t.size(); ++k) {
    if (t[k] != ',' && !(t[k] >= '0' && t[k] <= '9')) continue;
    if (k > 0)
      for (size_t q = k; q-- > 1;)
        if (t[q] == ' ') {
          t = t.substr(0, q);
          break;
        }
    break;
  }
  *title = t;
  return true;
}

void ft_select_top(uint32_t* idx, const float* score, size_t n, size_t top) {
  if (n < 2) return;
  size_t passes = std::min(top, n - 1);
  if (n <= 64) {
    // The documented selection sort, its first passes only.
    for (size_t i = 0; i < passes; ++i) {
      size_t best = i;
      for (size_t j = i + 1; j < n; ++j)
        if (score[idx[j]] > score[idx[best]]) best = j;
      if (best != i) std::swap(idx[i], idx[best]);
    }
    return;
  }
  // Only entries scoring at least the top-th largest score can be selected in the first passes;
  // non-candidates moved by a swap never matter. Candidates are kept in their current order with
  // their current places, so each pass finds the same entry the full pass would.
  thread_local std::vector<float> vals;
  thread_local std::vector<uint64_t> cand;  // (place << 32 | entry)
  vals.resize(n);
  for (size_t k = 0; k < n; ++k) vals[k] = score[idx[k]];
  size_t want = std::min(top, n);
  std::nth_element(vals.begin(), vals.begin() + static_cast<long>(want - 1), vals.end(),
                   std::greater<float>());
  float thr = vals[want - 1];
  cand.clear();
  for (size_t k = 0; k < n; ++k)
    if (score[idx[k]] >= thr) cand.push_back(uint64_t{k} << 32 | idx[k]);
  // The values the passes select, in order.
  std::sort(vals.begin(), vals.begin() + static_cast<long>(want), std::greater<float>());
  size_t head = 0;  // cand[head…] are the candidates not yet selected, in place order
  for (size_t i = 0; i < passes; ++i) {
    float maxv = vals[i];
    size_t m = head;
    while (score[static_cast<uint32_t>(cand[m])] != maxv) ++m;
    uint32_t chosen = static_cast<uint32_t>(cand[m]);
    if ((cand[head] >> 32) == i) {
      // The entry at place i moves to the chosen entry's place.
      if (m != head) cand[m] = (cand[m] & 0xFFFFFFFF00000000ull) | static_cast<uint32_t>(cand[head]);
      ++head;
    } else {
      // A non-candidate sat at place i: it moves out, the chosen entry leaves the candidates.
      cand.erase(cand.begin() + static_cast<long>(m));
    }
    idx[i] = chosen;
  }
}

// ---- derived structures ----

void FullText::Derived::add_id(uint32_t id) {
  if ((id_count + 1) * 2 > ids.size()) {
    std::vector<uint64_t> old;
    old.swap(ids);
    ids.assign(old.empty() ? 1024 : old.size() * 2, 0);
    id_count = 0;
    for (uint64_t v : old)
      if (v) add_id(static_cast<uint32_t>(v - 1));
  }
  size_t mask = ids.size() - 1;
  for (size_t i = (id * 0x9E3779B1u) & mask;; i = (i + 1) & mask) {
    if (ids[i] == uint64_t{id} + 1) return;
    if (ids[i] == 0) {
      ids[i] = uint64_t{id} + 1;
      ++id_count;
      return;
    }
  }
}

void FullText::Derived::add_term(const FtView& v, uint32_t pos) {
  if ((terms + 1) * 2 > slots.size()) {
    std::vector<uint32_t> old;
    old.swap(slots);
    slots.assign(old.empty() ? 4096 : old.size() * 2, kNone);
    for (uint32_t t : old)
      if (t != kNone) {
        size_t mask = slots.size() - 1;
        size_t i = (v.terms[t].hash * 0x9E3779B1u) & mask;
        while (slots[i] != kNone) i = (i + 1) & mask;
        slots[i] = t;
      }
  }
  size_t mask = slots.size() - 1;
  size_t i = (v.terms[pos].hash * 0x9E3779B1u) & mask;
  while (slots[i] != kNone) i = (i + 1) & mask;
  slots[i] = pos;
  ++terms;
}

void FullText::Derived::catch_up(const FtView& v) {
  if (region != v.hdr || created != v.hdr->created) {
    region = v.hdr;
    created = v.hdr->created;
    docs = terms = postings = 0;
    map.clear();
    ids.clear();
    id_count = 0;
    slots.clear();
    lists.clear();
    doc_len.clear();
    total_len = 0;
  }
  uint32_t nd = load(v.hdr->doc_count), nt = load(v.hdr->term_count), np = load(v.hdr->postings_used);
  if (nd == docs && nt == terms && np == postings) return;
  bool sorted = true;
  for (; docs < nd; ++docs) {
    uint64_t e = uint64_t{v.docs[docs].doc_id} << 32 | docs;
    if (!map.empty() && e < map.back()) sorted = false;
    map.push_back(e);
    add_id(v.docs[docs].doc_id);
  }
  if (!sorted) std::sort(map.begin(), map.end());
  while (terms < nt) add_term(v, terms);
  // Postings written by another process (or a file from an earlier run) carry no term number:
  // the lists are read again from the chains.
  rebuild_lists(v);
  postings = np;
}

void FullText::Derived::rebuild_lists(const FtView& v) {
  uint32_t np = load(v.hdr->postings_used);
  lists.assign(terms, FtTermList{});
  doc_len.assign(docs, 0);
  total_len = 0;
  std::vector<FtPost> chain;
  for (uint32_t t = 0; t < terms; ++t) {
    chain.clear();
    uint32_t steps = 0;
    for (uint32_t p = load(v.terms[t].first_posting); p != kNone && p < np && steps < np;
         p = v.postings[p].next, ++steps) {
      // A doc_id stored twice counts at its first record (a place later adds do not move).
      uint32_t pos = map_first(map, v.postings[p].doc_id);
      if (pos != kNone) chain.push_back({pos, v.postings[p].term_freq});
    }
    std::vector<FtPost>& post = lists[t].post;
    post.assign(chain.rbegin(), chain.rend());  // chains run newest first
    if (!std::is_sorted(post.begin(), post.end(), [](FtPost a, FtPost b) { return a.pos < b.pos; }))
      std::sort(post.begin(), post.end(), [](FtPost a, FtPost b) { return a.pos < b.pos; });
    for (const FtPost& e : post) doc_len[e.pos] += e.tf;
  }
  for (uint32_t len : doc_len) total_len += len;
  for (uint32_t t = 0; t < terms; ++t) rebuild_blocks(t);
}

void FullText::Derived::rebuild_blocks(uint32_t term) {
  FtTermList& l = lists[term];
  l.blocks.clear();
  for (size_t i = 0; i < l.post.size(); ++i) {
    uint32_t tf = l.post[i].tf, len = doc_len[l.post[i].pos];
    if (i % kFtBlock == 0) {
      l.blocks.push_back({tf, len});
    } else {
      FtBlock& b = l.blocks.back();
      b.max_tf = std::max(b.max_tf, tf);
      b.min_len = std::min(b.min_len, len);
    }
  }
}

void FullText::Derived::close_posting(uint32_t term) {
  FtTermList& l = lists[term];
  size_t i = l.post.size() - 1;
  uint32_t tf = l.post[i].tf, len = doc_len[l.post[i].pos];
  if (l.blocks.size() <= i / kFtBlock) {
    l.blocks.push_back({tf, len});
  } else {
    FtBlock& b = l.blocks.back();
    b.max_tf = std::max(b.max_tf, tf);
    b.min_len = std::min(b.min_len, len);
  }
}

FullText::Derived* FullText::find_derived(const void* hdr) const {
  for (const auto& d : derived_)
    if (d->region == hdr) return d.get();
  return nullptr;
}

FullText::Derived* FullText::derived_for(const FtView& v) {
  Derived* d = find_derived(v.hdr);
  if (!d) {
    derived_.push_back(std::make_unique<Derived>());
    d = derived_.back().get();
  }
  d->catch_up(v);
  return d;
}

void FullText::drop_derived(const void* hdr) {
  for (auto it = derived_.begin(); it != derived_.end(); ++it)
    if ((*it)->region == hdr) {
      derived_.erase(it);
      return;
    }
}

bool FullText::read_view(std::string_view name, std::shared_lock<FtRwLock>* lk, FtView* v, Derived** d) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    *lk = std::shared_lock(ft_mu_);
    bool ok = resolve_locked(name, false, false, v);
    if (ok) {
      *d = find_derived(v->hdr);
      if (*d && (*d)->current(*v)) return true;
    } else if (!index_find(name)) {
      lk->unlock();
      return false;
    }
    // Unformatted region or derived structures behind: repair under the write lock, then read.
    lk->unlock();
    std::unique_lock w(ft_mu_);
    if (!resolve_locked(name, false, true, v)) return false;
    derived_for(*v);
  }
  lk->unlock();
  return false;
}

void FullText::set_settings(const FtSettings& s) {
  fuzzy_enabled_.store(s.fuzzy_enabled, std::memory_order_relaxed);
  fuzzy_auto_.store(s.fuzzy_auto_suggest, std::memory_order_relaxed);
  fuzzy_max_.store(s.fuzzy_max_distance, std::memory_order_relaxed);
  fuzzy_limit_.store(s.fuzzy_suggestions_limit, std::memory_order_relaxed);
}

void FullText::set_doc_lookup(FtDocLookup fn) {
  doc_lookup_.store(fn, std::memory_order_release);
}

// ---- add ----

int FullText::add(std::string_view index, uint32_t doc_id, std::string_view text) {
  if (!has_base() || text.empty() || index.empty()) return -1;
  std::unique_lock lock(ft_mu_);
  FtView v;
  if (!resolve_locked(index, true, true, &v)) return -1;
  Derived* d = derived_for(v);
  IndexHeader* h = v.hdr;
  // Capacity first: a refused add leaves the pool as it was.
  if (h->doc_count >= h->max_docs) return -1;
  if (uint64_t{h->pool_used} + text.size() + 1 > h->pool_size) return -1;
  uint32_t off = h->pool_used;
  memcpy(v.pool + off, text.data(), text.size());
  v.pool[off + text.size()] = 0;
  publish(h->pool_used, static_cast<uint32_t>(off + text.size() + 1));
  uint32_t pos = h->doc_count;
  DocRecord& rec = v.docs[pos];
  rec.doc_id = doc_id;
  rec.text_offset = off;
  rec.text_length = static_cast<uint32_t>(text.size());
  rec.reserved0 = kNone;
  rec.reserved1 = 0;
  rec.added = time(nullptr);
  publish(h->doc_count, pos + 1);
  bool stored_before = d->has_id(doc_id);
  uint64_t entry = uint64_t{doc_id} << 32 | pos;
  if (d->map.empty() || entry > d->map.back())
    d->map.push_back(entry);
  else
    d->map.insert(std::upper_bound(d->map.begin(), d->map.end(), entry), entry);
  d->add_id(doc_id);
  d->docs = pos + 1;
  d->doc_len.push_back(0);
  d->touched.clear();
  // The place this doc_id's postings take in the lists: its first record.
  uint32_t lpos = stored_before ? map_first(d->map, doc_id) : pos;
  auto list_entry = [&](uint32_t term) -> FtPost* {
    std::vector<FtPost>& post = d->lists[term].post;
    if (!stored_before) return &post.back();
    auto it =
        std::lower_bound(post.begin(), post.end(), lpos, [](FtPost a, uint32_t p) { return a.pos < p; });
    return it != post.end() && it->pos == lpos ? &*it : nullptr;
  };

  std::string_view lang = field(h->language, sizeof h->language);
  const FtAnalyzer* an = ft_analyzer_for(lang);
  FtTokens& tok = add_tokens_[0];
  // Every token of the text, in batches of the tokenizer's list size.
  size_t at = 0;
  while (at < text.size()) {
    int n = ft_tokenize_from(text.data(), text.size(), &at, tok);
    if (n == 0) break;
    if (an)
      for (int i = 0; i < n; ++i) an->normalize(tok[i]);
    for (int i = 0; i < n; ++i) {
      const char* t = tok[i];
      if (an && an->stop(t)) continue;
      size_t len = strlen(t);
      if (len == 0) continue;
      uint32_t hash = ft_term_hash(t, len);
      uint32_t term = d->find_term(v, hash, t, len);
      if (term == kNone) {
        if (h->term_count >= h->max_terms || uint64_t{h->pool_used} + len + 1 > h->pool_size) continue;
        uint32_t soff = h->pool_used;
        memcpy(v.pool + soff, t, len + 1);
        publish(h->pool_used, static_cast<uint32_t>(soff + len + 1));
        term = h->term_count;
        TermRecord& tr = v.terms[term];
        uint32_t b = hash % kBucketCount;
        tr.hash = hash;
        tr.string_offset = soff;
        tr.length = static_cast<uint32_t>(len);
        tr.first_posting = kNone;
        tr.doc_freq = 0;
        tr.next_in_bucket = v.buckets[b];
        publish(h->term_count, term + 1);
        publish(v.buckets[b], term);  // linked last
        d->add_term(v, term);
        d->lists.emplace_back();
      }
      TermRecord& tr = v.terms[term];
      // The newest posting is this document's when an earlier token of this call made it; older
      // postings of this doc_id exist only when it was stored before this call.
      uint32_t p = tr.first_posting;
      bool found = false;
      if (p != kNone && p < h->postings_used && v.postings[p].doc_id == doc_id) {
        found = true;
      } else if (stored_before) {
        uint32_t steps = 0;
        for (; p != kNone && p < h->postings_used && steps < h->postings_used;
             p = v.postings[p].next, ++steps)
          if (v.postings[p].doc_id == doc_id) {
            found = true;
            break;
          }
      }
      if (found) {
        ++v.postings[p].term_freq;
        if (FtPost* e = list_entry(term)) {
          ++e->tf;
          ++d->doc_len[lpos];
          ++d->total_len;
        }
        if (stored_before) d->touched.push_back(term);
        continue;
      }
      if (h->postings_used >= h->max_postings) continue;
      uint32_t np = h->postings_used;
      v.postings[np] = PostingRecord{doc_id, 1, tr.first_posting};
      publish(h->postings_used, np + 1);
      publish(tr.first_posting, np);  // linked last
      ++tr.doc_freq;
      std::vector<FtPost>& post = d->lists[term].post;
      if (!stored_before || post.empty() || post.back().pos < lpos)
        post.push_back({lpos, 1});
      else
        post.insert(
            std::lower_bound(post.begin(), post.end(), lpos, [](FtPost a, uint32_t q) { return a.pos < q; }),
            FtPost{lpos, 1});
      ++d->doc_len[lpos];
      ++d->total_len;
      d->touched.push_back(term);
    }
  }
  // Block bounds from the final term frequencies and length of the document. An earlier record of
  // the same doc_id grew (or a posting went into the middle of a list): those terms' blocks anew.
  if (stored_before) {
    std::sort(d->touched.begin(), d->touched.end());
    d->touched.erase(std::unique(d->touched.begin(), d->touched.end()), d->touched.end());
    for (uint32_t t : d->touched) d->rebuild_blocks(t);
  } else {
    for (uint32_t t : d->touched) d->close_posting(t);
  }
  d->postings = h->postings_used;
  sync_registry_counts(index, h->doc_count, h->term_count);
  return 0;
}

// ---- search ----

FtSearchResult FullText::search(std::string_view index, std::string_view query) {
  Scratch& s = scratch();
  s.out.clear();
  if (!has_base()) {
    s.out.append(kEmpty);
    return {s.out, false};
  }
  std::shared_lock<FtRwLock> lk;
  FtView v;
  Derived* d = nullptr;
  if (!read_view(index, &lk, &v, &d)) {
    s.out.append(kNotFound);
    return {s.out, false};
  }
  const IndexHeader* h = v.hdr;
  uint32_t N = d->docs;
  FtTokens& tok = s.tokens[0];
  int n = query.empty() ? 0 : ft_tokenize(query.data(), query.size(), tok);
  if (n == 0 || N == 0) {
    s.out.append(kEmpty);
    return {s.out, false};
  }
  const FtAnalyzer* an = ft_analyzer_for(field(h->language, sizeof h->language));
  if (an)
    for (int i = 0; i < n; ++i) an->normalize(tok[i]);

  // The query's terms in token order (a token given twice counts twice).
  s.qterms.clear();
  for (int i = 0; i < n; ++i) {
    const char* t = tok[i];
    if (an && an->stop(t)) continue;
    size_t len = strlen(t);
    if (len == 0) continue;
    uint32_t term = d->find_term(v, ft_term_hash(t, len), t, len);
    if (term != kNone) s.qterms.push_back(term);
  }
  size_t count = 0;
  uint32_t used = load(h->postings_used);
  s.results.clear();
  s.rscore.clear();
  if (scoring_locked(index) == FtScoring::kBm25) {
    count = rank_bm25(*d, N, s);
  } else {
    if (s.score.size() < N) s.score.resize(N, 0.0f);
    s.touched.clear();
    float* score = s.score.data();
    auto accumulate = [&](uint32_t pos, float add) {
      float before = score[pos];
      float after = before + add;
      if (before == 0.0f && after > 0.0f) s.touched.push_back(pos);
      score[pos] = after;
    };
    // Without a doc_id stored twice a posting's document is its list entry's position; otherwise
    // the documented binary search decides which record a posting scores.
    bool by_list = d->id_count == N;
    for (uint32_t term : s.qterms) {
      const TermRecord& tr = v.terms[term];
      uint32_t df = tr.doc_freq;
      float idf = df == 0 ? static_cast<float>(std::log(static_cast<double>(static_cast<float>(N))))
                          : static_cast<float>(std::log(
                                static_cast<double>(static_cast<float>(N) / static_cast<float>(df))));
      if (by_list) {
        for (const FtPost& e : d->lists[term].post) accumulate(e.pos, weight(e.tf) * idf);
        continue;
      }
      uint32_t steps = 0;
      for (uint32_t p = load(tr.first_posting); p != kNone && p < used && steps < used;
           p = v.postings[p].next, ++steps) {
        const PostingRecord& pr = v.postings[p];
        uint32_t pos = map_find(d->map, N, pr.doc_id);
        if (pos != kNone) accumulate(pos, weight(pr.term_freq) * idf);
      }
    }
    // Positions with a score, in position order.
    if (s.touched.size() * 16 > N) {
      for (uint32_t p = 0; p < N; ++p)
        if (score[p] > 0.0f) s.results.push_back(p);
    } else {
      s.results.assign(s.touched.begin(), s.touched.end());
      std::sort(s.results.begin(), s.results.end());
    }
    count = s.results.size();
    ft_select_top(s.results.data(), score, count, kShown);
    for (size_t k = 0; k < std::min(count, kShown); ++k) s.rscore.push_back(score[s.results[k]]);
    for (uint32_t p : s.touched) score[p] = 0.0f;
  }
  size_t shown = std::min(count, kShown);
  if (s.out.capacity() < (shown + 16) * 256) s.out.reserve((shown + 16) * 256);
  s.out.append("{\"results\":[");
  for (size_t k = 0; k < shown; ++k) {
    uint32_t pos = s.results[k];
    const DocRecord& dr = v.docs[pos];
    char b[96];
    int m = snprintf(b, sizeof b, "%s{\"id\":%u,\"score\":%.4f,\"snippet\":\"", k ? "," : "", dr.doc_id,
                     s.rscore[k]);
    s.out.append(b, static_cast<size_t>(m));
    append_text(s.out, pool_text(v, dr.text_offset, dr.text_length), kSnippet);
    s.out.append("\"}");
  }
  put_u32(s.out, "],\"total\":%u", static_cast<uint32_t>(count));

  int limit = fuzzy_limit_.load(std::memory_order_relaxed);
  if (count == 0 && fuzzy_enabled_.load(std::memory_order_relaxed) &&
      fuzzy_auto_.load(std::memory_order_relaxed) && d->terms >= 1 && limit >= 1) {
    int maxd = fuzzy_max_.load(std::memory_order_relaxed);
    s.cands.clear();
    size_t collected = 0, lim = static_cast<size_t>(limit);
    for (uint32_t t = 0; t < d->terms && collected < lim; ++t) {
      const TermRecord& tr = v.terms[t];
      std::string_view str = pool_text(v, tr.string_offset, tr.length);
      int dist = ft_levenshtein(query, str, maxd);
      if (dist < 1 || dist > maxd || tr.first_posting == kNone || tr.doc_freq == 0) continue;
      uint32_t steps = 0;
      for (uint32_t p = tr.first_posting; collected < lim && p != kNone && p < used && steps < used;
           p = v.postings[p].next, ++steps) {
        uint32_t pos = map_first(d->map, v.postings[p].doc_id);
        if (pos == kNone) continue;
        const DocRecord& dr = v.docs[pos];
        std::string_view title;
        if (!ft_title(pool_text(v, dr.text_offset, dr.text_length), &title)) continue;
        if (title.size() <= 3) continue;
        bool dup = false;
        for (const auto& c : s.cands)
          if (c.word == title) dup = true;
        if (dup) continue;
        s.cands.push_back({title, dist, dr.doc_id});
        ++collected;
      }
    }
    for (size_t i = 0; i + 1 < collected; ++i)
      for (size_t j = i + 1; j < collected; ++j)
        if (s.cands[j].dist < s.cands[i].dist) std::swap(s.cands[i], s.cands[j]);
    FtDocLookup lookup = doc_lookup_.load(std::memory_order_acquire);
    s.out.append(",\"suggestions\":[");
    for (size_t i = 0; i < collected; ++i) {
      const auto& c = s.cands[i];
      put_u32(s.out, i ? ",{\"doc_id\":%u,\"word\":\"" : "{\"doc_id\":%u,\"word\":\"", c.doc_id);
      append_text(s.out, c.word, kTitle);
      put_u32(s.out, "\",\"distance\":%u", static_cast<uint32_t>(c.dist));
      s.data.clear();
      char id[16];
      snprintf(id, sizeof id, "%u", c.doc_id);
      if (lookup && lookup(index, id, &s.data)) {
        s.out.append(",\"data\":");
        s.out.append(s.data);
      }
      s.out.push_back('}');
    }
    s.out.push_back(']');
  }
  s.out.push_back('}');
  std::atomic_ref<uint32_t>(v.hdr->hits).fetch_add(1, std::memory_order_relaxed);
  return {s.out, true};
}

// ---- stats, counts, walks ----

int FullText::stats(std::string_view index, std::string* out) {
  if (index.empty() || !has_base()) {
    *out = "{\"error\":\"FT not initialized\"}";
    return -1;
  }
  std::shared_lock<FtRwLock> lk;
  FtView v;
  Derived* d = nullptr;
  if (!read_view(index, &lk, &v, &d)) {
    *out = "{\"error\":\"Index not found\"}";
    return -1;
  }
  const IndexHeader* h = v.hdr;
  char lang[9] = {}, path[513] = {};
  memcpy(lang, h->language, 8);
  memcpy(path, h->file_path, 512);
  std::string name(index);
  JsonText t(512);
  t.add("{\"index\":\"");
  t.escaped(name.c_str());
  t.add(
      "\",\"doc_count\":%u,\"term_count\":%u,\"postings_used\":%u,\"hits\":%u,\"misses\":%u,\"max_docs\":%u,"
      "\"max_terms\":%u,\"max_postings\":%u,\"language\":\"",
      load(h->doc_count), load(h->term_count), load(h->postings_used), load(h->hits), h->misses, h->max_docs,
      h->max_terms, h->max_postings);
  t.escaped(lang);
  if (v.mapped) {
    t.add("\",\"storage\":\"MMAP\",\"mmap_file\":\"");
    t.escaped(path);
    t.add("\"");
  } else {
    t.add("\",\"storage\":\"SHM\"");
  }
  // Only an index that ranks otherwise than by default says so: the default form is unchanged.
  t.add(scoring_locked(index) == FtScoring::kBm25 ? ",\"scoring\":\"bm25\"}" : "}");
  *out = t.str();
  return out->empty() ? -1 : 0;
}

uint32_t FullText::doc_count(std::string_view index) {
  if (!has_base()) return 0;
  std::shared_lock<FtRwLock> lk;
  FtView v;
  Derived* d = nullptr;
  if (!read_view(index, &lk, &v, &d)) return 0;
  return load(v.hdr->doc_count);
}

int FullText::for_each_doc(std::string_view index,
                           const std::function<void(uint32_t doc_id, std::string_view text)>& fn) {
  if (!has_base()) return -1;
  std::shared_lock<FtRwLock> lk;
  FtView v;
  Derived* d = nullptr;
  if (!read_view(index, &lk, &v, &d)) return -1;
  uint32_t n = load(v.hdr->doc_count);
  for (uint32_t i = 0; i < n; ++i)
    fn(v.docs[i].doc_id, pool_text(v, v.docs[i].text_offset, v.docs[i].text_length));
  return 0;
}
