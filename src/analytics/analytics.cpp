/*
 * Counts requests to watched paths in a memory-mapped file that outlives the process, and answers
 * queries about them. record matches the path, writes an event into a ring of fixed slots, then
 * adds to the counters of its route, its latency bucket and its hour. Recorders and queries hold
 * ring_mu_ shared and use atomics on the moving counters; cleanup and clear_all hold it
 * exclusively because they move or zero records. append_mu_ guards the growth of the route and
 * hour tables. init must succeed first: ready_ opens the store to recorders and queries once the
 * pointers are set. The free functions at the end forward to one process-wide store.
 */
#include "analytics/analytics.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <json-c/json.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "common/c_ptr.h"

namespace af = analytics_format;

namespace {

constexpr size_t kMinFileBytes = af::kEventsOffset + sizeof(af::Event);

// Gives atomic access to plain fields of the mapped file, whose layout can then stay free of
// std::atomic. The const_cast lets const queries load through it; the mapping itself is writable.
template <class T>
std::atomic_ref<T> aref(const T& v) {
  return std::atomic_ref<T>(const_cast<T&>(v));
}

// cap must be at least 1, since cap - 1 would wrap at 0. With a cap of 64, at most 63 bytes are
// copied and the text is always terminated. A cut may split a UTF-8 character; json_text later
// replaces the broken rest.
void copy_cut(char* dst, size_t cap, std::string_view src) {
  size_t n = std::min(src.size(), cap - 1);
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// A JSON string of at most `max` bytes of `s`; bytes that do not form valid UTF-8 become U+FFFD so
// that every answer stays parseable whatever the recorded path held.
json_object* json_text(const char* s, size_t max) {
  size_t n = strnlen(s, max);
  // One bad byte grows to the three bytes of U+FFFD, hence the factor 3. max must therefore not
  // exceed kPathBytes.
  char out[af::kPathBytes * 3 + 1];
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok) {
      memcpy(out + o, s + i, len);
      o += len;
      i += len;
    } else {
      memcpy(out + o, "\xEF\xBF\xBD", 3);
      o += 3;
      i += 1;
    }
  }
  return json_object_new_string_len(out, static_cast<int>(o));
}

std::string to_text(json_object* doc) {
  if (doc == nullptr) return {};
  // The returned text belongs to doc and goes away with it, so it is copied into a string before
  // the caller frees the document.
  const char* s = json_object_to_json_string_ext(doc, JSON_C_TO_STRING_SPACED);
  return s ? std::string(s) : std::string();
}

// The callers make sure that requests is not 0, as 0/0 would give a NaN. 3000 us over 2 requests
// give 1.5 ms.
double avg_ms(uint64_t total_us, uint64_t requests) {
  return static_cast<double>(total_us) / static_cast<double>(requests) / 1000.0;
}

// A filter of -1 takes every level; another value must match exactly, so 1 does not include 2.
bool level_passes(int32_t level, int filter) {
  return filter == -1 || level == filter;
}

// A snapshot of one route record's counters for the queries (the counters move while they run).
struct RouteView {
  char name[af::kNameBytes];
  int32_t level;
  int32_t active;
  uint64_t requests;
  uint64_t total_time_us;
  uint32_t errors_4xx;
  uint32_t errors_5xx;
};

}  // namespace

AnalyticsStore::AnalyticsStore(Clock now) : now_(now) {}

AnalyticsStore::~AnalyticsStore() {
  {
    // stop_ is set under the mutex so that the cleaner cannot test it, find it false and then
    // sleep through the notification. The join keeps the thread from using members that are about
    // to be destroyed.
    std::lock_guard<std::mutex> lk(cleaner_mu_);
    stop_ = true;
  }
  cleaner_cv_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

// Returns 0 when the store is ready and -1 when it is disabled or a step fails. The order matters:
// the file is locked before it is examined or truncated, sized before it is mapped, and its counts
// are bounded before the counters are loaded from it.
int AnalyticsStore::init(const AnalyticsSettings& s) {
  if (s.file == nullptr || s.file[0] == '\0') {
    printf("[ANALYTICS] Disabled\n");
    return -1;
  }
  // In 64 bits: 4096 MB is 2^32 bytes.
  const int64_t size = s.size_mb > 0 ? s.size_mb * int64_t{1048576} : 0;
  if (size <= static_cast<int64_t>(af::kEventsOffset)) {
    printf("[ANALYTICS] mmap too small (%zu B) — need at least %zu\n", static_cast<size_t>(size),
           kMinFileBytes);
    return -1;
  }
  // The division keeps whole events; a tail shorter than one event stays unused.
  const uint64_t capacity = (static_cast<uint64_t>(size) - af::kEventsOffset) / sizeof(af::Event);
  fprintf(stderr, "[ANALYTICS] layout: Header=%zu B, RouteStats=%zu B, Event=%zu B, Hourly=%zu B\n",
          sizeof(af::Header), sizeof(af::RouteRecord), sizeof(af::Event), sizeof(af::HourlyBucket));
  fprintf(stderr, "[ANALYTICS] mmap=%zu B, events_offset=%zu B, capacity=%zu\n", static_cast<size_t>(size),
          static_cast<size_t>(af::kEventsOffset), static_cast<size_t>(capacity));

  // Recorded paths carry query strings (tokens, addresses): the file is for the server's user only.
  Fd fd(open(s.file, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    printf("[ANALYTICS] open(%s) failed: %s\n", s.file, strerror(errno));
    return -1;
  }
  // A second server on the same file would keep its own write counter and could zero the file under
  // the first: the lock lives as long as the descriptor.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      printf("[ANALYTICS] %s is in use by another process\n", s.file);
    else
      printf("[ANALYTICS] open(%s) failed: %s\n", s.file, strerror(errno));
    return -1;
  }
  // The mode given to open applies when the file is created; this also narrows a file that already
  // existed with wider rights.
  fchmod(fd.get(), 0600);
  struct stat st {};
  fstat(fd.get(), &st);

  // The header is read with pread before anything is mapped, because the file may have to be
  // truncated first and touching mapped pages past its end would raise SIGBUS. Magic, version,
  // event size and events offset must match, or the old bytes would be read under a different
  // layout.
  af::Header old{};
  bool valid = pread(fd.get(), &old, sizeof old, 0) == static_cast<ssize_t>(sizeof old) &&
               memcmp(old.magic, af::kMagic, 4) == 0 && old.version == af::kVersion &&
               old.event_size == sizeof(af::Event) && old.events_offset == af::kEventsOffset &&
               old.events_offset < static_cast<uint64_t>(size);
  if (!valid && st.st_size > 0) {
    fprintf(stderr, "[ANALYTICS] Header invalid — reinitializing mmap\n");
    // Truncating to 0 and back zeroes the file without writing a byte of it.
    if (ftruncate(fd.get(), 0) != 0) {
      printf("[ANALYTICS] ftruncate failed: %s\n", strerror(errno));
      return -1;
    }
  }
  // Also resizes a valid file when size_mb has changed. An added part reads as zeros; after
  // shrinking, a position beyond the new capacity is put back to 0 by sanitize_file.
  if (ftruncate(fd.get(), size) != 0) {
    printf("[ANALYTICS] ftruncate failed: %s\n", strerror(errno));
    return -1;
  }
  MappedFile map(mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0),
                 static_cast<size_t>(size));
  if (!map) {
    printf("[ANALYTICS] mmap failed: %s\n", strerror(errno));
    return -1;
  }
  auto* base = static_cast<char*>(map.get());
  header_ = reinterpret_cast<af::Header*>(base);
  routes_ = reinterpret_cast<af::RouteRecord*>(base + af::kRoutesOffset);
  events_ = reinterpret_cast<af::Event*>(base + af::kEventsOffset);
  capacity_ = capacity;
  if (!valid) {
    // The file is all zero here (new, or truncated above).
    memcpy(header_->magic, af::kMagic, 4);
    header_->version = af::kVersion;
    header_->events_offset = af::kEventsOffset;
    header_->routes_offset = af::kRoutesOffset;
    header_->reset_time = now();
    header_->retention_days = s.retention_days;
    header_->event_size = sizeof(af::Event);
  }
  // Must come before event_position is loaded into written_ and published_ below.
  sanitize_file();
  try {
    // Latencies live in process memory, one zeroed entry per route slot, and share their index
    // with routes_. They start again with each run, while the route records persist.
    latency_.reset(new Latency[af::kMaxRoutes]());
  } catch (const std::bad_alloc&) {
    printf("[ANALYTICS] out of memory\n");
    return -1;
  }
  // Both counters hold sequence numbers whose remainder by capacity_ is a slot. Starting at the
  // stored position makes the first new event follow the last one of the earlier run.
  written_.store(header_->event_position);
  published_.store(header_->event_position);
  hash_user_agents_ = s.hash_user_agents;
  fd_.reset(fd.release());
  map_ = std::move(map);
  // The release store pairs with the acquire load in record: a thread that sees true also sees the
  // pointers, the capacity and the counters set above.
  ready_.store(true, std::memory_order_release);
  printf("[ANALYTICS] Initialized: %s (%zu MB, retention=%d d, capacity=%zu events)\n", s.file,
         static_cast<size_t>(s.size_mb), s.retention_days, static_cast<size_t>(capacity_));
  // Started after ready_, since cleanup refuses to work before it. Interval and days are captured
  // as copies because the settings belong to the caller and may be gone when the thread runs.
  if (s.cleanup_interval > 0 && s.retention_days > 0)
    cleaner_ = std::thread([this, i = s.cleanup_interval, d = s.retention_days] { cleanup_loop(i, d); });
  return 0;
}

// A header that validates may still hold counts and texts that do not (a crash mid-append, a hand
// edit): bound them once here so that no later pass reads outside the mapping.
void AnalyticsStore::sanitize_file() {
  if (header_->route_count > af::kMaxRoutes) header_->route_count = af::kMaxRoutes;
  // The position is the next slot to write, so valid values run from 0 to capacity_ - 1 and one
  // equal to capacity_ is already outside.
  if (header_->event_position >= capacity_) header_->event_position = 0;
  for (uint32_t i = 0; i < header_->route_count; ++i) {
    af::RouteRecord& r = routes_[i];
    r.name[af::kNameBytes - 1] = '\0';
    if (r.hourly_count > af::kMaxHourly) r.hourly_count = af::kMaxHourly;
  }
}

void AnalyticsStore::cleanup_loop(int interval, int days) {
  std::unique_lock<std::mutex> lk(cleaner_mu_);
  // wait_for returns the predicate: false after a full interval, which runs a cleanup, and true
  // once stop_ is set, which ends the loop. The mutex is released during the cleanup so that the
  // destructor can set stop_ meanwhile, and taken again because the wait needs it held.
  while (!cleaner_cv_.wait_for(lk, std::chrono::seconds(interval), [this] { return stop_; })) {
    lk.unlock();
    int n = cleanup(days);
    if (n > 0) printf("[ANALYTICS] Auto-cleanup removed %d events older than %d days\n", n, days);
    lk.lock();
  }
}

void AnalyticsStore::add_watch(const char* pattern, const char* level) {
  if (pattern == nullptr || level == nullptr || pattern[0] == '\0') return;
  // A level text other than "detailed" or "full" counts as 0.
  int lv = strcmp(level, "detailed") == 0 ? 1 : strcmp(level, "full") == 0 ? 2 : 0;
  std::lock_guard<std::mutex> lk(lists_mu_);
  int n = watch_count_.load(std::memory_order_relaxed);
  if (n >= kMaxWatches) return;
  char cut[256];
  // The pattern is cut before the comparison because the stored ones are cut too: two patterns
  // that agree in their first 255 bytes are duplicates. The same pattern with another level is
  // stored, but the earlier entry keeps winning in match_level.
  copy_cut(cut, sizeof cut, pattern);
  for (int i = 0; i < n; ++i)
    if (watches_[i].level == lv && strcmp(watches_[i].pattern, cut) == 0) return;
  memcpy(watches_[n].pattern, cut, sizeof cut);
  watches_[n].level = lv;
  // The entry is complete before the count covers it. match_level reads without lists_mu_ and
  // relies on this order, and on stored entries not being changed afterwards.
  watch_count_.store(n + 1, std::memory_order_release);
  printf("[ANALYTICS] Watch: %s (level=%d)\n", cut, lv);
}

void AnalyticsStore::add_ignore(const char* pattern) {
  if (pattern == nullptr || pattern[0] == '\0') return;
  std::lock_guard<std::mutex> lk(lists_mu_);
  int n = ignore_count_.load(std::memory_order_relaxed);
  if (n >= kMaxIgnores) return;
  char cut[256];
  copy_cut(cut, sizeof cut, pattern);
  for (int i = 0; i < n; ++i)
    if (strcmp(ignores_[i].pattern, cut) == 0) return;
  memcpy(ignores_[n].pattern, cut, sizeof cut);
  // Published as in add_watch, with the entry first and the count last, for the readers that take
  // no lock.
  ignore_count_.store(n + 1, std::memory_order_release);
  printf("[ANALYTICS] Ignore: %s\n", cut);
}

// The level of the first watch pattern that takes the path, or -1 (ignored or not watched).
int AnalyticsStore::match_level(const char* path) const {
  // Ignore patterns are tried first, so a path on both lists is not recorded.
  int ni = ignore_count_.load(std::memory_order_acquire);
  for (int i = 0; i < ni; ++i)
    if (fnmatch(ignores_[i].pattern, path, 0) == 0) return -1;
  int nw = watch_count_.load(std::memory_order_acquire);
  for (int i = 0; i < nw; ++i) {
    const char* p = watches_[i].pattern;
    if (fnmatch(p, path, 0) == 0 || strcmp(p, path) == 0) return watches_[i].level;
    size_t len = strlen(p);
    // Takes the text before a final star as a literal prefix, so /x[1]* also covers /x[1]/y, which
    // the glob above does not.
    if (len > 1 && p[len - 1] == '*' && strncmp(path, p, len - 1) == 0) return watches_[i].level;
  }
  return -1;
}

// Caches the local date and hour until the hour ends, so that most calls in a busy hour skip
// localtime_r.
void AnalyticsStore::local_date_hour(int64_t t, uint32_t* date, uint32_t* hour) {
  if (t >= hour_until_.load(std::memory_order_acquire)) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    localtime_r(&tt, &tm);
    // The date becomes year * 10000 + month * 100 + day. Shifted left by 8 it leaves the low byte
    // for the hour, so both travel in one atomic and a reader cannot pair the date of one store
    // with the hour of another.
    uint64_t d = static_cast<uint64_t>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
    date_hour_.store(d << 8 | static_cast<uint64_t>(tm.tm_hour), std::memory_order_relaxed);
    // At 14:25:10 this subtracts 1510 seconds and adds 3600, giving 15:00:00. It is stored last,
    // with release, so that a reader who sees the new limit also sees the new date and hour.
    hour_until_.store(t - tm.tm_min * 60 - tm.tm_sec + 3600, std::memory_order_release);
    *date = static_cast<uint32_t>(d);
    *hour = static_cast<uint32_t>(tm.tm_hour);
    return;
  }
  uint64_t v = date_hour_.load(std::memory_order_relaxed);
  *date = static_cast<uint32_t>(v >> 8);
  *hour = static_cast<uint32_t>(v & 0xFF);
}

uint32_t AnalyticsStore::route_count() const {
  // The clamp keeps loops over routes_ inside the table whatever the mapped field holds.
  return std::min(aref(header_->route_count).load(std::memory_order_acquire), af::kMaxRoutes);
}

// Advances event_position to `next` (a sequence number) unless a later event already moved it further.
// The header is only ever set from a value of published_ read after the header itself, so a slower
// recorder can never store an older position over a newer one.
void AnalyticsStore::publish_position(uint64_t next) {
  // A failed exchange reloads cur, so the loop ends as soon as published_ has reached next. If the
  // recorder of 7 is done before that of 6, the second finds 7 and leaves it; with a capacity of 5
  // the header then gets 2.
  uint64_t cur = published_.load();
  while (cur < next && !published_.compare_exchange_weak(cur, next)) {
  }
  auto pos = aref(header_->event_position);
  for (;;) {
    // The header is loaded before published_. If another recorder changes it in between, the
    // exchange fails and both are read again.
    uint64_t h = pos.load();
    uint64_t want = published_.load() % capacity_;
    if (h == want || pos.compare_exchange_strong(h, want)) break;
  }
}

// Finds the record by hash, or appends one named after the event's path; null when the table is
// full. The first scan needs no append_mu_ because records are added at the end and clear_all is
// kept out by the shared ring_mu_ that the caller holds.
af::RouteRecord* AnalyticsStore::find_or_add_route(uint32_t hash, const af::Event& e) {
  uint32_t n = route_count();
  for (uint32_t i = 0; i < n; ++i)
    if (routes_[i].route_hash == hash) return &routes_[i];
  if (n >= af::kMaxRoutes) return nullptr;
  std::lock_guard<std::mutex> lk(append_mu_);
  uint32_t now_n = route_count();
  // Another thread may have added the route between the scan and the lock. The search resumes at
  // n, as the earlier records have been compared already; without it one route could get two
  // records.
  for (uint32_t i = n; i < now_n; ++i)
    if (routes_[i].route_hash == hash) return &routes_[i];
  if (now_n >= af::kMaxRoutes) return nullptr;
  af::RouteRecord& r = routes_[now_n];
  memset(&r, 0, sizeof r);
  r.route_hash = hash;
  copy_cut(r.name, sizeof r.name, std::string_view(e.path, strnlen(e.path, sizeof e.path)));
  r.level = e.level;
  r.active = 1;
  // Stored last with release, so that readers who see the larger count find hash, name and level
  // filled in.
  aref(header_->route_count).store(now_n + 1, std::memory_order_release);
  return &r;
}

// Works like find_or_add_route, within one record. Date and hour must both match, so 14 o'clock on
// two days takes two buckets.
af::HourlyBucket* AnalyticsStore::find_or_add_bucket(af::RouteRecord* r, uint32_t date, uint32_t hour) {
  auto count = aref(r->hourly_count);
  uint32_t n = std::min(count.load(std::memory_order_acquire), af::kMaxHourly);
  for (uint32_t i = 0; i < n; ++i)
    if (r->hourly[i].date == date && r->hourly[i].hour == hour) return &r->hourly[i];
  if (n >= af::kMaxHourly) return nullptr;
  std::lock_guard<std::mutex> lk(append_mu_);
  uint32_t now_n = std::min(count.load(std::memory_order_acquire), af::kMaxHourly);
  for (uint32_t i = n; i < now_n; ++i)
    if (r->hourly[i].date == date && r->hourly[i].hour == hour) return &r->hourly[i];
  if (now_n >= af::kMaxHourly) return nullptr;  // hours past the 24th are not counted for this route
  af::HourlyBucket& b = r->hourly[now_n];
  memset(&b, 0, sizeof b);
  b.date = date;
  b.hour = static_cast<uint16_t>(hour);
  count.store(now_n + 1, std::memory_order_release);
  return &b;
}

// Does nothing before init has succeeded, for an empty path, or for a path that is ignored or not
// watched. Matching runs before the event is built, so unwatched requests cost little and take no
// lock.
void AnalyticsStore::record(std::string_view path, const char* route_key, int status, uint64_t time_us,
                            bool cache_hit, std::string_view user_agent) {
  if (!ready_.load(std::memory_order_acquire) || path.empty() || capacity_ == 0) return;
  char cpath[4097];
  copy_cut(cpath, sizeof cpath, path);
  int level = match_level(cpath);
  if (level < 0) return;

  af::Event e{};
  e.timestamp = now();
  local_date_hour(e.timestamp, &e.date, &e.hour);
  // Measured again because the path may contain a NUL: matching, hashes and the stored text then
  // all end at the same byte.
  std::string_view p(cpath, strlen(cpath));
  e.path_hash = af::hash(p);
  // Requests that share a route key share one record. Without a key, each distinct path counts as
  // its own route.
  e.route_hash = route_key ? af::hash(route_key) : e.path_hash;
  copy_cut(e.path, sizeof e.path, p);
  e.status = static_cast<uint32_t>(status);
  e.time_us = static_cast<uint32_t>(time_us);
  e.cache_hit = cache_hit ? 1 : 0;
  e.level = static_cast<uint8_t>(level);
  // At level 0 or with hashing switched off the field stays 0. Otherwise 16 bits of a hash are
  // kept and not the text.
  if (level >= 1 && !user_agent.empty() && hash_user_agents_)
    e.user_agent_hash = static_cast<uint16_t>(af::hash(user_agent) & 0xFFFF);
  const uint16_t st16 = static_cast<uint16_t>(status);
  // A status below 400 is in neither class; 404 sets e4, and 500 or more sets e5.
  const bool e4 = st16 >= 400 && st16 <= 499, e5 = st16 >= 500;
  const uint32_t seen = static_cast<uint32_t>(e.timestamp);

  // Shared, so recorders run side by side while cleanup and clear_all wait. It is held to the end
  // because r and b point into memory those two move or zero.
  std::shared_lock<std::shared_mutex> lk(ring_mu_);
  // fetch_add hands each recorder its own number, so two do not take the same one. With a capacity
  // of 1000, number 1003 goes to slot 3 and replaces the oldest event there.
  uint64_t seq = written_.fetch_add(1, std::memory_order_relaxed);
  memcpy(&events_[seq % capacity_], &e, sizeof e);
  publish_position(seq + 1);

  af::RouteRecord* r = find_or_add_route(e.route_hash, e);
  // With a full route table the event is already in the ring, but no counters are kept for it.
  if (r == nullptr) return;
  aref(r->requests).fetch_add(1, std::memory_order_relaxed);
  aref(r->total_time_us).fetch_add(e.time_us, std::memory_order_relaxed);
  if (e4) aref(r->errors_4xx).fetch_add(1, std::memory_order_relaxed);
  if (e5) aref(r->errors_5xx).fetch_add(1, std::memory_order_relaxed);
  aref(r->last_seen).store(seen, std::memory_order_relaxed);
  {
    // The distance from routes_ is the route's index, which latency_ shares. The loop stops at the
    // first bound that is not below time_us: with bounds 1000 and 5000, exactly 1000 goes to
    // bucket 0 and 1001 to bucket 1. Times above the last bound compared land in the last bucket.
    Latency& lat = latency_[r - routes_];
    int k = 0;
    while (k < kLatencyBuckets - 1 && time_us > kLatencyBoundsUs[k]) ++k;
    lat.buckets[k].fetch_add(1, std::memory_order_relaxed);
    lat.sum_us.fetch_add(time_us, std::memory_order_relaxed);
  }

  af::HourlyBucket* b = find_or_add_bucket(r, e.date, e.hour);
  // A route whose hour table is full still has its totals and latency counted above.
  if (b == nullptr) return;
  aref(b->requests).fetch_add(1, std::memory_order_relaxed);
  aref(b->total_time_us).fetch_add(e.time_us, std::memory_order_relaxed);
  aref(cache_hit ? b->cache_hits : b->cache_misses).fetch_add(1, std::memory_order_relaxed);
  if (e4) aref(b->errors_4xx).fetch_add(1, std::memory_order_relaxed);
  if (e5) aref(b->errors_5xx).fetch_add(1, std::memory_order_relaxed);
  aref(b->last_seen).store(seen, std::memory_order_relaxed);
}

namespace {

// The counters are loaded one by one while recorders may be adding, so requests and total_time_us
// can be a request apart; an average made from them is approximate.
RouteView view_of(const af::RouteRecord& r) {
  RouteView v{};
  copy_cut(v.name, sizeof v.name, std::string_view(r.name, strnlen(r.name, af::kNameBytes - 1)));
  v.level = r.level;
  v.active = r.active;
  v.requests = aref(r.requests).load(std::memory_order_relaxed);
  v.total_time_us = aref(r.total_time_us).load(std::memory_order_relaxed);
  v.errors_4xx = aref(r.errors_4xx).load(std::memory_order_relaxed);
  v.errors_5xx = aref(r.errors_5xx).load(std::memory_order_relaxed);
  return v;
}

// Whole microseconds, used for sorting; a route without requests gives 0 and so cannot rank above
// one with a measured time.
uint64_t avg_us(const RouteView& v) {
  return v.requests ? v.total_time_us / v.requests : 0;
}

void add_int(json_object* o, const char* k, int64_t v) {
  json_object_object_add(o, k, json_object_new_int64(v));
}

// {"routes": [...], "total": n} with the members each query lists.
std::string routes_doc(JsonPtr& list) {
  JsonPtr doc(json_object_new_object());
  if (!doc || !list) return {};
  // Counted before release, which hands the array to doc and leaves list empty. The total is
  // therefore the number of routes listed, not of those stored.
  size_t n = json_object_array_length(list.get());
  json_object_object_add(doc.get(), "routes", list.release());
  add_int(doc.get(), "total", static_cast<int64_t>(n));
  return to_text(doc.get());
}

}  // namespace

std::string AnalyticsStore::stats(int level) const {
  if (!ready()) return {};
  // Shared, so recording goes on while the list is built, but clear_all cannot zero the records
  // under it.
  std::shared_lock<std::shared_mutex> lk(ring_mu_);
  JsonPtr list(json_object_new_array());
  uint32_t n = route_count();
  for (uint32_t i = 0; list && i < n; ++i) {
    RouteView v = view_of(routes_[i]);
    if (!v.active || !level_passes(v.level, level)) continue;
    json_object* o = json_object_new_object();
    json_object_object_add(o, "name", json_text(v.name, sizeof v.name));
    add_int(o, "level", v.level);
    add_int(o, "requests", static_cast<int64_t>(v.requests));
    // The average is left out for a route without requests, where the division has no result.
    if (v.requests > 0)
      json_object_object_add(o, "avg_time_ms", json_object_new_double(avg_ms(v.total_time_us, v.requests)));
    add_int(o, "errors_4xx", v.errors_4xx);
    add_int(o, "errors_5xx", v.errors_5xx);
    json_object_array_add(list.get(), o);
  }
  JsonPtr doc(json_object_new_object());
  if (!doc || !list) return {};
  size_t listed = json_object_array_length(list.get());
  json_object_object_add(doc.get(), "status", json_object_new_string("ok"));
  add_int(doc.get(), "total_events",
          static_cast<int64_t>(aref(header_->event_position).load(std::memory_order_relaxed)));
  json_object_object_add(doc.get(), "message", json_object_new_string("Analytics enabled"));
  json_object_object_add(doc.get(), "routes", list.release());
  add_int(doc.get(), "total", static_cast<int64_t>(listed));
  return to_text(doc.get());
}

// A limit below 1 means 10. The routes are copied under the lock and sorted after it is released,
// so a slow sort does not hold up cleanup or clear_all.
std::string AnalyticsStore::top_routes(int limit, int level) const {
  if (!ready()) return {};
  if (limit < 1) limit = 10;
  std::shared_lock<std::shared_mutex> lk(ring_mu_);
  uint32_t n = route_count();
  std::vector<RouteView> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = view_of(routes_[i]);
  lk.unlock();
  // Exchange sort, largest first: ties keep the order this sort leaves them in.
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = i + 1; j < n; ++j)
      if (v[j].requests > v[i].requests) std::swap(v[i], v[j]);
  JsonPtr list(json_object_new_array());
  int listed = 0;
  for (uint32_t i = 0; list && i < n && listed < limit; ++i) {
    // Filtering comes after sorting and does not advance listed, so the limit counts routes that
    // pass the filter.
    if (!v[i].active || !level_passes(v[i].level, level)) continue;
    json_object* o = json_object_new_object();
    json_object_object_add(o, "name", json_text(v[i].name, sizeof v[i].name));
    add_int(o, "level", v[i].level);
    add_int(o, "requests", static_cast<int64_t>(v[i].requests));
    json_object_array_add(list.get(), o);
    ++listed;
  }
  return routes_doc(list);
}

std::string AnalyticsStore::slow_routes(int limit, int level) const {
  if (!ready()) return {};
  if (limit < 1) limit = 10;
  std::shared_lock<std::shared_mutex> lk(ring_mu_);
  uint32_t n = route_count();
  std::vector<RouteView> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = view_of(routes_[i]);
  lk.unlock();
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = i + 1; j < n; ++j)
      if (v[j].requests > 0 && avg_us(v[j]) > avg_us(v[i])) std::swap(v[i], v[j]);
  JsonPtr list(json_object_new_array());
  int listed = 0;
  for (uint32_t i = 0; list && i < n && listed < limit; ++i) {
    if (v[i].requests == 0 || !v[i].active || !level_passes(v[i].level, level)) continue;
    json_object* o = json_object_new_object();
    json_object_object_add(o, "name", json_text(v[i].name, sizeof v[i].name));
    json_object_object_add(o, "avg_time_ms",
                           json_object_new_double(avg_ms(v[i].total_time_us, v[i].requests)));
    add_int(o, "requests", static_cast<int64_t>(v[i].requests));
    json_object_array_add(list.get(), o);
    ++listed;
  }
  return routes_doc(list);
}

// Lists routes with at least one 4xx or 5xx answer, in table order and without a limit.
std::string AnalyticsStore::error_routes(int level) const {
  if (!ready()) return {};
  std::shared_lock<std::shared_mutex> lk(ring_mu_);
  JsonPtr list(json_object_new_array());
  uint32_t n = route_count();
  for (uint32_t i = 0; list && i < n; ++i) {
    RouteView v = view_of(routes_[i]);
    if (!v.active || !level_passes(v.level, level) || (v.errors_4xx == 0 && v.errors_5xx == 0)) continue;
    json_object* o = json_object_new_object();
    json_object_object_add(o, "name", json_text(v.name, sizeof v.name));
    add_int(o, "errors_4xx", v.errors_4xx);
    add_int(o, "errors_5xx", v.errors_5xx);
    add_int(o, "requests", static_cast<int64_t>(v.requests));
    json_object_array_add(list.get(), o);
  }
  return routes_doc(list);
}

// A long route is stored cut to 63 characters but hashed whole: the record matches when its hash is
// that of the given text and its name is the given text cut to 63, so both the full path and a
// name listed by the other queries (when it was not cut) find it.
std::string AnalyticsStore::hourly(std::string_view route) const {
  if (!ready()) return {};
  const uint32_t h = af::hash(route);
  const std::string_view cut = route.substr(0, af::kNameBytes - 1);
  std::shared_lock<std::shared_mutex> lk(ring_mu_);
  JsonPtr list(json_object_new_array());
  uint32_t n = route_count();
  const af::RouteRecord* found = nullptr;
  for (uint32_t i = 0; i < n && !found; ++i) {
    const af::RouteRecord& r = routes_[i];
    std::string_view name(r.name, strnlen(r.name, af::kNameBytes - 1));
    // A text of exactly kNameBytes - 1 bytes may be a cut name whose record was hashed from a
    // longer path, so the name alone decides. If several routes share that name, the first in the
    // table is taken.
    if (name == cut && (r.route_hash == h || route.size() == af::kNameBytes - 1)) found = &r;
  }
  if (found != nullptr && list) {
    uint32_t hc = std::min(aref(found->hourly_count).load(std::memory_order_acquire), af::kMaxHourly);
    for (uint32_t k = 0; k < hc; ++k) {
      const af::HourlyBucket& b = found->hourly[k];
      uint32_t req = aref(b.requests).load(std::memory_order_relaxed);
      uint64_t total = aref(b.total_time_us).load(std::memory_order_relaxed);
      json_object* o = json_object_new_object();
      add_int(o, "hour", b.hour);
      add_int(o, "requests", req);
      if (req > 0) json_object_object_add(o, "avg_time_ms", json_object_new_double(avg_ms(total, req)));
      add_int(o, "cache_hits", aref(b.cache_hits).load(std::memory_order_relaxed));
      add_int(o, "cache_misses", aref(b.cache_misses).load(std::memory_order_relaxed));
      add_int(o, "errors_4xx", aref(b.errors_4xx).load(std::memory_order_relaxed));
      add_int(o, "errors_5xx", aref(b.errors_5xx).load(std::memory_order_relaxed));
      json_object_array_add(list.get(), o);
    }
  }
  JsonPtr doc(json_object_new_object());
  // An unknown route is no failure: the answer then has an empty hours array and a total of 0.
  if (!doc || !list) return {};
  size_t listed = json_object_array_length(list.get());
  json_object_object_add(doc.get(), "hours", list.release());
  add_int(doc.get(), "total_hours", static_cast<int64_t>(listed));
  return to_text(doc.get());
}

// Where the oldest written slot is: event_position once the ring has wrapped (its slot is written),
// otherwise slot 0 with event_position slots written.
uint64_t AnalyticsStore::written_slots_start(bool* wrapped) const {
  // With a capacity of 5, 7 events leave the position at 2, where the oldest now is, and the order
  // is 2, 3, 4, 0, 1. After just 2 events slot 2 still has timestamp 0, so slots 0 and 1 are the
  // written ones. The caller must hold ring_mu_ exclusively.
  uint64_t pos = header_->event_position;
  if (pos >= capacity_) pos = 0;
  *wrapped = events_[pos].timestamp != 0;
  return pos;
}

// Drops events older than the given days and returns how many, or -1 before init or for days below
// 1. Route and hour counters are left as they are.
int AnalyticsStore::cleanup(int days) {
  if (!ready() || days < 1) return -1;
  const int64_t t = now();
  const int64_t cutoff = t - static_cast<int64_t>(days) * 86400;
  std::unique_lock<std::shared_mutex> lk(ring_mu_);
  bool wrapped = false;
  uint64_t pos = written_slots_start(&wrapped);
  uint64_t n = wrapped ? capacity_ : pos;
  // Oldest first from slot 0, so that kept events move down in order.
  if (wrapped && pos != 0) std::rotate(events_, events_ + pos, events_ + capacity_);
  uint64_t kept = 0, dropped = 0;
  for (uint64_t k = 0; k < n; ++k) {
    // An event exactly at the cutoff is kept. Slots with timestamp 0 were not filled and are
    // passed over without counting as dropped.
    if (events_[k].timestamp < cutoff || events_[k].timestamp == 0) {
      if (events_[k].timestamp != 0) ++dropped;
      continue;
    }
    if (kept != k) memcpy(&events_[kept], &events_[k], sizeof(af::Event));
    ++kept;
  }
  // Vacated slots are zeroed: a reader of the file must not count a moved event twice.
  if (kept < n) memset(&events_[kept], 0, (n - kept) * sizeof(af::Event));
  // With nothing dropped from a full ring, kept equals capacity_ and the position becomes 0; slot
  // 0 is written, so the next call again sees the ring as wrapped.
  aref(header_->event_position).store(kept % capacity_);
  header_->reset_time = t;
  // The next event must go to slot kept. published_ has to go back as well: left at its old,
  // higher value, it would make publish_position store that old position again.
  written_.store(kept);
  published_.store(kept);
  return static_cast<int>(std::min<uint64_t>(dropped, INT32_MAX));
}

int AnalyticsStore::clear_all() {
  if (!ready()) return -1;
  std::unique_lock<std::shared_mutex> lk(ring_mu_);
  bool wrapped = false;
  uint64_t pos = written_slots_start(&wrapped);
  // Clearing just the written slots avoids touching the pages of a large file that is mostly
  // empty.
  memset(events_, 0, (wrapped ? capacity_ : pos) * sizeof(af::Event));
  const uint32_t routes = route_count();
  memset(routes_, 0, routes * sizeof(af::RouteRecord));
  // A new route will reuse slot i, and find_or_add_route zeroes its record but not its latencies;
  // left here, they would be counted for the new route.
  for (uint32_t i = 0; i < routes; ++i) {
    for (auto& b : latency_[i].buckets) b.store(0, std::memory_order_relaxed);
    latency_[i].sum_us.store(0, std::memory_order_relaxed);
  }
  aref(header_->event_position).store(0);
  aref(header_->route_count).store(0, std::memory_order_release);
  header_->reset_time = now();
  written_.store(0);
  published_.store(0);
  return 0;
}

// Copies every stored route, whatever its level or active flag, for the metrics page. Before init
// the result is empty. Counters come from the file and latencies from this process.
std::vector<AnalyticsRouteMetrics> AnalyticsStore::route_metrics() const {
  std::vector<AnalyticsRouteMetrics> out;
  if (!ready()) return out;
  std::shared_lock<std::shared_mutex> lk(ring_mu_);
  const uint32_t n = route_count();
  out.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    RouteView v = view_of(routes_[i]);
    AnalyticsRouteMetrics& m = out[i];
    // Copies the whole array including the terminator, so the name in AnalyticsRouteMetrics must
    // not be larger than kNameBytes.
    memcpy(m.name, v.name, sizeof m.name);
    m.requests = v.requests;
    m.errors_4xx = v.errors_4xx;
    m.errors_5xx = v.errors_5xx;
    for (int k = 0; k < kLatencyBuckets; ++k)
      m.latency[k] = latency_[i].buckets[k].load(std::memory_order_relaxed);
    m.latency_sum_us = latency_[i].sum_us.load(std::memory_order_relaxed);
  }
  return out;
}

// ---- The process's instance ----

AnalyticsStore& analytics_store() {
  // Never destroyed: workers may still record while the process exits.
  static AnalyticsStore* store = new AnalyticsStore();
  return *store;
}

int analytics_init(const AnalyticsSettings& s) {
  return analytics_store().init(s);
}
bool analytics_ready() {
  return analytics_store().ready();
}
// Patterns live in process memory, so they can be added before or after analytics_init; add_watch
// does not look at ready_.
void analytics_add_watch(const char* pattern, const char* level) {
  analytics_store().add_watch(pattern, level);
}
void analytics_add_ignore(const char* pattern) {
  analytics_store().add_ignore(pattern);
}
void analytics_record(std::string_view path, const char* route_key, int status, uint64_t time_us,
                      bool cache_hit, std::string_view user_agent) {
  analytics_store().record(path, route_key, status, time_us, cache_hit, user_agent);
}
// This and the other JSON queries below return an empty string before init has succeeded or when
// the document cannot be built.
std::string analytics_stats(int level) {
  return analytics_store().stats(level);
}
std::string analytics_top_routes(int limit, int level) {
  return analytics_store().top_routes(limit, level);
}
std::string analytics_slow_routes(int limit, int level) {
  return analytics_store().slow_routes(limit, level);
}
std::string analytics_error_routes(int level) {
  return analytics_store().error_routes(level);
}
std::string analytics_hourly(std::string_view route) {
  return analytics_store().hourly(route);
}
int analytics_cleanup(int days) {
  return analytics_store().cleanup(days);
}
// Returns 0, or -1 before init has succeeded. The watch and ignore lists stay in force.
int analytics_clear_all() {
  return analytics_store().clear_all();
}
std::vector<AnalyticsRouteMetrics> analytics_route_metrics() {
  return analytics_store().route_metrics();
}
