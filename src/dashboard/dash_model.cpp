// The dashboard record: settings, answer parsing, trend and alert rings, cache listing, keys.
#include <curses.h>
#include <json-c/json.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/c_ptr.h"
#include "core/config.h"
#include "dashboard/dashboard.h"

namespace {

// N comes from the array itself, so the limit cannot differ from the real size, and a plain
// pointer does not compile. Longer text is cut and the result is always terminated: "admin" into
// four bytes gives "adm". src must not be null.
template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
  size_t n = strnlen(src, N - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// The admin server compares the prefix and the secret with these four removed.
void copy_without_blanks(char* dst, size_t cap, const char* src) {
  // Counts the bytes kept, not those read, so removed blanks use no room: " /ad min" becomes
  // "/admin". One byte stays reserved for the terminator, so cap must be at least 1.
  size_t n = 0;
  for (; *src && n + 1 < cap; ++src)
    if (*src != ' ' && *src != '\t' && *src != '\r' && *src != '\n') dst[n++] = *src;
  dst[n] = '\0';
}

// ---- typed reads: a key of another type leaves the field as it was ----

json_object* member(json_object* o, const char* key) {
  // The result is borrowed from its parent and must not be released. It is null for a missing key
  // and also for a JSON null, which json-c represents as a null pointer. o must be an object.
  json_object* v = nullptr;
  return json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

// Strings and booleans are refused here, since the json-c getters would otherwise convert them to
// numbers.
bool is_number(json_object* v) {
  return v && (json_object_is_type(v, json_type_int) || json_object_is_type(v, json_type_double));
}

void read_u64(json_object* o, const char* key, uint64_t* out) {
  json_object* v = member(o, key);
  if (!is_number(v)) return;
  // Integers stay integers all the way, because a double cannot hold every 64-bit count exactly.
  if (json_object_is_type(v, json_type_int)) {
    *out = json_object_get_uint64(v);  // negative values read as 0
  } else {
    // Converting a double outside the target range is undefined, so both ends are cut off first:
    // -3.5 gives 0, and values from 1.8e19, a little below 2^64, give the maximum. Fractions are
    // dropped: 2.9 gives 2.
    double x = json_object_get_double(v);
    *out = x <= 0 ? 0 : (x >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(x));
  }
}

void read_u32(json_object* o, const char* key, uint32_t* out) {
  // Starts from the present value, so a missing key writes the same number back. 5000000000 is
  // stored as 4294967295.
  uint64_t x = *out;
  read_u64(o, key, &x);
  *out = x > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(x);
}

void read_int(json_object* o, const char* key, int* out) {
  json_object* v = member(o, key);
  if (is_number(v)) *out = json_object_get_int(v);  // saturates at the int range
}

void read_i64(json_object* o, const char* key, int64_t* out) {
  json_object* v = member(o, key);
  if (is_number(v)) *out = json_object_get_int64(v);
}

void read_double(json_object* o, const char* key, double* out) {
  json_object* v = member(o, key);
  if (is_number(v)) *out = json_object_get_double(v);
}

// Copies the string because json-c owns it and it goes away with the parsed answer.
template <size_t N>
void read_text(json_object* o, const char* key, char (&out)[N]) {
  json_object* v = member(o, key);
  if (v && json_object_is_type(v, json_type_string)) copy_text(out, json_object_get_string(v));
}

// Unlike the other readers this one returns a value, so a missing key or another type counts as
// false instead of keeping the old state.
bool read_bool(json_object* o, const char* key) {
  json_object* v = member(o, key);
  if (!v) return false;
  if (json_object_is_type(v, json_type_boolean) || json_object_is_type(v, json_type_int))
    return json_object_get_int64(v) != 0;
  return false;
}

// Must run before the index, auto-complete and DDoS answers of the same poll are applied, or it
// would wipe what they brought. When /stats does not arrive, this is not called and the old
// figures stay.
void apply_stats(Dashboard& d, json_object* o) {
  // A parsed /stats answer clears the server, index, auto-complete and DDoS figures.
  d.total_requests = d.cache_hits = d.cache_misses = 0;
  d.hit_rate = 0;
  d.cache_entries = 0;
  d.index_count = 0;
  d.ac_nodes = d.ac_max_nodes = 0;
  d.ddos_status[0] = '\0';
  d.ddos_tracked = d.ddos_blacklisted = d.ddos_blocked = d.ddos_total = 0;
  // The fields were zeroed just above, so a key that is absent from the answer ends up as 0.
  read_u64(o, "total_requests", &d.total_requests);
  read_u64(o, "cache_hits", &d.cache_hits);
  read_u64(o, "cache_misses", &d.cache_misses);
  read_double(o, "hit_rate", &d.hit_rate);
  read_u32(o, "cache_entries", &d.cache_entries);
}

void apply_index_list(Dashboard& d, json_object* o) {
  json_object* list = member(o, "indexes");
  if (!list || !json_object_is_type(list, json_type_array)) return;
  // Reset only once the answer is known to hold an array, so a malformed one leaves the list as it
  // was.
  d.index_count = 0;
  size_t n = json_object_array_length(list);
  // The limit is on the rows stored, not on i: elements that are no objects are skipped without
  // using up a slot.
  for (size_t i = 0; i < n && d.index_count < kMaxIndexes; ++i) {
    json_object* e = json_object_array_get_idx(list, i);
    if (!e || !json_object_is_type(e, json_type_object)) continue;
    IndexSummary& s = d.indexes[d.index_count++];
    // The slot may still hold a row of an earlier poll, and the readers leave fields alone whose
    // keys are missing.
    s = {};
    read_text(e, "name", s.name);
    read_u32(e, "docs", &s.docs);
    read_u32(e, "size_mb", &s.size_mb);
  }
}

// Appends to the rows already there; dash_begin_poll sets cache_count to 0. Applied twice without
// it, the report would be listed twice.
void apply_cache_report(Dashboard& d, json_object* o) {
  read_u32(o, "total_entries", &d.cache_total);
  read_u32(o, "max_entries", &d.cache_max);
  json_object* list = member(o, "entries");
  if (!list || !json_object_is_type(list, json_type_array)) return;
  size_t n = json_object_array_length(list);
  for (size_t i = 0; i < n && d.cache_count < kMaxCacheRows; ++i) {
    json_object* e = json_object_array_get_idx(list, i);
    if (!e || !json_object_is_type(e, json_type_object)) continue;
    CacheRow& r = d.cache[d.cache_count++];
    r = {};
    read_text(e, "key", r.key);
    read_u32(e, "size", &r.size);
    read_i64(e, "expires", &r.expires);
    read_text(e, "content_type", r.content_type);
    r.expired = read_bool(e, "expired");
  }
}

// Neither dash_begin_poll nor apply_stats clears the backends, so the last good list stays on
// screen when this request fails.
void apply_backends(Dashboard& d, json_object* o) {
  json_object* list = member(o, "backends");
  if (!list || !json_object_is_type(list, json_type_array)) return;
  read_text(o, "balance", d.balance);
  d.backend_count = 0;
  size_t n = json_object_array_length(list);
  for (size_t i = 0; i < n && d.backend_count < kMaxBackendRows; ++i) {
    json_object* e = json_object_array_get_idx(list, i);
    if (!e || !json_object_is_type(e, json_type_object)) continue;
    BackendRow& r = d.backends[d.backend_count++];
    r = {};
    read_text(e, "address", r.address);
    read_int(e, "weight", &r.weight);
    // Only the exact string "up" counts as up. A missing state, another type or any other word is
    // drawn as DOWN.
    json_object* state = member(e, "state");
    r.up = state && json_object_is_type(state, json_type_string) &&
           std::strcmp(json_object_get_string(state), "up") == 0;
    read_int(e, "active", &r.active);
    read_int(e, "idle", &r.idle);
    read_u64(e, "failures", &r.failures);
    // The result sits one level deeper, inside last_check. Without it the text stays empty and
    // draw_config shows "-".
    if (json_object* c = member(e, "last_check"); c && json_object_is_type(c, json_type_object))
      read_text(c, "result", r.check);
  }
}

void raise_alert(Dashboard& d, int level, time_t now, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void raise_alert(Dashboard& d, int level, time_t now, const char* fmt, ...) {
  // Once the array is full, further alerts are dropped without a sign. dash_finish_poll empties it
  // before raising new ones.
  if (d.alert_count >= kMaxAlerts) return;
  Alert& a = d.alerts[d.alert_count++];
  a.time = now;
  a.level = level;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(a.text, sizeof a.text, fmt, ap);
  va_end(ap);
}

}  // namespace

const char* admin_req_path(AdminReq r) {
  // Indexed by the value of AdminReq, so the order of the paths must follow the enum. A value
  // outside the table, such as kCount, gives an empty string.
  static const char* const kPaths[kPollRequests] = {"/stats",      "/ft/index/list", "/ac/stats",
                                                    "/ddos/stats", "/cache/report",  "/cache/status",
                                                    "/config",     "/backends"};
  int i = static_cast<int>(r);
  return i >= 0 && i < kPollRequests ? kPaths[i] : "";
}

// Returns -1 and leaves s untouched when the file cannot be opened. Otherwise port and secret are
// always overwritten, with defaults if the file names neither, while the prefix changes only if
// the file sets it.
int dash_settings_read(DashSettings* s, const char* path) {
  FilePtr f(std::fopen(path, "r"));
  if (!f) return -1;
  // The server's own line reader, on a private record: admin_port and admin_secret are read by
  // their key-table rows, so the values are exactly what the admin server will use.
  auto rec = std::make_unique<Config>();
  // Has to come before the first line is applied: port and secret are taken from this record even
  // when no line sets them.
  config_fill_defaults(*rec);
  bool saw_prefix = false;
  char prefix[512] = "";
  char line[1024];
  while (std::fgets(line, sizeof line, f.get())) {
    size_t n = std::strlen(line);
    if (n && line[n - 1] == '\n') line[n - 1] = '\0';
    char buf[1100];
    // A copy is parsed, so cutting the comment here leaves the line intact for config_apply_line.
    copy_text(buf, line);
    if (char* hash = std::strchr(buf, '#')) *hash = '\0';
    char key[256], value[512];
    // Both parts must be present, so blank lines and keys without a value are passed over.
    // "admin_port = 8081" gives the key admin_port and the value 8081; the blank before '='
    // matters, since %255s reads up to the next blank. The widths leave room for the terminators.
    if (std::sscanf(buf, " %255s = %511[^\n]", key, value) != 2) continue;
    if (std::strcmp(key, "admin_port") == 0 || std::strcmp(key, "admin_secret") == 0) {
      config_apply_line(*rec, line);
    } else if (std::strcmp(key, "admin_prefix") == 0) {
      // Not through the table: its row publishes the prefix process-wide and prints a line.
      copy_text(prefix, value);
      saw_prefix = true;
    }
  }
  // Read after the loop, so that every admin line has been applied by then.
  s->port = rec->admin_port;
  copy_without_blanks(s->secret, sizeof s->secret, rec->admin_secret);
  if (saw_prefix) {
    char cut[64];  // the server keeps 63 characters, then removes the blanks
    // The cut must come before the blanks are removed. The other way round, characters past the
    // 63rd could move up and be kept, and the prefix would differ from the server's.
    copy_text(cut, prefix);
    copy_without_blanks(s->prefix, sizeof s->prefix, cut);
  }
  return 0;
}

// Call this before the answers of a new poll are applied. If a cache request then fails, the tab
// shows nothing instead of old rows. The selection is left alone, so it survives a refresh;
// draw_cache fits it to the new list.
void dash_begin_poll(Dashboard& d) {
  d.cache_count = 0;
  d.cache_total = d.cache_max = 0;
  d.cache_status[0] = d.cache_health[0] = '\0';
  d.usage_percent = 0;
  d.evictions = 0;
  d.expired_count = 0;
}

// Tells whether the body was JSON at all, which is not the same as having brought usable fields.
// The body must be a terminated string.
bool dash_apply_answer(Dashboard& d, AdminReq which, const char* body) {
  const char* p = body;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  // json_tokener_parse also accepts bare values such as a number; this keeps a plain text answer
  // from passing as JSON.
  if (*p != '{' && *p != '[') return false;
  // Owns the whole tree. Everything member() returns points into it, so the values have to be
  // copied into the record before this function ends.
  JsonPtr root(json_tokener_parse(p));
  // Broken JSON gives false. An array is valid JSON, so it gives true, but it has no keys to read
  // and the record stays unchanged.
  if (!root || !json_object_is_type(root.get(), json_type_object)) return root != nullptr;
  json_object* o = root.get();
  switch (which) {
    case AdminReq::Stats:
      apply_stats(d, o);
      break;
    case AdminReq::IndexList:
      apply_index_list(d, o);
      break;
    case AdminReq::AcStats:
      read_u32(o, "node_count", &d.ac_nodes);
      read_u32(o, "max_nodes", &d.ac_max_nodes);
      break;
    case AdminReq::DdosStats:
      read_text(o, "status", d.ddos_status);
      read_u32(o, "tracked_ips", &d.ddos_tracked);
      read_u32(o, "blacklisted", &d.ddos_blacklisted);
      read_u32(o, "blocked_requests", &d.ddos_blocked);
      read_u32(o, "total_requests", &d.ddos_total);
      break;
    case AdminReq::CacheReport:
      apply_cache_report(d, o);
      break;
    case AdminReq::CacheStatus:
      read_text(o, "status", d.cache_status);
      read_text(o, "health", d.cache_health);
      read_double(o, "usage_percent", &d.usage_percent);
      read_u64(o, "evictions", &d.evictions);
      read_int(o, "expired_count", &d.expired_count);
      break;
    case AdminReq::Config:
      // The settings sit in a nested "server" object; without it the earlier values remain.
      if (json_object* s = member(o, "server"); s && json_object_is_type(s, json_type_object)) {
        read_int(s, "port", &d.port);
        read_text(s, "backend_host", d.backend_host);
        read_int(s, "backend_port", &d.backend_port);
        read_int(s, "shm_size_mb", &d.shm_size_mb);
        read_int(s, "max_entries", &d.max_entries);
      }
      break;
    case AdminReq::Backends:
      apply_backends(d, o);
      break;
    // The number of requests, not a request, so there is nothing to read.
    case AdminReq::kCount:
      break;
  }
  return true;
}

// Writes into the slot event_next points to, which holds the oldest event once the ring is full.
// event_count stops at kEventCap, while event_next keeps going round.
void dash_log(Dashboard& d, int level, const char* tag, const char* fmt, ...) {
  Event& e = d.events[d.event_next];
  e.time = time(nullptr);
  e.level = level;
  copy_text(e.tag, tag);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(e.text, sizeof e.text, fmt, ap);
  va_end(ap);
  d.event_next = (d.event_next + 1) % kEventCap;
  if (d.event_count < kEventCap) ++d.event_count;
}

// Closes a poll: it reads totals, hit rate and CPU from the record, so the answers must be applied
// before it runs.
void dash_finish_poll(Dashboard& d, int answered, long stats_status, int poll_ms, int64_t now_ms) {
  // Both values are taken before the lines below change them; they decide whether a message is
  // logged.
  bool was_offline = d.offline;
  bool first = d.trend_count == 0;
  // Some requests may fail without the server counting as down: four answers are enough, three are
  // not.
  d.offline = answered < 4;
  d.poll_ms = poll_ms;
  // Logs a change of state, not each poll, so a long outage adds one event. A first poll that
  // finds the API offline is logged even without a change.
  if (d.offline != was_offline || (first && d.offline)) {
    if (d.offline)
      dash_log(d, 2, "API", "Admin API offline (%d of %d requests answered)", answered, kPollRequests);
    else
      dash_log(d, 0, "API", "Admin API online at port %d", d.conn.port);
  }

  TrendSample s{};
  s.time_ms = now_ms;
  s.total = d.total_requests;
  // Limited to 0 to 100 before the cast, as converting a negative double to an unsigned type is
  // undefined. The fraction is dropped, so 49.9 becomes 49.
  s.hit_rate = static_cast<uint32_t>(d.hit_rate < 0 ? 0 : (d.hit_rate > 100 ? 100 : d.hit_rate));
  s.cpu = static_cast<uint32_t>(d.cpu < 0 ? 0 : (d.cpu > 100 ? 100 : d.cpu));
  s.established = d.established;
  s.offline = d.offline;
  if (d.trend_count > 0) {
    // Must be read before the new sample is stored and trend_next moves on.
    const TrendSample& prev = d.trend[(d.trend_next + kTrendCap - 1) % kTrendCap];
    // Over at least one second: a manual refresh right after a poll is no burst.
    int64_t dt = std::max<int64_t>(now_ms - prev.time_ms, 1000);
    // The rate stays 0 if either sample was offline or the total went down, as after a server
    // restart, where the unsigned difference would wrap to a huge number.
    if (!prev.offline && !s.offline && s.total >= prev.total) {
      // From 1200 to 1500 requests in 2000 ms gives 300 * 1000 / 2000 = 150. Ten requests within
      // 200 ms give 10, because dt is raised to 1000.
      uint64_t rate = (s.total - prev.total) * 1000 / static_cast<uint64_t>(dt);
      s.rps = rate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate);
    }
  }
  d.trend[d.trend_next] = s;
  d.trend_next = (d.trend_next + 1) % kTrendCap;
  if (d.trend_count < kTrendCap) ++d.trend_count;

  // The alerts are rebuilt from the newest sample at each poll, so one disappears as soon as its
  // cause does.
  d.alert_count = 0;
  time_t now = static_cast<time_t>(now_ms / 1000);
  if (s.hit_rate < 50) raise_alert(d, 1, now, "Cache hit rate low: %u%%", s.hit_rate);
  if (s.cpu > 80) raise_alert(d, 1, now, "CPU high: %u%%", s.cpu);
  if (poll_ms > 1000) raise_alert(d, 1, now, "Admin API slow: %dms", poll_ms);
  // The level 2 alerts are raised after the warnings because the overview shows only the last
  // three.
  if (d.offline) raise_alert(d, 2, now, "Admin API OFFLINE");
  if (stats_status == 401 || stats_status == 403)
    raise_alert(d, 2, now, "Admin API refused access (HTTP %ld)", stats_status);
}

int trend_width(int cols) {
  // The 20 columns set aside hold the label, the figure and the margins. 60 columns give 40 cells
  // and 25 give the minimum of 10; the maximum of 50 must stay below the buffer size in
  // draw_overview.
  return std::clamp(cols - 20, 10, 50);
}

// out needs width + 1 bytes. The newest sample goes into the last cell and unused cells on the
// left stay blank: three samples in a width of 50 fill cells 47 to 49.
uint32_t trend_cells(const Dashboard& d, TrendRow row, int width, char* out) {
  // Nine characters for the levels 0 to 8, from blank to densest.
  static const char kRamp[] = " .:-=+*#@";
  std::memset(out, ' ', static_cast<size_t>(width));
  out[width] = '\0';
  int n = std::min(d.trend_count, width);
  // The newest n samples, oldest first.
  auto at = [&](int i) -> const TrendSample& {
    // Two ring lengths are added because trend_next - n can be negative, and % would then give a
    // negative index.
    return d.trend[(d.trend_next - n + i + 2 * kTrendCap) % kTrendCap];
  };
  // Found only for the request rate, which has no fixed upper end. The percentage rows return 0.
  uint32_t max = 0;
  if (row == TrendRow::Rps)
    for (int i = 0; i < n; ++i) max = std::max(max, at(i).rps);
  for (int i = 0; i < n; ++i) {
    const TrendSample& s = at(i);
    uint64_t level;
    // The rate is scaled to the highest one: 30 with a maximum of 60 gives level 4, '='. The
    // divisor is at least 1, so a row of zeros does not divide by zero. Percentages use steps of
    // 12.5: 50 gives 4, 99 gives 7 and 100 gives 8.
    if (row == TrendRow::Rps)
      level = static_cast<uint64_t>(s.rps) * 8 / std::max<uint32_t>(max, 1);
    else
      level =
          std::min<uint64_t>(static_cast<uint64_t>(row == TrendRow::Cpu ? s.cpu : s.hit_rate) * 2 / 25, 8);
    out[width - n + i] = kRamp[level];
  }
  return max;
}

// Reorders d.cache itself, so the indexes in shown hold only until the next sort or poll. shown
// needs room for kMaxCacheRows entries.
int dash_shown_rows(Dashboard& d, int* shown, time_t now) {
  CacheRow* begin = d.cache;
  CacheRow* end = d.cache + d.cache_count;
  // The stable sort keeps rows with equal values in their order, so they do not swap places from
  // one draw to the next. Sizes run from largest to smallest; by TTL, rows without an expiry time
  // come first, as their expires is lowest.
  switch (d.sort) {
    case CacheSort::Key:
      std::stable_sort(begin, end,
                       [](const CacheRow& a, const CacheRow& b) { return std::strcmp(a.key, b.key) < 0; });
      break;
    case CacheSort::Size:
      std::stable_sort(begin, end, [](const CacheRow& a, const CacheRow& b) { return a.size > b.size; });
      break;
    case CacheSort::Ttl:
      std::stable_sort(begin, end,
                       [](const CacheRow& a, const CacheRow& b) { return a.expires < b.expires; });
      break;
  }
  int n = 0;
  for (int i = 0; i < d.cache_count; ++i) {
    const CacheRow& r = d.cache[i];
    // Expired by the report's flag or by the clock, whichever says so first.
    bool expired = r.expired || (r.expires > 0 && r.expires <= now);
    if (d.filter == CacheFilter::Expired && !expired) continue;
    if (d.filter == CacheFilter::Active && expired) continue;
    // Looks for the text anywhere in the key and is case-sensitive.
    if (d.search_len > 0 && !std::strstr(r.key, d.search)) continue;
    shown[n++] = i;
  }
  return n;
}

// Changes the record at once and returns what the caller still has to carry out. Help comes first,
// then an open confirmation, then the search line; each takes the key for itself, so 'q' does not
// quit while one of them is active.
DashAction dash_key(Dashboard& d, int key) {
  if (key == ERR) return DashAction::None;
  if (d.help) {
    if (key == '?' || key == 27 || key == 'q') d.help = false;
    return DashAction::None;
  }
  if (d.confirm) {
    // Any key closes the box, and pending is cleared with it, so one "y" confirms one action.
    // pending_key stays set, for the caller to read after Delete is returned.
    d.confirm = false;
    Pending p = d.pending;
    d.pending = Pending::None;
    if (key != 'y' && key != 'Y') return DashAction::None;
    return p == Pending::Delete ? DashAction::Delete
                                : (p == Pending::Clear ? DashAction::Clear : DashAction::None);
  }
  bool cache_tab = d.mode == DashMode::DeepDive && d.tab == 4;
  if (cache_tab && d.search_mode) {
    if (key >= 32 && key <= 126) {
      // The last byte is kept for the terminator; once the text is full, further characters are
      // ignored.
      if (d.search_len < kSearchCap - 1) {
        d.search[d.search_len++] = static_cast<char>(key);
        d.search[d.search_len] = '\0';
        d.selected = d.first_row = 0;
      }
    } else if (key == 8 || key == 127 || key == KEY_BACKSPACE) {
      // Terminals send different codes for this key, hence the three values tested. On empty text
      // nothing is removed.
      if (d.search_len > 0) d.search[--d.search_len] = '\0';
      d.selected = d.first_row = 0;
    } else if (key == 27 || key == '\n' || key == '\r' || key == KEY_ENTER) {
      // Leaves only the typing mode: the text stays and goes on filtering the list until '/'
      // clears it.
      d.search_mode = false;
    }
    return DashAction::None;
  }
  switch (key) {
    case '\t':
      d.mode = static_cast<DashMode>((static_cast<int>(d.mode) + 1) % 3);
      return DashAction::None;
    case '?':
      d.help = true;
      return DashAction::None;
    case 'q':
    case 'Q':
      d.running = false;
      return DashAction::Quit;
    case 'r':
    case 'R':
      return DashAction::Poll;
    default:
      break;
  }
  if (d.mode == DashMode::DeepDive) {
    if (key >= '1' && key <= '6') {
      d.tab = key - '1';
      d.first_row = 0;
      return DashAction::None;
    }
    if (key == KEY_LEFT || key == KEY_RIGHT) {
      // Adding 5 modulo 6 is one step back without a negative value: from tab 0 it leads to 5, and
      // from 3 to 2.
      d.tab = (d.tab + (key == KEY_LEFT ? 5 : 1)) % 6;
      d.first_row = 0;
      return DashAction::None;
    }
  }
  if (!cache_tab) return DashAction::None;

  // The selection moves among the rows the operator sees.
  int shown[kMaxCacheRows];
  // Built anew for each key because selected counts positions in the filtered list, and rows may
  // have expired since the last draw.
  int n = dash_shown_rows(d, shown, time(nullptr));
  switch (key) {
    case KEY_DOWN:
      if (d.selected + 1 < n) ++d.selected;
      break;
    case KEY_UP:
      if (d.selected > 0) --d.selected;
      break;
    case '/':
      d.search_mode = true;
      d.search[0] = '\0';
      d.search_len = 0;
      d.selected = d.first_row = 0;
      break;
    case 'c':
      d.confirm = true;
      d.pending = Pending::Clear;
      copy_text(d.prompt, "Clear ALL cache entries? Cannot be undone!");
      break;
    case 'd':
      // With an empty list there is no row to delete, so no box opens.
      if (d.selected >= 0 && d.selected < n) {
        // The key is copied because the next poll may move or remove the row while the question is
        // still open. The prompt shows at most 60 characters of it; pending_key is what identifies
        // the entry.
        copy_text(d.pending_key, d.cache[shown[d.selected]].key);
        snprintf(d.prompt, sizeof d.prompt, "Delete key: %.60s ?", d.pending_key);
        d.confirm = true;
        d.pending = Pending::Delete;
      }
      break;
    case 'f':
      d.filter = static_cast<CacheFilter>((static_cast<int>(d.filter) + 1) % 3);
      // A different filter gives a different list, so the old position would point at an unrelated
      // row.
      d.selected = d.first_row = 0;
      break;
    case 's':
      d.sort = static_cast<CacheSort>((static_cast<int>(d.sort) + 1) % 3);
      break;
    default:
      break;
  }
  return DashAction::None;
}
