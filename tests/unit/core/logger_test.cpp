/*
 * Drives the logger through real files: a test starts it, writes lines, stops it and only then
 * reads the file back, because stopping is what gets the queued lines written out. The logger is
 * shared by the whole process, so the fixture stops it again after each test, and a stop without a
 * running logger has to return 0. A successful start prints a line to stderr, which is captured
 * either to compare it or to keep it out of the test output. Threads are joined before the stop,
 * so that every line is queued by then.
 */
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
    // Stopping comes before the removal, so that a test that failed half way doesn't leave the
    // logger running on a deleted file.
    logger_stop();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // Splits the file at line feeds. A tail without one gets a marker, so a line cut off at the end
  // can't pass for a whole one.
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

  // 4 * 5000 = 20000 lines stay far below the queue size of 1048576, which is why the test can
  // demand that none is dropped.
  constexpr int kThreads = 4, kLines = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) vk_log("worker %d line %d", t, i);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(logger_stop(), 0);

  std::regex form(R"(^\[(\d\d):(\d\d):(\d\d)\.(\d\d\d)\] worker (\d) line (\d+)$)");
  // Holds the number expected next from each thread. Lines of different threads may interleave
  // freely, but a lost, doubled or swapped line breaks the count of its own thread.
  int next[kThreads] = {};
  auto got = lines();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, form)) << l;
    // The pattern accepts any two digits, so the ranges of hour and minute are checked separately.
    EXPECT_LT(std::stoi(m[1]), 24);
    EXPECT_LT(std::stoi(m[2]), 60);
    int t = std::stoi(m[5]);
    ASSERT_EQ(std::stoi(m[6]), next[t]) << "thread " << t;
    ++next[t];
  }
  LoggerStats s = logger_stats();
  // Each of these short lines takes one position in the ring, so positions claimed equal lines
  // logged.
  EXPECT_EQ(s.claimed, static_cast<uint64_t>(kThreads * kLines));
  EXPECT_EQ(s.consumed, s.claimed);
  EXPECT_EQ(s.dropped, 0u);
  // 20000 lines at no more than 100 per write need at least 200 writes.
  EXPECT_GE(s.batches, static_cast<uint64_t>(kThreads * kLines / 100));  // at most 100 lines per write
}

// A second file through the same ring: lines of any length arrive whole, in order per thread, never
// mixed with each other or with the log file's lines written meanwhile.
TEST_F(Logger, ChannelFileTakesWholeLongLines) {
  std::string other = dir_ + "/queries.log";
  // The second file is opened before the logger starts, and the number returned is what
  // logger_write takes as its target.
  int ch = logger_open_file(other.c_str(), 0600);
  ASSERT_GT(ch, 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(logger_start(path_.c_str()), 0);
  testing::internal::GetCapturedStderr();
  constexpr int kThreads = 3, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, ch] {
      for (int i = 0; i < kLines; ++i) {
        // 1 to 1300 bytes: one slot, exactly full slots (256, 512) and several.
        std::string line = std::to_string(t) + ":" + std::to_string(i) + ":";
        // The total counts the line feed. For i = 14 it is 256 and for i = 7 it is 512, both
        // exactly full slots; for i = 1 in thread 0 it is 4 + 1 + 37 = 42.
        size_t total =
            i % 7 == 0 ? 256 * static_cast<size_t>(1 + i % 2) : line.size() + 1 + (i * 37 + t) % 1300;
        // The filler is one letter per thread, which lets the reader detect text of another thread
        // inside a line.
        line.append(total - line.size() - 1, static_cast<char>('a' + t));
        line.push_back('\n');
        logger_write(ch, line.data(), line.size());
        // A normal log line follows each long one, so both kinds compete for the same ring.
        vk_log("main %d %d", t, i);
      }
    });
  for (auto& th : threads) th.join();
  logger_stop();
  std::ifstream in(other, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int next[kThreads] = {};
  size_t at = 0, count = 0;
  while (at < all.size()) {
    size_t nl = all.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    std::string l = all.substr(at, nl - at);
    at = nl + 1;
    // Each line begins with its thread's digit; a piece of a broken line would begin with a filler
    // letter instead and fail the range check.
    int t = l[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << l.substr(0, 40);
    size_t c1 = l.find(':'), c2 = l.find(':', c1 + 1);
    int i = std::stoi(l.substr(c1 + 1, c2 - c1 - 1));
    ASSERT_EQ(i, next[t]++);
    // Everything after the second colon must be this thread's letter. A line without filler passes
    // too, because the search then starts at the end of the string.
    EXPECT_EQ(l.find_first_not_of(static_cast<char>('a' + t), c2 + 1), std::string::npos) << l.substr(0, 40);
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(lines().size(), static_cast<size_t>(kThreads * kLines));
  // Has to go before TearDown, whose rmdir works on an empty directory only.
  unlink(other.c_str());
}

TEST_F(Logger, LongTextIsCutTo255BytesWithLineFeed) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(logger_start(path_.c_str()), 0);
  testing::internal::GetCapturedStderr();
  std::string text(300, 'x');
  vk_log("%s", text.c_str());
  vk_log("short");
  // A null format must add no line; the last check would find extra text after "short" otherwise.
  vk_log(nullptr);
  logger_stop();
  std::ifstream in(path_, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t first = all.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(first + 1, 255u);
  // The prefix "[HH:MM:SS.mmm] " is 15 bytes long, so 255 - 15 - 1 for the line feed leaves 239 of
  // the 300 characters.
  EXPECT_EQ(all.substr(15, first - 15), std::string(239, 'x'));
  EXPECT_EQ(all.substr(first + 1 + 15), "short\n");
}

// The prefix is local time, not UTC; an offset of 5:30 makes a mix-up visible in any time zone.
TEST_F(Logger, PrefixUsesLocalTime) {
  const char* old = getenv("TZ");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // In this POSIX notation a minus sign means east of Greenwich, so local time is UTC plus 5:30.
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
  // The time is taken on both sides of the call, since the minute may change in between; either
  // value is accepted.
  std::string before = hhmm();
  vk_log("tick");
  std::string after = hhmm();
  // The logger is stopped before the old zone comes back, so the line can't get its time under the
  // restored zone.
  logger_stop();
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  // Skips the opening bracket and takes the five characters of hours and minutes.
  std::string stamp = got[0].substr(1, 5);
  EXPECT_TRUE(stamp == before || stamp == after) << got[0] << " vs " << before;
}

TEST_F(Logger, StoppedLoggerDropsLinesQuietly) {
  // Lines logged before a start or after a stop are lost and not saved up for the next start, so
  // just "kept" may appear.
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
  // One line from the first run and three from the second; a start that truncated the file would
  // leave 3.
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
  // After a failed start the logger behaves like one never started: logging does nothing and
  // stopping returns 0.
  vk_log("nobody listens");
  EXPECT_EQ(logger_stop(), 0);
}

}  // namespace
