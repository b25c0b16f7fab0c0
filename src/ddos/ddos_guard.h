// The DDoS engine as an object: the blacklist, the whitelist, the tracking table, their lock and the
// settings. The process has one (ddos.h's free functions call it); tests make their own.
//
//   auto g = std::make_unique<DdosGuard>(fake_clock);   // ~4 MB: keep it off the stack
//   g->configure(conf);
//   if (g->is_blacklisted(ip)) -> 403;  else if (g->track(ip, target, 0)) -> 429;
//   std::string summary = g->stats_json();
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

struct Config;

class DdosGuard {
 public:
  static constexpr int kMaxBlacklist = 10000;
  static constexpr int kMaxWhitelist = 100;
  static constexpr int kMaxTracked = 1024;
  static constexpr int kPathRing = 10;
  static constexpr int kPathMax = 255;

  // Unix seconds. Constant for the guard's life; nullptr reads time().
  using Clock = int64_t (*)();

  explicit DdosGuard(Clock clock = nullptr);
  DdosGuard(const DdosGuard&) = delete;
  DdosGuard& operator=(const DdosGuard&) = delete;

  // Copies the seven settings from `c` and prints them.
  // REQUIRES: no other thread uses the guard yet (start-up); settings are read without the lock.
  void configure(const Config& c);
  // Adds each piece of at most 15 characters of the file at `path` as a one-year ban and prints the
  // blacklist count; a missing file adds nothing.
  void load_blacklist(const char* path);

  // 1 when the address is banned and not whitelisted; an expired entry is removed on the way.
  // Takes no lock while the blacklist is empty.
  int is_blacklisted(const char* address);
  // Records one request and scores the address; 1 when the request is to be refused (it may ban).
  int track(const char* address, std::string_view path, int is_error);
  // Adds a ban, or extends an existing one (new expiry and reason, ban count + 1).
  void ban(const char* address, const char* reason, int seconds);
  // Appends the address (repeats allowed); a full whitelist ignores it.
  void whitelist_add(const char* address);
  // 0 when an entry left the blacklist, -1 when the address was not in it.
  int unban(const char* address);
  // The summary document; empty when memory runs out.
  std::string stats_json() const;

 private:
  // Addresses are kept as a zero-padded 16-byte key (15 characters + NUL), so a lookup compares two
  // 64-bit words instead of walking a string.
  struct AddrKey {
    char text[16];
  };

  // Open-addressing index from an address key to its position in a table. Tables keep insertion
  // order (it decides which entries a full table drops), so positions shift when entries leave;
  // removals therefore rebuild the index, inserts add one slot. Holds the first position of a
  // repeated key, as an in-order search would find it.
  template <int kSlots>
  struct KeyIndex {
    static_assert((kSlots & (kSlots - 1)) == 0, "power of two");
    int32_t slot[kSlots];  // position + 1; 0 = empty

    int find(const AddrKey& k, const AddrKey* keys) const;
    void insert(const AddrKey& k, int pos, const AddrKey* keys);
    void rebuild(const AddrKey* keys, int count);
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

  class ReadLock;
  class WriteLock;

  static AddrKey make_key(const char* address);
  static bool key_eq(const AddrKey& a, const AddrKey& b);
  int64_t now() const;

  // REQUIRES: lock_ held (for writing where the table changes).
  int find_blacklist(const AddrKey& k) const;
  void remove_blacklist_at(int i);
  BlacklistEntry& append_blacklist(const AddrKey& k);
  bool whitelisted(const AddrKey& k) const;
  // Leaves the console message in `msg` for the caller to print after unlocking.
  void ban_locked(const AddrKey& k, const char* reason, int seconds, char* msg, size_t msg_cap);
  TrackEntry* tracked_entry(const AddrKey& k, int64_t now);

  // Read-mostly, on the first cache line: every request reads them, so they must not share a line
  // with the lock that every tracked request writes.
  // Constant after construction.
  const Clock clock_;
  // Written by configure() before other threads use the guard; read without a lock afterwards.
  Settings settings_;
  // Mirror of blacklist_count_, stored under the write lock: lets the per-request blocked test skip
  // the lock while nobody is banned (the usual case).
  std::atomic<int> blacklist_size_{0};

  // Guards every member below. No other lock is taken while it is held, and nothing prints or
  // touches a file under it (messages are formatted into a local buffer and printed after the
  // unlock). glibc's rwlock holds no resource, so the guard needs no destructor.
  alignas(64) mutable pthread_rwlock_t lock_ = PTHREAD_RWLOCK_INITIALIZER;
  // Key i belongs to entry i; the indexes map keys to positions so a lookup is not a scan.
  AddrKey blacklist_keys_[kMaxBlacklist];
  BlacklistEntry blacklist_[kMaxBlacklist];
  KeyIndex<32768> blacklist_index_;  // load <= 0.31
  int blacklist_count_ = 0;
  AddrKey whitelist_[kMaxWhitelist];  // 100 at most: scanned
  int whitelist_count_ = 0;
  AddrKey tracked_keys_[kMaxTracked];
  TrackEntry tracked_[kMaxTracked];
  KeyIndex<4096> tracked_index_;  // load <= 0.25
  int tracked_count_ = 0;
};
