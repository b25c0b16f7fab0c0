// Reading a file for a reload, the reload's keep-the-running-record rule, and reclamation of
// retired records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/reload.h"

namespace {

// Runs each test in a fresh directory so "velkora.conf" is the test's own.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vk_reload_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    config_set_retire_grace_ms(0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_.c_str()), 0);
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void write(const char* name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
  }
  std::string dir_, old_;
};

using ConfigReadFile = InTempDir;

TEST_F(ConfigReadFile, RefusesFilesThatCannotBeAppliedWhole) {
  Config* c = new Config;
  int lines = 0;
  EXPECT_EQ(config_read_file("velkora.conf", c, &lines), ConfigFileStatus::kMissing);
  ASSERT_EQ(mkdir("velkora.conf", 0755), 0);
  EXPECT_EQ(config_read_file("velkora.conf", c, &lines), ConfigFileStatus::kNotRegular);
  ASSERT_EQ(rmdir("velkora.conf"), 0);
  write("velkora.conf", std::string("port = 9000\n\0garbage\n", 22));
  EXPECT_EQ(config_read_file("velkora.conf", c, &lines), ConfigFileStatus::kHasNul);
  write("velkora.conf", "");
  EXPECT_EQ(config_read_file("velkora.conf", c, &lines), ConfigFileStatus::kEmpty);
  if (geteuid() != 0) {  // root reads a 000 file anyway
    write("velkora.conf", "port = 1\n");
    chmod("velkora.conf", 0);
    EXPECT_EQ(config_read_file("velkora.conf", c, &lines), ConfigFileStatus::kUnreadable);
  }
  delete c;
}

TEST_F(ConfigReadFile, ReadsLinesLikeTheStartUpLoader) {
  // CR LF lines, a 1500-character line read as two pieces (the second a line of its own), an
  // unknown key.
  std::string longline = "sites_dir = " + std::string(1500, 'h');
  write("velkora.conf",
        "port = 9001\r\nadmin_secret = s3cret\n" + longline + "\nport_of_call = 1\nbackend_port=7\n");
  Config* c = new Config;
  int lines = 0;
  ASSERT_EQ(config_read_file("velkora.conf", c, &lines), ConfigFileStatus::kOk);
  EXPECT_EQ(lines, 6);
  EXPECT_EQ(c->port, 9001);
  EXPECT_STREQ(c->admin_secret, "s3cret");
  EXPECT_EQ(std::strlen(c->sites_dir), 255u);
  EXPECT_NE(c->backend_port, 7);  // "backend_port=7" has no blank before "=": no match
  delete c;
}

using ConfigReload = InTempDir;

TEST_F(ConfigReload, BadFileKeepsTheRunningRecordAndGoodFileReplacesIt) {
  static int prepared = 0, reset = 0;
  ReloadHooks h;
  h.prepare = [](Config& c) {
    ++prepared;
    c.site_count = 1;  // what the hook sets is in the record when it is published
  };
  h.routes_reset = [] { ++reset; };
  config_reload_set_hooks(h);

  write("velkora.conf", "admin_secret = first\nport = 8111\n");
  ASSERT_EQ(config_reload(), 0);
  EXPECT_STREQ(cfg().admin_secret, "first");
  EXPECT_EQ(cfg().site_count, 1);
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(reset, 1);

  const std::vector<std::string> bad = {std::string("admin_secret = x\n\0", 18), ""};
  for (const std::string& text : bad) {
    write("velkora.conf", text);
    EXPECT_EQ(config_reload(), -1);
    EXPECT_STREQ(cfg().admin_secret, "first");
    EXPECT_EQ(cfg().port, 8111);
  }
  unlink("velkora.conf");
  EXPECT_EQ(config_reload(), -1);
  EXPECT_STREQ(cfg().admin_secret, "first");
  EXPECT_EQ(prepared, 1);  // a refused file runs no engine step
  EXPECT_EQ(reset, 1);
  config_reload_set_hooks(ReloadHooks{});
}

TEST(ConfigReclaim, RetiredRecordsAreFreedOnceNoPinCanHoldThem) {
  config_set_retire_grace_ms(0);
  for (int i = 0; i < 5; ++i) config_publish(new Config(cfg()));
  config_reclaim();
  EXPECT_EQ(config_retired_count(), 0u);

  const Config* held = nullptr;
  {
    ConfigPin pin;
    held = &cfg();
    const int port = held->port;
    for (int i = 0; i < 50; ++i) config_publish(new Config(cfg()));
    config_reclaim();
    // Everything retired while the pin lives is kept, the pinned record still reads.
    EXPECT_EQ(config_retired_count(), 50u);
    EXPECT_EQ(held->port, port);
  }
  config_reclaim();
  EXPECT_EQ(config_retired_count(), 0u);
}

TEST(ConfigReclaim, GraceKeepsRecentRecords) {
  config_set_retire_grace_ms(0);
  config_publish(new Config(cfg()));  // the current record is a heap one from here on
  config_reclaim();
  config_set_retire_grace_ms(60000);
  config_publish(new Config(cfg()));
  config_publish(new Config(cfg()));
  config_reclaim();
  EXPECT_EQ(config_retired_count(), 2u);
  config_set_retire_grace_ms(0);
  config_reclaim();
  EXPECT_EQ(config_retired_count(), 0u);
}

// Readers pin, read the whole record and compare it with itself while a publisher replaces it;
// under the sanitizers a freed record being read is a reported fault.
TEST(ConfigReclaimConcurrency, PinnedReadersNeverSeeAFreedRecord) {
  config_set_retire_grace_ms(0);
  Config* first = new Config(cfg());
  first->port = first->cache_rules[kMaxCacheRules - 1].max_size = -1;
  config_publish(first);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        ConfigPin pin;
        const Config& c = cfg();
        const int a = c.cache_rules[0].ttl;
        std::this_thread::yield();
        EXPECT_EQ(c.cache_rules[0].ttl, a);
        EXPECT_EQ(c.port, c.cache_rules[kMaxCacheRules - 1].max_size);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    Config* fresh = new Config(cfg());
    fresh->port = i;
    fresh->cache_rules[0].ttl = i;
    fresh->cache_rules[kMaxCacheRules - 1].max_size = i;
    config_publish(fresh);
    if (i % 16 == 0) std::this_thread::yield();
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  config_reclaim();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(config_retired_count(), 0u);
}

}  // namespace
