/*
 * Drives the passes over the command line: filter_args takes out the watchdog words, front_mode
 * picks what to run, and server_options writes settings into the process-wide config. The tests
 * feed each pass from an Argv, which imitates the array that main receives. The option tests share
 * cfg(), so their fixture restores the defaults and writes a new config file before each test.
 * Inside one test, later runs build on the values that earlier runs left behind.
 */
#include "app/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/config.h"

namespace {

// The pointers refer to the character buffers of this object's own strings. A copy would still
// point into the source object, so build an Argv in place and keep it alive while its argv is in
// use.
struct Argv {
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    // Pointers are taken only after words holds its final contents, because growing the vector
    // later could move the strings and leave them dangling.
    for (auto& s : words) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return ptrs.data(); }
};

std::vector<std::string> filtered(const FilteredArgs& f) {
  std::vector<std::string> out;
  for (int i = 0; i < f.argc; ++i) out.emplace_back(f.argv[i]);
  return out;
}

TEST(FrontPass, RemovesEveryNoWatchdogWord) {
  Argv a({"velkora", "-p", "-nw", "8081", "--no-watchdog", "-c", "x.conf", "-nw"});
  FilteredArgs f;
  ASSERT_TRUE(filter_args(a.argc(), a.argv(), &f));
  EXPECT_TRUE(f.no_watchdog);
  EXPECT_EQ(filtered(f), (std::vector<std::string>{"velkora", "-p", "8081", "-c", "x.conf"}));
  EXPECT_EQ(f.argv[f.argc], nullptr);

  // The same result struct is passed again after a run that set no_watchdog, so filter_args must
  // write the flag on each call and not only when it finds the word.
  Argv b({"velkora", "-p", "8081"});
  ASSERT_TRUE(filter_args(b.argc(), b.argv(), &f));
  EXPECT_FALSE(f.no_watchdog);
  EXPECT_EQ(f.argc, 3);
}

TEST(FrontPass, RefusesMoreThan255Arguments) {
  std::vector<std::string> words{"velkora"};
  // The program name and 255 switches make 256 kept words, the most that fit. The extra -d added
  // further down makes 257 and is refused.
  for (int i = 0; i < 255; ++i) words.push_back("-d");
  words.push_back("-nw");  // removed words do not count
  Argv fits(words);
  FilteredArgs f;
  EXPECT_TRUE(filter_args(fits.argc(), fits.argv(), &f));
  EXPECT_EQ(f.argc, 256);
  words.push_back("-d");
  Argv over(words);
  EXPECT_FALSE(filter_args(over.argc(), over.argv(), &f));
  // Even after a refusal the array must end in a null pointer at argc, so a caller that still
  // walks it stops.
  EXPECT_EQ(f.argv[f.argc], nullptr);
}

TEST(FrontPass, FirstMatchingSwitchDecides) {
  struct {
    std::vector<std::string> args;
    FrontMode want;
  } cases[] = {
      {{"velkora"}, FrontMode::Server},
      {{"velkora", "-p", "8080", "--backend", "h:1"}, FrontMode::Server},
      {{"velkora", "--help", "--tui"}, FrontMode::Usage},
      {{"velkora", "--tui", "--help"}, FrontMode::Dashboard},
      {{"velkora", "-p", "80", "-v", "-h"}, FrontMode::Version},
      {{"velkora", "-t"}, FrontMode::Dashboard},
      {{"velkora", "-h"}, FrontMode::Usage},
      {{"velkora", "--version"}, FrontMode::Version},
      {{"velkora", "--helpme"}, FrontMode::Server},
  };
  // The scan goes from left to right and compares whole words: -v before -h gives Version, and
  // --helpme is no form of --help, so it falls through to Server.
  for (auto& tc : cases) {
    Argv a(tc.args);
    SCOPED_TRACE(testing::PrintToString(tc.args));
    EXPECT_EQ(front_mode(a.argc(), a.argv()), tc.want);
  }
}

class ServerOptions : public testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/vk_cli_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "port = 9000\nshm_size_mb = 32\n";
    // One less than sizeof keeps the terminating NUL out of the file.
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    conf_ = path;
    config_defaults();
  }
  void TearDown() override { unlink(conf_.c_str()); }

  // Runs the options pass and returns what it wrote on the error stream.
  std::string run(std::vector<std::string> words) {
    words.insert(words.begin(), "velkora");
    Argv a(words);
    // Standard output is captured only to keep it out of the test log, and its text is thrown
    // away.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    server_options(a.argc(), a.argv());
    testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr();
  }
  std::string conf_;
};

TEST_F(ServerOptions, SetFieldsLeftToRight) {
  EXPECT_EQ(run({"-p", "8081", "--backend", "api.local:9000", "--shm-size", "64", "--cache-all", "-d"}), "");
  EXPECT_EQ(cfg().port, 8081);
  EXPECT_STREQ(cfg().backend_host, "api.local");
  EXPECT_EQ(cfg().backend_port, 9000);
  EXPECT_EQ(cfg().shm_size_mb, 64);
  EXPECT_EQ(cfg().cache_mode, 1);
  EXPECT_EQ(cfg().daemon, 1);

  // The number is read up to the first character that is no digit, so 12x gives port 12 and not an
  // error.
  run({"--port", "12x"});
  EXPECT_EQ(cfg().port, 12);
}

TEST_F(ServerOptions, ConfigFileAndOptionsOverrideInOrder) {
  // The file is applied at the point where -c stands. Coming last, it replaces 8081 with 9000 and
  // 8 with 32; in the second run the later -p wins over the file.
  run({"-p", "8081", "--shm-size", "8", "-c", conf_});
  EXPECT_EQ(cfg().port, 9000);
  EXPECT_EQ(cfg().shm_size_mb, 32);

  run({"--config", conf_, "-p", "8081"});
  EXPECT_EQ(cfg().port, 8081);
  EXPECT_EQ(cfg().shm_size_mb, 32);
}

TEST_F(ServerOptions, UnknownAndIncompleteOptionsAreReported) {
  // A switch that needs a value but is the last word is reported like an unknown one, and the port
  // set before it stays.
  std::string err = run({"-p", "8081", "--port"});
  EXPECT_EQ(cfg().port, 8081);
  EXPECT_EQ(err, "Unknown option: --port\nUse --help for usage information\n");

  // A backend without a colon is not accepted. The message names the value and not the switch, the
  // default address stays, and parsing goes on to -p.
  err = run({"--backend", "localhost", "-p", "7000"});
  EXPECT_STREQ(cfg().backend_host, "127.0.0.1");
  EXPECT_EQ(cfg().backend_port, 3000);
  EXPECT_EQ(cfg().port, 7000);
  EXPECT_EQ(err, "Unknown option: localhost\nUse --help for usage information\n");

  err = run({"--bogus", "-c"});
  EXPECT_NE(err.find("Unknown option: --bogus"), std::string::npos);
  EXPECT_NE(err.find("Unknown option: -c"), std::string::npos);
}

TEST_F(ServerOptions, LongBackendHostIsCutTo255) {
  // Only the host part is cut; the port is still taken from behind the colon, past the cut.
  run({"--backend", std::string(300, 'h') + ":81"});
  EXPECT_EQ(std::string(cfg().backend_host), std::string(255, 'h'));
  EXPECT_EQ(cfg().backend_port, 81);
}

TEST(Usage, ListsOptionsAndProgramName) {
  testing::internal::CaptureStdout();
  print_usage("./velkora");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("║ Usage: ./velkora [OPTIONS]"), std::string::npos);
  const char* rows[] = {"-t, --tui              Run TUI Dashboard",
                        "-d, --daemon           Run as daemon",
                        "-c, --config FILE      Load configuration from FILE",
                        "-p, --port PORT        Listen on PORT (default: 8080)",
                        "--backend HOST:PORT Backend server address",
                        "--shm-size MB     Shared memory size in MB (default: 512)",
                        "--cache-all       Cache all responses",
                        "-h, --help            Show this help message",
                        "-v, --version         Show version information"};
  size_t at = 0;
  for (const char* r : rows) {
    SCOPED_TRACE(r);
    // Each search starts where the previous row was found, so the rows must appear in this order
    // and not merely somewhere in the text.
    at = out.find(r, at);
    ASSERT_NE(at, std::string::npos);
  }
  EXPECT_NE(out.find("./velkora -p 8080 --backend localhost:3000"), std::string::npos);
  EXPECT_NE(out.find("# Custom port & backend"), std::string::npos);
}

}  // namespace
