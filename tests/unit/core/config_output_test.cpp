// The console printout and the /config document, byte for byte: each is compared with a recorded
// output in testdata/ for the defaults, for a file full of unusual values, and for record states
// that only start-up code can reach (no cache rules, an unknown eviction policy).
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/config.h"

namespace {

// The recordings are looked up beside this source file, not in the working directory. This needs a
// __FILE__ that contains a slash and still resolves when the test runs.
std::string testdata(const std::string& name) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/testdata/" + name;
}

// Reads in binary so that carriage returns and line ends reach the comparison unchanged. A file
// that cannot be opened gives an empty string, which then differs from any non-empty output.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string temp_file(const std::string& text) {
  // mkstemp() writes the chosen name over the X characters, so this must be a writable array, and
  // it is returned only after the call. The caller removes the file.
  char path[] = "/tmp/vk_config_out_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

// Loads `text` as the configuration file, load messages discarded.
void load(const std::string& text) {
  std::string path = temp_file(text);
  // Only one stdout capture can be open at a time, so neither load() nor printout() may be called
  // while a test has its own capture running.
  testing::internal::CaptureStdout();
  config_load(path.c_str());
  testing::internal::GetCapturedStdout();
  unlink(path.c_str());
}

// Prints the record in force, that is, the result of the last load() plus any change made through
// cfg_mut().
std::string printout() {
  testing::internal::CaptureStdout();
  config_print();
  return testing::internal::GetCapturedStdout();
}

std::string document() {
  auto buf = std::make_unique<char[]>(16384);
  // The text is built from the returned length, not from the terminator. The buffer must stay
  // larger than the document, because a longer one would be cut and could not match its recording.
  size_t len = config_json(buf.get(), 16384);
  return std::string(buf.get(), len);
}

// On a mismatch the actual text is left beside the test's temporary files for a diff.
void expect_recorded(const std::string& actual, const std::string& name) {
  if (actual != read_file(testdata(name))) {
    std::string out = testing::TempDir() + name;
    std::ofstream(out, std::ios::binary) << actual;
    // This failure does not end the test, so one run can report both the printout and the
    // document.
    ADD_FAILURE() << name << " differs from the recording; actual output in " << out;
  }
}

// Many values sit just outside a type or need escaping: rate_limit_burst is one more than the
// largest int, and 3000 MB is 3145728000 bytes, also beyond int. The order matters too: ac_index =
// names precedes the ac_index_names_ lines because settings for an unregistered name are dropped.
const char kUnusual[] =
    "port = -1\n"
    "https_port = 99999999999\n"
    "backend = back.example:65535\n"
    "shm_size_mb = 0\n"
    "max_entries = 7\n"
    "cache_mode = all\n"
    "eviction_policy = lfu\n"
    "disk_cache_dir = /var/cache/\"q\"\\x\n"
    "max_request_mb = 3000\n"
    "daemon = 1\n"
    "cpu_cores = -4\n"
    "cpu_affinity_enabled = 0\n"
    "pool_max_threads_total = 12\n"
    "shared_hosting_enabled = 1\n"
    "auth_cache_mode = full_token\n"
    "auth_fingerprint_algo = sha256\n"
    "auth_fingerprint_len = 99\n"
    "cache_key_max_len = 50\n"
    "auth_cache_ttl = -9\n"
    "auth_cache_require_cookie = 0\n"
    "admin_prefix = /ops\n"
    "admin_allowed_ips = 10.0.0.1,10.0.0.2\n"
    "admin_secret = s3cr3t\n"
    "admin_port = 19082\n"
    "cache_rule = /a/pattern/wider/than/twenty/chars/* 5 disk\n"
    "cache_rule = /x 1234567 memory\n"
    "ft_enabled = 0\n"
    "ft_size_mb = 1\n"
    "ft_rebuild_on_startup = 0\n"
    "ft_load_mode = streaming\n"
    "ft_index = books\n"
    "ft_index_books_lang = de\n"
    "ft_index_books_file = /data/books.json\n"
    "ft_index_books_url = http://h/books\n"
    "ft_index_books_storage = mmap\n"
    "ft_index_books_mmap_file = /m/books.bin\n"
    "ft_index_books_fields = title, body\n"
    "ft_index_books_size_mb = 5000000000\n"
    "ft_index = plain\n"
    "ft_index_plain_enabled = 0\n"
    "ac_enabled = 0\n"
    "ac_index = names\n"
    "ac_index_names_fields = a,b\n"
    "ac_index_names_file = /n.json\n"
    "ac_index_names_url = http://h/n\n"
    "ac_index_names_enabled = 0\n"
    "ac_index = bare\n"
    "persistence_dir = /p d\n"
    "persistence_on_shutdown = 0\n"
    "aof_enabled = 1\n"
    "graph_max_nodes = 4000000000\n"
    "graph_max_edges = 1\n"
    "graph_use_mmap = 1\n"
    "graph_mmap_file = /g.bin\n"
    "ddos_attack_threshold = 31\n"
    "fuzzy_auto_suggest = 0\n"
    "searchable_size_mb = 128\n"
    "searchable_index = logs\n"
    "searchable_logs_file = /l.json\n"
    "searchable_logs_type = csv\n"
    "searchable_my_docs_start_line = 2\n"
    "tls_enabled = 1\n"
    "tls_cipher_suite = A:B\n"
    "hsts_include_subdomains = 0\n"
    "x_frame_options = 0\n"
    "x_content_type_options = 0\n"
    "analytics_enabled = 1\n"
    "analytics_hash_ips = 0\n"
    "read_timeout = -60\n"
    "enable_compression = 0\n"
    "rate_limit_burst = 2147483648\n"
    "cache_max_object_size_mb = 11\n"
    "health_check_path = /hc\r\n"
    "health_check_enabled = 0\n"
    "enable_logging = 0\n"
    "log_file = C:\\logs\\\"v\".log\n"
    "log_level = debug \n";

TEST(ConfigOutput, DefaultsAreRecorded) {
  // A load leaves the admin prefix alone unless the file names one, so it is set here; otherwise a
  // prefix from an earlier test would show up in the recorded output.
  load("admin_prefix = /__cv_admin__\n");
  expect_recorded(printout(), "print_defaults.txt");
  expect_recorded(document(), "config_defaults.json");
}

TEST(ConfigOutput, UnusualValuesAreRecorded) {
  load(kUnusual);
  expect_recorded(printout(), "print_unusual.txt");
  expect_recorded(document(), "config_unusual.json");
  // The unusual file set the prefix to /ops, and later loads would keep it, so it is put back.
  load("admin_prefix = /__cv_admin__\n");
}

TEST(ConfigOutput, StatesOnlyStartUpReaches) {
  load("admin_prefix = /__cv_admin__\nauth_cache_mode = disabled\n");
  Config saved = cfg();
  // Rule lines add to the built-in list, so no file can empty it; the count is changed in the
  // record directly.
  cfg_mut().cache_rule_count = 0;
  cfg_mut().eviction_policy = 7;
  std::string out = printout();
  // The record is restored as soon as the text has been taken, so the later checks and tests do
  // not run with the altered values.
  cfg_mut() = saved;
  expect_recorded(out, "print_startup_states.txt");

  // The algorithm line shows only in fingerprint mode, by name.
  struct {
    const char* lines;
    const char* want;
  } algos[] = {{"auth_fingerprint_algo = none\n", "    Fingerprint Algo:            none\n"},
               {"auth_fingerprint_algo = 2\n", "    Fingerprint Algo:            SHA-256\n"},
               {"auth_cache_mode = 2\n", "    Mode:                        FULL_TOKEN (⚠️ risk)\n"}};
  // Each load starts again from the defaults, so the first two rows run in mode 1 and the third in
  // mode 2.
  for (const auto& a : algos) {
    SCOPED_TRACE(a.lines);
    load(a.lines);
    out = printout();
    EXPECT_NE(out.find(a.want), std::string::npos);
    // Compares two truth values: the algorithm line must be present when the mode is 1 and absent
    // otherwise. The first two rows require it, and the third forbids it.
    EXPECT_EQ(out.find("Fingerprint Algo:") != std::string::npos, cfg().auth_cache_mode == 1);
  }
}

TEST(ConfigJson, ConfigDocumentIsValidJsonWithoutTheSecret) {
  Config saved = cfg();
  snprintf(cfg_mut().admin_secret, sizeof(cfg_mut().admin_secret), "%s", "top-secret-value");
  // The value contains backslashes, quotes and a carriage return, all of which must be escaped for
  // the JSON to parse.
  snprintf(cfg_mut().log_file, sizeof(cfg_mut().log_file), "%s", "C:\\logs\\\"v\".log\r");
  cfg_mut().ddos_attack_threshold = 31;

  auto buf = std::make_unique<char[]>(16384);
  size_t len = config_json(buf.get(), 16384);
  std::string text(buf.get(), len);
  // Restored before the first check, because the ASSERT below can leave the function early and the
  // secret would then stay in the shared record.
  cfg_mut() = saved;

  EXPECT_EQ(text.find("top-secret-value"), std::string::npos);
  // rfind() with position 0 can match only at the very start, so this tests how the document
  // begins.
  EXPECT_EQ(text.rfind("{\n  \"server\": {\n    \"port\": ", 0), 0u) << text.substr(0, 80);
  json_object* doc = json_tokener_parse(text.c_str());
  ASSERT_NE(doc, nullptr) << text;
  // The returned object is borrowed from doc and is valid until json_object_put(). A missing
  // section or name gives null, which the getters below read as false, 0 or a null string.
  auto member = [&](const char* section, const char* name) {
    json_object *s = nullptr, *v = nullptr;
    json_object_object_get_ex(doc, section, &s);
    json_object_object_get_ex(s, name, &v);
    return v;
  };
  EXPECT_TRUE(json_object_get_boolean(member("admin", "secret_configured")));
  EXPECT_EQ(json_object_get_int(member("ddos", "attack_threshold")), 31);
  // Parsing undoes the escapes, so equality with the raw text shows that the value survives the
  // round trip.
  EXPECT_STREQ(json_object_get_string(member("logging", "file")), "C:\\logs\\\"v\".log\r");
  // The record holds bytes and the document whole megabytes: 10485760 / 1048576 is shown as 10.
  EXPECT_EQ(json_object_get_int(member("server", "max_request_mb")), saved.max_request_size / 1048576);
  // Counts the top-level sections, so adding or removing one means changing this number.
  EXPECT_EQ(json_object_object_length(doc), 17);
  json_object_put(doc);
}

TEST(ConfigJson, ConfigDocumentIsCutAtTheBuffer) {
  char small[64];
  size_t len = config_json(small, sizeof(small));
  // The return value is the number of characters stored, here 63 plus the terminator, not the
  // length the whole document would need as snprintf() would report.
  EXPECT_EQ(len, sizeof(small) - 1);
  EXPECT_EQ(small[len], '\0');
}

}  // namespace
