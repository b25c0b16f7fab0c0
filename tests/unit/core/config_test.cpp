/*
 * Checks how configuration text turns into a record, at two levels. The line tests fill a private
 * Config with defaults, push single lines through config_apply_line and read the fields back. The
 * load and print tests write temporary files, run config_load and look at the published record
 * through cfg(), which all tests in the process share along with the admin prefix. Messages go to
 * stdout, so tests capture it either to check the wording or to keep the log quiet, and a capture
 * must be closed before the next one opens.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

std::unique_ptr<Config> fresh() {
  auto c = std::make_unique<Config>();
  config_fill_defaults(*c);
  return c;
}

// The lines share one record and are applied in order. Several tests depend on this, for instance
// by placing a setting before the line that registers its index.
std::unique_ptr<Config> apply(std::initializer_list<const char*> lines) {
  auto c = fresh();
  for (const char* l : lines) config_apply_line(*c, l);
  return c;
}

std::string temp_file(const std::string& text) {
  // The array must be writable because mkstemp() fills in the X characters; each test unlinks the
  // path it gets back.
  char path[] = "/tmp/vk_config_test_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

TEST(ConfigDefaults, BuiltInListsAndValues) {
  auto c = fresh();
  EXPECT_EQ(c->port, 8080);
  EXPECT_STREQ(c->backend_host, "127.0.0.1");
  EXPECT_EQ(c->backend_port, 3000);
  EXPECT_EQ(c->admin_port, 8082);
  EXPECT_EQ(c->cache_mode, 2);
  EXPECT_EQ(c->auth_cache_mode, 1);
  EXPECT_EQ(c->max_request_size, 10485760);
  EXPECT_EQ(c->graph_max_edges, 500000u);
  EXPECT_STREQ(c->health_check_path, "/health");
  EXPECT_STREQ(c->tls_cipher_suite, "ECDHE-RSA-AES128-GCM-SHA256");

  // Storage 1 is disk and 0 is shared memory, as the printout test below shows with DISK and SHM.
  // By default the images go to disk and the other patterns to memory.
  struct {
    const char* pattern;
    int ttl, max_size, storage;
  } want[] = {{"*.jpg", 86400, 5242880, 1},
              {"*.png", 86400, 5242880, 1},
              {"*.css", 604800, 2097152, 0},
              {"*.js", 604800, 2097152, 0},
              {"/api/*", 3600, 16384, 0}};
  // Stops the test on a different count, since the loop reads exactly five entries from both
  // arrays.
  ASSERT_EQ(c->cache_rule_count, 5);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(c->cache_rules[i].pattern, want[i].pattern);
    EXPECT_EQ(c->cache_rules[i].ttl, want[i].ttl);
    EXPECT_EQ(c->cache_rules[i].max_size, want[i].max_size);
    EXPECT_EQ(c->cache_rules[i].storage, want[i].storage);
    EXPECT_EQ(c->cache_rules[i].enabled, 1);
  }
  ASSERT_EQ(c->database_count, 1);
  const DatabaseEntry& db = c->databases[0];
  EXPECT_STREQ(db.alias, "main");
  EXPECT_STREQ(db.host, "localhost");
  EXPECT_EQ(db.port, 5432);
  EXPECT_STREQ(db.name, "mydb");
  EXPECT_STREQ(db.user, "myuser");
  EXPECT_STREQ(db.password, "");
  EXPECT_STREQ(db.type, "postgres");
  // None of the counts can be negative, so a zero sum means that each of these lists is empty.
  EXPECT_EQ(c->ft_index_count + c->ac_index_count + c->searchable_count + c->json_path_count + c->site_count,
            0);
}

// Integer keys: one line, the field it lands in, the value stored.
TEST(ConfigLine, IntegerKeysParseAndClamp) {
  // Rows that expect the default (8080 for port, 2 for cache_mode) show that the line changed
  // nothing. Port is not clamped, so -5 is kept, whereas cache_key_max_len is held between 128 and
  // 4096: 50 becomes 128 and 99999 becomes 4096. Text without digits gives 0, but an empty value
  // leaves the field as it was. Letter case matters for cache_mode words and not for
  // auth_cache_mode words.
  struct {
    const char* line;
    int Config::*field;
    int want;
  } cases[] = {
      {"port = 9090 # web", &Config::port, 9090},
      {"port =9090", &Config::port, 9090},
      {"   port   =   9090", &Config::port, 9090},
      {"port= 9090", &Config::port, 8080},  // the key would be "port="
      {"port 9090", &Config::port, 8080},
      {"port =", &Config::port, 8080},
      {"port = 9090\r", &Config::port, 9090},
      {"port = 12abc", &Config::port, 12},
      {"port = abc", &Config::port, 0},
      {"port = -5", &Config::port, -5},
      {"PORT = 9090", &Config::port, 8080},  // keys are case-sensitive
      {"# port = 9090", &Config::port, 8080},
      {"cache_key_max_len = 50", &Config::cache_key_max_len, 128},
      {"cache_key_max_len = 99999", &Config::cache_key_max_len, 4096},
      {"cache_key_max_len = 1000", &Config::cache_key_max_len, 1000},
      {"cpu_cores = -3", &Config::cpu_cores, 0},
      {"auth_fingerprint_len = 4", &Config::auth_fingerprint_len, 8},
      {"auth_fingerprint_len = 64", &Config::auth_fingerprint_len, 32},
      {"auth_cache_ttl = -1", &Config::auth_cache_ttl, 0},
      {"auth_token_cache_size = 100", &Config::auth_token_cache_size, 64},
      {"num_threads = 300", &Config::num_threads, 256},
      {"num_threads_multiplier = 0", &Config::num_threads_multiplier, 1},
      {"num_threads_multiplier = 9", &Config::num_threads_multiplier, 8},
      {"profiler_sampling = 0", &Config::profiler_sampling, 1},
      {"profiler_sampling = 101", &Config::profiler_sampling, 100},
      {"lua_watch_debounce_ms = 10", &Config::lua_watch_debounce_ms, 50},
      {"config_watch_debounce_ms = 20000", &Config::config_watch_debounce_ms, 10000},
      {"max_request_size = 1000", &Config::max_request_size, 1000},
      {"max_request_mb = 2", &Config::max_request_size, 2097152},
      {"cache_mode = all", &Config::cache_mode, 1},
      {"cache_mode = auto", &Config::cache_mode, 0},
      {"cache_mode = ALL", &Config::cache_mode, 2},
      {"cache_mode = all ", &Config::cache_mode, 2},  // trailing blank is part of the value
      {"eviction_policy = lfu", &Config::eviction_policy, 0},
      {"ft_load_mode = array", &Config::ft_load_mode, 1},
      {"ft_load_mode = streaming", &Config::ft_load_mode, 2},
      {"auth_cache_mode = FULL_TOKEN", &Config::auth_cache_mode, 2},
      {"auth_cache_mode = Disabled", &Config::auth_cache_mode, 0},
      {"auth_cache_mode = 0", &Config::auth_cache_mode, 0},
      {"auth_cache_mode = bogus", &Config::auth_cache_mode, 1},
      {"auth_fingerprint_algo = SHA256", &Config::auth_fingerprint_algo, 2},
      {"auth_fingerprint_algo = none", &Config::auth_fingerprint_algo, 0},
      {"ddos_enabled = 0", &Config::ddos_enabled, 0},
      {"admin_port = 19082", &Config::admin_port, 19082},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    // Some rows, such as the full_token and bogus modes, print warnings; these are thrown away
    // here and checked in a test of their own.
    testing::internal::CaptureStdout();
    // Each row gets a new record, so no row can depend on what another one stored.
    auto c = apply({tc.line});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ((*c).*tc.field, tc.want);
  }
}

TEST(ConfigLine, TextAndSpecialValues) {
  // The value is 301 characters long with its slash, well past what the field holds.
  std::string long_path = "health_check_path = /" + std::string(300, 'a');
  auto c = apply({"health_check_path = /hc\r", "backend = example.org:8081", "graph_max_nodes = 4000000000",
                  "log_level = debug # trailing comment", "tls_cipher_suite ="});
  // A carriage return stays in a text value, although a number followed by one parses normally.
  EXPECT_STREQ(c->health_check_path, "/hc\r");
  EXPECT_STREQ(c->backend_host, "example.org");
  EXPECT_EQ(c->backend_port, 8081);
  // Above the largest int, so this passes only if the value is parsed and stored as unsigned.
  EXPECT_EQ(c->graph_max_nodes, 4000000000u);
  // The comment is cut at the # and the blank in front of it remains part of the value.
  EXPECT_STREQ(c->log_level, "debug ");
  // An empty value does not clear a text field; the default stays.
  EXPECT_STREQ(c->tls_cipher_suite, "ECDHE-RSA-AES128-GCM-SHA256");

  c = apply({long_path.c_str(), "backend = no-colon-here"});
  // Text that is too long is cut to 127 characters, leaving room for the terminator.
  EXPECT_EQ(std::strlen(c->health_check_path), 127u);
  // Without a colon the line is refused as a whole, so host and port both keep their defaults.
  EXPECT_STREQ(c->backend_host, "127.0.0.1");
  EXPECT_EQ(c->backend_port, 3000);

  // A host that does not fit the field is refused, not shortened into another name.
  std::string long_host = "backend = " + std::string(300, 'h') + ":80";
  c = apply({long_host.c_str()});
  EXPECT_STREQ(c->backend_host, "127.0.0.1");
}

TEST(ConfigLine, FullTokenWarningUsesKeyLengthInForce) {
  testing::internal::CaptureStdout();
  // The length line comes first because the warning is expected to quote 2048, the value already
  // in the record when the mode line is applied.
  auto c = apply({"cache_key_max_len = 2048", "auth_cache_mode = full_token"});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(c->auth_cache_mode, 2);
  EXPECT_NE(out.find("⚠️  WARNING: auth_cache_mode = full_token is DANGEROUS!"), std::string::npos);
  EXPECT_NE(out.find("    - Cache key size may exceed 2048 bytes"), std::string::npos);
  EXPECT_NE(out.find("SHA-256"), std::string::npos);
  EXPECT_NE(out.find("    - Use 'fingerprint' mode instead for production"), std::string::npos);

  testing::internal::CaptureStdout();
  c = apply({"auth_cache_mode = maybe"});
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("⚠️ Unknown auth_cache_mode: maybe (using fingerprint)"), std::string::npos);
}

TEST(ConfigLine, CacheRules) {
  auto c = apply({"cache_rule = /img/* 120 disk", "cache_rule = /data/*   30   memory",
                  "cache_rule = /no-ttl/*", "cache_rule = /two/* 45"});
  ASSERT_EQ(c->cache_rule_count, 8);
  EXPECT_STREQ(c->cache_rules[0].pattern, "*.jpg");
  EXPECT_STREQ(c->cache_rules[5].pattern, "/img/*");
  EXPECT_EQ(c->cache_rules[5].ttl, 120);
  EXPECT_EQ(c->cache_rules[5].storage, 1);
  // A rule line has no size of its own; the new rule gets 16384.
  EXPECT_EQ(c->cache_rules[5].max_size, 16384);
  EXPECT_EQ(c->cache_rules[5].enabled, 1);
  EXPECT_STREQ(c->cache_rules[6].pattern, "/data/*");
  EXPECT_EQ(c->cache_rules[6].storage, 0);
  EXPECT_STREQ(c->cache_rules[7].pattern, "/two/*");  // the TTL-less line was dropped
  // With no storage word the rule goes to memory.
  EXPECT_EQ(c->cache_rules[7].storage, 0);

  auto full = fresh();
  // More lines than there are free slots: the count must stop at kMaxCacheRules and the surplus is
  // dropped.
  for (int i = 0; i < 120; ++i) config_apply_line(*full, "cache_rule = /x 1 disk");
  EXPECT_EQ(full->cache_rule_count, kMaxCacheRules);
  std::string long_pattern = "cache_rule = /" + std::string(300, 'p') + " 10 disk";
  c = apply({long_pattern.c_str()});
  // A pattern that does not fit is refused rather than cut, since a shortened pattern would match
  // other paths; just the five built-in rules remain.
  EXPECT_EQ(c->cache_rule_count, 5);
}

TEST(ConfigLine, FullTextIndexes) {
  testing::internal::CaptureStdout();
  auto c =
      apply({"ft_index_books_size_mb = 128", "ft_index = books", "ft_index_books_fields =  title , body,,x ",
             "ft_index_books_storage = mmap", "ft_index_books_colour = red", "ft_index = movies",
             "ft_index_movies_lang = de", "ft_index_movies_enabled = 0"});
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(c->ft_index_count, 2);
  const FtIndexDef& b = c->ft_indexes[0];
  EXPECT_STREQ(b.name, "books");
  EXPECT_EQ(b.size_mb, 128);
  EXPECT_STREQ(b.lang, "en");
  EXPECT_EQ(b.auto_rebuild, 1);
  EXPECT_EQ(b.enabled, 1);
  EXPECT_EQ(b.storage, 1);
  // Blanks around a name are trimmed and empty pieces skipped: "title , body,,x" splits into four
  // pieces and keeps three.
  ASSERT_EQ(b.field_count, 3);
  EXPECT_STREQ(b.fields[0], "title");
  EXPECT_STREQ(b.fields[1], "body");
  EXPECT_STREQ(b.fields[2], "x");
  EXPECT_STREQ(c->ft_indexes[1].lang, "de");
  EXPECT_EQ(c->ft_indexes[1].enabled, 0);
  EXPECT_NE(out.find("✅ Auto-created FT index: books"), std::string::npos);
  EXPECT_NE(out.find("📏 Index books size set to 128 MB"), std::string::npos);
  EXPECT_NE(out.find("💾 Index books storage set to mmap"), std::string::npos);
  // The index already existed when its ft_index line was read, so no registration message may
  // appear.
  EXPECT_EQ(out.find("Registered FT index: books"), std::string::npos);

  testing::internal::CaptureStdout();
  auto many = fresh();
  // One name more than the 16 slots: idx0 to idx15 are stored and idx16 is dropped.
  for (int i = 0; i < 17; ++i) {
    std::string line = "ft_index = idx" + std::to_string(i);
    config_apply_line(*many, line.c_str());
  }
  // Settings can create an index too, so this line tries the full table by that second route; the
  // count must stay at 16.
  config_apply_line(*many, "ft_index_extra_lang = fr");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(many->ft_index_count, 16);
  EXPECT_STREQ(many->ft_indexes[15].name, "idx15");
}

TEST(ConfigLine, AutoCompleteSearchableJsonPathDatabases) {
  testing::internal::CaptureStdout();
  auto c =
      apply({"ac_index_names_file = /early.json", "ac_index = names", "ac_index_names_fields = a, b,, ,c",
             "ac_index_names_url = http://x", "searchable_my_books_start_line = 2",
             "searchable_my_books_has_header = 1", "searchable_size_mb = 128", "searchable_index = logs",
             "searchable_logs_separator = ;x", "json_path_docs_file = /ignored", "json_path_index = docs",
             "json_path_docs_file = /docs.json", "db_reports_port = 3306", "db_main_host = db.local",
             "db_reports_colour = blue", "db_nounderscore = x"});
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(c->ac_index_count, 1);
  EXPECT_STREQ(c->ac_indexes[0].file, "");
  EXPECT_STREQ(c->ac_indexes[0].url, "http://x");
  // Of the five pieces in "a, b,, ,c", the empty one and the blank one are skipped.
  EXPECT_EQ(c->ac_indexes[0].field_count, 3);
  EXPECT_EQ(c->ac_indexes[0].size_mb, 64);

  EXPECT_EQ(c->searchable_size_mb, 128);
  // The entries are my_books and logs; searchable_size_mb is a setting of its own and must not be
  // taken for an index.
  ASSERT_EQ(c->searchable_count, 2);
  EXPECT_STREQ(c->searchables[0].name, "my_books");
  EXPECT_EQ(c->searchables[0].start_line, 2);
  EXPECT_EQ(c->searchables[0].has_header, 1);
  EXPECT_STREQ(c->searchables[0].type, "json");
  // Only the first character of ";x" is used.
  EXPECT_EQ(c->searchables[1].separator, ';');

  ASSERT_EQ(c->json_path_count, 1);
  EXPECT_STREQ(c->json_paths[0].file, "/docs.json");

  // Entry 0 is the built-in "main", which db_main_host changes in place. The first db_reports_
  // line appends entry 1, and the unknown "colour" setting reuses it.
  ASSERT_EQ(c->database_count, 3);
  EXPECT_STREQ(c->databases[0].host, "db.local");
  const DatabaseEntry& r = c->databases[1];
  EXPECT_STREQ(r.alias, "reports");
  EXPECT_EQ(r.port, 3306);
  // A new database entry starts empty and does not copy host or type from "main".
  EXPECT_STREQ(r.host, "");
  EXPECT_STREQ(r.type, "");
  EXPECT_STREQ(c->databases[2].alias, "");  // key without a second "_": the empty-alias entry

  auto many = fresh();
  // With the built-in entry already there, twelve new aliases are more than the table takes, and
  // the surplus must be dropped.
  for (int i = 0; i < 12; ++i) {
    std::string line = "db_d" + std::to_string(i) + "_port = 1";
    config_apply_line(*many, line.c_str());
  }
  EXPECT_EQ(many->database_count, kMaxDatabases);
}

TEST(ConfigLine, AnalyticsPatternsAreKept) {
  auto c = apply(
      {"analytics_watch = /api/* detailed", "analytics_watch = /shop/*", "analytics_ignore = /health x"});
  ASSERT_EQ(c->analytics_watch_count, 2);
  EXPECT_STREQ(c->analytics_watches[0].pattern, "/api/*");
  EXPECT_STREQ(c->analytics_watches[0].level, "detailed");
  // The level is optional, and a pattern given without one is stored as "aggregate".
  EXPECT_STREQ(c->analytics_watches[1].level, "aggregate");
  ASSERT_EQ(c->analytics_ignore_count, 1);
  // An ignore line keeps just its first word; the "x" after it is dropped.
  EXPECT_STREQ(c->analytics_ignores[0].pattern, "/health");
}

TEST(ConfigLoad, FilesResetPublishAndKeepThePrefix) {
  std::string comments = temp_file("# only comments\n\n   \n# port = 1\n");
  testing::internal::CaptureStdout();
  config_load(comments.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  // The count covers every line read, including the two comments, the empty line and the blank
  // one.
  EXPECT_NE(out.find("✅ Config loaded from: " + comments + " (4 lines)"), std::string::npos);
  EXPECT_EQ(cfg().port, 8080);

  std::string crlf = temp_file(
      "port = 9191\r\nhealth_check_path = /hc\r\ncache_rule = /a 1 disk\r\n"
      "admin_prefix = /adm\n");
  testing::internal::CaptureStdout();
  config_load(crlf.c_str());
  out = testing::internal::GetCapturedStdout();
  const Config& before = cfg();
  EXPECT_EQ(before.port, 9191);
  EXPECT_STREQ(before.health_check_path, "/hc\r");
  // The five built-in rules plus the one in the file.
  EXPECT_EQ(before.cache_rule_count, 6);
  EXPECT_STREQ(admin_prefix(), "/adm");
  EXPECT_NE(out.find("✅ Admin prefix set to: /adm"), std::string::npos);

  // A reload without the rule falls back to the built-in list; the prefix is not reset; the record
  // a reader held before the reload is still intact.
  std::string plain = temp_file("port = 9292\n");
  testing::internal::CaptureStdout();
  config_load(plain.c_str());
  // A missing file is not a no-op: it publishes the defaults again, so the 9292 loaded just before
  // gives way to 8080.
  config_load("/nonexistent/velkora.conf");
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("⚠️ Config file '/nonexistent/velkora.conf' not found, using defaults"),
            std::string::npos);
  EXPECT_EQ(cfg().port, 8080);
  EXPECT_EQ(cfg().cache_rule_count, 5);
  EXPECT_STREQ(admin_prefix(), "/adm");
  EXPECT_EQ(before.port, 9191);
  EXPECT_EQ(before.cache_rule_count, 6);

  // Chunks of 1023 characters: an over-long line is read as several lines.
  std::string longline = temp_file("health_check_path = /" + std::string(1500, 'a') + "\nport = 9393\n");
  testing::internal::CaptureStdout();
  config_load(longline.c_str());
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("(3 lines)"), std::string::npos);
  EXPECT_EQ(cfg().port, 9393);
  EXPECT_EQ(std::strlen(cfg().health_check_path), 127u);

  // The /adm prefix would survive later loads and reach other tests in this process, so it is set
  // back.
  std::string reset = temp_file("admin_prefix = /__cv_admin__\n");
  testing::internal::CaptureStdout();
  config_load(reset.c_str());
  testing::internal::GetCapturedStdout();
  for (const std::string& p : {comments, crlf, plain, longline, reset}) unlink(p.c_str());
}

// Readers never see a half-applied file: each file's port and backend_port belong together.
TEST(ConfigLoad, ConcurrencyReadersSeeWholeRecords) {
  // In both files backend_port is port + 1, so a mix such as 2222 with 1112 shows at once. The
  // defaults, 8080 and 3000, break the relation as well, which also exposes a record published
  // before its lines were applied.
  std::string a = temp_file("port = 1111\nbackend = a:1112\n");
  std::string b = temp_file("port = 2222\nbackend = b:2223\n");
  testing::internal::CaptureStdout();
  // Loaded before the readers start; a record left by an earlier test could break the relation and
  // be counted as torn.
  config_load(a.c_str());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread readers[3];
  for (auto& t : readers) {
    t = std::thread([&] {
      while (!stop.load()) {
        // Taken before cfg() and released at the end of each round, after the last use of c.
        ConfigPin pin;  // retired records are freed: a reader holding one pins it
        const Config& c = cfg();
        // The threads only count; the check itself runs in the main thread after they have been
        // joined.
        if (c.backend_port != c.port + 1) torn.fetch_add(1);
      }
    });
  }
  // Starts with b because a is already in force, so every load really changes the values.
  for (int i = 0; i < 40; ++i) config_load((i % 2 ? a : b).c_str());
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(torn.load(), 0);
  unlink(a.c_str());
  unlink(b.c_str());
}

TEST(ConfigPrint, MasksTheSecretAndListsRules) {
  std::string f = temp_file("admin_secret = hunter2\ncache_rule = /img/* 120 disk\n");
  testing::internal::CaptureStdout();
  config_load(f.c_str());
  config_print();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
  EXPECT_NE(out.find("********"), std::string::npos);
  EXPECT_NE(out.find("CORVANE CONFIGURATION"), std::string::npos);
  // Rules are numbered from 1, so the one added after the five built-in rules is printed as 6. The
  // TTL is right-aligned in six columns, which puts three blanks before 120 and none before
  // 604800.
  EXPECT_NE(out.find("     6. /img/*               → TTL=   120s, Storage=DISK"), std::string::npos);
  EXPECT_NE(out.find("     3. *.css                → TTL=604800s, Storage=SHM"), std::string::npos);
  const char* sections[] = {"SERVER:",
                            "AUTH CACHE:",
                            "ADMIN:",
                            "CACHE RULES (6):",
                            "FULL-TEXT SEARCH:",
                            "AUTO-COMPLETE:",
                            "PERSISTENCE:",
                            "AOF (Append-Only File):",
                            "GRAPH DATABASE:",
                            "DDoS PROTECTION:",
                            "FUZZY SEARCH:",
                            "SEARCHABLE JSON:",
                            "TLS/SSL:",
                            "HSTS:",
                            "ANALYTICS:",
                            "TIMEOUTS:",
                            "COMPRESSION:",
                            "RATE LIMITING:",
                            "CACHE ADVANCED:",
                            "HEALTH CHECKS:",
                            "LOGGING:",
                            "✅ Configuration loaded successfully"};
  size_t at = 0;
  for (const char* s : sections) {
    SCOPED_TRACE(s);
    // Each search starts at the previous hit, so the headings must appear in this order as well as
    // be present.
    size_t next = out.find(s, at);
    ASSERT_NE(next, std::string::npos);
    at = next;
  }

  // This file names no secret, so the one from the previous load must be gone and the printout
  // must say so.
  std::string none = temp_file("port = 1\n");
  testing::internal::CaptureStdout();
  config_load(none.c_str());
  config_print();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("(none)"), std::string::npos);
  unlink(f.c_str());
  unlink(none.c_str());
}

}  // namespace
