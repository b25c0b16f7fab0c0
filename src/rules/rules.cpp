// The rules engine: the published rule set and its reclamation, matching with the per-thread match
// cache, the listings and the hot-reload watcher.
#include "rules/rules.h"

#include <fnmatch.h>
#include <json-c/json.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/c_ptr.h"

namespace {

std::atomic<uint64_t> g_next_engine_id{1};

// Reads the whole file; null (with the message) when it cannot be opened or read.
std::unique_ptr<RuleSet> parse_file(const char* path) {
  FilePtr f(fopen(path, "rbe"));
  if (!f) {
    printf("❌ Failed to open rules file: %s\n", path);
    return nullptr;
  }
  std::string text;
  char chunk[65536];
  size_t n;
  try {
    while ((n = fread(chunk, 1, sizeof chunk, f.get())) > 0) text.append(chunk, n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (ferror(f.get())) {
    printf("❌ Failed to open rules file: %s\n", path);
    return nullptr;
  }
  return rules_parse_text(text.data(), text.size());
}

template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
  size_t n = strnlen(src, N - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Copies the match fields of a rule (or of another match) into `out`. Text fields are copied up to
// their terminator only, so a match costs what its texts hold rather than the record's ~24 KiB.
template <class Src>
void fill_match(const Src& r, RuleMatch* out) {
  copy_text(out->action, r.action);
  out->kind = r.kind;
  copy_text(out->target, r.target);
  copy_text(out->message, r.message);
  out->status = r.status;
  out->ttl = r.ttl;
  out->async = r.async ? 1 : 0;
  out->background = r.background ? 1 : 0;
  copy_text(out->callback, r.callback);
  copy_text(out->query, r.query);
  copy_text(out->command, r.command);
  copy_text(out->db, r.db);
  copy_text(out->response, r.response);
  copy_text(out->response_body, r.response_body);
  copy_text(out->params, r.params);
  int mq = r.multi_query_count < 0                ? 0
           : r.multi_query_count > kMaxSubQueries ? kMaxSubQueries
                                                  : r.multi_query_count;
  for (int i = 0; i < kMaxSubQueries; ++i) {
    if (i < mq) {
      copy_text(out->multi_queries[i], r.multi_queries[i]);
      copy_text(out->multi_query_labels[i], r.multi_query_labels[i]);
    } else {
      out->multi_queries[i][0] = '\0';
      out->multi_query_labels[i][0] = '\0';
    }
  }
  out->multi_query_count = mq;
  copy_text(out->direct_db, r.direct_db);
  copy_text(out->table, r.table);
  copy_text(out->key_field, r.key_field);
  out->key_position = r.key_position;
  int cores = r.cpu_core_count < 0 ? 0 : r.cpu_core_count > kMaxRuleCpus ? kMaxRuleCpus : r.cpu_core_count;
  memcpy(out->cpu_cores, r.cpu_cores, sizeof(int32_t) * cores);
  out->cpu_core_count = cores;
  out->cpu_count = r.cpu_count;
  out->affinity_set = r.affinity_set;
  out->affinity_mode = r.affinity_mode;
  copy_text(out->root, r.root);
  copy_text(out->disposition, r.disposition);
  out->force_download = r.force_download;
  out->range = r.range;
  out->gzip = r.gzip;
  copy_text(out->index, r.index);
  out->directory_listing = r.directory_listing;
  copy_text(out->mime_override, r.mime_override);
  out->allow_hidden = r.allow_hidden;
}

const RuleRecord& default_match_rule() {
  static const RuleRecord r = [] {
    RuleRecord d;
    memset(&d, 0, sizeof d);
    copy_text(d.action, "proxy");
    d.kind = RuleAction::kProxy;
    d.status = 200;
    copy_text(d.disposition, "inline");
    d.range = 1;
    d.gzip = 1;
    copy_text(d.index, "index.html,index.htm");
    return d;
  }();
  return r;
}

// The last match made on this thread, by any engine. Allocated on the thread's first match.
struct MatchCache {
  uint64_t engine = 0;      // id of the engine that made it
  uint64_t generation = 0;  // generation of the set the match was made against; 0 = not valid
  char path[512];
  size_t path_len;
  char method[16];
  size_t method_len;
  bool has_host;
  char host[256];
  size_t host_len;
  RuleMatch match;
};
thread_local std::unique_ptr<MatchCache> t_match_cache;

// Host value of the first "Host:" in the header block: spaces skipped, up to the next CR LF, at
// most 255 characters, cut at its first ":". False when there is no "Host:" or no CR LF after it.
bool find_host(std::string_view headers, std::string_view* host) {
  size_t at = headers.find("Host:");
  if (at == std::string_view::npos) return false;
  size_t p = at + 5;
  while (p < headers.size() && headers[p] == ' ') ++p;
  size_t end = headers.find("\r\n", p);
  if (end == std::string_view::npos) return false;
  std::string_view v = headers.substr(p, end - p);
  if (v.size() > 255) v = v.substr(0, 255);
  size_t colon = v.find(':');
  if (colon != std::string_view::npos) v = v.substr(0, colon);
  *host = v;
  return true;
}

// memcpy of a view that may be empty with a null data pointer (a default-constructed view).
void copy_view(char* dst, std::string_view v) {
  if (!v.empty()) memcpy(dst, v.data(), v.size());
}

bool pattern_matches(const RuleRecord& r, std::string_view path, const char* path_z) {
  if (r.pattern_glob) return fnmatch(r.pattern, path_z, 0) == 0;
  return path == std::string_view(r.pattern, r.pattern_len);
}

bool pattern_matches_nocase(const RuleRecord& r, std::string_view path, const char* path_z) {
  if (r.pattern_glob) return fnmatch(r.pattern, path_z, FNM_CASEFOLD) == 0;
  return path.size() == r.pattern_len && strncasecmp(path.data(), r.pattern, path.size()) == 0;
}

// Longest path the matcher takes whole (the pipeline's decoded targets are shorter).
constexpr size_t kPathCap = 4096;

// Other spellings of one path that a backend may serve as the same resource, tried for "deny" rules
// only so that a deny cannot be walked around: trailing "/" or "/." removed, and ";params" removed
// from every segment (then the trailing form again). Letter case is folded by the comparison. Built
// once per request on its first deny rule, into per-thread buffers (no allocation).
struct DenyForms {
  bool built = false;
  int count = 0;
  std::string_view view[2];
  char text[2][kPathCap];
};

size_t trim_trailing(const char* p, size_t n) {
  while (n > 1) {
    if (p[n - 1] == '/') {
      --n;
    } else if (n > 2 && p[n - 1] == '.' && p[n - 2] == '/') {
      n -= 2;
    } else {
      break;
    }
  }
  return n;
}

void build_deny_forms(std::string_view path, DenyForms* f) {
  f->built = true;
  f->count = 0;
  size_t t = trim_trailing(path.data(), path.size());
  if (t != path.size()) {
    memcpy(f->text[0], path.data(), t);
    f->text[0][t] = '\0';
    f->view[f->count++] = std::string_view(f->text[0], t);
  }
  if (path.find(';') == std::string_view::npos) return;
  char* out = f->text[1];
  size_t n = 0;
  bool in_params = false;
  for (char c : path) {
    if (c == '/') in_params = false;
    if (c == ';') in_params = true;
    if (!in_params) out[n++] = c;
  }
  n = trim_trailing(out, n);
  if (n == 0) out[n++] = '/';
  out[n] = '\0';
  f->view[f->count++] = std::string_view(out, n);
}

// A deny rule's match: the path as given in any letter case, or one of its other spellings.
bool deny_matches(const RuleRecord& r, std::string_view path, const char* path_z, DenyForms* forms) {
  if (pattern_matches_nocase(r, path, path_z)) return true;
  if (!forms->built) build_deny_forms(path, forms);
  for (int i = 0; i < forms->count; ++i)
    if (pattern_matches_nocase(r, forms->view[i], forms->view[i].data())) return true;
  return false;
}

bool same(const char* stored, size_t stored_len, std::string_view v) {
  return stored_len == v.size() && (stored_len == 0 || memcmp(stored, v.data(), stored_len) == 0);
}

void print_border(const char* left, const char* right) {
  std::string line = left;
  for (int i = 0; i < 71; ++i) line += "═";
  line += right;
  printf("%s\n", line.c_str());
}

}  // namespace

// Reclamation of replaced sets. A reader announces itself in one of two counters (chosen by the
// epoch's parity) before it loads the pointer and leaves after its last access. A publisher swaps
// the pointer, then flips the epoch twice, each time waiting until the counter of the parity it left
// drains to zero. Any reader that could have loaded the old pointer incremented a counter before
// the swap, so it is waited for by one of the two flips; readers arriving after a flip use the other
// counter, so a publisher is never starved by steady traffic.
class RulesEngine::SetReader {
 public:
  explicit SetReader(const RulesEngine& e) : e_(e) {
    slot_ = e_.epoch_.load(std::memory_order_seq_cst) & 1;
    e_.readers_[slot_].fetch_add(1, std::memory_order_seq_cst);
    set_ = e_.current_.load(std::memory_order_seq_cst);
  }
  ~SetReader() { e_.readers_[slot_].fetch_sub(1, std::memory_order_release); }
  SetReader(const SetReader&) = delete;
  SetReader& operator=(const SetReader&) = delete;
  const RuleSet* get() const { return set_; }

 private:
  const RulesEngine& e_;
  uint32_t slot_;
  const RuleSet* set_;
};

RulesEngine::RulesEngine() : id_(g_next_engine_id.fetch_add(1, std::memory_order_relaxed)) {}

RulesEngine::~RulesEngine() {
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    watch_stop_ = true;
  }
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  delete current_.load(std::memory_order_acquire);
}

void RulesEngine::wait_readers_gone() {
  for (int flip = 0; flip < 2; ++flip) {
    uint32_t old = epoch_.fetch_add(1, std::memory_order_seq_cst) & 1;
    while (readers_[old].load(std::memory_order_acquire) != 0) usleep(50);
  }
}

// REQUIRES: publish_mu_ held.
void RulesEngine::publish_locked(std::unique_ptr<RuleSet> set) {
  set->generation = ++next_generation_;
  uint64_t gen = set->generation;
  RuleSet* old = current_.exchange(set.release(), std::memory_order_seq_cst);
  // After this store no thread answers from a match cached against an older generation.
  generation_.store(gen, std::memory_order_release);
  if (old) {
    wait_readers_gone();
    delete old;
  }
}

int RulesEngine::load(const char* path) {
  std::unique_ptr<RuleSet> set = parse_file(path);
  if (!set) {
    printf("⚠️ Failed to load rules, using defaults\n");
    set = rules_default_set();
  }
  int n = set ? set->count : 0;
  if (set) {
    std::lock_guard<std::mutex> lock(publish_mu_);
    publish_locked(std::move(set));
  }
  printf("✅ Logic Engine initialized (%d rules)\n", n);
  return 0;
}

int RulesEngine::reload(const char* path) {
  // Parsing happens under the lock too, so two reloads of different files publish in call order.
  std::lock_guard<std::mutex> lock(publish_mu_);
  std::unique_ptr<RuleSet> set = parse_file(path);
  if (!set) return -1;
  int n = set->count;
  publish_locked(std::move(set));
  printf("✅ Rules reloaded (%d rules)\n", n);
  return 0;
}

int RulesEngine::count() const {
  SetReader r(*this);
  return r.get() ? r.get()->count : 0;
}

void rules_default_match(RuleMatch* out) {
  fill_match(default_match_rule(), out);
}

void RulesEngine::match(const MatchInput& in, RuleMatch* out) const {
  // Patterns are compared with the path alone: a query ("/admin?x=1") must not step around a rule.
  // An encoded "?" in the path stays "%3F" after decoding, so the first "?" starts the query.
  std::string_view path = in.path.substr(0, in.path.find('?'));
  std::string_view host;
  bool has_host = find_host(in.header_block, &host);

  MatchCache* c = t_match_cache.get();
  if (!c) {
    t_match_cache.reset(new (std::nothrow) MatchCache);
    c = t_match_cache.get();
  }
  uint64_t gen = generation_.load(std::memory_order_acquire);
  if (c && c->generation != 0 && c->generation == gen && c->engine == id_ &&
      same(c->path, c->path_len, path) && same(c->method, c->method_len, in.method) &&
      c->has_host == has_host && (!has_host || same(c->host, c->host_len, host))) {
    fill_match(c->match, out);
    return;
  }

  // fnmatch needs a terminated path; the pipeline's paths fit the per-thread buffer.
  thread_local char path_buf[kPathCap];
  thread_local DenyForms deny_forms;
  std::string large;
  const char* path_z = path_buf;
  if (path.size() < sizeof path_buf) {
    copy_view(path_buf, path);
    path_buf[path.size()] = '\0';
  } else {
    try {
      large.assign(path);
    } catch (const std::bad_alloc&) {
      rules_default_match(out);
      return;
    }
    path_z = large.c_str();
  }
  deny_forms.built = false;
  DenyForms* forms = path.size() < kPathCap ? &deny_forms : nullptr;

  uint64_t set_gen = 0;
  {
    SetReader reader(*this);
    const RuleSet* set = reader.get();
    const RuleRecord* hit = nullptr;
    if (set) {
      set_gen = set->generation;
      for (int i = 0; i < set->count; ++i) {
        const RuleRecord& r = set->rules[i];
        if (r.host[0] != '\0' && (!has_host || host != r.host)) continue;
        bool hit_here;
        if (r.kind != RuleAction::kDeny)
          hit_here = pattern_matches(r, path, path_z);
        else
          hit_here = forms != nullptr ? deny_matches(r, path, path_z, forms)
                                      : pattern_matches_nocase(r, path, path_z);
        if (hit_here) {
          hit = &r;
          break;
        }
      }
    }
    fill_match(hit ? *hit : default_match_rule(), out);
  }

  // Only inputs that fit the cache's fields are cached: a cut path could wrongly equal another.
  if (c && set_gen != 0 && path.size() < sizeof c->path && in.method.size() < sizeof c->method) {
    c->engine = id_;
    c->generation = set_gen;
    copy_view(c->path, path);
    c->path_len = path.size();
    copy_view(c->method, in.method);
    c->method_len = in.method.size();
    c->has_host = has_host;
    copy_view(c->host, host);
    c->host_len = host.size();
    fill_match(*out, &c->match);
  }
}

bool rules_is_static_path(std::string_view path) {
  if (path == "/") return true;
  if (path.find(".htm") != std::string_view::npos) return true;
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = path.substr(dot + 1);
  static constexpr std::string_view kExts[] = {"css", "eot", "gif", "ico",  "js",   "jpg",  "jpeg",
                                               "png", "svg", "ttf", "woff", "webp", "woff2"};
  for (std::string_view e : kExts) {
    if (e.size() == ext.size() && strncasecmp(e.data(), ext.data(), e.size()) == 0) return true;
  }
  return false;
}

std::string RulesEngine::json() const {
  SetReader reader(*this);
  const RuleSet* set = reader.get();
  JsonPtr doc(json_object_new_object());
  json_object* root = doc.get();
  if (!root) return {};
  json_object_object_add(root, "status", json_object_new_string("success"));
  if (!set || set->count == 0) {
    json_object_object_add(root, "rules", json_object_new_array());
    json_object_object_add(root, "total", json_object_new_int(0));
  } else {
    json_object_object_add(root, "total", json_object_new_int(set->count));
    json_object* arr = json_object_new_array();
    for (int i = 0; i < set->count; ++i) {
      const RuleRecord& r = set->rules[i];
      json_object* o = json_object_new_object();
      json_object_object_add(o, "pattern", json_object_new_string(r.pattern));
      json_object_object_add(o, "action", json_object_new_string(r.action));
      json_object_object_add(o, "target", json_object_new_string(r.target));
      json_object_object_add(o, "message", json_object_new_string(r.message));
      json_object_object_add(o, "status", json_object_new_int(r.status));
      json_object_object_add(o, "ttl", json_object_new_int(r.ttl));
      json_object_array_add(arr, o);
    }
    json_object_object_add(root, "rules", arr);
  }
  const char* text = json_object_to_json_string(root);
  if (!text) return {};
  try {
    return text;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

void RulesEngine::print() const {
  SetReader reader(*this);
  const RuleSet* set = reader.get();
  if (!set || set->count == 0) {
    printf("\n📋 No rules loaded\n");
    fflush(stdout);
    return;
  }
  print_border("╔", "╗");
  printf("║                         📋 ACTIVE RULES                              ║\n");
  print_border("╠", "╣");
  for (int i = 0; i < set->count; ++i) {
    const RuleRecord& r = set->rules[i];
    printf("║  %2d. 📌 Pattern: %-30s ", i + 1, r.pattern);
    switch (r.kind) {
      case RuleAction::kDeny:
        printf("🚫 ACTION: deny");
        break;
      case RuleAction::kAllow:
        printf("✅ ACTION: allow");
        break;
      case RuleAction::kRedirect:
        printf("🔄 ACTION: redirect → %s", r.target);
        break;
      case RuleAction::kProxy:
        printf("🚀 ACTION: proxy → %s", r.target);
        break;
      case RuleAction::kCache:
        printf("💾 ACTION: cache (TTL: %ds)", r.ttl);
        break;
      case RuleAction::kQuery:
        printf("🗄️ ACTION: query → %s", r.db);
        break;
      case RuleAction::kExec:
        printf("⚡ ACTION: exec → %s", r.command);
        break;
      case RuleAction::kMysqlDirect:
        printf("🗄️ DIRECT: %s.%s (pos:%d)", r.direct_db, r.table, r.key_position);
        break;
      case RuleAction::kFile:
        printf("📁 FILE: %s (TTL: %ds)", r.root, r.ttl);
        break;
      case RuleAction::kLua:
      case RuleAction::kMultiQuery:
      case RuleAction::kOther:
        printf("⚡ ACTION: %s", r.action);  // the text as loaded
        break;
    }
    printf("\n");
    if (r.message[0] != '\0') printf("║      💬 %s\n", r.message);
    print_border("╠", "╣");
  }
  printf("║  Total Rules: %-56d ║\n", set->count);
  print_border("╚", "╝");
  fflush(stdout);
}

int RulesEngine::watch_start(const char* path, std::function<void()> on_change,
                             std::chrono::milliseconds interval) {
  bool expected = false;
  if (!watching_.compare_exchange_strong(expected, true)) return -1;
  copy_text(watch_path_, path ? path : "");
  on_change_ = std::move(on_change);
  watch_interval_ = interval;
  try {
    watcher_ = std::thread([this] { watch_loop(); });
  } catch (const std::system_error&) {
    watching_.store(false);
    return -1;
  }
  printf("✅ Hot reload started: %s\n", watch_path_);
  return 0;
}

void RulesEngine::watch_loop() {
  pthread_setname_np(pthread_self(), "vkr-rules");
  // The full modification time (with nanoseconds) is compared: whole seconds would miss a second
  // edit made within the same second as the one last loaded. Any change counts, so a file replaced
  // by an older copy is loaded too. Zero at start: the first check always reloads once.
  timespec last{0, 0};
  while (true) {
    {
      std::unique_lock<std::mutex> lock(watch_mu_);
      if (watch_cv_.wait_for(lock, watch_interval_, [this] { return watch_stop_; })) return;
    }
    struct stat st;
    if (stat(watch_path_, &st) != 0) continue;
    if (st.st_mtim.tv_sec != last.tv_sec || st.st_mtim.tv_nsec != last.tv_nsec) {
      printf("🔄 Hot reload: rules file changed\n");
      if (on_change_) on_change_();
      last = st.st_mtim;
    }
  }
}

RulesEngine& rules_engine() {
  static RulesEngine* const engine = new RulesEngine;
  return *engine;
}

int rules_load(const char* path) {
  return rules_engine().load(path);
}

int rules_reload(const char* path) {
  return rules_engine().reload(path);
}

int rules_count() {
  return rules_engine().count();
}

uint64_t rules_generation() {
  return rules_engine().generation();
}

void rules_match(const MatchInput& in, RuleMatch* out) {
  rules_engine().match(in, out);
}

std::string rules_json() {
  return rules_engine().json();
}

void rules_print() {
  rules_engine().print();
}

int rules_watch_start(const char* path) {
  return rules_engine().watch_start(path, [] {
    printf("🔄 Reloading rules...\n");
    rules_reload("rules.logic");
    rules_print();
  });
}
