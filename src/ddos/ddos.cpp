#include "ddos/ddos.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/config.h"

namespace {

constexpr int kMaxBlacklist = 10000;
constexpr int kMaxWhitelist = 100;
constexpr int kMaxTracked = 1024;
constexpr int kTrackedDropOnFull = 10;  // one shift per ten new addresses, not one per address
constexpr int kPathRing = 10;
constexpr int kPathMax = 255;
constexpr int kRepeatWindowCount = 50;
constexpr int64_t kWindowSeconds = 60;
constexpr int kSuspiciousBanSeconds = 300;
constexpr int64_t kFileBanSeconds = 31536000;
constexpr const char* kBlacklistFile = "/etc/corvane/blacklist.txt";
constexpr int kSummaryListed = 20;

// Addresses are kept as a zero-padded 16-byte key (15 characters + NUL), so a lookup compares two
// 64-bit words instead of walking a string.
struct AddrKey {
  char text[16];
};

AddrKey make_key(const char* address) {
  AddrKey k{};
  if (address) memcpy(k.text, address, strnlen(address, sizeof(k.text) - 1));
  return k;
}

bool key_eq(const AddrKey& a, const AddrKey& b) {
  uint64_t a0, a1, b0, b1;
  memcpy(&a0, a.text, 8);
  memcpy(&a1, a.text + 8, 8);
  memcpy(&b0, b.text, 8);
  memcpy(&b1, b.text + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Open-addressing index from an address key to its position in a table. Tables keep insertion order
// (it decides which entries a full table drops), so positions shift when entries leave; removals
// therefore rebuild the index, inserts add one slot. Holds the first position of a repeated key,
// as an in-order search would find it. Guarded by the DDoS lock like the table it indexes.
template <int kSlots>
struct KeyIndex {
  static_assert((kSlots & (kSlots - 1)) == 0, "power of two");
  int32_t slot[kSlots];  // position + 1; 0 = empty

  static uint32_t hash(const AddrKey& k) {
    uint64_t a, b;
    memcpy(&a, k.text, 8);
    memcpy(&b, k.text + 8, 8);
    uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<uint32_t>(h ^ (h >> 31));
  }
  int find(const AddrKey& k, const AddrKey* keys) const {
    for (uint32_t i = hash(k) & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
      int32_t s = slot[i];
      if (s == 0) return -1;
      if (key_eq(keys[s - 1], k)) return s - 1;
    }
  }
  void insert(const AddrKey& k, int pos, const AddrKey* keys) {
    uint32_t i = hash(k) & (kSlots - 1);
    for (; slot[i] != 0; i = (i + 1) & (kSlots - 1))
      if (key_eq(keys[slot[i] - 1], k)) return;  // an earlier entry keeps the key
    slot[i] = pos + 1;
  }
  void rebuild(const AddrKey* keys, int count) {
    memset(slot, 0, sizeof(slot));
    for (int i = 0; i < count; ++i) insert(keys[i], i, keys);
  }
};

struct BlacklistEntry {
  AddrKey address;
  int64_t expires;
  char reason[64];
  int64_t added;
  int32_t ban_count;
};

struct PathSlot {
  char text[kPathMax + 1];
  uint16_t len;
};

struct TrackEntry {
  AddrKey address;
  uint32_t requests;
  uint32_t errors;
  int64_t first_seen;
  int64_t last_seen;
  int32_t score;
  int32_t window_count;
  int64_t window_start;
  int32_t new_paths;
  PathSlot paths[kPathRing];
  int32_t path_pos;
  int32_t path_filled;  // ring slots written so far (an unwritten slot is no recorded path)
};

// Copied once from the configuration at start-up, before any worker exists; read-only afterwards.
// Unsigned because every comparison against them is an unsigned 32-bit one.
struct Settings {
  uint32_t enabled = 1;
  uint32_t max_requests_per_minute = 100;
  uint32_t max_errors_per_minute = 20;
  uint32_t ban_duration_seconds = 3600;
  uint32_t max_unique_paths = 50;
  uint32_t suspicious_threshold = 10;
  uint32_t attack_threshold = 25;
};

// The three tables. `lock` guards every field below it; no other lock is taken while it is held,
// and nothing prints or touches a file while holding it (messages are formatted into a local
// buffer and printed after the unlock).
struct DdosState {
  Settings settings;
  pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
  // Key i belongs to entry i; the indexes map keys to positions so a lookup is not a scan.
  AddrKey blacklist_keys[kMaxBlacklist];
  BlacklistEntry blacklist[kMaxBlacklist];
  KeyIndex<32768> blacklist_index;  // load <= 0.31
  int blacklist_count = 0;
  AddrKey whitelist[kMaxWhitelist];  // 100 at most: scanned
  int whitelist_count = 0;
  AddrKey tracked_keys[kMaxTracked];
  TrackEntry tracked[kMaxTracked];
  KeyIndex<4096> tracked_index;  // load <= 0.25
  int tracked_count = 0;
  // Mirror of blacklist_count, stored under the write lock: lets the per-request blocked test skip
  // the lock while nobody is banned (the usual case).
  std::atomic<int> blacklist_size{0};
};

DdosState g_ddos;
int64_t (*g_clock)() = nullptr;

int64_t now_seconds() {
  return g_clock ? g_clock() : static_cast<int64_t>(time(nullptr));
}

struct ReadLock {
  ReadLock() { pthread_rwlock_rdlock(&g_ddos.lock); }
  ~ReadLock() { pthread_rwlock_unlock(&g_ddos.lock); }
};
struct WriteLock {
  WriteLock() { pthread_rwlock_wrlock(&g_ddos.lock); }
  ~WriteLock() { pthread_rwlock_unlock(&g_ddos.lock); }
};

int find_blacklist(const AddrKey& k) {
  return g_ddos.blacklist_index.find(k, g_ddos.blacklist_keys);
}

void remove_blacklist_at(int i) {
  size_t after = static_cast<size_t>(g_ddos.blacklist_count - i - 1);
  memmove(&g_ddos.blacklist_keys[i], &g_ddos.blacklist_keys[i + 1], sizeof(AddrKey) * after);
  memmove(&g_ddos.blacklist[i], &g_ddos.blacklist[i + 1], sizeof(BlacklistEntry) * after);
  --g_ddos.blacklist_count;
  g_ddos.blacklist_index.rebuild(g_ddos.blacklist_keys, g_ddos.blacklist_count);
  g_ddos.blacklist_size.store(g_ddos.blacklist_count, std::memory_order_release);
}

// Write lock held.
BlacklistEntry& append_blacklist(const AddrKey& k) {
  int i = g_ddos.blacklist_count++;
  g_ddos.blacklist_keys[i] = k;
  g_ddos.blacklist_index.insert(k, i, g_ddos.blacklist_keys);
  BlacklistEntry& e = g_ddos.blacklist[i];
  memset(static_cast<void*>(&e), 0, sizeof(e));
  e.address = k;
  g_ddos.blacklist_size.store(g_ddos.blacklist_count, std::memory_order_release);
  return e;
}

bool whitelisted_locked(const AddrKey& k) {
  for (int i = 0; i < g_ddos.whitelist_count; ++i)
    if (key_eq(g_ddos.whitelist[i], k)) return true;
  return false;
}

// Write lock held. Leaves the console message in `msg` for the caller to print after unlocking.
void ban_locked(const AddrKey& k, const char* reason, int seconds, char* msg, size_t msg_cap) {
  int64_t now = now_seconds();
  const char* why = reason ? reason : "";
  int i = find_blacklist(k);
  if (i >= 0) {
    BlacklistEntry& e = g_ddos.blacklist[i];
    e.expires = now + seconds;
    snprintf(e.reason, sizeof(e.reason), "%s", why);
    ++e.ban_count;
    snprintf(msg, msg_cap, "🚨 IP %s already blacklisted, extended to %ld\n", k.text,
             static_cast<long>(e.expires));
    return;
  }
  if (g_ddos.blacklist_count == kMaxBlacklist) remove_blacklist_at(0);
  BlacklistEntry& e = append_blacklist(k);
  e.expires = now + seconds;
  snprintf(e.reason, sizeof(e.reason), "%s", why);
  e.added = now;
  e.ban_count = 1;
  snprintf(msg, msg_cap, "🚨 IP %s BLACKLISTED: %s (duration: %ds)\n", k.text, e.reason, seconds);
}

TrackEntry* tracked_entry_locked(const AddrKey& k, int64_t now) {
  int found = g_ddos.tracked_index.find(k, g_ddos.tracked_keys);
  if (found >= 0) return &g_ddos.tracked[found];
  if (g_ddos.tracked_count == kMaxTracked) {
    constexpr size_t kKept = kMaxTracked - kTrackedDropOnFull;
    memmove(&g_ddos.tracked_keys[0], &g_ddos.tracked_keys[kTrackedDropOnFull], sizeof(AddrKey) * kKept);
    memmove(&g_ddos.tracked[0], &g_ddos.tracked[kTrackedDropOnFull], sizeof(TrackEntry) * kKept);
    g_ddos.tracked_count -= kTrackedDropOnFull;
    g_ddos.tracked_index.rebuild(g_ddos.tracked_keys, g_ddos.tracked_count);
  }
  g_ddos.tracked_keys[g_ddos.tracked_count] = k;
  g_ddos.tracked_index.insert(k, g_ddos.tracked_count, g_ddos.tracked_keys);
  TrackEntry* e = &g_ddos.tracked[g_ddos.tracked_count++];
  memset(static_cast<void*>(e), 0, sizeof(*e));
  e->address = k;
  e->first_seen = e->last_seen = e->window_start = now;
  return e;
}

// Appends `s` to `out` as the inside of a JSON string (quotes, backslashes and control bytes
// escaped). Returns the new position; never writes past `end` - 1.
char* json_escape_into(char* out, char* end, const char* s) {
  for (; *s && out < end - 7; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      *out++ = '\\';
      *out++ = static_cast<char>(c);
    } else if (c < 0x20) {
      out += snprintf(out, 7, "\\u%04x", c);
    } else {
      *out++ = static_cast<char>(c);
    }
  }
  *out = '\0';
  return out;
}

}  // namespace

void ddos_configure(const Config& c) {
  Settings& s = g_ddos.settings;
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

void ddos_load_blacklist() {
  int count;
  FILE* f = fopen(kBlacklistFile, "r");
  if (f) {
    int64_t expires = now_seconds() + kFileBanSeconds;
    char piece[16];
    WriteLock lock;
    // Pieces of at most 15 characters: a longer line yields several entries.
    while (g_ddos.blacklist_count < kMaxBlacklist && fgets(piece, sizeof(piece), f)) {
      piece[strcspn(piece, "\n")] = '\0';
      append_blacklist(make_key(piece)).expires = expires;
    }
    count = g_ddos.blacklist_count;
  } else {
    ReadLock lock;
    count = g_ddos.blacklist_count;
  }
  if (f) fclose(f);
  printf("✅ DDoS Protection initialized: %d IPs blacklisted\n", count);
}

int ddos_is_blacklisted(const char* address) {
  if (!g_ddos.settings.enabled) return 0;
  if (g_ddos.blacklist_size.load(std::memory_order_acquire) == 0) return 0;
  AddrKey k = make_key(address);
  int64_t now = now_seconds();
  {
    ReadLock lock;
    if (whitelisted_locked(k)) return 0;
    int i = find_blacklist(k);
    if (i < 0) return 0;
    if (now < g_ddos.blacklist[i].expires) return 1;
  }
  // Expired: remove it. Search again, since the list may have changed between the two locks.
  WriteLock lock;
  int i = find_blacklist(k);
  if (i >= 0 && now >= g_ddos.blacklist[i].expires) remove_blacklist_at(i);
  return 0;
}

int ddos_track(const char* address, std::string_view path, int is_error) {
  const Settings& s = g_ddos.settings;
  if (!s.enabled) return 0;
  if (ddos_is_blacklisted(address)) return 1;

  AddrKey k = make_key(address);
  size_t plen = path.size() < static_cast<size_t>(kPathMax) ? path.size() : kPathMax;
  int64_t now = now_seconds();
  char msg[256] = {0};
  int refused = 0;
  {
    WriteLock lock;
    TrackEntry* e = tracked_entry_locked(k, now);
    e->last_seen = now;
    ++e->requests;
    if (is_error) ++e->errors;

    if (now - e->window_start > kWindowSeconds) {
      e->window_start = now;
      e->window_count = 1;
    } else {
      ++e->window_count;
    }

    // Paths are compared in their stored (cut) form, so a long target repeats like a short one.
    bool repeat = false, seen = false;
    for (int i = 0; i < e->path_filled && !seen; ++i) {
      int slot = (e->path_pos - i + kPathRing) % kPathRing;
      seen = e->paths[slot].len == plen && memcmp(e->paths[slot].text, path.data(), plen) == 0;
    }
    if (seen) {
      repeat = e->window_count > kRepeatWindowCount;
    } else {
      e->path_pos = (e->path_pos + 1) % kPathRing;
      PathSlot& p = e->paths[e->path_pos];
      memcpy(p.text, path.data(), plen);
      p.text[plen] = '\0';
      p.len = static_cast<uint16_t>(plen);
      if (e->path_filled < kPathRing) ++e->path_filled;
      ++e->new_paths;
    }

    bool over_rate = static_cast<uint32_t>(e->window_count) > s.max_requests_per_minute;
    int score = over_rate ? 10 : 0;
    if (e->errors > s.max_errors_per_minute) score = over_rate ? 18 : 8;
    if (static_cast<uint32_t>(e->new_paths) > s.max_unique_paths) score += 5;
    if (e->requests > 0 && static_cast<float>(e->errors) / static_cast<float>(e->requests) > 0.3f) score += 7;
    if (repeat) score += 3;
    e->score = score;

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

void ddos_ban(const char* address, const char* reason, int seconds) {
  char msg[256] = {0};
  {
    WriteLock lock;
    ban_locked(make_key(address), reason, seconds, msg, sizeof(msg));
  }
  fputs(msg, stdout);
}

void ddos_whitelist_add(const char* address) {
  AddrKey k = make_key(address);
  {
    WriteLock lock;
    if (g_ddos.whitelist_count == kMaxWhitelist) return;
    g_ddos.whitelist[g_ddos.whitelist_count++] = k;
  }
  printf("✅ IP %s whitelisted\n", k.text);
}

int ddos_unban(const char* address) {
  AddrKey k = make_key(address);
  WriteLock lock;
  int i = find_blacklist(k);
  if (i < 0) return -1;
  remove_blacklist_at(i);
  return 0;
}

char* ddos_stats_json() {
  // Well above the bound: 20 entries of each list, every character escaped to six bytes (~13 KB).
  constexpr size_t kCap = 32768;
  char* buf = static_cast<char*>(malloc(kCap));
  if (!buf) return nullptr;
  char* p = buf;
  char* end = buf + kCap;
  ReadLock lock;
  p += snprintf(
      p, static_cast<size_t>(end - p),
      "{\n  \"status\": \"%s\",\n  \"blacklisted\": %d,\n  \"tracked_ips\": %d,\n  \"blacklist\": [\n",
      g_ddos.settings.enabled ? "ACTIVE" : "DISABLED", g_ddos.blacklist_count, g_ddos.tracked_count);
  int listed = g_ddos.blacklist_count < kSummaryListed ? g_ddos.blacklist_count : kSummaryListed;
  for (int i = 0; i < listed; ++i) {
    const BlacklistEntry& e = g_ddos.blacklist[i];
    p += snprintf(p, static_cast<size_t>(end - p), "    {\"ip\":\"");
    p = json_escape_into(p, end, e.address.text);
    p += snprintf(p, static_cast<size_t>(end - p), "\",\"reason\":\"");
    p = json_escape_into(p, end, e.reason);
    p += snprintf(p, static_cast<size_t>(end - p), "\",\"expires\":%ld}%s\n", static_cast<long>(e.expires),
                  i + 1 < listed ? "," : "");
  }
  p += snprintf(p, static_cast<size_t>(end - p), "  ],\n  \"whitelist\": [\n");
  listed = g_ddos.whitelist_count < kSummaryListed ? g_ddos.whitelist_count : kSummaryListed;
  for (int i = 0; i < listed; ++i) {
    p += snprintf(p, static_cast<size_t>(end - p), "    {\"ip\":\"");
    p = json_escape_into(p, end, g_ddos.whitelist[i].text);
    p += snprintf(p, static_cast<size_t>(end - p), "\"}%s\n", i + 1 < listed ? "," : "");
  }
  snprintf(p, static_cast<size_t>(end - p), "  ]\n}\n");
  return buf;
}

int admin_ip_allowed(const char* address) {
  if (!address) return 0;
  if (strcmp(address, "127.0.0.1") == 0) return 1;
  const char* list = cfg().admin_allowed_ips;
  size_t alen = strlen(address);
  if (alen == 0) return 0;  // an empty item ("a,,b") must not admit an unknown peer
  while (*list) {
    while (*list == ' ') ++list;
    size_t n = strcspn(list, ",");
    if (n == alen && memcmp(list, address, n) == 0) return 1;
    list += n;
    if (*list == ',') ++list;
  }
  return 0;
}

void ddos_reset() {
  WriteLock lock;
  g_ddos.settings = Settings{};
  g_ddos.blacklist_count = 0;
  g_ddos.blacklist_index.rebuild(g_ddos.blacklist_keys, 0);
  g_ddos.blacklist_size.store(0, std::memory_order_release);
  g_ddos.whitelist_count = 0;
  g_ddos.tracked_count = 0;
  g_ddos.tracked_index.rebuild(g_ddos.tracked_keys, 0);
  g_clock = nullptr;
}

void ddos_set_clock(int64_t (*now)()) {
  g_clock = now;
}
