// The key table itself and the keys that neither the printout nor /config shows (so the recorded
// outputs do not pin them).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "core/config.h"
#include "core/config_table.h"

namespace {

using config_keys::FieldType;
using config_keys::KeyRow;
using config_keys::Match;

// Starts from the built-in defaults and applies the lines in order to one private record, so a
// later line meets whatever an earlier one stored.
std::unique_ptr<Config> apply(std::initializer_list<const char*> lines) {
  auto c = std::make_unique<Config>();
  config_fill_defaults(*c);
  for (const char* l : lines) config_apply_line(*c, l);
  return c;
}

// A repeated key would never be reached; a prefix inside another prefix would make the match
// depend on row order; a shown row without a field or formatter would show nothing.
TEST(ConfigTable, RowsAreReachableAndShowSomething) {
  std::set<std::string> keys;
  for (const KeyRow& r : config_keys::table()) {
    SCOPED_TRACE(r.key);
    // The set holds std::string, so two rows clash when their text is equal, even if the pointers
    // differ; insert() reports false in second for the repeat.
    EXPECT_TRUE(keys.insert(r.key).second) << "repeated key";
    if (r.match == Match::Prefix) {
      // Every ordered pair of prefix rows is visited, so each is tried as the beginning of the
      // other; the address check stops a row matching itself. With prefixes "ab_" and "ab_cd_",
      // the round where r is "ab_" compares three characters, gets 0 and fails.
      for (const KeyRow& o : config_keys::table()) {
        if (&o != &r && o.match == Match::Prefix) {
          EXPECT_NE(std::strncmp(o.key, r.key, std::strlen(r.key)), 0) << o.key;
        }
      }
    }
    if (r.print != config_keys::PrintSection::None && !r.print_fmt) {
      EXPECT_NE(r.field.type, FieldType::None);
    }
    // A JSON row needs a member name even when it has its own formatter; the formatter only
    // excuses it from naming a field.
    if (r.json != config_keys::JsonSection::None) {
      EXPECT_NE(r.member, nullptr);
      if (!r.json_fmt) {
        EXPECT_NE(r.field.type, FieldType::None);
      }
    }
  }
}

TEST(ConfigTable, DefaultsOfKeysShownNowhere) {
  auto c = apply({});
  struct {
    const char* key;
    // A pointer to member lets one loop read many fields, but only those of type int; text fields
    // and the counts are therefore checked after the loop.
    int Config::*field;
    int want;
  } ints[] = {
      {"shm_key", &Config::shm_key, 0x7A3F2B1C},
      {"backend_timeout_ms", &Config::backend_timeout_ms, 30000},
      {"client_timeout_ms", &Config::client_timeout_ms, 12000},
      {"max_threads", &Config::max_threads, 10000},
      {"num_threads", &Config::num_threads, 0},
      {"num_threads_multiplier", &Config::num_threads_multiplier, 2},
      {"pool_max_pools", &Config::pool_max_pools, 512},
      {"pool_queue_capacity", &Config::pool_queue_capacity, 65536},
      {"pool_elastic_enabled", &Config::pool_elastic_enabled, 1},
      {"pool_stack_size_kb", &Config::pool_stack_size_kb, 256},
      {"profiler_enabled", &Config::profiler_enabled, 0},
      {"profiler_sampling", &Config::profiler_sampling, 10},
      {"config_watch", &Config::config_watch, 0},
      {"config_watch_debounce_ms", &Config::config_watch_debounce_ms, 1000},
      {"lua_watch", &Config::lua_watch, 0},
      {"lua_watch_debounce_ms", &Config::lua_watch_debounce_ms, 500},
      {"enable_stats", &Config::enable_stats, 1},
      {"ft_load_mode", &Config::ft_load_mode, 0},
  };
  for (const auto& tc : ints) {
    SCOPED_TRACE(tc.key);
    EXPECT_EQ((*c).*tc.field, tc.want);
  }
  EXPECT_STREQ(c->shared_hosting_cache_prefix, "site:");
  EXPECT_STREQ(c->sites_dir, "/etc/velkora/sites/");
  EXPECT_STREQ(c->lua_watch_dir, "./orrin");
  EXPECT_STREQ(c->cpu_affinity_isolated, "");
  EXPECT_STREQ(c->tls_ca_file, "");
  // Counts are not negative, so a sum of 0 means that each of the three lists starts empty.
  EXPECT_EQ(c->json_path_count + c->analytics_watch_count + c->analytics_ignore_count, 0);
}

TEST(ConfigTable, SegmentKeyAndTimeouts) {
  struct {
    // An initializer_list does not own its elements. Brace-initialising this plain aggregate keeps
    // the backing arrays alive as long as cases; a constructor that merely stored the list would
    // leave it dangling.
    std::initializer_list<const char*> lines;
    int Config::*field;
    // The two kinds of key treat bad numbers differently. A key of 0x100000000 needs 33 bits and
    // is ignored, while 0xFFFFFFFF fits in 32 bits and reads as -1 in an int. A timeout is pulled
    // to the nearer end of 100 to 3600000 instead: 50 gives 100, and 99999999999 gives 3600000.
    int want;
  } cases[] = {
      {{"shm_key = 0x1234ABCD"}, &Config::shm_key, 0x1234ABCD},
      {{"shm_key = 0X1f"}, &Config::shm_key, 31},
      {{"shm_key = 305419896"}, &Config::shm_key, 305419896},
      {{"shm_key = 0x7A3F2B1D\r"}, &Config::shm_key, 0x7A3F2B1D},  // CRLF file
      {{"shm_key = 12abc"}, &Config::shm_key, 12},
      {{"shm_key = 0010"}, &Config::shm_key, 10},  // decimal, not octal
      {{"shm_key = 0xFFFFFFFF"}, &Config::shm_key, -1},
      {{"shm_key = 4294967295"}, &Config::shm_key, -1},
      // 0, no digits or more than 32 bits leave the field as it was.
      {{"shm_key = 0"}, &Config::shm_key, 0x7A3F2B1C},
      {{"shm_key = 0x0"}, &Config::shm_key, 0x7A3F2B1C},
      {{"shm_key = key"}, &Config::shm_key, 0x7A3F2B1C},
      {{"shm_key = 0x"}, &Config::shm_key, 0x7A3F2B1C},
      {{"shm_key = 0x-5"}, &Config::shm_key, 0x7A3F2B1C},
      {{"shm_key = 0x0x12"}, &Config::shm_key, 0x7A3F2B1C},
      {{"shm_key = 0x100000000"}, &Config::shm_key, 0x7A3F2B1C},
      {{"shm_key = 4294967296"}, &Config::shm_key, 0x7A3F2B1C},
      {{"shm_key = 0x10", "shm_key = 0"}, &Config::shm_key, 16},
      {{"backend_timeout_ms = 5000"}, &Config::backend_timeout_ms, 5000},
      {{"backend_timeout_ms = 50"}, &Config::backend_timeout_ms, 100},
      {{"backend_timeout_ms = 99999999999"}, &Config::backend_timeout_ms, 3600000},
      {{"client_timeout_ms = 0"}, &Config::client_timeout_ms, 100},
      {{"client_timeout_ms = 3600001"}, &Config::client_timeout_ms, 3600000},
      {{"client_timeout_ms = 250\r"}, &Config::client_timeout_ms, 250},
  };
  for (const auto& tc : cases) {
    // The trace shows just the first line of a case. In the case with two lines the second, a zero
    // key, is the one under test: it must keep the 16 set before it, not bring back the default.
    SCOPED_TRACE(*tc.lines.begin());
    auto c = apply(tc.lines);
    EXPECT_EQ((*c).*tc.field, tc.want);
  }
}

}  // namespace
