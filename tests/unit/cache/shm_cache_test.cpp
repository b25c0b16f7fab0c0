/*
 * Exercises the shared-memory response cache both through ResponseCache calls and by reading the
 * raw segment. The fixture holds one cache; a test calls init to choose its size, and TearDown
 * detaches and removes the segment. A lookup pins a body through a lease, and writers wait for
 * leases, so a thread has to release its own before it erases or replaces that entry. Helpers find
 * keys that fall into a chosen shard, which lets a test fill or shape one shard exactly, and read
 * numbers out of the JSON reports. After changes, sanity_check confirms that the structure still
 * holds together.
 */
#include "cache/shm_cache.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace shm_format;

namespace {

// Each test process gets its own SysV key: ctest runs tests as parallel processes, and e2e servers
// use the production key.
int test_key() {
  // The result depends on the calling process, so a forked child gets a different key from its
  // parent.
  return 0x5C000000 | (getpid() & 0xFFFFF);
}

// Looks the segment up without creating it and marks it for removal. The memory goes away when the
// last process detaches, and a key without a segment is ignored.
void remove_segment(int key) {
  int id = shmget(key, 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

// A test must call init before it uses the cache, because the fixture does not know the size it
// needs. ResponseCache is a member, so each test gets a new object.
class ShmCache : public ::testing::Test {
 protected:
  // A function returning void, because ASSERT_EQ leaves it with a bare return.
  void init(int size_mb, int max_entries) { ASSERT_EQ(cache.init(test_key(), size_mb, max_entries), 0); }
  void TearDown() override {
    cache.detach();
    remove_segment(test_key());
  }
  // Attaches the segment by its key, as another process would.
  static char* attach_raw() {
    int id = shmget(test_key(), 0, 0);
    if (id < 0) return nullptr;
    // Mapped read-only, so a test can inspect the layout but not change it. The caller detaches
    // the result with shmdt. shmat reports failure as -1, which is turned into nullptr here.
    void* p = shmat(id, nullptr, SHM_RDONLY);
    return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<char*>(p);
  }
  // Copies the bytes out by length, so the string stays valid after the lease is released.
  static std::string body(const CacheLease& l) { return std::string(l.data, l.length); }

  ResponseCache cache;
};

// Keys that land in one shard, for eviction tests.
std::vector<std::string> keys_in_shard(uint32_t shard, int n, const char* prefix = "/k") {
  std::vector<std::string> out;
  // Tries numbered keys until n of them match. The low four bits of the hash choose one of 16
  // shards, so the numbers in the result have gaps.
  for (int i = 0; static_cast<int>(out.size()) < n; ++i) {
    std::string k = prefix + std::to_string(i);
    if ((key_hash(k.c_str()) & 15) == shard) out.push_back(k);
  }
  return out;
}

uint64_t json_number(const std::string& text, const char* name) {
  // Finds the first place where the quoted name is followed by a colon and a space, so a name that
  // occurs several times yields its first value. A missing name gives the largest 64-bit number,
  // which no expected count equals. Parsing stops at the first character that is not a digit.
  std::string needle = std::string("\"") + name + "\": ";
  const char* p = strstr(text.c_str(), needle.c_str());
  return p ? strtoull(p + needle.size(), nullptr, 10) : ~0ull;
}

}  // namespace

// Each row can be worked out by hand. Entries are max_entries / 16 but at least 64: 1023 / 16 = 63
// becomes 64, while 2064 / 16 = 129 stays. Buckets are a power of two, at least 256 and at least
// twice the entries here, so 129 entries need 512. The pool is a sixteenth of the size: 1 MB gives
// 65536 bytes.
TEST(ShmDimensions, FollowTheSizingRules) {
  struct {
    int size_mb, max_entries;
    uint32_t E, B, P;
    // Bytes of one shard: 3128 for the header, 4 per bucket, 376 per entry, then the pool. The
    // first row is 3128 + 65536 + 2350000 + 16777216 = 19195880.
    uint64_t S;
  } cases[] = {
      {256, 100000, 6250, 16384, 16777216, 19195880},
      {16, 500, 64, 256, 1048576, 3128 + 1024 + 376 * 64 + 1048576},
      {1, 1023, 64, 256, 65536, 3128 + 1024 + 376 * 64 + 65536},
      {1, 2048, 128, 256, 65536, 3128 + 1024 + 376 * 128 + 65536},
      {1, 2064, 129, 512, 65536, 3128 + 2048 + 376 * 129 + 65536},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size_mb) + "/" + std::to_string(c.max_entries));
    Dimensions d = dimensions(c.size_mb, c.max_entries);
    EXPECT_EQ(d.entries, c.E);
    EXPECT_EQ(d.buckets, c.B);
    EXPECT_EQ(d.pool_bytes, c.P);
    EXPECT_EQ(d.shard_bytes, c.S);
  }
  EXPECT_EQ(dimensions(256, 100000).shard_bytes * 16, 307134080u);
}

// The hash starts at 5381, and each character multiplies it by 33 and is then XORed in. The layout
// depends on it: another process must compute the same value to find the shard and the bucket.
TEST(ShmHash, XorDjb2) {
  EXPECT_EQ(key_hash(""), 5381u);
  EXPECT_EQ(key_hash("a"), (5381u * 33) ^ 'a');
  EXPECT_EQ(key_hash("ab"), (((5381u * 33) ^ 'a') * 33) ^ 'b');
}

TEST_F(ShmCache, SegmentHasOwnerOnlyPermissionsAndFormattedShards) {
  init(1, 500);
  int id = shmget(test_key(), 0, 0);
  ASSERT_GE(id, 0);
  shmid_ds ds{};
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  // Only the owner may read or write the segment.
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  Dimensions d = dimensions(1, 500);
  // The segment is exactly 16 shards with nothing before or between them, so shard i starts at i *
  // shard_bytes.
  EXPECT_EQ(ds.shm_segsz, d.shard_bytes * 16);
  char* seg = attach_raw();
  ASSERT_NE(seg, nullptr);
  for (uint32_t i = 0; i < 16; ++i) {
    auto* h = reinterpret_cast<const ShardHeader*>(seg + i * d.shard_bytes);
    EXPECT_EQ(memcmp(h->magic, "DIVA", 4), 0);
    EXPECT_EQ(h->version, 7u);
    EXPECT_EQ(h->shard_index, i);
    EXPECT_EQ(h->entries, 64u);
    EXPECT_EQ(h->buckets, 256u);
    EXPECT_EQ(h->pool_bytes, 65536u);
    // Free-list links are byte offsets into the pool, so 0 is the valid first block and kNone
    // marks the end.
    EXPECT_EQ(h->free_head, 0u);
    EXPECT_EQ(h->lru_head, kNone);
    auto* b = reinterpret_cast<const BlockHeader*>(seg + i * d.shard_bytes + pool_offset(256, 64));
    // A fresh pool is one free block. Its size leaves out the 8-byte block header: 65536 - 8 =
    // 65528.
    EXPECT_EQ(b->size, 65536u - 8);
    EXPECT_EQ(b->next, kNone);
  }
  shmdt(seg);
}

TEST_F(ShmCache, StoreLookupReplaceDelete) {
  init(1, 500);
  CacheMeta m = cache_meta_json(200);
  ASSERT_EQ(cache.store("/api/a", "first body", 10, 0, &m), 0);
  CacheLease l = cache.lookup("/api/a");
  ASSERT_TRUE(l.valid);
  EXPECT_EQ(body(l), "first body");
  EXPECT_STREQ(l.meta.content_type, "json");
  cache.release(&l);
  EXPECT_FALSE(l.valid);

  // Storing under an existing key replaces the entry, so the count stays at 1 although the body
  // has grown.
  ASSERT_EQ(cache.store("/api/a", "second, longer body", 19, 0, nullptr), 0);
  EXPECT_EQ(cache.count(), 1);
  l = cache.lookup("/api/a");
  ASSERT_TRUE(l.valid);
  EXPECT_EQ(body(l), "second, longer body");
  cache.release(&l);
  EXPECT_EQ(cache.sanity_check(), 0);

  EXPECT_EQ(cache.erase("/api/a"), 0);
  // A second erase finds nothing and says so with -1.
  EXPECT_EQ(cache.erase("/api/a"), -1);
  EXPECT_FALSE(cache.lookup("/api/a").valid);
  EXPECT_EQ(cache.count(), 0);

  // Refusals.
  EXPECT_EQ(cache.store(nullptr, "x", 1, 0, nullptr), -1);
  EXPECT_EQ(cache.store("/k", nullptr, 1, 0, nullptr), -1);
  EXPECT_EQ(cache.store("/k", "x", 0, 0, nullptr), -1);
  EXPECT_EQ(cache.store("", "x", 1, 0, nullptr), -1);
  EXPECT_EQ(cache.erase(nullptr), -1);
  EXPECT_FALSE(cache.lookup(nullptr).valid);
  EXPECT_EQ(cache.sanity_check(), 0);
}

TEST_F(ShmCache, ReplacedBodyReturnsItsBlockToThePool) {
  init(1, 500);
  const std::string key = "/same";
  std::string big(1000, 'a');
  ASSERT_EQ(cache.store(key.c_str(), big.data(), big.size(), 0, nullptr), 0);
  std::string s1 = cache.status_report();
  uint64_t used1 = json_number(s1, "data_pool_used");
  // A leak would not make these stores fail: 50 blocks of 1008 bytes are 50400, which still fits
  // into the 65536-byte pool. Only the comparison of the used bytes would show it.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(cache.store(key.c_str(), big.data(), big.size(), 0, nullptr), 0);
  std::string s2 = cache.status_report();
  EXPECT_EQ(json_number(s2, "data_pool_used"), used1);  // no block leaked by 50 replacements
  EXPECT_EQ(cache.count(), 1);
  EXPECT_EQ(cache.sanity_check(), 0);
}

TEST_F(ShmCache, BlockSplitOnlyWhenMoreThan72BytesRemain) {
  init(1, 500);
  Dimensions d = dimensions(1, 500);
  // Shape the pool of one shard: a 172-byte and a 181-byte free block, taken from the front.
  auto keys = keys_in_shard(3, 4);
  char* seg = attach_raw();
  ASSERT_NE(seg, nullptr);
  auto* h = reinterpret_cast<const ShardHeader*>(seg + 3 * d.shard_bytes);
  const char* pool = seg + 3 * d.shard_bytes + pool_offset(d.buckets, d.entries);
  auto block = [&](uint32_t off) {  // block headers sit at any byte offset
    // Each call overwrites the same static copy, so a returned pointer is only good until the next
    // call.
    static BlockHeader b;
    memcpy(&b, pool + off, sizeof b);
    return &b;
  };

  std::string b172(172, 'x'), b181(181, 'y'), rest(100, 'z');
  // A block is its 8-byte header plus the body, so the second one starts at 8 + 172 = 180.
  ASSERT_EQ(cache.store(keys[0].c_str(), b172.data(), b172.size(), 0, nullptr), 0);  // block at 0
  ASSERT_EQ(cache.store(keys[1].c_str(), b181.data(), b181.size(), 0, nullptr), 0);  // block at 180
  ASSERT_EQ(cache.erase(keys[0].c_str()), 0);
  ASSERT_EQ(cache.erase(keys[1].c_str()), 0);
  // Free list now: 180 (181 bytes) -> 0 (172 bytes) -> the big remainder.
  ASSERT_EQ(h->free_head, 180u);

  // 100 bytes: best fit is the 172-byte block; 72 would remain, so it is used whole.
  ASSERT_EQ(cache.store(keys[2].c_str(), rest.data(), rest.size(), 0, nullptr), 0);
  EXPECT_EQ(block(0)->size, 172u);
  // A block in use is no longer linked into the free list, so its next is cleared.
  EXPECT_EQ(block(0)->next, kNone);
  EXPECT_EQ(h->free_head, 180u);

  // 100 bytes again: the 181-byte block leaves 73 (> 72): split, the rest pushed at the head.
  ASSERT_EQ(cache.store(keys[3].c_str(), rest.data(), rest.size(), 0, nullptr), 0);
  // The split keeps 100 bytes here. Of the other 181 - 100 = 81 bytes, 8 become the header of the
  // new free block, which starts at 180 + 8 + 100 = 288 and has size 73.
  EXPECT_EQ(block(180)->size, 100u);
  EXPECT_EQ(h->free_head, 180u + 8 + 100);
  EXPECT_EQ(block(288)->size, 73u);
  shmdt(seg);
  EXPECT_EQ(cache.sanity_check(), 0);
}

TEST_F(ShmCache, EvictionPrefersExpiredThenLeastRecentlyStored) {
  init(1, 500);  // 64 entries per shard
  auto keys = keys_in_shard(7, 66);
  // Fills each of the shard's 64 slots. The bodies take 18 bytes apiece with their headers, so the
  // slots run out long before the pool does.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(cache.store(keys[i].c_str(), "0123456789", 10, 0, nullptr), 0);
  // Reads do not protect an entry: the first-stored key is read often and still goes first.
  for (int i = 0; i < 5; ++i) {
    CacheLease l = cache.lookup(keys[0].c_str());
    ASSERT_TRUE(l.valid);
    cache.release(&l);
  }
  // The 65th key finds no free slot and pushes out keys[0].
  ASSERT_EQ(cache.store(keys[64].c_str(), "0123456789", 10, 0, nullptr), 0);
  EXPECT_FALSE(cache.lookup(keys[0].c_str()).valid);
  CacheLease l1 = cache.lookup(keys[1].c_str());
  EXPECT_TRUE(l1.valid);
  cache.release(&l1);

  // An expired entry in the first 100 slots goes before the LRU tail (keys[1]).
  ASSERT_EQ(cache.store(keys[20].c_str(), "0123456789", 10, 1, nullptr), 0);
  sleep(2);
  ASSERT_EQ(cache.store(keys[65].c_str(), "0123456789", 10, 0, nullptr), 0);
  EXPECT_FALSE(cache.lookup(keys[20].c_str()).valid);
  CacheLease l2 = cache.lookup(keys[1].c_str());
  EXPECT_TRUE(l2.valid);
  cache.release(&l2);

  std::string rep = cache.report();
  ASSERT_FALSE(rep.empty());
  // One eviction for keys[0] and one for the expired keys[20]. The replacement in between is not
  // counted, and the shard is full again with 64 entries.
  EXPECT_EQ(json_number(rep, "evictions"), 2u);
  EXPECT_EQ(json_number(rep, "total_entries"), 64u);
  EXPECT_EQ(cache.sanity_check(), 0);
}

TEST_F(ShmCache, ExpiryCleanupAndClear) {
  init(1, 500);
  // A lifetime of 0 means that the entry does not expire.
  ASSERT_EQ(cache.store("/forever", "0123456789", 10, 0, nullptr), 0);
  ASSERT_EQ(cache.store("/short", "0123456789", 10, 1, nullptr), 0);
  CacheLease l = cache.lookup("/short");
  EXPECT_TRUE(l.valid);
  cache.release(&l);
  sleep(2);
  // Expiry is checked at lookup, so the entry is already a miss although it still holds its slot.
  EXPECT_FALSE(cache.lookup("/short").valid);
  // Still listed until cleanup: expired 1, expiring_soon 1.
  std::string rep = cache.report();
  EXPECT_NE(strstr(rep.c_str(), "\"key\": \"/short\", \"size\": 10"), nullptr);
  // Both counts refer to /short: an expired entry is also counted as expiring soon, and /forever
  // is in neither.
  EXPECT_NE(strstr(rep.c_str(), "\"expired\": 1, \"expiring_soon\": 1"), nullptr);
  // Returns the number of entries removed, so a second run has nothing left to do.
  EXPECT_EQ(cache.cleanup(), 1);
  EXPECT_EQ(cache.cleanup(), 0);
  EXPECT_EQ(cache.count(), 1);
  l = cache.lookup("/forever");
  EXPECT_TRUE(l.valid);
  cache.release(&l);

  cache.clear_all();
  EXPECT_EQ(cache.count(), 0);
  std::string st = cache.status_report();
  EXPECT_NE(strstr(st.c_str(), "\"status\": \"empty\""), nullptr);
  EXPECT_EQ(json_number(st, "data_pool_used"), 0u);
  // There were hits earlier in this test, so a rate of 0.00 shows that clearing resets the
  // counters along with the entries.
  EXPECT_NE(strstr(st.c_str(), "\"hit_rate\": 0.00"), nullptr);
  EXPECT_EQ(cache.sanity_check(), 0);
  ASSERT_EQ(cache.store("/after", "0123456789", 10, 0, nullptr), 0);
  EXPECT_EQ(cache.count(), 1);
}

TEST_F(ShmCache, ContentTypeDerivedWithoutMetadata) {
  init(1, 500);
  // A Content-Type line inside the stored bytes is used first, without its parameters. Otherwise
  // the key's extension decides, "/" counts as HTML, and an unknown or absent extension gives
  // application/octet-stream.
  struct {
    const char* key;
    const char* data;
    const char* want;
  } cases[] = {
      {"/x", "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhi", "text/plain"},
      {"/app.js", "var a = 1;", "application/javascript"},
      {"/", "<html></html>", "text/html"},
      {"/page.htm", "<html></html>", "text/html"},
      {"/img.svg", "<svg/>", "image/svg+xml"},
      {"/data.bin", "raw", "application/octet-stream"},
      {"/noext", "raw", "application/octet-stream"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(cache.store(c.key, c.data, strlen(c.data), 0, nullptr), 0);
    CacheLease l = cache.lookup(c.key);
    ASSERT_TRUE(l.valid);
    EXPECT_STREQ(l.meta.content_type, c.want);
    cache.release(&l);
  }
}

TEST_F(ShmCache, LongKeysStayDistinctAndFindable) {
  init(1, 500);
  std::string a(300, 'a'), b = a;
  b[299] = 'b';  // differs only past the 255-byte key field
  ASSERT_EQ(cache.store(a.c_str(), "body of a!", 10, 0, nullptr), 0);
  ASSERT_EQ(cache.store(b.c_str(), "body of b!", 10, 0, nullptr), 0);
  // Has to replace the first entry and leave the second alone, although both keys agree in their
  // first 255 bytes.
  ASSERT_EQ(cache.store(a.c_str(), "body of a2", 10, 0, nullptr), 0);
  EXPECT_EQ(cache.count(), 2);
  size_t len = 0;
  // The copy ends in a null byte and belongs to the caller, who frees it.
  char* ca = cache.get_copy(a.c_str(), &len, nullptr);
  char* cb = cache.get_copy(b.c_str(), &len, nullptr);
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(cb, nullptr);
  EXPECT_STREQ(ca, "body of a2");
  EXPECT_STREQ(cb, "body of b!");
  free(ca);
  free(cb);
  // Leaves only the entry for a, so the first url in the report below is certainly that one.
  EXPECT_EQ(cache.erase(b.c_str()), 0);
  // A literal key equal to the stored form of a long key is a different entry.
  CacheLease la = cache.lookup(a.c_str());
  ASSERT_TRUE(la.valid);
  // The report is made while this thread holds a lease, so it must not wait for readers.
  std::string rep = cache.url_stats();
  std::string stored_form;
  // The 8 skipped characters are the quoted name, colon, space and opening quote. What follows is
  // the key field as stored, 255 characters with a '#' at index 222.
  if (const char* at = strstr(rep.c_str(), "\"url\": \"")) stored_form.assign(at + 8, 255);
  cache.release(&la);
  ASSERT_EQ(stored_form.size(), 255u);
  ASSERT_EQ(stored_form[222], '#');
  EXPECT_FALSE(cache.lookup(stored_form.c_str()).valid);
  EXPECT_EQ(cache.sanity_check(), 0);
}

TEST_F(ShmCache, GetCopyAndCountersInReports) {
  init(1, 500);
  CacheMeta m{};
  strcpy(m.content_type, "text/plain");
  m.status = 404;
  ASSERT_EQ(cache.store("/c", "hello", 5, 0, &m), 0);
  // Starts with a wrong value so that the test can see it overwritten; a miss has to reset both
  // the length and the metadata.
  size_t len = 99;
  CacheMeta out{};
  char* c = cache.get_copy("/c", &len, &out);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(len, 5u);
  EXPECT_STREQ(c, "hello");
  EXPECT_EQ(out.status, 404u);
  free(c);
  EXPECT_EQ(cache.get_copy("/none", &len, &out), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(out.status, 0u);
  EXPECT_FALSE(cache.lookup("").valid);  // counted as a miss of shard 5
  std::string rep = cache.report();
  EXPECT_EQ(json_number(rep, "hits"), 1u);
  EXPECT_EQ(json_number(rep, "misses"), 2u);
  // One hit out of three lookups: the copy of /c hit, while /none and the empty key missed.
  EXPECT_NE(strstr(rep.c_str(), "\"hit_rate\": 33.33"), nullptr);
  char* seg = attach_raw();
  Dimensions d = dimensions(1, 500);
  auto* h5 = reinterpret_cast<const ShardHeader*>(seg + 5 * d.shard_bytes);
  uint64_t misses5 = 0;
  // The misses of a shard are spread over several cells, so they have to be summed. The empty key
  // hashes to 5381, and 5381 & 15 = 5. The check is for at least one, because /none may fall into
  // any shard.
  for (auto v : h5->misses) misses5 += v;
  EXPECT_GE(misses5, 1u);
  shmdt(seg);
}

TEST_F(ShmCache, ReportsEscapeKeysAndStayValid) {
  init(1, 500);
  const char* key = "/q?a=\"x\"&b=\\y\n";
  ASSERT_EQ(cache.store(key, "0123456789", 10, 600, nullptr), 0);
  std::string reports[] = {cache.report(), cache.url_stats(), cache.expiration_report()};
  for (const std::string& r : reports) {
    ASSERT_FALSE(r.empty());
    SCOPED_TRACE(r);
    EXPECT_NE(strstr(r.c_str(), "/q?a=\\\"x\\\"&b=\\\\y\\u000a"), nullptr);
    EXPECT_EQ(strstr(r.c_str(), "\"x\""), nullptr);
  }
  std::string exp = cache.expiration_report();
  // A lifetime of 600 seconds already counts as expiring soon, so nothing is left for the healthy
  // group.
  EXPECT_EQ(json_number(exp, "expiring_soon"), 1u);
  EXPECT_EQ(json_number(exp, "healthy"), 0u);
  std::string st = cache.status_report();
  EXPECT_NE(strstr(st.c_str(), "\"status\": \"active\""), nullptr);
  EXPECT_NE(strstr(st.c_str(), "\"health\": \"healthy\""), nullptr);
  // Used bytes include the block header: 10 + 8 = 18. The total is the 16 pools together.
  EXPECT_EQ(json_number(st, "data_pool_used"), 18u);
  EXPECT_EQ(json_number(st, "data_pool_total"), 16u * 65536);
}

// Another process reads bodies through the documented layout alone, whether or not the entry keeps
// a head block after its body, and finds the head block where the format puts it.
TEST_F(ShmCache, SecondProcessReadsEntriesThroughTheLayout) {
  init(1, 500);
  ASSERT_EQ(cache.store("/shared/doc", "payload-from-parent", 19, 0, nullptr), 0);
  const std::string lines = "Content-Type: text/html; charset=utf-8\r\nETag: \"x1\"\r\n";
  StoredHead sh{lines, 42};
  CacheMeta m{};
  strcpy(m.content_type, "text/html");
  ASSERT_EQ(cache.store("/shared/page", "<b>page</b>", 11, 60, &m, &sh), 0);
  // Taken before the fork, because test_key uses the process id and the child would compute
  // another key.
  const int key = test_key();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: attach by key and walk the documented layout only.
    int id = shmget(key, 0, 0);
    if (id < 0) _exit(2);
    // The child reports through its exit code, a different one for each failed step, since gtest
    // assertions made there would not reach the parent. It ends with _exit, so it does not run the
    // parent's teardown.
    char* seg = static_cast<char*>(shmat(id, nullptr, SHM_RDONLY));
    if (seg == reinterpret_cast<char*>(-1)) _exit(3);
    auto* h0 = reinterpret_cast<const ShardHeader*>(seg);
    uint32_t E = h0->entries, B = h0->buckets;
    // Repeats the size formula with plain numbers instead of calling dimensions, so a change of
    // the layout fails here even if the library agrees with itself.
    uint64_t S = 3128ull + 4ull * B + 376ull * E + h0->pool_bytes;
    // Follows the path of a lookup: the low four hash bits give the shard, hash % B the bucket,
    // and chain_next leads through the entry indexes until kNone. The body starts 8 bytes after
    // the block's offset, behind the header.
    auto find = [&](const char* k, const char** data) -> const Entry* {
      uint32_t hash = key_hash(k);
      char* shard = seg + (hash & 15) * S;
      auto* heads = reinterpret_cast<const uint32_t*>(shard + 3128);
      auto* entries = reinterpret_cast<const Entry*>(shard + 3128 + 4ull * B);
      const char* pool = shard + 3128 + 4ull * B + 376ull * E;
      for (uint32_t i = heads[hash % B]; i != kNone; i = entries[i].chain_next) {
        if (strcmp(entries[i].key, k) == 0) {
          *data = pool + entries[i].data_block + 8;
          return &entries[i];
        }
      }
      return nullptr;
    };
    const char* d = nullptr;
    const Entry* e = find("/shared/doc", &d);
    if (!e || e->size != 19 || memcmp(d, "payload-from-parent", 19) != 0 || e->meta.flags != 0) _exit(4);
    e = find("/shared/page", &d);
    if (!e || e->size != 11 || memcmp(d, "<b>page</b>", 11) != 0) _exit(5);
    if (!(e->meta.flags & kMetaHeadBlock)) _exit(6);
    HeadBlock hb;
    // The head block follows the body directly, here after 11 bytes, so it may be unaligned and is
    // copied out instead of read through a pointer.
    memcpy(&hb, d + e->size, sizeof hb);
    uint32_t block_size;
    memcpy(&block_size, d - 8, 4);
    // Body, head block and lines must all fit into the size recorded in the block's header, since
    // they share one allocation.
    if (hb.length != lines.size() || hb.age != 42 || hb.stored_at <= 0 ||
        e->size + sizeof hb + hb.length > block_size ||
        memcmp(d + e->size + sizeof hb, lines.data(), lines.size()) != 0)
      _exit(7);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // This process's lookups see the same head block; a replaced entry without one loses it.
  CacheLease l = cache.lookup("/shared/page");
  ASSERT_TRUE(l.valid);
  EXPECT_EQ(std::string(l.head_lines, l.head_length), lines);
  EXPECT_EQ(l.age_at_store, 42u);
  cache.release(&l);
  ASSERT_EQ(cache.store("/shared/page", "<b>new</b>", 10, 60, &m), 0);
  l = cache.lookup("/shared/page");
  ASSERT_TRUE(l.valid);
  EXPECT_EQ(l.head_lines, nullptr);
  EXPECT_EQ(l.meta.flags, 0);
  cache.release(&l);
  EXPECT_EQ(cache.sanity_check(), 0);
}

TEST_F(ShmCache, ReinitUnderTheSameKeyLeavesTheOtherAttachmentIntact) {
  init(1, 500);
  ASSERT_EQ(cache.store("/keep", "still here", 10, 0, nullptr), 0);
  // This second attachment keeps the old segment alive after its key has been given to a new one.
  char* old = attach_raw();  // like another running instance holding the old segment
  ASSERT_NE(old, nullptr);
  init(1, 500);  // a new instance re-creates the segment under the same key
  EXPECT_FALSE(cache.lookup("/keep").valid);
  Dimensions d = dimensions(1, 500);
  uint32_t h = key_hash("/keep");
  auto* hd = reinterpret_cast<const ShardHeader*>(old + (h & 15) * d.shard_bytes);
  // The old shard still counts its entry and keeps its magic, so init built a new segment and did
  // not reformat the old one.
  EXPECT_EQ(hd->live_count, 1u);
  EXPECT_EQ(memcmp(hd->magic, "DIVA", 4), 0);
  shmdt(old);
}

// Each instance has its own segment, entries and counters; a detached one misses and refuses.
TEST_F(ShmCache, InstancesUnderTheirOwnKeysAreIndependent) {
  init(1, 500);
  // Bit 23 is clear in each value test_key can return, so this key cannot meet that of another
  // test process.
  const int other_key = test_key() | 0x00800000;
  ResponseCache other;
  ASSERT_EQ(other.init(other_key, 1, 500), 0);
  ASSERT_EQ(cache.store("/a", "from cache", 10, 0, nullptr), 0);
  ASSERT_EQ(other.store("/a", "from other", 10, 0, nullptr), 0);
  CacheLease mine = cache.lookup("/a"), theirs = other.lookup("/a");
  ASSERT_TRUE(mine.valid);
  ASSERT_TRUE(theirs.valid);
  EXPECT_EQ(body(mine), "from cache");
  EXPECT_EQ(body(theirs), "from other");
  cache.release(&mine);
  other.release(&theirs);
  other.clear_all();
  EXPECT_EQ(cache.count(), 1);
  EXPECT_EQ(other.count(), 0);
  other.detach();
  // After detach the object stays usable without a segment: lookups miss, and store and erase
  // return -1.
  EXPECT_FALSE(other.lookup("/a").valid);
  EXPECT_EQ(other.store("/b", "x", 1, 0, nullptr), -1);
  EXPECT_EQ(other.erase("/a"), -1);
  remove_segment(other_key);
  EXPECT_EQ(cache.sanity_check(), 0);
}

// Instances starting side by side under one key each remove the other's fresh segment; every one
// of them must still end up with a segment of its own.
TEST_F(ShmCache, InstancesStartingTogetherUnderOneKeyAllSucceed) {
  constexpr int kProcs = 16, kRounds = 100;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int r = 0; r < kRounds; ++r) {
        if (cache.init(test_key(), 1, 100) != 0) _exit(1);
        if (cache.store("/mine", "x", 1, 0, nullptr) != 0) _exit(2);
      }
      cache.detach();
      _exit(0);
    }
    pids.push_back(pid);
  }
  // Reaps every child. Exit code 1 stands for a failed init and 2 for a failed store.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST_F(ShmCache, WriterWaitsForALeaseBeforeReusingTheBlock) {
  init(1, 500);
  ASSERT_EQ(cache.store("/pinned", "old-body-0", 10, 0, nullptr), 0);
  CacheLease l = cache.lookup("/pinned");
  ASSERT_TRUE(l.valid);
  std::atomic<bool> done{false};
  // The erase needs its own thread: it blocks until the lease is released, and this thread is the
  // one holding it.
  std::thread writer([&] {
    cache.erase("/pinned");
    done = true;
  });
  usleep(50000);
  EXPECT_FALSE(done.load());  // the delete waits for the lease
  EXPECT_EQ(body(l), "old-body-0");
  // Must come before the join, or the two threads would wait for each other.
  cache.release(&l);
  writer.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(cache.lookup("/pinned").valid);
}

// Readers and writers hammer a set of keys; every body a reader sees must be one that was written
// whole (the body names its key and version and is rebuilt for the check), and the structure must
// stay sound. With more keys than one shard has slots, stores also evict and recycle slots.
static void hammer(ResponseCache& cache, const std::vector<std::string>& keys, int micros) {
  const int nk = static_cast<int>(keys.size());
  auto make = [](int key, int version, std::string* out) {
    // Length and fill letter both follow from the version, so bodies mixed from two versions are
    // noticed. Lengths run from 24 to 923; version 3 gives 24 + 111 = 135 bytes of 'd'.
    int len = 24 + (version * 37) % 900;
    out->assign(static_cast<size_t>(len), static_cast<char>('a' + version % 26));
    char head[24];
    snprintf(head, sizeof head, "%d:%07d", key, version);
    // Copied without the null byte, so the fill letters follow at once and end the number when it
    // is parsed. Key 2 with version 3 begins "2:0000003".
    memcpy(out->data(), head, strlen(head));
  };
  auto check = [&](int key, const char* data, uint32_t len) {
    int k = -1, v = -1;
    if (sscanf(data, "%d:%7d", &k, &v) != 2 || k != key) return false;
    std::string want;
    // Rebuilds the body from the key and version it claims and compares every byte, so a torn or
    // recycled block does not pass.
    make(key, v, &want);
    return want.size() == len && memcmp(want.data(), data, len) == 0;
  };
  // Odd versions are stored with a head block naming the version, even ones without.
  auto check_head = [](const CacheLease& l) {
    int v = -1;
    sscanf(l.data, "%*d:%7d", &v);
    if (v % 2 == 0) return l.head_lines == nullptr;
    return l.head_lines && std::string(l.head_lines, l.head_length) == "X-V: " + std::to_string(v) + "\r\n";
  };
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      std::string b;
      // Each writer steps by 3 from its own start, so no two use the same v. Neither 4 nor 80 keys
      // share a factor with 3, so each writer reaches every key.
      for (int v = w; !stop.load(std::memory_order_relaxed); v += 3) {
        int k = v % nk;
        make(k, v % 1000000, &b);
        std::string lines = "X-V: " + std::to_string(v % 1000000) + "\r\n";
        StoredHead head{lines, 0};
        if (v % 17 == 0)
          cache.erase(keys[k].c_str());
        else
          cache.store(keys[k].c_str(), b.data(), b.size(), 0, nullptr, v % 2 ? &head : nullptr);
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      for (long i = r; !stop.load(std::memory_order_relaxed); ++i) {
        int k = static_cast<int>(i % nk);
        CacheLease l = cache.lookup(keys[k].c_str());
        if (l.valid) {
          // check runs first, and check_head only parses a body that has passed it.
          if (!check(k, l.data, l.length) || !check_head(l)) bad.fetch_add(1);
          reads.fetch_add(1, std::memory_order_relaxed);
          cache.release(&l);
        }
      }
    });
  }
  usleep(micros);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Without this, a run in which nearly every lookup missed would pass without having checked
  // anything.
  EXPECT_GT(reads.load(), 100);
  EXPECT_EQ(cache.sanity_check(), 0);
}

TEST_F(ShmCache, ConcurrencyReadersSeeWholeBodies) {
  init(1, 500);
  // The keys differ only in their last digit, which is XORed into the hash last, so they fall into
  // four different shards and no slot has to be evicted.
  hammer(cache, {"/c/0", "/c/1", "/c/2", "/c/3"}, 1500000);
}

TEST_F(ShmCache, ConcurrencyWithEvictionAndSlotRecycling) {
  init(1, 500);  // 64 slots per shard; 80 keys of one shard keep it full
  hammer(cache, keys_in_shard(9, 80, "/evict/"), 1500000);
  std::string rep = cache.report();
  ASSERT_FALSE(rep.empty());
  // Confirms that the run really did evict, so the checks in hammer covered recycled slots.
  EXPECT_GT(json_number(rep, "evictions"), 0u);
}
