// The site-file parser, the file choice and the table cap.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "sites/site_config.h"

namespace {

SiteEntry parse(const std::string& text) {
  SiteEntry e;
  site_entry_init(e, "shop");
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  EXPECT_NE(f, nullptr);
  site_entry_read(f, e);
  fclose(f);
  return e;
}

TEST(SiteEntry, NewEntryDefaults) {
  SiteEntry e = parse("# only a comment\n\n# another\n");
  EXPECT_STREQ(e.name, "shop");
  EXPECT_EQ(e.cache_ttl, 3600);
  EXPECT_EQ(e.rate_limit, 0);
  EXPECT_EQ(e.ddos_threshold, 1000);
  EXPECT_EQ(e.enabled, 1);
  EXPECT_STREQ(e.cache_prefix, "site:");
  EXPECT_STREQ(e.document_root, "");
}

TEST(SiteEntry, IntegerLines) {
  struct Case {
    const char* line;
    int ttl;
  } cases[] = {
      {"  cache_ttl  =  600  ", 600},  // key and value trimmed
      {"\tcache_ttl\t=\t601\t", 601},
      {"cache_ttl=", 3600},     // nothing after "=": ignored
      {"cache_ttl= ", 0},       // a blank is a value: no digits give 0
      {"cache_ttl=12abc", 12},  // reading stops at the first non-digit
      {"cache_ttl=-5", -5},     // no range check
      {"cache_ttl=99999999999", 2147483647},
      {"# cache_ttl=5", 3600},
      {"cache_ttl 5", 3600},  // no "="
      {"=5", 3600},           // no key
      {"cache_ttl=5\r", 5},   // CR LF file
      {"CACHE_TTL=5", 3600},  // names are case-sensitive (reported as unknown)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse(std::string(c.line) + "\n").cache_ttl, c.ttl);
  }
  // An indented "#" starts no comment: " #x=1" is an unknown key "#x".
  testing::internal::CaptureStdout();
  parse(" #x=1\nmode=fast\n");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("⚠️ Unknown site config key: #x = 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("⚠️ Unknown site config key: mode = fast\n"), std::string::npos) << out;
}

TEST(SiteEntry, TextWidthsAndLongLines) {
  const std::string v600(600, 'b');
  SiteEntry e = parse("backend_target=" + v600 + "\ncache_prefix=" + std::string(100, 'p') +
                      "\ndocument_root=/srv/a\ndocument_root=/srv/b\n" + std::string(70, 'k') + "=v\n");
  // The 600-character value: a 511-character piece is read first, so the value keeps
  // 511 - len("backend_target=") characters; the rest is a line without "=".
  EXPECT_EQ(std::strlen(e.backend_target), 511u - 15u);
  EXPECT_EQ(std::strlen(e.cache_prefix), 63u);
  EXPECT_STREQ(e.document_root, "/srv/b");  // the last line wins
}

TEST(SiteFileName, ChoosesOnlyConfFiles) {
  struct Case {
    const char* entry;
    const char* name;  // null: skipped
  } cases[] = {
      {"shop.conf", "shop"}, {"a.b.conf", "a.b"}, {".hidden.conf", nullptr}, {"shop.conf.bak", nullptr},
      {"README", nullptr},   {".conf", nullptr},  {"x.CONF", nullptr},
  };
  for (const Case& c : cases) {
    char name[256] = "";
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(site_file_name(c.entry, name, sizeof name), c.name != nullptr);
    if (c.name) {
      EXPECT_STREQ(name, c.name);
    }
  }
}

TEST(SiteConfigsLoad, CapsTheTableAndNeedsSharedHosting) {
  char tmpl[] = "/tmp/vk_sites_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  for (int i = 0; i < 300; ++i)
    std::ofstream(std::string(tmpl) + "/s" + std::to_string(i) + ".conf") << "rate_limit=7\n";
  std::unique_ptr<Config> c(new Config{});
  std::snprintf(c->sites_dir, sizeof c->sites_dir, "%s/", tmpl);
  testing::internal::CaptureStdout();
  site_configs_load(*c);
  EXPECT_EQ(c->site_count, 0);  // shared hosting off
  c->shared_hosting_enabled = 1;
  site_configs_load(*c);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(c->site_count, kMaxSites);
  EXPECT_EQ(c->sites[0].rate_limit, 7);
  size_t lines = 0;
  for (size_t p = 0; (p = out.find("✅ Loaded site config:", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, static_cast<size_t>(kMaxSites));
  ASSERT_EQ(std::system((std::string("rm -rf ") + tmpl).c_str()), 0);
}

}  // namespace
