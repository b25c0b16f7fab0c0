/*
 * Drives the analytics store on a real file in a temporary directory, with a settable clock in
 * place of the system time. A request passed to record must match a watch pattern; it then adds an
 * event to a ring and counts in a table of routes, and tests read both back directly or through
 * the JSON reports. Patterns are added to each store object before recording, also after a reopen.
 * Several tests close the store, change bytes of its file and open it again to see what init
 * accepts.
 */
#include "analytics/analytics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace af = analytics_format;
namespace fs = std::filesystem;

namespace {

// Tests move this clock back to make old events and forward to open new hours. It is shared by all
// tests, so SetUp puts it back to the same start.
std::atomic<int64_t> g_now{1'700'000'000};
int64_t fake_now() {
  return g_now.load();
}

// Owns the parsed document; what get returns is borrowed and lives only as long as this object. A
// text that does not parse leaves o null. A missing key gives null from get and 0 from num, so a 0
// alone does not prove that the key is there.
struct Json {
  json_object* o;
  explicit Json(const std::string& s) : o(json_tokener_parse(s.c_str())) {}
  ~Json() { json_object_put(o); }
  json_object* get(const char* k) const {
    json_object* v = nullptr;
    json_object_object_get_ex(o, k, &v);
    return v;
  }
  int64_t num(const char* k) const { return json_object_get_int64(get(k)); }
};

// The index must exist and its entry must have a name, because a std::string cannot be built from
// null. The result is a copy and may outlive the document.
std::string name_at(json_object* arr, size_t i) {
  json_object* v = nullptr;
  json_object_object_get_ex(json_object_array_get_idx(arr, i), "name", &v);
  return json_object_get_string(v);
}

struct AnalyticsTest : ::testing::Test {
  fs::path dir;
  std::string file;
  std::unique_ptr<AnalyticsStore> store;

  void SetUp() override {
    g_now = 1'700'000'000;
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vk_analytics_XXXXXX";
    dir = mkdtemp(tmpl);
    file = (dir / "a.bin").string();
  }
  void TearDown() override {
    // The store goes first, so that it lets go of its file before the directory is removed.
    store.reset();
    fs::remove_all(dir);
  }
  // The previous store is destroyed before the new one starts, so calling this twice is a close
  // and reopen of the same file. The default of 2 MB gives a small ring that tests can fill
  // quickly.
  int open_store(int64_t mb = 2, const char* path = nullptr) {
    store.reset();
    store = std::make_unique<AnalyticsStore>(fake_now);
    AnalyticsSettings s;
    s.file = path ? path : file.c_str();
    s.size_mb = mb;
    s.retention_days = 7;
    return store->init(s);
  }
  void rec(const std::string& path, int status = 200, uint64_t us = 1000, bool hit = false) {
    store->record(path, nullptr, status, us, hit, "curl/8");
  }
};

TEST_F(AnalyticsTest, CreatesThePrivateFileWithTheDocumentedHeader) {
  ASSERT_EQ(open_store(), 0);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 2 * 1048576);
  const af::Header* h = store->header();
  EXPECT_EQ(memcmp(h->magic, "YLNA", 4), 0);
  EXPECT_EQ(h->version, 1u);
  EXPECT_EQ(h->events_offset, 1264160u);
  // Routes start right after the 160-byte header and events at 1264160, which leaves 1264000 bytes
  // for a table of 1000 routes.
  EXPECT_EQ(h->routes_offset, 160u);
  EXPECT_EQ(h->event_size, 336u);
  EXPECT_EQ(h->retention_days, 7);
  EXPECT_EQ(h->reset_time, g_now.load());
  // What is left after the header and the routes is divided into whole events: (2097152 - 1264160)
  // / 336 is 2479 and a remainder that stays unused.
  EXPECT_EQ(store->capacity(), 2479u);
}

TEST_F(AnalyticsTest, RefusesSizesAndPathsThatCannotHoldTheFile) {
  // One megabyte is 1048576 bytes, less than the 1264160 at which the events would start, so it is
  // refused just like zero and negative sizes.
  for (int64_t mb : {0, 1, -1, -4096}) {
    SCOPED_TRACE(mb);
    EXPECT_EQ(open_store(mb), -1);
    EXPECT_FALSE(store->ready());
  }
  EXPECT_EQ(open_store(2, (dir / "missing" / "a.bin").c_str()), -1);
  EXPECT_EQ(open_store(2, dir.c_str()), -1);  // a directory
  // 4096 MB is 2^32 bytes: computed in 64 bits, the size and capacity come out right.
  ASSERT_EQ(open_store(4096), 0);
  EXPECT_EQ(store->capacity(), (4096ull * 1048576 - 1264160) / 336);
}

// Both stores live in one process, so a lock that belongs to the process, such as a classic fcntl
// record lock, would not be enough to refuse the second.
TEST_F(AnalyticsTest, SecondOwnerOfTheFileIsRefused) {
  ASSERT_EQ(open_store(), 0);
  AnalyticsStore other(fake_now);
  AnalyticsSettings s;
  s.file = file.c_str();
  s.size_mb = 2;
  EXPECT_EQ(other.init(s), -1);
  EXPECT_FALSE(other.ready());
}

TEST_F(AnalyticsTest, ReopeningKeepsCountersAndAnInvalidHeaderResetsTheFile) {
  ASSERT_EQ(open_store(), 0);
  store->add_watch("/api/*", "full");
  for (int i = 0; i < 5; ++i) rec("/api/a");
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(store->header()->event_position, 5u);
  store->add_watch("/api/*", "full");
  rec("/api/a");
  EXPECT_EQ(store->header()->event_position, 6u);
  EXPECT_EQ(store->routes()[0].requests, 6u);
  store.reset();

  // Another event size: the whole file starts again.
  int fd = open(file.c_str(), O_RDWR);
  uint32_t bad = 337;
  // Only the four bytes of the event size change. The counters in the file are still plausible, so
  // the mismatch alone has to cause the reset.
  ASSERT_EQ(pwrite(fd, &bad, 4, offsetof(af::Header, event_size)), 4);
  close(fd);
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(store->header()->event_position, 0u);
  EXPECT_EQ(store->header()->route_count, 0u);
  EXPECT_EQ(store->events()[0].timestamp, 0);

  // A file shorter than its header is rebuilt too.
  store.reset();
  // 100 bytes are fewer than the 160 of the header, so its fields cannot all be read from the
  // file.
  ASSERT_EQ(truncate(file.c_str(), 100), 0);
  ASSERT_EQ(open_store(), 0);
  EXPECT_EQ(store->header()->event_size, 336u);
}

// Counts in the file are used as bounds for loops and indexes, so init has to bring them into
// range: 5000 routes for a table of 1000, 999 hours for 24, and a write position of 2^40 in a ring
// of 2479.
TEST_F(AnalyticsTest, CountsBeyondTheirTablesInAFileAreBounded) {
  ASSERT_EQ(open_store(), 0);
  store->add_watch("/*", "aggregate");
  rec("/x");
  store.reset();
  int fd = open(file.c_str(), O_RDWR);
  uint32_t routes = 5000, hours = 999;
  uint64_t pos = 1ull << 40;
  char name[64];
  memset(name, 'n', sizeof name);  // no NUL
  ASSERT_EQ(pwrite(fd, &routes, 4, offsetof(af::Header, route_count)), 4);
  ASSERT_EQ(pwrite(fd, &pos, 8, offsetof(af::Header, event_position)), 8);
  // 160 is where the route table starts, so this and the next write go to the first route.
  ASSERT_EQ(pwrite(fd, &hours, 4, 160 + offsetof(af::RouteRecord, hourly_count)), 4);
  ASSERT_EQ(pwrite(fd, name, 64, 160 + offsetof(af::RouteRecord, name)), 64);
  close(fd);
  ASSERT_EQ(open_store(), 0);
  EXPECT_LE(store->header()->route_count, 1000u);
  EXPECT_LT(store->header()->event_position, store->capacity());
  Json stats(store->stats(-1));
  ASSERT_NE(stats.o, nullptr);
  // The name fills all 64 bytes without a terminator, so a report may show at most 63 characters
  // of it and must not read on into the next field.
  EXPECT_EQ(name_at(stats.get("routes"), 0).size(), 63u);
  Json hourly(store->hourly(std::string(63, 'n')));
  ASSERT_NE(hourly.o, nullptr);
  EXPECT_LE(hourly.num("total_hours"), 24);
}

TEST_F(AnalyticsTest, WatchAndIgnorePatternsChooseWhatIsRecorded) {
  ASSERT_EQ(open_store(), 0);
  store->add_watch("/api/*", "full");
  store->add_watch("/exact", "detailed");
  store->add_watch("/pre*", "aggregate");
  store->add_ignore("/api/health");
  struct {
    const char* path;
    int level;  // -1: not recorded
  } cases[] = {{"/api/users", 2}, {"/api/health", -1}, {"/api/items?page=2", 2},
               {"/exact", 1},     {"/prefix/x", 0},    {"/other", -1},
               {"/ap", -1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    uint64_t before = store->header()->event_position;
    rec(c.path);
    if (c.level < 0) {
      EXPECT_EQ(store->header()->event_position, before);
    } else {
      ASSERT_EQ(store->header()->event_position, before + 1);
      // The old position is the slot of the new event. This holds because the few events here do
      // not wrap the ring.
      const af::Event& e = store->events()[before];
      EXPECT_STREQ(e.path, c.path);
      EXPECT_EQ(e.level, c.level);
      EXPECT_EQ(e.path_hash, af::hash(c.path));
      // Only the low 16 bits of the user agent's hash are kept, and at the aggregate level the
      // field stays 0.
      EXPECT_EQ(e.user_agent_hash, c.level >= 1 ? (af::hash("curl/8") & 0xFFFF) : 0u);
    }
  }
}

TEST_F(AnalyticsTest, ReAddedPatternsDoNotFillTheLists) {
  ASSERT_EQ(open_store(), 0);
  for (int round = 0; round < 100; ++round) {
    store->add_watch("/a*", "full");
    store->add_ignore("/a/skip");
  }
  store->add_watch("/b*", "full");  // would be dropped if the list had filled with copies
  rec("/b/1");
  EXPECT_EQ(store->header()->event_position, 1u);
}

TEST_F(AnalyticsTest, StatusesCountInRouteAndHourAsSixteenBitValues) {
  ASSERT_EQ(open_store(), 0);
  store->add_watch("/*", "full");
  // The status is cut to 16 bits before it is classed: 65536 + 404 becomes 404 and is the third
  // 4xx. 399 counts as a request but as no error.
  for (int st : {200, 404, 404, 503, 500, 399, 65536 + 404}) rec("/r", st);
  const af::RouteRecord& r = store->routes()[0];
  EXPECT_EQ(r.requests, 7u);
  EXPECT_EQ(r.errors_4xx, 3u);
  EXPECT_EQ(r.errors_5xx, 2u);
  EXPECT_EQ(r.hourly[0].errors_4xx, 3u);
  EXPECT_EQ(r.hourly[0].errors_5xx, 2u);
  Json err(store->error_routes(-1));
  // The total counts routes that had errors, not the errors themselves, so five of them on one
  // route give 1.
  EXPECT_EQ(err.num("total"), 1);
}

TEST_F(AnalyticsTest, RingWrapsAtTheCapacity) {
  ASSERT_EQ(open_store(), 0);
  store->add_watch("/*", "aggregate");
  for (int i = 0; i < 2479; ++i) rec("/e");
  // The position is the next slot to write, not a running total. After exactly 2479 events it is 0
  // again, as in an empty ring, and the next event replaces the oldest.
  EXPECT_EQ(store->header()->event_position, 0u);
  rec("/last");
  EXPECT_EQ(store->header()->event_position, 1u);
  EXPECT_STREQ(store->events()[0].path, "/last");
  EXPECT_STREQ(store->events()[1].path, "/e");
}

TEST_F(AnalyticsTest, RouteTableStopsAtOneThousandAndHoursAtTwentyFour) {
  ASSERT_EQ(open_store(), 0);
  store->add_watch("/*", "aggregate");
  // The 1001st path finds the table full and gets no route, while the 1000 already there stay.
  for (int i = 0; i < 1001; ++i) rec("/r" + std::to_string(i));
  EXPECT_EQ(store->header()->route_count, 1000u);
  Json stats(store->stats(-1));
  EXPECT_EQ(stats.num("total"), 1000);

  // The first of these requests falls into the hour that the loop above opened for "/r0", so there
  // are 25 different hours and the last finds no free slot. Requests come to 1 + 25 = 26.
  for (int h = 0; h < 25; ++h) {
    g_now = 1'700'000'000 + h * 3600;
    rec("/r0");
  }
  const af::RouteRecord& r = store->routes()[0];
  EXPECT_EQ(r.hourly_count, 24u);
  EXPECT_EQ(r.requests, 26u);  // the totals keep counting
  Json hourly(store->hourly("/r0"));
  EXPECT_EQ(hourly.num("total_hours"), 24);
}

TEST_F(AnalyticsTest, TopAndSlowRoutesUseTheExchangeSort) {
  ASSERT_EQ(open_store(), 0);
  store->add_watch("/*", "aggregate");
  struct {
    const char* path;
    int requests;
    uint64_t us;
  } routes[] = {{"/a", 1, 9000}, {"/b", 3, 1000}, {"/c", 2, 5000}, {"/d", 3, 2000}};
  for (auto& r : routes)
    for (int i = 0; i < r.requests; ++i) rec(r.path, 200, r.us);
  Json top(store->top_routes(0, -1));  // below 1: ten
  ASSERT_EQ(top.num("total"), 4);
  // "/b" and "/d" tie at 3 requests. Exchanging only on a strictly greater count turns a1 b3 c2 d3
  // into b3 d3 c2 a1; another sorting method could order the tie differently.
  const char* want_top[] = {"/b", "/d", "/c", "/a"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(name_at(top.get("routes"), i), want_top[i]) << i;
  Json top2(store->top_routes(2, -1));
  EXPECT_EQ(top2.num("total"), 2);
  Json slow(store->slow_routes(10, -1));
  const char* want_slow[] = {"/a", "/c", "/d", "/b"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(name_at(slow.get("routes"), i), want_slow[i]) << i;
  Json none(store->slow_routes(10, 2));
  EXPECT_EQ(none.num("total"), 0);
}

// The listed name keeps 63 characters, so the 101-character path has to be found both by its full
// text and by the shortened name a report shows. The second path has exactly 63 characters and
// fits uncut, which tests the boundary.
TEST_F(AnalyticsTest, HourlyFindsLongRoutesByFullPathAndListedName) {
  ASSERT_EQ(open_store(), 0);
  store->add_watch("/*", "aggregate");
  std::string longp = "/" + std::string(100, 'x');
  std::string exact63 = "/" + std::string(62, 'y');
  rec(longp);
  rec(exact63);
  Json full(store->hourly(longp));
  EXPECT_EQ(full.num("total_hours"), 1);
  Json listed(store->hourly(longp.substr(0, 63)));
  EXPECT_EQ(listed.num("total_hours"), 1);
  Json ex(store->hourly(exact63));
  EXPECT_EQ(ex.num("total_hours"), 1);
  Json none(store->hourly("/nope"));
  EXPECT_EQ(none.num("total_hours"), 0);
}

TEST_F(AnalyticsTest, JsonStaysValidForHostilePaths) {
  ASSERT_EQ(open_store(), 0);
  store->add_watch("/*", "aggregate");
  // The explicit length of 6 covers "/ctl" and two control characters. The next path holds bytes
  // that are not valid UTF-8, and the last is far longer than an event can store.
  const std::string paths[] = {"/q\"uote", "/back\\slash", std::string("/ctl\x01\x1f", 6), "/hi\xff\xfe\x80",
                               "/" + std::string(4000, 'z')};
  for (auto& p : paths) rec(p);
  for (const std::string& doc :
       {store->stats(-1), store->top_routes(10, -1), store->slow_routes(10, -1), store->hourly(paths[0])}) {
    Json j(doc);
    EXPECT_NE(j.o, nullptr) << doc;
  }
  // The 4000-character path is the fifth recorded, hence slot 4, and is cut to 255 characters plus
  // the terminator.
  EXPECT_EQ(strlen(store->events()[4].path), 255u);
}

// In the wrapped case 3000 events go into 2479 slots, so the 521 oldest are overwritten. Of the
// 2000 old ones 1479 are left for cleanup to delete, and the 1000 new ones stay.
TEST_F(AnalyticsTest, CleanupAndClearAllBeforeAndAfterAWrap) {
  struct {
    const char* name;
    int old_events, new_events;  // old: 10 days ago
    int want_deleted;
  } cases[] = {{"no wrap", 5, 7, 5}, {"wrapped, old oldest", 2000, 1000, 1479}, {"all new", 0, 3000, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(open_store(), 0);
    store->clear_all();
    store->add_watch("/*", "aggregate");
    g_now = 1'700'000'000 - 10 * 86400;
    for (int i = 0; i < c.old_events; ++i) rec("/old");
    g_now = 1'700'000'000;
    for (int i = 0; i < c.new_events; ++i) rec("/new" + std::to_string(i % 3));
    // A retention of 0 days is refused and must delete nothing, or the count on the next line
    // would be too low.
    EXPECT_EQ(store->cleanup(0), -1);
    EXPECT_EQ(store->cleanup(3), c.want_deleted);
    uint64_t kept = std::min<uint64_t>(c.old_events + c.new_events, store->capacity()) - c.want_deleted;
    // In the last case all 2479 slots stay in use and the position is 2479 % 2479 = 0, so the next
    // event goes to slot 0. With 7 kept events it goes to slot 7.
    EXPECT_EQ(store->header()->event_position, kept % store->capacity());
    // Kept events are contiguous from slot 0, oldest first; vacated slots are zero.
    int64_t last = 0;
    for (uint64_t i = 0; i < store->capacity(); ++i) {
      const af::Event& e = store->events()[i];
      if (i < kept) {
        ASSERT_NE(e.timestamp, 0) << i;
        ASSERT_EQ(strncmp(e.path, "/new", 4), 0) << i;
        ASSERT_GE(e.timestamp, last);
        last = e.timestamp;
      } else {
        ASSERT_EQ(e.timestamp, 0) << i;
      }
    }
    rec("/after");
    EXPECT_STREQ(store->events()[kept % store->capacity()].path, "/after");

    EXPECT_EQ(store->clear_all(), 0);
    EXPECT_EQ(store->header()->event_position, 0u);
    EXPECT_EQ(store->header()->route_count, 0u);
    for (uint64_t i = 0; i < store->capacity(); ++i) ASSERT_EQ(store->events()[i].timestamp, 0) << i;
  }
}

TEST_F(AnalyticsTest, LatencyHistogramPlacesTimesAtTheirUpperBounds) {
  ASSERT_EQ(open_store(), 0);
  store->add_watch("/api/*", "full");
  // Time (us) -> bucket: a bound belongs to its own bucket; past the last bound is the overflow.
  const struct {
    uint64_t us;
    int bucket;
  } cases[] = {{0, 0},     {1000, 0},      {1001, 1},      {5000, 1},
               {99999, 5}, {10000000, 11}, {10000001, 12}, {uint64_t{1} << 40, 12}};
  for (const auto& c : cases) rec("/api/h", 200, c.us);
  rec("/api/other", 500, 2000);
  std::vector<AnalyticsRouteMetrics> m = store->route_metrics();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_STREQ(m[0].name, "/api/h");
  uint64_t want[kLatencyBuckets] = {};
  uint64_t sum = 0;
  // The expected counts and the sum come from the same table that was recorded, so a new case
  // needs no further change.
  for (const auto& c : cases) ++want[c.bucket], sum += c.us;
  for (int k = 0; k < kLatencyBuckets; ++k) EXPECT_EQ(m[0].latency[k], want[k]) << k;
  EXPECT_EQ(m[0].latency_sum_us, sum);
  EXPECT_EQ(m[0].requests, std::size(cases));
  // 2000 us lies above the first bound of 1000 and within the second of 5000, hence bucket 1.
  EXPECT_EQ(m[1].latency[1], 1u);
  EXPECT_EQ(m[1].errors_5xx, 1u);

  // Clear-all empties the table and the histograms: a route added afterwards at index 0 starts at 0.
  ASSERT_EQ(store->clear_all(), 0);
  EXPECT_TRUE(store->route_metrics().empty());
  rec("/api/new", 200, 3000);
  // The new route takes index 0, which "/api/h" had before. If the histograms were not cleared
  // along with the table, its old times would appear here under the new name.
  m = store->route_metrics();
  ASSERT_EQ(m.size(), 1u);
  uint64_t total = 0;
  for (uint64_t b : m[0].latency) total += b;
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(m[0].latency[1], 1u);
  EXPECT_EQ(m[0].latency_sum_us, 3000u);
}

// A store that was never initialised has no file behind it: recording does nothing, reports are
// empty and maintenance calls return -1.
TEST(AnalyticsDisabled, NothingAnswersBeforeInit) {
  AnalyticsStore s(fake_now);
  s.record("/x", nullptr, 200, 1, false, {});
  EXPECT_EQ(s.stats(-1), "");
  EXPECT_EQ(s.cleanup(5), -1);
  EXPECT_EQ(s.clear_all(), -1);
  EXPECT_TRUE(s.route_metrics().empty());
}

// Eight recorders, one thread running cleanup and clear-all: in the end every route counter sums to
// the events in the ring and no event is torn.
TEST_F(AnalyticsTest, ConcurrencyRecordersAgainstCleanupAndClearAll) {
  // At 8 MB the ring holds 21203 events, more than the 12000 recorded, so it does not wrap. Only
  // then can the position be compared with the sum of the route counters.
  ASSERT_EQ(open_store(8), 0);
  store->add_watch("/*", "aggregate");
  constexpr int kThreads = 8, kEach = 1500;
  ASSERT_GT(store->capacity(), static_cast<uint64_t>(kThreads * kEach));
  std::atomic<bool> done{false};
  std::thread maint([&] {
    for (int i = 0; !done.load(); ++i) {
      if (i % 3 == 0)
        store->clear_all();
      else
        store->cleanup(1);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Eight threads with seven endings each make 56 routes, far below the limit of 1000, so no
        // request goes uncounted for lack of a route.
        std::string p = "/t" + std::to_string(t) + "/" + std::to_string(i % 7);
        store->record(p, nullptr, 200 + i % 7, static_cast<uint64_t>(i), false, "ua");
      }
    });
  for (auto& t : ts) t.join();
  // Set only after the recorders have finished, so maintenance overlaps with all of the recording.
  // It is joined before the checks, which read the store's memory directly.
  done = true;
  maint.join();

  uint64_t pos = store->header()->event_position;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < store->header()->route_count; ++i) sum += store->routes()[i].requests;
  EXPECT_EQ(sum, pos);
  // The in-memory histograms stay aligned with the route table through every clear-all.
  for (const AnalyticsRouteMetrics& m : store->route_metrics()) {
    uint64_t counted = 0;
    for (uint64_t b : m.latency) counted += b;
    EXPECT_EQ(counted, m.requests) << m.name;
  }
  for (uint64_t i = 0; i < store->capacity(); ++i) {
    const af::Event& e = store->events()[i];
    if (i >= pos) {
      ASSERT_EQ(e.timestamp, 0) << i;
      continue;
    }
    ASSERT_EQ(e.path_hash, af::hash(e.path)) << i;
    ASSERT_EQ(e.route_hash, e.path_hash) << i;
    // The path ends in the digit that was added to the status: "/t3/5" was recorded with 205. An
    // event mixed from two requests would break this or one of the hash checks.
    ASSERT_EQ(e.status, 200u + static_cast<uint32_t>(e.path[strlen(e.path) - 1] - '0')) << i;
  }
}

}  // namespace
