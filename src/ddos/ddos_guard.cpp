/*
 * Decides for each request whether its address is refused, from an ordered blacklist, a whitelist
 * and a table of per-address counters that share one read-write lock. A tracked request first goes
 * through the blacklist test, which locks and unlocks by itself; the write lock is then taken to
 * update the counters, turn them into a score and, past a threshold, add a ban in the same
 * critical section. Lookups go through hash indexes holding table positions, so code that shifts a
 * table must rebuild its index before unlocking. Settings are read without the lock and have to be
 * in place before other threads start.
 */
#include "ddos/ddos_guard.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/c_ptr.h"  // FilePtr
#include "common/json_text.h"
#include "core/config.h"

namespace {

constexpr int kTrackedDropOnFull = 10;  // one shift per ten new addresses, not one per address
// A known path scores as a repeat from the 51st request of a window onwards.
constexpr int kRepeatWindowCount = 50;
constexpr int64_t kWindowSeconds = 60;
constexpr int kSuspiciousBanSeconds = 300;
constexpr int64_t kFileBanSeconds = 31536000;
constexpr int kSummaryListed = 20;

}  // namespace

// Shared hold for the enclosing scope, released on every return path. Release it before taking a
// WriteLock in the same thread: a read hold cannot be upgraded and the thread would wait for
// itself.
class DdosGuard::ReadLock {
 public:
  explicit ReadLock(pthread_rwlock_t* l) : l_(l) { pthread_rwlock_rdlock(l_); }
  ~ReadLock() { pthread_rwlock_unlock(l_); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  pthread_rwlock_t* l_;
};

class DdosGuard::WriteLock {
 public:
  explicit WriteLock(pthread_rwlock_t* l) : l_(l) { pthread_rwlock_wrlock(l_); }
  ~WriteLock() { pthread_rwlock_unlock(l_); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  pthread_rwlock_t* l_;
};

// --- KeyIndex ---

namespace {

// Hashes all 16 bytes, padding included, so equal addresses hash alike only because make_key
// zeroes the tail. Callers mask off the low bits, hence the final shift that folds high bits into
// them.
uint32_t key_hash(const char* text) {
  uint64_t a, b;
  memcpy(&a, text, 8);
  memcpy(&b, text + 8, 8);
  uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  return static_cast<uint32_t>(h ^ (h >> 31));
}

}  // namespace

template <int kSlots>
int DdosGuard::KeyIndex<kSlots>::find(const AddrKey& k, const AddrKey* keys) const {
  // Linear probing that ends only at a match or an empty slot, so the index must never fill up.
  // The mask replaces a modulo: with 4096 slots, the probe after slot 4095 is slot 0.
  for (uint32_t i = key_hash(k.text) & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
    int32_t s = slot[i];
    if (s == 0) return -1;
    if (key_eq(keys[s - 1], k)) return s - 1;
  }
}

template <int kSlots>
void DdosGuard::KeyIndex<kSlots>::insert(const AddrKey& k, int pos, const AddrKey* keys) {
  uint32_t i = key_hash(k.text) & (kSlots - 1);
  // A repeated key gets no slot of its own; its table entry exists but lookups return the earlier
  // position.
  for (; slot[i] != 0; i = (i + 1) & (kSlots - 1))
    if (key_eq(keys[slot[i] - 1], k)) return;  // an earlier entry keeps the key
  slot[i] = pos + 1;
}

// Inserts in ascending position, which is what makes the first of several equal keys win. Blanking
// a single slot instead would cut probe chains running through it and hide keys stored further on.
template <int kSlots>
void DdosGuard::KeyIndex<kSlots>::rebuild(const AddrKey* keys, int count) {
  memset(slot, 0, sizeof(slot));
  for (int i = 0; i < count; ++i) insert(keys[i], i, keys);
}

// --- DdosGuard ---

DdosGuard::DdosGuard(Clock clock) : clock_(clock) {
  // The tables need no clearing (their counts are 0); the indexes must start empty.
  blacklist_index_.rebuild(blacklist_keys_, 0);
  tracked_index_.rebuild(tracked_keys_, 0);
}

// Null gives the all-zero key. Text past 15 characters is dropped, so longer strings with the same
// first 15 share one key; the last byte stays zero as terminator.
DdosGuard::AddrKey DdosGuard::make_key(const char* address) {
  AddrKey k{};
  if (address) memcpy(k.text, address, strnlen(address, sizeof(k.text) - 1));
  return k;
}

bool DdosGuard::key_eq(const AddrKey& a, const AddrKey& b) {
  uint64_t a0, a1, b0, b1;
  memcpy(&a0, a.text, 8);
  memcpy(&a1, a.text + 8, 8);
  memcpy(&b0, b.text, 8);
  memcpy(&b1, b.text + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

int64_t DdosGuard::now() const {
  return clock_ ? clock_() : static_cast<int64_t>(time(nullptr));
}

int DdosGuard::find_blacklist(const AddrKey& k) const {
  return blacklist_index_.find(k, blacklist_keys_);
}

// Closes the gap in both arrays so that key i still belongs to entry i. With 5 entries and i = 1,
// the 3 after it move down one place; for the last entry nothing moves. References to entries
// taken earlier no longer point at the same address.
void DdosGuard::remove_blacklist_at(int i) {
  size_t after = static_cast<size_t>(blacklist_count_ - i - 1);
  memmove(&blacklist_keys_[i], &blacklist_keys_[i + 1], sizeof(AddrKey) * after);
  memmove(&blacklist_[i], &blacklist_[i + 1], sizeof(BlacklistEntry) * after);
  --blacklist_count_;
  blacklist_index_.rebuild(blacklist_keys_, blacklist_count_);
  blacklist_size_.store(blacklist_count_, std::memory_order_release);
}

// The caller must have checked that there is room and must set the expiry before unlocking, since
// a zeroed one counts as long expired. Duplicates are not looked for here.
DdosGuard::BlacklistEntry& DdosGuard::append_blacklist(const AddrKey& k) {
  int i = blacklist_count_++;
  blacklist_keys_[i] = k;
  blacklist_index_.insert(k, i, blacklist_keys_);
  BlacklistEntry& e = blacklist_[i];
  memset(static_cast<void*>(&e), 0, sizeof(e));
  e.address = k;
  blacklist_size_.store(blacklist_count_, std::memory_order_release);
  return e;
}

bool DdosGuard::whitelisted(const AddrKey& k) const {
  for (int i = 0; i < whitelist_count_; ++i)
    if (key_eq(whitelist_[i], k)) return true;
  return false;
}

void DdosGuard::ban_locked(const AddrKey& k, const char* reason, int seconds, char* msg, size_t msg_cap) {
  int64_t t = now();
  const char* why = reason ? reason : "";
  int i = find_blacklist(k);
  if (i >= 0) {
    BlacklistEntry& e = blacklist_[i];
    // The new expiry counts from now and replaces the old one: a 3600-second ban made at 1000 ends
    // at 4600, and a 300-second one at 1100 moves that to 1400. The entry keeps its place and its
    // added time.
    e.expires = t + seconds;
    snprintf(e.reason, sizeof(e.reason), "%s", why);
    ++e.ban_count;
    snprintf(msg, msg_cap, "🚨 IP %s already blacklisted, extended to %ld\n", k.text,
             static_cast<long>(e.expires));
    return;
  }
  // Position 0 is the entry that joined the list first, dropped even if its ban still runs.
  // Renewals return above, so they never push anyone out.
  if (blacklist_count_ == kMaxBlacklist) remove_blacklist_at(0);
  BlacklistEntry& e = append_blacklist(k);
  e.expires = t + seconds;
  snprintf(e.reason, sizeof(e.reason), "%s", why);
  e.added = t;
  e.ban_count = 1;
  snprintf(msg, msg_cap, "🚨 IP %s BLACKLISTED: %s (duration: %ds)\n", k.text, e.reason, seconds);
}

// The returned pointer holds only while the write lock does, because a later insertion may shift
// the table.
DdosGuard::TrackEntry* DdosGuard::tracked_entry(const AddrKey& k, int64_t t) {
  int found = tracked_index_.find(k, tracked_keys_);
  if (found >= 0) return &tracked_[found];
  // At 1024 entries the first 10 go, leaving 1014; the new address makes 1015 and nine more fit
  // before the next shift. Order is by insertion, not last activity, and a dropped address starts
  // again from zero counters.
  if (tracked_count_ == kMaxTracked) {
    constexpr size_t kKept = kMaxTracked - kTrackedDropOnFull;
    memmove(&tracked_keys_[0], &tracked_keys_[kTrackedDropOnFull], sizeof(AddrKey) * kKept);
    memmove(&tracked_[0], &tracked_[kTrackedDropOnFull], sizeof(TrackEntry) * kKept);
    tracked_count_ -= kTrackedDropOnFull;
    tracked_index_.rebuild(tracked_keys_, tracked_count_);
  }
  tracked_keys_[tracked_count_] = k;
  tracked_index_.insert(k, tracked_count_, tracked_keys_);
  TrackEntry* e = &tracked_[tracked_count_++];
  memset(static_cast<void*>(e), 0, sizeof(*e));
  e->address = k;
  e->first_seen = e->last_seen = e->window_start = t;
  return e;
}

// The casts turn a negative setting into a huge limit: -1 becomes 4294967295, which no counter
// exceeds and no score reaches.
void DdosGuard::configure(const Config& c) {
  Settings& s = settings_;
  s.enabled = static_cast<uint32_t>(c.ddos_enabled);
  s.max_requests_per_minute = static_cast<uint32_t>(c.ddos_max_requests_per_minute);
  s.max_errors_per_minute = static_cast<uint32_t>(c.ddos_max_errors_per_minute);
  s.ban_duration_seconds = static_cast<uint32_t>(c.ddos_ban_duration_seconds);
  s.max_unique_paths = static_cast<uint32_t>(c.ddos_max_unique_paths);
  s.suspicious_threshold = static_cast<uint32_t>(c.ddos_suspicious_threshold);
  s.attack_threshold = static_cast<uint32_t>(c.ddos_attack_threshold);
  printf("✅ DDoS config updated: max_req/min=%d, ban=%ds, attack_threshold=%d\n",
         c.ddos_max_requests_per_minute, c.ddos_ban_duration_seconds, c.ddos_attack_threshold);
}

void DdosGuard::load_blacklist(const char* path) {
  if (FilePtr f{fopen(path, "r")}) {
    int64_t expires = now() + kFileBanSeconds;
    char piece[16];
    // Pieces of at most 15 characters: a longer line yields several entries. The lock is taken
    // per piece so that no file read happens under it.
    while (fgets(piece, sizeof(piece), f.get())) {
      piece[strcspn(piece, "\n")] = '\0';
      WriteLock lock(&lock_);
      // A full table ends the load instead of displacing entries, unlike ban_locked.
      if (blacklist_count_ == kMaxBlacklist) break;
      append_blacklist(make_key(piece)).expires = expires;
    }
  }
  int count;
  {
    ReadLock lock(&lock_);
    count = blacklist_count_;
  }
  printf("✅ DDoS Protection initialized: %d IPs blacklisted\n", count);
}

int DdosGuard::is_blacklisted(const char* address) {
  if (!settings_.enabled) return 0;
  // Pairs with the release stores made when the list changes size; zero skips the clock call and
  // the lock.
  if (blacklist_size_.load(std::memory_order_acquire) == 0) return 0;
  AddrKey k = make_key(address);
  int64_t t = now();
  {
    // The inner scope drops the read lock before the write lock below is requested. A ban ending
    // at 1000 still blocks at 999 and counts as expired at 1000.
    ReadLock lock(&lock_);
    if (whitelisted(k)) return 0;
    int i = find_blacklist(k);
    if (i < 0) return 0;
    if (t < blacklist_[i].expires) return 1;
  }
  // Expired: remove it. Search again, since the list may have changed between the two locks.
  WriteLock lock(&lock_);
  int i = find_blacklist(k);
  if (i >= 0 && t >= blacklist_[i].expires) remove_blacklist_at(i);
  return 0;
}

int DdosGuard::track(const char* address, std::string_view path, int is_error) {
  const Settings& s = settings_;
  if (!s.enabled) return 0;
  // Must come before the write lock, as this call takes the same lock itself. Requests from banned
  // addresses are refused here and leave the counters untouched.
  if (is_blacklisted(address)) return 1;

  AddrKey k = make_key(address);
  size_t plen = path.size() < static_cast<size_t>(kPathMax) ? path.size() : kPathMax;
  int64_t t = now();
  char msg[256] = {0};
  int refused = 0;
  {
    WriteLock lock(&lock_);
    TrackEntry* e = tracked_entry(k, t);
    e->last_seen = t;
    ++e->requests;
    if (is_error) ++e->errors;

    // A fixed window, not a sliding one: opened at 1000, it still counts a request at 1060, while
    // one at 1061 opens a new window with a count of 1.
    if (t - e->window_start > kWindowSeconds) {
      e->window_start = t;
      e->window_count = 1;
    } else {
      ++e->window_count;
    }

    // Paths are compared in their stored (cut) form, so a long target repeats like a short one.
    bool repeat = false, seen = false;
    // Walks from the newest slot backwards; adding kPathRing keeps the index non-negative, so from
    // slot 2 it visits 2, 1, 0, 9. Stopping at path_filled keeps an empty path from matching an
    // unwritten slot.
    for (int i = 0; i < e->path_filled && !seen; ++i) {
      int slot = (e->path_pos - i + kPathRing) % kPathRing;
      seen = e->paths[slot].len == plen && memcmp(e->paths[slot].text, path.data(), plen) == 0;
    }
    if (seen) {
      repeat = e->window_count > kRepeatWindowCount;
    } else {
      // Overwrites the oldest slot once the ring is full. A path pushed out counts as new when it
      // returns, so cycling through 11 paths raises new_paths on every request.
      e->path_pos = (e->path_pos + 1) % kPathRing;
      PathSlot& p = e->paths[e->path_pos];
      memcpy(p.text, path.data(), plen);
      p.text[plen] = '\0';
      p.len = static_cast<uint16_t>(plen);
      if (e->path_filled < kPathRing) ++e->path_filled;
      ++e->new_paths;
    }

    // Points add up to at most 33: 10 for rate, 8 for errors, 5 for paths, 7 for error share, 3
    // for repeats. With the default thresholds, rate alone gives 10 and a 300-second ban; rate,
    // errors and error share give 25 and the configured ban. Errors, requests and new paths are
    // totals since the entry was created.
    bool over_rate = static_cast<uint32_t>(e->window_count) > s.max_requests_per_minute;
    int score = over_rate ? 10 : 0;
    if (e->errors > s.max_errors_per_minute) score = over_rate ? 18 : 8;
    if (static_cast<uint32_t>(e->new_paths) > s.max_unique_paths) score += 5;
    if (e->requests > 0 && static_cast<float>(e->errors) / static_cast<float>(e->requests) > 0.3f) score += 7;
    if (repeat) score += 3;
    e->score = score;

    // The attack test comes first, since a score that reaches it normally passes the suspicious
    // threshold too.
    if (static_cast<uint32_t>(score) >= s.attack_threshold) {
      ban_locked(k, "DDoS attack detected", static_cast<int>(s.ban_duration_seconds), msg, sizeof(msg));
      refused = 1;
    } else if (static_cast<uint32_t>(score) >= s.suspicious_threshold) {
      ban_locked(k, "Suspicious activity", kSuspiciousBanSeconds, msg, sizeof(msg));
      refused = 1;
    }
  }
  if (msg[0]) fputs(msg, stdout);
  return refused;
}

void DdosGuard::ban(const char* address, const char* reason, int seconds) {
  char msg[256] = {0};
  {
    WriteLock lock(&lock_);
    ban_locked(make_key(address), reason, seconds, msg, sizeof(msg));
  }
  fputs(msg, stdout);
}

// An existing ban stays in the blacklist, but is_blacklisted consults the whitelist first.
void DdosGuard::whitelist_add(const char* address) {
  AddrKey k = make_key(address);
  {
    WriteLock lock(&lock_);
    if (whitelist_count_ == kMaxWhitelist) return;
    whitelist_[whitelist_count_++] = k;
  }
  printf("✅ IP %s whitelisted\n", k.text);
}

// The tracking entry keeps its counters, so the next tracked request is scored on top of them.
int DdosGuard::unban(const char* address) {
  AddrKey k = make_key(address);
  WriteLock lock(&lock_);
  int i = find_blacklist(k);
  if (i < 0) return -1;
  remove_blacklist_at(i);
  return 0;
}

// One read lock spans both lists, so counts and entries describe the same moment. The counts cover
// whole tables, including expired bans not yet removed, while each list stops at 20.
std::string DdosGuard::stats_json() const {
  // Room for the usual document (20 short entries of each list); JsonText grows past it.
  JsonText t(4096);
  {
    ReadLock lock(&lock_);
    t.add("{\n  \"status\": \"%s\",\n  \"blacklisted\": %d,\n  \"tracked_ips\": %d,\n  \"blacklist\": [\n",
          settings_.enabled ? "ACTIVE" : "DISABLED", blacklist_count_, tracked_count_);
    int listed = blacklist_count_ < kSummaryListed ? blacklist_count_ : kSummaryListed;
    for (int i = 0; i < listed; ++i) {
      const BlacklistEntry& e = blacklist_[i];
      t.add("    {\"ip\":\"");
      t.escaped(e.address.text);
      t.add("\",\"reason\":\"");
      t.escaped(e.reason);
      t.add("\",\"expires\":%ld}%s\n", static_cast<long>(e.expires), i + 1 < listed ? "," : "");
    }
    t.add("  ],\n  \"whitelist\": [\n");
    listed = whitelist_count_ < kSummaryListed ? whitelist_count_ : kSummaryListed;
    for (int i = 0; i < listed; ++i) {
      t.add("    {\"ip\":\"");
      t.escaped(whitelist_[i].text);
      t.add("\"}%s\n", i + 1 < listed ? "," : "");
    }
    t.add("  ]\n}\n");
  }
  return t.str();
}
