#include "core/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

class Logger : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vk_logger_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/velkora.log";
  }
  void TearDown() override {
    logger_stop();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::vector<std::string> lines() {
    std::ifstream in(path_, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    size_t at = 0;
    while (at < all.size()) {
      size_t nl = all.find('\n', at);
      if (nl == std::string::npos) {
        out.push_back(all.substr(at) + "<no line feed>");
        break;
      }
      out.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  std::string dir_, path_;
};

// Several threads log at once; stop drains the ring, every line is there, in order per thread.
TEST_F(Logger, ConcurrencyDrainKeepsEveryLineInOrder) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(logger_start(path_.c_str()), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[LOGGER] Initialized: " + path_ + " (queue=1048576, entry=256)\n");

  constexpr int kThreads = 4, kLines = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) vk_log("worker %d line %d", t, i);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(logger_stop(), 0);

  std::regex form(R"(^\[(\d\d):(\d\d):(\d\d)\.(\d\d\d)\] worker (\d) line (\d+)$)");
  int next[kThreads] = {};
  auto got = lines();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, form)) << l;
    EXPECT_LT(std::stoi(m[1]), 24);
    EXPECT_LT(std::stoi(m[2]), 60);
    int t = std::stoi(m[5]);
    ASSERT_EQ(std::stoi(m[6]), next[t]) << "thread " << t;
    ++next[t];
  }
  LoggerStats s = logger_stats();
  EXPECT_EQ(s.claimed, static_cast<uint64_t>(kThreads * kLines));
  EXPECT_EQ(s.consumed, s.claimed);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_GE(s.batches, static_cast<uint64_t>(kThreads * kLines / 100));  // at most 100 lines per write
}

TEST_F(Logger, LongTextIsCutTo255BytesWithLineFeed) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(logger_start(path_.c_str()), 0);
  testing::internal::GetCapturedStderr();
  std::string text(300, 'x');
  vk_log("%s", text.c_str());
  vk_log("short");
  vk_log(nullptr);
  logger_stop();
  std::ifstream in(path_, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t first = all.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(first + 1, 255u);
  EXPECT_EQ(all.substr(15, first - 15), std::string(239, 'x'));
  EXPECT_EQ(all.substr(first + 1 + 15), "short\n");
}

// The prefix is local time, not UTC; an offset of 5:30 makes a mix-up visible in any time zone.
TEST_F(Logger, PrefixUsesLocalTime) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "IST-5:30", 1);
  tzset();
  testing::internal::CaptureStderr();
  ASSERT_EQ(logger_start(path_.c_str()), 0);
  testing::internal::GetCapturedStderr();
  auto hhmm = [] {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[8];
    strftime(buf, sizeof buf, "%H:%M", &tm);
    return std::string(buf);
  };
  std::string before = hhmm();
  vk_log("tick");
  std::string after = hhmm();
  logger_stop();
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  std::string stamp = got[0].substr(1, 5);
  EXPECT_TRUE(stamp == before || stamp == after) << got[0] << " vs " << before;
}

TEST_F(Logger, StoppedLoggerDropsLinesQuietly) {
  vk_log("before start");
  EXPECT_EQ(logger_stop(), 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(logger_start(path_.c_str()), 0);
  testing::internal::GetCapturedStderr();
  vk_log("kept");
  EXPECT_EQ(logger_stop(), 0);
  vk_log("after stop");
  EXPECT_EQ(logger_stop(), 0);
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("] kept"), std::string::npos);

  // A restart appends to the same file and starts a new run of positions.
  testing::internal::CaptureStderr();
  ASSERT_EQ(logger_start(path_.c_str()), 0);
  testing::internal::GetCapturedStderr();
  for (int i = 0; i < 3; ++i) vk_log("again %d", i);
  logger_stop();
  got = lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[3].find("] again 2"), std::string::npos);
}

TEST_F(Logger, StartFailures) {
  EXPECT_EQ(logger_start(nullptr), -1);
  EXPECT_EQ(logger_start(""), -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(logger_start("/nonexistent-dir/velkora.log"), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[LOGGER] open(/nonexistent-dir/velkora.log) failed: No such file or directory\n");
  vk_log("nobody listens");
  EXPECT_EQ(logger_stop(), 0);
}

}  // namespace
