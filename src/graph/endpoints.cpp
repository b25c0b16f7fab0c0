/*
 * Serves the graph store over HTTP: lookups and traversals under /api/graph/, plus admin routes
 * that add, import, export, delete and clear. A handler takes its parameters from the URL or a
 * JSON body, reads the graph inside a graph_store().read callback or calls a graph_* function, and
 * normally builds its JSON in the worker's body buffer, from which the answer is sent. HTTP errors
 * are set on the Answer, while the handlers themselves return 0. Node texts are views used only
 * within the callback, and strings from a JSON body are views that need the parsed document alive.
 */
#include "graph/endpoints.h"

#include <json-c/json.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/c_ptr.h"
#include "common/mapped_file.h"
#include "common/utf8.h"
#include "core/config.h"
#include "graph/graph_store.h"
#include "graph/traversal.h"
#include "wire/request.h"

using graph_format::EdgeRecord;
using graph_format::NodeRecord;

namespace {

using TokenerPtr = CPtr<json_tokener, json_tokener_free>;

constexpr std::string_view kPrefix = "/api/graph/";
constexpr size_t kQueryRead = 4095;   // the query route reads at most this much of the query
constexpr size_t kPublicIdCap = 128;  // "id=" values are cut to 127 characters
constexpr size_t kAdminIdCap = 64;    // admin "?id=" values: at most 63 characters
constexpr int kMaxFilters = 32;
constexpr int kEdgeList = 100;            // edges listed by the edges routes
constexpr size_t kShrinkAbove = 4 << 20;  // a worker's answer buffer is given back above this
constexpr uint64_t kMinImportBound = 64ull << 20;
constexpr int kPropsSerialize = JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE;

// Each worker builds its answers in its own buffer, kept between requests: the body is sent from it
// right after the endpoint returns, on the same thread. It grows for a long answer (the list is never
// cut) and is given back on the next request when it grew past kShrinkAbove.
std::string& body_buffer() {
  // There is one buffer per thread, so a second call while an answer is being built wipes what is
  // already in it. Take the reference once per request and pass it down to the helpers.
  thread_local std::string b;
  // clear() would keep the capacity, so the swap with an empty string is what returns the memory.
  // A buffer that grew to 9 MB is released here and starts again at 1 MiB, while one of 3 MB is
  // kept as it is.
  if (b.capacity() > kShrinkAbove) std::string().swap(b);
  if (b.capacity() < (1u << 20)) b.reserve(1u << 20);
  b.clear();
  return b;
}

void appendf(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* fmt, ...) {
  // Output beyond 159 bytes is cut, because vsnprintf returns the full length and the append takes
  // at most the buffer less its NUL. Use this only for short text and numbers. Ids, relations and
  // node texts have no such bound here and are appended directly.
  char buf[160];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) out->append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

void json_answer(Answer* a, std::string_view body, bool counted) {
  a->status(200);
  a->type("application/json");
  if (counted) a->content_length();
  a->body_view(body);
}

// The raw value of NAME= at the start of `query` or right after an "&"; false when absent.
bool param(std::string_view query, std::string_view name, std::string_view* out) {
  // The bound is <= so that an empty query or one ending in "&" gives one last empty piece; substr
  // at size() is still valid. After the final piece, at becomes size() + 1 and the loop ends. The
  // first match wins, and the "=" test keeps "limit" from matching "limits=5".
  for (size_t at = 0; at <= query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view p = query.substr(at, end - at);
    if (p.size() > name.size() && p.substr(0, name.size()) == name && p[name.size()] == '=') {
      *out = p.substr(name.size() + 1);
      return true;
    }
    at = end + 1;
  }
  return false;
}

// Percent-decoded value of a parameter into buf (cap bytes, NUL-terminated); false when absent.
bool decoded(std::string_view query, std::string_view name, char* buf, size_t cap, std::string_view* out) {
  std::string_view raw;
  // A parameter that is present but empty returns true with an empty view, so callers that need a
  // value must also test empty(). When it is absent, buf and *out are left untouched.
  if (!param(query, name, &raw)) return false;
  *out = std::string_view(buf, percent_decode(raw, buf, cap));
  return true;
}

long long decoded_int(std::string_view query, std::string_view name, long long def) {
  char buf[32];
  std::string_view v;
  if (!decoded(query, name, buf, sizeof buf, &v)) return def;
  // The default covers only an absent parameter. Text without a leading number gives 0, "12x"
  // gives 12, and a value out of range saturates, so callers clamp the result: "limit=abc" becomes
  // 0 and then 1, not the default of 100.
  return std::strtoll(buf, nullptr, 10);
}

long long clamp(long long v, long long lo, long long hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

// ---- query route ----

struct Filter {
  // Both views point into the arena on query_route's stack, so a Filter must not outlive that
  // call.
  std::string_view key_pattern;  // "\"key\":"
  std::string_view value;
  bool always = false;  // no ":" in the filter
};

// The end test must come first, since p may be one past the last character. This check keeps an
// unquoted 12 from matching the start of 123.
bool value_ends(const char* p, const char* end) {
  return p == end || *p == ',' || *p == '}' || *p == ']' || *p == ' ' || *p == '\t' || *p == '\n' ||
         *p == '\r';
}

// "key":"value", "key": "value", or the unquoted "key":value / "key": value ending at a ",", "}", "]",
// white space or the end of the text.
bool filter_holds(const Filter& f, std::string_view text) {
  if (f.always) return true;
  const char* end = text.data() + text.size();
  for (size_t at = 0;;) {
    size_t hit = text.find(f.key_pattern, at);
    if (hit == std::string_view::npos) return false;
    // A key can occur more than once, for example in a nested object, so a failed comparison
    // resumes the search one byte further on. The text is searched and not parsed, which means
    // that a match at any nesting depth counts.
    at = hit + 1;
    const char* p = text.data() + hit + f.key_pattern.size();
    // Pass 0 compares right after the colon and pass 1 after exactly one blank. Two blanks do not
    // match. The length tests come before each memcmp so that a value longer than the remaining
    // text is not compared past its end.
    for (int space = 0; space < 2; ++space) {
      if (space == 1) {
        if (p == end || *p != ' ') break;
        ++p;
      }
      size_t left = static_cast<size_t>(end - p);
      const std::string_view& v = f.value;
      if (left >= v.size() + 2 && *p == '"' && std::memcmp(p + 1, v.data(), v.size()) == 0 &&
          p[v.size() + 1] == '"')
        return true;
      if (left >= v.size() && std::memcmp(p, v.data(), v.size()) == 0 && value_ends(p + v.size(), end))
        return true;
    }
  }
}

// The number after "sort": (blanks skipped); 0 when absent, not numeric or not finite.
double sort_value(std::string_view pattern, std::string_view text) {
  size_t hit = text.find(pattern);
  if (hit == std::string_view::npos) return 0;
  const char* p = text.data() + hit + pattern.size();
  while (*p == ' ') ++p;  // the pool text is NUL-terminated
  char* stop = nullptr;
  double d = std::strtod(p, &stop);
  // Replacing NaN and infinity with 0 is needed for the sort, since a NaN compares false both ways
  // and would break the strict ordering that partial_sort requires. Nodes without the key rank as
  // 0, so they fall between negative and positive values. A quoted number also counts as 0,
  // because strtod stops at the quote.
  return stop == p || !std::isfinite(d) ? 0 : d;
}

// The text is a view obtained from the GraphView, so entries are meaningful only inside the read
// callback that filled them. The page vector keeps its storage between requests, but its old
// entries are cleared before use.
struct PageEntry {
  uint32_t index;
  double value;
  std::string_view text;
};

int query_route(std::string_view query, Answer* a) {
  if (query.size() > kQueryRead) query = query.substr(0, kQueryRead);
  // Decoded values never outgrow their raw text: the arena holds every value and pattern.
  char arena[2 * kQueryRead + 8 * kMaxFilters + 64];
  // A filter is stored twice, whole and as a key pattern, hence the doubled query size. With r raw
  // bytes it needs at most r + 1 for the copy and r + 3 for the pattern: "kind:tool" takes 10 + 8
  // = 18 bytes, within the 2 * 9 + 8 allowed. The extra 64 bytes cover the quotes, colon and NULs
  // of type and sort.
  size_t used = 0;
  auto keep = [&](std::string_view raw, std::string_view before, std::string_view after) -> std::string_view {
    char* at = arena + used;
    std::memcpy(at, before.data(), before.size());
    size_t n =
        percent_decode(raw, at + before.size(), sizeof arena - used - before.size() - after.size() - 1);
    std::memcpy(at + before.size() + n, after.data(), after.size());
    size_t len = before.size() + n + after.size();
    at[len] = '\0';
    used += len + 1;
    return {at, len};
  };

  std::string_view type, sort, raw;
  bool has_type = param(query, "type", &raw);
  // The type is matched as plain text anywhere in the node's text, not against a particular key.
  // An empty "type=" is found in every text and so filters nothing.
  if (has_type) type = keep(raw, "", "");
  bool has_sort = param(query, "sort", &raw) && !raw.empty();
  if (has_sort) sort = keep(raw, "\"", "\":");
  bool desc = param(query, "sort_dir", &raw) && raw == "desc";
  long long limit = clamp(decoded_int(query, "limit", 100), 1, 1000);
  // The bounds keep limit + offset from overflowing: 2^62 + 1000 still fits a signed 64-bit value.
  // A negative offset shortens the page, so limit 100 with offset -10 yields the first 90 matches,
  // and offset -100 or lower yields none.
  long long offset = clamp(decoded_int(query, "offset", 0), -(1ll << 62), 1ll << 62);

  Filter filters[kMaxFilters];
  int nf = 0;
  // param() returns only the first occurrence, so repeated "filter=" parameters are collected by
  // this loop. A node must satisfy all of them. Those after the first kMaxFilters are ignored.
  for (size_t at = 0; at < query.size() && nf < kMaxFilters;) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view p = query.substr(at, end - at);
    at = end + 1;
    if (p.substr(0, 7) != "filter=") continue;
    std::string_view whole = keep(p.substr(7), "", "");
    Filter& f = filters[nf++];
    // The split is at the first colon of the decoded text, so an encoded %3A also separates, and
    // the value may contain further colons: "ref:a:b" has the key ref and the value a:b.
    size_t colon = whole.find(':');
    if (colon == std::string_view::npos) {
      f.always = true;
      continue;
    }
    // The pattern is built by hand because whole is already decoded, and passing it through keep()
    // would decode any remaining percent sequence a second time. For the key kind, colon is 4 and
    // the pattern "kind": has 4 + 3 = 7 bytes; advancing by colon + 4 leaves one byte spare.
    char* kp = arena + used;
    kp[0] = '"';
    std::memcpy(kp + 1, whole.data(), colon);
    std::memcpy(kp + 1 + colon, "\":", 2);
    f.key_pattern = std::string_view(kp, colon + 3);
    used += colon + 4;
    f.value = whole.substr(colon + 1);
  }

  thread_local std::vector<PageEntry> page;
  page.clear();
  std::string& body = body_buffer();
  long long total = 0;
  // The body is written inside the callback because the page entries refer to texts of this view.
  // Moving the output after read() would use those views once the read has ended.
  graph_store().read([&](const GraphView& v) {
    const long long want = limit + offset;
    if (v.node_count() > 0 && want > 0) {
      std::string_view text;
      // Without sort= the scan stops once the page is full. With it every match is a candidate:
      // the best limit + offset of them are kept, ordered, and the page cut from those.
      long long matched = 0;
      for (uint32_t i = 0; i < v.node_count() && (has_sort || matched < want); ++i) {
        if (!v.text(v.node(i)->data_offset, &text)) continue;
        if (has_type && text.find(type) == std::string_view::npos) continue;
        bool ok = true;
        for (int k = 0; k < nf && ok; ++k) ok = filter_holds(filters[k], text);
        if (!ok) continue;
        if (has_sort)
          page.push_back({i, sort_value(sort, text), text});
        else if (matched >= offset)
          page.push_back({i, 0.0, text});
        // Matches before the offset are counted without being stored, so matched drives both the
        // page start and the stop condition of the unsorted scan.
        ++matched;
      }
      // The reported total is capped at limit + offset and is not the number of matches in the
      // graph. With limit 10, offset 20 and 500 matches it is 30 whether sorted or not, which
      // keeps the two modes consistent although only the sorted one scans every node.
      total = std::min(matched, want);
    }
    // Equal values stay in node order (the index breaks ties).
    if (has_sort && !page.empty()) {
      auto before = [desc](const PageEntry& x, const PageEntry& y) {
        if (x.value != y.value) return desc ? x.value > y.value : x.value < y.value;
        return x.index < y.index;
      };
      // Only the first limit + offset entries need ordering. With limit 10, offset 20 and 25
      // matches, keep is 25 and from is 20, leaving 5 entries. The tail is erased before the head
      // because erasing the head first would shift the position that keep refers to.
      size_t keep = static_cast<size_t>(std::min<long long>(want, static_cast<long long>(page.size())));
      std::partial_sort(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(keep), page.end(), before);
      size_t from =
          static_cast<size_t>(std::min<long long>(offset < 0 ? 0 : offset, static_cast<long long>(keep)));
      page.erase(page.begin() + static_cast<std::ptrdiff_t>(keep), page.end());
      page.erase(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(from));
    }
    body.append("{\"results\":[");
    for (size_t k = 0; k < page.size(); ++k) {
      // The id here is made from the node's index, unlike the other routes, which print the stored
      // id. The node text is inserted unescaped as a JSON value, so the answer is valid JSON only
      // if the stored text is.
      appendf(&body, "%s{\"id\":\"node_%u\",\"properties\":", k ? "," : "", page[k].index);
      body.append(page[k].text);
      body.push_back('}');
    }
  });
  appendf(&body, "],\"total\":%lld,\"limit\":%lld,\"offset\":%lld}\n", total, limit, offset);
  a->json(body);
  return 0;
}

// ---- node, edges, stats ----

void write_edge(const GraphView& v, uint32_t e, std::string* body) {
  const EdgeRecord* r = v.edge(e);
  const NodeRecord* f = r ? v.node(r->from) : nullptr;
  const NodeRecord* t = r ? v.node(r->to) : nullptr;
  // An edge whose record or either end cannot be resolved is still listed, by its index, so the
  // array has an entry for each edge visited.
  if (!f || !t) return appendf(body, "{\"edge_index\":%u}", e);
  body->append("{\"from\":\"");
  graph_json_escape(v.id(*f), body);
  body->append("\",\"to\":\"");
  graph_json_escape(v.id(*t), body);
  body->append("\",\"relation\":\"");
  graph_json_escape(v.relation(*r), body);
  body->append("\"}");
}

// {"id":"…","properties":…} (+ "\n" when `lf`); false when the node or its text is missing.
bool node_body(std::string_view id, bool lf, std::string* body) {
  return graph_store().read([&](const GraphView& v) {
    int64_t i = v.lookup(id);
    std::string_view text;
    // Both checks come before the first append, so on false the buffer is still empty. A node that
    // exists without a text is reported as missing, just like an unknown id.
    if (i < 0 || !v.text(v.node(static_cast<uint32_t>(i))->data_offset, &text)) return false;
    body->append("{\"id\":\"");
    graph_json_escape(id, body);
    body->append("\",\"properties\":");
    body->append(text);
    body->append(lf ? "}\n" : "}");
    return true;
  });
}

void edges_body(std::string_view id, int dir, std::string* body) {
  body->append("{\"id\":\"");
  graph_json_escape(id, body);
  body->append("\",\"edges\":[");
  uint32_t total = graph_store().read([&](const GraphView& v) -> uint32_t {
    int64_t i = v.lookup(id);
    // An unknown id is not an error here: the answer is an empty list with total 0, where
    // node_body makes its callers send a 404.
    if (i < 0) return 0;
    const NodeRecord& n = *v.node(static_cast<uint32_t>(i));
    int listed = 0;
    v.for_each_edge(n, dir, [&](uint32_t e, const EdgeRecord&) {
      if (listed) body->push_back(',');
      write_edge(v, e, body);
      // Returning false ends the walk after kEdgeList edges. The total comes from the node's own
      // counter instead, so a node with 250 outgoing edges shows 100 of them and a total of 250.
      return ++listed < kEdgeList;
    });
    return dir == 0 ? n.out_count : n.in_count;
  });
  appendf(body, "],\"total\":%u}\n", total);
}

void stats_body(std::string* body) {
  GraphStats s = graph_stats();
  appendf(body, "{\"nodes\":%u,\"edges\":%u,\"data_pool_used\":%u}\n", s.nodes, s.edges, s.data_pool_used);
}

// ---- traversals ----

int direction_of(std::string_view query) {
  // The wide value is compared before the cast, so a huge number cannot wrap round to 1 or 2.
  // Everything else, text included, falls back to 0.
  long long d = decoded_int(query, "direction", 0);
  return d == 1 || d == 2 ? static_cast<int>(d) : 0;
}

int neighborhood_route(std::string_view query, Answer* a) {
  char idbuf[kPublicIdCap];
  std::string_view id;
  if (!decoded(query, "id", idbuf, sizeof idbuf, &id) || id.empty())
    return a->error(400, "Missing id parameter"), 0;
  int depth = static_cast<int>(clamp(decoded_int(query, "depth", 1), 1, 6));
  int dir = direction_of(query);
  uint32_t limit = static_cast<uint32_t>(clamp(decoded_int(query, "limit", 1000), 1, 100000));
  std::string& body = body_buffer();
  TraversalScratch& s = traversal_scratch();
  bool found = graph_store().read([&](const GraphView& v) {
    int64_t start = v.lookup(id);
    if (start < 0) return false;
    // The limit does not shorten the search: the traversal covers the full depth, and only the
    // listing is cut, so total still reports every node reached.
    int reached = graph_bfs(v, static_cast<uint32_t>(start), depth, dir, &s);
    body.append("{\"id\":\"");
    graph_json_escape(v.id(*v.node(static_cast<uint32_t>(start))), &body);
    appendf(&body, "\",\"depth\":%d,\"nodes\":[", depth);
    uint32_t n = static_cast<uint32_t>(s.order.size());
    // Position 0 of the order is the start node, which is neither listed nor counted. The order
    // must therefore hold at least that entry, or the unsigned n - 1 would wrap.
    uint32_t shown = std::min(n - 1, limit);
    // level_end[d] is the position just past the last node of depth d. With ends 1, 4, 9,
    // positions 1 to 3 have depth 1 and position 4 moves d to 2. The test d < reached stops the
    // walk at the last level.
    int d = 1;
    for (uint32_t k = 1; k <= shown; ++k) {
      while (d < reached && k >= s.level_end[d]) ++d;
      body.append(k > 1 ? ",{\"id\":\"" : "{\"id\":\"");
      graph_json_escape(v.id(*v.node(s.order[k])), &body);
      appendf(&body, "\",\"depth\":%d}", d);
    }
    appendf(&body, "],\"total\":%u}\n", n - 1);
    return true;
  });
  if (!found) return a->error(404, "Node not found"), 0;
  a->json(body);
  return 0;
}

int path_route(std::string_view query, Answer* a) {
  char fbuf[kPublicIdCap], tbuf[kPublicIdCap];
  std::string_view from, to;
  if (!decoded(query, "from", fbuf, sizeof fbuf, &from) || !decoded(query, "to", tbuf, sizeof tbuf, &to) ||
      from.empty() || to.empty())
    return a->error(400, "Missing from or to parameter"), 0;
  // The upper bound must stay tied to kMaxDepth, because the path array below has kMaxDepth + 1
  // slots: a path of n edges has n + 1 nodes.
  int max_depth = static_cast<int>(clamp(decoded_int(query, "max_depth", 6), 1, TraversalScratch::kMaxDepth));
  int dir = direction_of(query);
  std::string& body = body_buffer();
  TraversalScratch& s = traversal_scratch();
  bool found = graph_store().read([&](const GraphView& v) {
    int64_t x = v.lookup(from), y = v.lookup(to);
    if (x < 0 || y < 0) return false;
    uint32_t path[TraversalScratch::kMaxDepth + 1];
    int len =
        graph_shortest_path(v, static_cast<uint32_t>(x), static_cast<uint32_t>(y), max_depth, dir, &s, path);
    body.append("{\"from\":\"");
    graph_json_escape(v.id(*v.node(static_cast<uint32_t>(x))), &body);
    body.append("\",\"to\":\"");
    graph_json_escape(v.id(*v.node(static_cast<uint32_t>(y))), &body);
    appendf(&body, "\",\"length\":%d,\"path\":[", len);
    // The loop includes len because a path has one more node than edges. Length 0 prints a single
    // id, and a negative length prints an empty list while the answer is still a 200.
    for (int k = 0; k <= len; ++k) {
      body.append(k ? ",\"" : "\"");
      graph_json_escape(v.id(*v.node(path[k])), &body);
      body.push_back('"');
    }
    body.append("]}\n");
    return true;
  });
  if (!found) return a->error(404, "Node not found"), 0;
  a->json(body);
  return 0;
}

// ---- admin helpers ----

// The admin "?id=" value: up to the next blank or "&", at most 63 characters, not decoded.
bool admin_id(std::string_view path, std::string_view* out) {
  // The search includes the "?", so id must be the first parameter: "?direction=1&id=x" is treated
  // as having no id.
  size_t at = path.find("?id=");
  if (at == std::string_view::npos) return false;
  std::string_view v = path.substr(at + 4);
  // When no delimiter follows, find_first_of gives npos, the largest size_t, and min turns it into
  // the 63-character cap.
  v = v.substr(0, std::min(v.find_first_of(" &"), kAdminIdCap - 1));
  *out = v;
  return !v.empty();
}

json_object* parse_body(std::string_view body) {
  // The caller owns the returned object. The body is passed with its length and needs no NUL, but
  // json-c takes that length as an int, hence the size check. A body of just null parses to a null
  // pointer in json-c, so callers report it as invalid JSON.
  TokenerPtr tok(json_tokener_new_ex(512));
  if (!tok || body.size() > INT32_MAX) return nullptr;
  json_object* root = json_tokener_parse_ex(tok.get(), body.data(), static_cast<int>(body.size()));
  if (json_tokener_get_error(tok.get()) != json_tokener_success) {
    json_object_put(root);
    return nullptr;
  }
  return root;
}

bool string_member(json_object* o, const char* name, std::string_view* out) {
  // The view borrows the string held by the JSON object and is valid only while that object lives.
  // Taking the length from json-c keeps strings with an embedded NUL whole.
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, name, &v) || !json_object_is_type(v, json_type_string)) return false;
  *out = std::string_view(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
  return true;
}

// The "properties" member serialised, "{}" when absent.
std::string_view properties_text(json_object* o) {
  json_object* p = nullptr;
  if (!json_object_object_get_ex(o, "properties", &p)) return "{}";
  size_t n = 0;
  // The text belongs to the JSON object, so it must be used before the document is released. A
  // value of any JSON type is accepted: "properties": 5 yields the text 5, and an explicit null
  // yields null, not {}.
  const char* s = json_object_to_json_string_length(p, kPropsSerialize, &n);
  return s ? std::string_view(s, n) : std::string_view("null");
}

using Clock = std::chrono::steady_clock;

// Reads into buf[got, want) from a non-blocking socket until `deadline`; the bytes read in total.
size_t read_rest(int fd, char* buf, size_t got, size_t want, Clock::time_point deadline) {
  // A negative fd skips the loop and returns what had already arrived, and so does a body that is
  // already complete.
  while (fd >= 0 && got < want) {
    ssize_t n = recv(fd, buf + got, want - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    // The deadline is a fixed point in time, so a client sending a few bytes at a time does not
    // extend it. It is checked only when the socket has nothing to read. A poll that times out
    // simply leads to another recv, after which this check ends the loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
  }
  return got;
}

}  // namespace

void graph_json_escape(std::string_view s, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out->push_back('\\');
        out->push_back(static_cast<char>(c));
      } else if (c < 0x20) {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out->append(u, 6);
      } else {
        out->push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    size_t len = utf8_seq(s, i);
    if (len == 0) {
      out->append("\\ufffd");
      ++i;
    } else {
      out->append(s.data() + i, len);
      i += len;
    }
  }
}

int graph_public_endpoint(const EndpointRequest& req, Answer* a) {
  // The prefix is removed by length and not compared, so the caller must route only matching paths
  // here. The min() keeps substr from throwing on a shorter path.
  std::string_view rest = req.path.substr(std::min(req.path.size(), kPrefix.size()));
  size_t q = rest.find('?');
  std::string_view route = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  // Routes match by their beginning, so "nodes" also reaches the node route. The first test that
  // matches wins: a new route whose name begins with an existing one must be tested before it.
  auto starts = [&](std::string_view w) { return route.substr(0, w.size()) == w; };
  if (starts("query")) return query_route(query, a);
  if (starts("node")) {
    char idbuf[kPublicIdCap];
    std::string_view id;
    if (!decoded(query, "id", idbuf, sizeof idbuf, &id) || id.empty())
      return a->error(400, "Missing id parameter"), 0;
    std::string& body = body_buffer();
    if (!node_body(id, false, &body)) return a->error(404, "Node not found"), 0;
    a->json(body);
    return 0;
  }
  if (starts("edges")) {
    char idbuf[kPublicIdCap];
    std::string_view id;
    if (!decoded(query, "id", idbuf, sizeof idbuf, &id) || id.empty())
      return a->error(400, "Missing id parameter"), 0;
    std::string& body = body_buffer();
    // Clamping to the int range before the cast matters: 2^32 + 1 would otherwise be narrowed to 1
    // and select another direction.
    edges_body(id, static_cast<int>(clamp(decoded_int(query, "direction", 0), INT32_MIN, INT32_MAX)), &body);
    a->json(body);
    return 0;
  }
  if (starts("stats")) {
    std::string& body = body_buffer();
    stats_body(&body);
    a->json(body);
    return 0;
  }
  if (starts("neighborhood")) return neighborhood_route(query, a);
  if (starts("path")) return path_route(query, a);
  a->error(404, "Graph endpoint not found");
  return 0;
}

int graph_admin_get_node(const EndpointRequest& req, Answer* a) {
  std::string_view id;
  if (!admin_id(req.path, &id)) return a->error(400, "Missing id parameter"), 0;
  std::string& body = body_buffer();
  if (!node_body(id, true, &body)) return a->error(404, "Node not found"), 0;
  json_answer(a, body, false);
  return 0;
}

int graph_admin_get_edges(const EndpointRequest& req, Answer* a) {
  std::string_view id;
  if (!admin_id(req.path, &id)) return a->error(400, "Missing id parameter"), 0;
  size_t q = req.path.find('?');
  // admin_id succeeded, so the path contains a "?" and q is not npos. Unlike the id, the direction
  // is percent-decoded and may stand anywhere in the query.
  long long dir = decoded_int(req.path.substr(q + 1), "direction", 0);
  std::string& body = body_buffer();
  edges_body(id, static_cast<int>(clamp(dir, INT32_MIN, INT32_MAX)), &body);
  json_answer(a, body, false);
  return 0;
}

int graph_admin_stats(const EndpointRequest&, Answer* a) {
  std::string& body = body_buffer();
  stats_body(&body);
  json_answer(a, body, false);
  return 0;
}

int graph_admin_export(const EndpointRequest&, Answer* a) {
  a->json_document(graph_store().export_json(), true, "Failed to export graph");
  return 0;
}

int graph_admin_add_node(const EndpointRequest& req, Answer* a) {
  if (!req.has_body || req.body.empty()) return a->error(400, "No body"), 0;
  // id and props are views into doc, which must stay alive until the answer has been written. An
  // empty id string passes the check below and is left to graph_add_node to judge.
  JsonPtr doc(parse_body(req.body));
  if (!doc) return a->error(400, "Invalid JSON"), 0;
  std::string_view id;
  if (!json_object_is_type(doc.get(), json_type_object) || !string_member(doc.get(), "id", &id))
    return a->error(400, "Missing id"), 0;
  std::string_view props = properties_text(doc.get());
  if (graph_add_node(id, props.data(), props.size()) != 0) return a->error(500, "Failed to add node"), 0;
  std::string& body = body_buffer();
  body.append("{\"status\":\"ok\",\"id\":\"");
  graph_json_escape(id, &body);
  body.append("\"}");
  json_answer(a, body, false);
  return 0;
}

int graph_admin_add_edge(const EndpointRequest& req, Answer* a) {
  if (!req.has_body || req.body.empty()) return a->error(400, "No body"), 0;
  JsonPtr doc(parse_body(req.body));
  if (!doc) return a->error(400, "Invalid JSON"), 0;
  std::string_view from, to, rel;
  if (!json_object_is_type(doc.get(), json_type_object) || !string_member(doc.get(), "from", &from) ||
      !string_member(doc.get(), "to", &to) || !string_member(doc.get(), "relation", &rel))
    return a->error(400, "Missing from, to, or relation"), 0;
  // By lookup, not by properties text: a node stored without a text is still an endpoint.
  if (graph_lookup(from) < 0) return a->error(404, "From node not found"), 0;
  if (graph_lookup(to) < 0) return a->error(404, "To node not found"), 0;
  std::string_view props = properties_text(doc.get());
  // The lookups above only choose the right 404. They are separate calls from this one, so its
  // result still has to be checked.
  if (graph_add_edge(from, to, rel, props.data(), props.size()) != 0)
    return a->error(500, "Failed to add edge"), 0;
  std::string& body = body_buffer();
  body.append("{\"status\":\"ok\",\"from\":\"");
  graph_json_escape(from, &body);
  body.append("\",\"to\":\"");
  graph_json_escape(to, &body);
  body.append("\",\"relation\":\"");
  graph_json_escape(rel, &body);
  body.append("\"}");
  json_answer(a, body, false);
  return 0;
}

int graph_admin_import(const EndpointRequest& req, Answer* a) {
  std::string_view cl;
  if (!find_header(req.headers, "content-length", &cl) || cl.empty())
    return a->error(400, "No content length"), 0;
  // More digits than any bound saturate: the length is refused below, before anything is allocated.
  uint64_t want = 0;
  for (char c : cl) {
    if (c < '0' || c > '9') return a->error(400, "No content length"), 0;
    // Once want exceeds 2^60 it stays as it is. The largest value still multiplied is 2^60, and
    // ten times that plus 9 is about 1.15e19, below the 64-bit limit of about 1.84e19, so a long
    // run of digits cannot wrap to a small length.
    want = want > (1ull << 60) ? want : want * 10 + static_cast<uint64_t>(c - '0');
  }
  if (want == 0) return a->error(400, "No content length"), 0;
  uint64_t bound = std::max<uint64_t>(graph_store().region_bytes(), kMinImportBound);
  if (want > bound) return a->error(413, "Payload Too Large"), 0;
  if (!req.has_body) return a->error(400, "No body"), 0;
  // Anonymous memory on transparent huge pages: faulting a 60 MB body in 4 KiB pages costs more
  // than receiving it on a virtualised machine.
  MappedFile mem(mmap(nullptr, want + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0),
                 want + 1);
  if (!mem) return a->error(500, "Memory error"), 0;
  // The result is ignored because this is only advice to the kernel: if it is refused, the mapping
  // works with ordinary pages. The extra byte in the mapping holds the NUL written after the body.
  madvise(mem.get(), want + 1, MADV_HUGEPAGE);
  char* buf = static_cast<char*>(mem.get());
  // req.body holds the part that arrived with the request, cut to the declared length in case more
  // came in. read_rest continues at that position, and one deadline covers the whole remainder.
  size_t got = std::min<size_t>(req.body.size(), want);
  std::memcpy(buf, req.body.data(), got);
  auto deadline = Clock::now() + std::chrono::milliseconds(cfg().client_timeout_ms);
  got = read_rest(req.fd, buf, got, want, deadline);
  if (got == 0) return a->error(400, "Empty body"), 0;
  if (got < want) return a->error(400, "Incomplete body"), 0;
  buf[got] = '\0';
  GraphImportResult r;
  int rc = graph_import(buf, got, 4, &r);
  if (rc != 0 && r.nodes_found == 0) return a->error(500, "Failed to import graph"), 0;
  if (rc != 0 && r.nodes_failed == 0 && r.nodes_imported == 0)
    return a->error(500, "Failed to import graph"), 0;
  // Skipped entries do not make an import incomplete, only failed ones do: 10 nodes found, 7
  // loaded and 3 skipped with no failures still answers ok.
  if (r.nodes_failed == 0 && r.edges_failed == 0) {
    json_answer(a, "{\"status\":\"ok\"}", false);
    return 0;
  }
  // Part of the document was not stored: never a 2xx. 507 when a table or the pool ran out, 422
  // when edges name nodes that are not stored.
  std::string& body = body_buffer();
  // The top-level counts add nodes and edges, so 8 nodes and 5 edges give loaded 13. The document
  // is written in three calls because appendf cuts each at 159 bytes, which a single call with
  // large counts could exceed.
  appendf(&body, "{\"status\":\"incomplete\",\"loaded\":%d,\"skipped\":%d,\"failed\":%d,",
          r.nodes_imported + r.edges_imported, r.nodes_skipped + r.edges_skipped,
          r.nodes_failed + r.edges_failed);
  appendf(&body, "\"nodes\":{\"found\":%d,\"loaded\":%d,\"skipped\":%d,\"failed\":%d},", r.nodes_found,
          r.nodes_imported, r.nodes_skipped, r.nodes_failed);
  appendf(&body, "\"edges\":{\"found\":%d,\"loaded\":%d,\"skipped\":%d,\"failed\":%d}}\n", r.edges_found,
          r.edges_imported, r.edges_skipped, r.edges_failed);
  a->status(r.full ? 507 : 422);
  a->type("application/json");
  a->content_length();
  a->body_view(body);
  return 0;
}

// DELETE /graph/node?id=ID: the node and every edge touching it.
int graph_admin_delete_node(const EndpointRequest& req, Answer* a) {
  std::string_view id;
  if (!admin_id(req.path, &id)) return a->error(400, "Missing id parameter"), 0;
  uint32_t edges = 0;
  if (graph_delete_node(id, &edges) != 0) return a->error(404, "Node not found"), 0;
  std::string& body = body_buffer();
  body.append("{\"status\":\"ok\",\"id\":\"");
  graph_json_escape(id, &body);
  appendf(&body, "\",\"edges_removed\":%u}\n", edges);
  a->json(body);
  return 0;
}

// DELETE /graph/edge?from=A&to=B[&relation=R]: every edge A → B (with that relation).
int graph_admin_delete_edge(const EndpointRequest& req, Answer* a) {
  size_t q = req.path.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : req.path.substr(q + 1);
  char fb[kAdminIdCap * 3], tb[kAdminIdCap * 3], rb[graph_format::kRelationCap * 3];
  std::string_view from, to, rel;
  if (!decoded(query, "from", fb, sizeof fb, &from) || from.empty() ||
      !decoded(query, "to", tb, sizeof tb, &to) || to.empty())
    return a->error(400, "Missing from or to parameter"), 0;
  // The result is ignored because the relation is optional. An absent parameter and an empty
  // "relation=" both leave rel empty, which stands for edges of every relation.
  decoded(query, "relation", rb, sizeof rb, &rel);
  if (graph_lookup(from) < 0) return a->error(404, "From node not found"), 0;
  if (graph_lookup(to) < 0) return a->error(404, "To node not found"), 0;
  uint32_t removed = 0;
  if (graph_delete_edges(from, to, rel, &removed) != 0) return a->error(404, "Edge not found"), 0;
  std::string& body = body_buffer();
  appendf(&body, "{\"status\":\"ok\",\"removed\":%u}\n", removed);
  a->json(body);
  return 0;
}

int graph_admin_clear(const EndpointRequest&, Answer* a) {
  graph_clear();
  // The body is a string literal, so the view passed on stays valid after the return without using
  // the worker's buffer.
  json_answer(a, "{\"status\":\"ok\"}", false);
  return 0;
}
