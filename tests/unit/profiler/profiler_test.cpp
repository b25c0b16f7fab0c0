/*
 * Drives a Profiler through recorded requests and checks its JSON report, its core recommendations
 * and the text of its dashboard page. The profiler gets its clocks and core list as functions, so
 * a test makes time pass by raising a global and changes the machine by replacing a vector. The
 * fixture resets these globals and calls init before each test. Requests then go in through
 * record, and results are read back through state or by parsing the returned JSON.
 */
#include "profiler/profiler.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

namespace {

// Wall time in seconds; cleanup ages routes by it, while the CPU share follows g_mono, which
// counts microseconds.
int64_t g_now = 1'700'000'000;
int64_t g_mono = 5'000'000;
std::vector<int> g_cores = {0, 1, 2, 3, 4, 5};

int64_t fake_now() {
  return g_now;
}
int64_t fake_mono() {
  return g_mono;
}
// The span only views g_cores, so a test that assigns a new vector changes what the next call
// returns.
std::span<const int> fake_cores() {
  return {g_cores.data(), g_cores.size()};
}

// Owns the parsed root and releases it in the destructor; pointers from get and at are borrowed
// and end with it.
struct Json {
  json_object* o;
  explicit Json(const std::string& s) : o(json_tokener_parse(s.c_str())) {}
  ~Json() { json_object_put(o); }
  // Looks only in the object passed as from, so a missing key gives null, which the integer
  // getters turn into 0.
  json_object* get(json_object* from, const char* k) const {
    json_object* v = nullptr;
    json_object_object_get_ex(from, k, &v);
    return v;
  }
  json_object* at(const char* list, size_t i) const { return json_object_array_get_idx(get(o, list), i); }
  int64_t num(const char* k) const { return json_object_get_int64(get(o, k)); }
  std::string str_at(const char* list, size_t i, const char* k) const {
    return json_object_get_string(get(at(list, i), k));
  }
  int64_t num_at(const char* list, size_t i, const char* k) const {
    return json_object_get_int64(get(at(list, i), k));
  }
};

struct ProfilerTest : ::testing::Test {
  Profiler p{fake_now, fake_mono, fake_cores};
  void SetUp() override {
    g_now = 1'700'000'000;
    g_mono = 5'000'000;
    g_cores = {0, 1, 2, 3, 4, 5};
    p.init(true, 100);
  }
};

TEST_F(ProfilerTest, SamplingRecordsEveryNthRequest) {
  struct {
    // Percent of requests kept, applied as a whole step: 100 / 30 gives 3, so 300 requests leave
    // 100, not 90. Zero and negative rates keep all 300.
    int rate;
    int want;  // of 300 requests
  } cases[] = {{100, 300}, {50, 150}, {30, 100}, {25, 75}, {1, 3}, {0, 300}, {-5, 300}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.rate);
    p.init(true, c.rate);
    for (int i = 0; i < 300; ++i) p.record("/r", 10, false);
    Json rep(p.report());
    EXPECT_EQ(rep.num_at("routes", 0, "total_requests"), c.want);
  }
}

TEST_F(ProfilerTest, DisabledRecordsNothing) {
  p.init(false, 100);
  p.record("/r", 10, false);
  EXPECT_EQ(p.state().route_count, 0);
  p.set_enabled(true);
  p.record("/r", 10, false);
  EXPECT_EQ(p.state().route_count, 1);
  Json rep(p.report());
  EXPECT_TRUE(json_object_get_boolean(rep.get(rep.o, "enabled")));
}

TEST_F(ProfilerTest, P95FromTheFiftiethSample) {
  for (int i = 1; i <= 49; ++i) p.record("/r", static_cast<uint64_t>(i), false);
  EXPECT_EQ(Json(p.report()).num_at("routes", 0, "p95_latency_us"), 0);
  // The fiftieth sample makes the percentile available: 50 * 95 / 100 cuts to index 47, counted
  // from zero, which holds the value 48.
  p.record("/r", 50, false);
  EXPECT_EQ(Json(p.report()).num_at("routes", 0, "p95_latency_us"), 48);  // index 47 of 1..50
  // The ring keeps the last 1024: after 2000 samples of 7 only 7s remain.
  for (int i = 0; i < 2000; ++i) p.record("/r", 7, false);
  EXPECT_EQ(Json(p.report()).num_at("routes", 0, "p95_latency_us"), 7);
}

// cpu: a share to reach (the route's time over wall time); samples; hits; cores.
TEST_F(ProfilerTest, EveryRecommendationRow) {
  struct {
    const char* name;
    std::vector<int> cores;
    int samples;
    uint64_t us;
    bool hit;
    bool busy;  // one second of wall time passes with the route's time at 80 %
    int priority;
    const char* text;
    // Expected number of suggested cores; it stays 1 even in the row with an empty core list.
    int count;
  } cases[] = {
      {"few", {0, 1}, 5, 100, true, false, 1, "✅ Use core 0 for optimal performance", 1},
      {"high cpu", {0, 1, 2, 3, 4, 5}, 10, 100, true, true, 10, "🔥 HIGH CPU (80.0%)! Use 4 cores: 0-3", 4},
      {"high cpu, one core", {0}, 10, 100, true, true, 10, "🔥 HIGH CPU (80.0%)! Use 1 cores: 0-0", 1},
      {"high latency", {0, 1, 2}, 60, 20000, true, false, 9, "🐢 HIGH LATENCY (20.00ms)! Use 2 cores", 2},
      {"cache misses", {0, 1}, 30, 100, false, false, 8, "💾 HIGH CACHE MISSES. Pin to core 0", 1},
      {"low cpu", {0, 1}, 30, 100, true, false, 6, "⚡ LOW CPU (0.0%). Use 1 core to save resources", 1},
      {"no cores", {}, 30, 100, true, false, 1, "No cores available", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_cores = c.cores;
    p.init(true, 100);
    for (int i = 0; i < c.samples; ++i) p.record("/r", c.us, c.hit);
    if (c.busy) {
      // The clock moves before the last record, whose time must count toward the second just
      // ended.
      g_mono += 1'000'001;
      // Tops the route up to 800000 us: ten samples of 100 leave 799000, and 800000 / 1000001
      // prints as 80.0. The arithmetic is unsigned, so earlier samples must not add up to more
      // than 800000.
      p.record("/r", 800'000 - c.us * c.samples, c.hit);
    }
    Json rec(p.recommendations());
    EXPECT_EQ(rec.num_at("recommendations", 0, "priority"), c.priority);
    EXPECT_EQ(rec.str_at("recommendations", 0, "recommendation"), c.text);
    EXPECT_EQ(json_object_array_length(rec.get(rec.at("recommendations", 0), "suggested_cores")),
              static_cast<size_t>(c.count));
    // Several cores are listed by number under CPU_CORES; a single one becomes CPU_COUNT.
    EXPECT_EQ(rec.str_at("recommendations", 0, "suggested_config"),
              c.count > 1 ? "CPU_CORES: " + std::string(c.count == 4 ? "0,1,2,3" : "0,1") : "CPU_COUNT: 1");
  }
  // Moderate: 11-20 requests with hits, no share measured.
  g_cores = {0, 1};
  p.init(true, 100);
  for (int i = 0; i < 15; ++i) p.record("/m", 100, true);
  Json m(p.recommendations());
  EXPECT_EQ(m.str_at("recommendations", 0, "recommendation"), "📊 Moderate load. Use 1 core for efficiency");
}

TEST_F(ProfilerTest, CpuShareIsRecentPerRoute) {
  // Busy for a while, then idle: the share falls with it instead of staying at the lifetime total.
  for (int s = 0; s < 3; ++s) {
    g_mono += 1'000'001;
    p.record("/busy", 900'000, true);
  }
  EXPECT_GT(
      json_object_get_double(Json(p.report()).get(Json(p.report()).at("routes", 0), "cpu_usage_percent")),
      80.0);
  // One more second with 1000 us of work is about 0.1 %. A lifetime average would still show
  // 2701000 / 4000004, about 67.5 %.
  g_mono += 1'000'001;
  p.record("/busy", 1000, true);
  Json rep(p.report());
  EXPECT_LT(json_object_get_double(rep.get(rep.at("routes", 0), "cpu_usage_percent")), 1.0);
}

TEST_F(ProfilerTest, ListingIsOrderedStableAndCutAtTwenty) {
  // 10 routes of priority 9 (latency), then 15 of priority 3 (moderate).
  for (int r = 0; r < 15; ++r)
    for (int i = 0; i < 15; ++i) p.record("/m" + std::to_string(r), 100, true);
  // Recorded after the moderate routes, so they can lead the list only through their priority.
  for (int r = 0; r < 10; ++r)
    for (int i = 0; i < 60; ++i) p.record("/slow" + std::to_string(r), 20000, true);
  Json rec(p.recommendations());
  // The total counts the entries after the cut: 25 routes qualify, and /m10 to /m14 drop out.
  EXPECT_EQ(rec.num("total"), 20);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(rec.str_at("recommendations", i, "route"), "/slow" + std::to_string(i));
  for (int i = 10; i < 20; ++i)
    EXPECT_EQ(rec.str_at("recommendations", i, "route"), "/m" + std::to_string(i - 10));
}

TEST_F(ProfilerTest, RouteTableLimitAndCleanupAge) {
  for (int r = 0; r < 257; ++r) p.record("/r" + std::to_string(r), 1, true);
  EXPECT_EQ(p.state().route_count, 256);
  // Empties the full table, so that the two routes below find room.
  p.init(true, 100);
  p.record("/old", 1, true);
  g_now += 1;
  p.record("/edge", 1, true);
  g_now += 3600;
  // Only routes older than 3600 s go; one exactly at the limit stays.
  p.cleanup();  // /old: 3601 s, /edge: 3600 s
  Json rep(p.report());
  EXPECT_EQ(rep.num("total_routes"), 1);
  EXPECT_EQ(rep.str_at("routes", 0, "route"), "/edge");
}

TEST(ProfilerPage, SelfContainedAndRelative) {
  std::string_view page = profiler_dashboard_html();
  EXPECT_NE(page.find("<title>VelKora Profiler</title>"), std::string_view::npos);
  // Without a leading slash the browser resolves the address against the page's own, so the page
  // works under a path prefix.
  EXPECT_NE(page.find("fetch('recommendations'"), std::string_view::npos);
  EXPECT_EQ(page.find("__cv_admin__"), std::string_view::npos);
  EXPECT_EQ(page.find("innerHTML"), std::string_view::npos);
  EXPECT_EQ(page.find("src="), std::string_view::npos);
}

}  // namespace
