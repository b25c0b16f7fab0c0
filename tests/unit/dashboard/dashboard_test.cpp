// The dashboard record without a terminal or a server: answer parsing, settings, trends, alerts,
// the cache listing, the key state machine, purge targets, and drawing into off-screen pads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "dashboard/admin_client.h"
#include "dashboard/dash_draw.h"
#include "dashboard/dashboard.h"

namespace {

// make_unique value-initializes the record, so each test begins with its own one and nothing
// carries over from another test.
std::unique_ptr<Dashboard> fresh() {
  return std::make_unique<Dashboard>();
}

// Appends straight to the listing, past the answer parser. There is no bounds check, so a test
// must stay within kMaxCacheRows; a key that is too long is cut by snprintf.
void add_row(Dashboard& d, const char* key, uint32_t size, int64_t expires, bool expired = false) {
  CacheRow& r = d.cache[d.cache_count++];
  r = {};
  snprintf(r.key, sizeof r.key, "%s", key);
  r.size = size;
  r.expires = expires;
  r.expired = expired;
}

// One poll with the given /stats figures, `ms` after the previous one.
void poll_with(Dashboard& d, uint64_t total, double hit_rate, int64_t now_ms, int answered = 7,
               long status = 200) {
  // The order matters: the begin step empties the per-poll listing, the answer fills in the
  // figures, and the finish step takes the trend sample and raises the alerts from them.
  dash_begin_poll(d);
  char body[256];
  snprintf(body, sizeof body, "{\"total_requests\": %llu, \"hit_rate\": %.1f}",
           static_cast<unsigned long long>(total), hit_rate);
  // The tests treat 4 answers as enough to be online. A poll given fewer stands for an unreachable
  // server, so its figures are not applied.
  if (answered >= 4) dash_apply_answer(d, AdminReq::Stats, body);
  // The 5 is the response time in milliseconds, low enough to raise no alert about a slow API.
  dash_finish_poll(d, answered, status, 5, now_ms);
}

// Reads one row of a pad back as text. The blanks that fill the row up to the pad's width are cut
// off, so only text and inner spacing are compared.
std::string line_of(WINDOW* w, int y) {
  char buf[512] = "";
  // One byte less than the buffer is asked for, which leaves room for the terminating NUL.
  mvwinnstr(w, y, 0, buf, sizeof buf - 1);
  std::string s(buf);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

TEST(DashParse, StatsAndNestedConfig) {
  auto d = fresh();
  EXPECT_TRUE(dash_apply_answer(
      *d, AdminReq::Stats,
      "  \n{\"total_requests\": 18446744073709551615, \"cache_hits\": 7, \"cache_misses\": 3,"
      " \"hit_rate\": 70.5, \"cache_entries\": 4}"));
  // The largest 64-bit value must arrive exactly; a detour through a double would round it to
  // 2^64, which no longer fits.
  EXPECT_EQ(d->total_requests, UINT64_MAX);
  EXPECT_EQ(d->cache_hits, 7u);
  EXPECT_EQ(d->cache_misses, 3u);
  EXPECT_DOUBLE_EQ(d->hit_rate, 70.5);
  EXPECT_EQ(d->cache_entries, 4u);
  dash_apply_answer(*d, AdminReq::Config,
                    "{\"server\": {\"port\": 8080, \"backend_host\": \"127.0.0.1\", \"backend_port\": 3000,"
                    " \"shm_size_mb\": 16, \"max_entries\": 1000}}");
  EXPECT_EQ(d->port, 8080);
  EXPECT_STREQ(d->backend_host, "127.0.0.1");
  EXPECT_EQ(d->backend_port, 3000);
  EXPECT_EQ(d->shm_size_mb, 16);
  EXPECT_EQ(d->max_entries, 1000);
  dash_apply_answer(*d, AdminReq::DdosStats,
                    "{\"status\": \"ACTIVE\", \"tracked_ips\": 2, \"blacklisted\": 1}");
  EXPECT_STREQ(d->ddos_status, "ACTIVE");
  EXPECT_EQ(d->ddos_tracked, 2u);
  // A parsed /stats answer clears the DDoS figures it does not carry.
  dash_apply_answer(*d, AdminReq::Stats, "{}");
  EXPECT_STREQ(d->ddos_status, "");
  // An empty object still counts as a parsed answer, so figures it doesn't name fall to 0 instead
  // of keeping their last value.
  EXPECT_EQ(d->total_requests, 0u);
}

TEST(DashParse, BadAnswersLeaveTheFigures) {
  struct Case {
    const char* body;
    bool parsed;
  } cases[] = {
      {"<html><body>502</body></html>", false},
      {"Unauthorized\n", false},
      {"{\"total_requests\": 5", false},  // cut short
      {"", false},
      {"[1, 2]", true},  // an array where an object is expected: nothing to copy
      {"{\"total_requests\": \"99\", \"cache_hits\": true, \"hit_rate\": null}", true},  // wrong types
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto d = fresh();
    d->total_requests = 42;
    d->cache_hits = 1;
    bool parsed = dash_apply_answer(*d, AdminReq::Stats, c.body);
    EXPECT_EQ(parsed, c.parsed);
    // Text that doesn't parse and a top-level array leave the old 42 alone. An object clears the
    // figures first and then copies the fields of the right type.
    if (!parsed || c.body[0] == '[') {
      EXPECT_EQ(d->total_requests, 42u);
    } else {
      EXPECT_EQ(d->total_requests, 0u);  // cleared, then the string "99" is not taken as a number
      EXPECT_EQ(d->cache_hits, 0u);
    }
  }
}

// Even entries are expired with a fixed time, odd ones have expires 0 and are live, so
// neighbouring rows show that the fields stay with their key. The escaped quote in each key must
// come out as a plain one.
TEST(DashParse, CacheReportHoldsAtMost200Entries) {
  auto d = fresh();
  std::string body = "{\"total_entries\": 250, \"max_entries\": 16000, \"entries\": [";
  for (int i = 0; i < 250; ++i) {
    char e[200];
    snprintf(e, sizeof e, "%s{\"key\": \"k\\\"%03d\", \"size\": %d, \"expires\": %d, \"expired\": %s}",
             i ? "," : "", i, i, i % 2 ? 0 : 1700000000, i % 2 ? "false" : "true");
    body += e;
  }
  body += "]}";
  dash_begin_poll(*d);
  ASSERT_TRUE(dash_apply_answer(*d, AdminReq::CacheReport, body.c_str()));
  EXPECT_EQ(d->cache_count, kMaxCacheRows);
  // The total is the server's own figure, not the number of rows kept, so 250 stands beside a
  // listing of 200.
  EXPECT_EQ(d->cache_total, 250u);
  EXPECT_STREQ(d->cache[0].key, "k\"000");
  EXPECT_TRUE(d->cache[0].expired);
  EXPECT_EQ(d->cache[1].expires, 0);
  EXPECT_FALSE(d->cache[1].expired);
  EXPECT_STREQ(d->cache[199].key, "k\"199");
  // The next poll starts from an empty listing.
  dash_begin_poll(*d);
  EXPECT_EQ(d->cache_count, 0);
}

// Of 20 indexes sent the first 16 are kept in their order, so the last slot holds ix15.
TEST(DashParse, IndexListKeepsSixteen) {
  auto d = fresh();
  std::string body = "{\"indexes\": [";
  for (int i = 0; i < 20; ++i)
    body += (i ? "," : "") + std::string("{\"name\": \"ix") + std::to_string(i) + "\", \"docs\": 3}";
  body += "]}";
  dash_apply_answer(*d, AdminReq::IndexList, body.c_str());
  EXPECT_EQ(d->index_count, kMaxIndexes);
  EXPECT_STREQ(d->indexes[15].name, "ix15");
  EXPECT_EQ(d->indexes[15].docs, 3u);
}

// The file mixes CR LF ends, a commented-out port, blanks inside values and a repeated key. The
// plain "port" line must not be taken for admin_port.
TEST(DashSettings, ReadsPortPrefixAndSecretAsTheServerDoes) {
  char path[] = "/tmp/dash_conf_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string secret200(200, 's');
  std::string text =
      "admin_port = 9001\r\n"
      "admin_secret = first\r\n"
      "# admin_port = 1\r\n"
      "admin_prefix = /my admin\t\r\n"
      "admin_secret = " +
      secret200.substr(0, 100) + " " + secret200.substr(100) +
      "\r\n"
      "port = 8080 # comment\r\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  DashSettings s;
  EXPECT_EQ(dash_settings_read(&s, path), 0);
  unlink(path);
  EXPECT_EQ(s.port, 9001);
  EXPECT_STREQ(s.prefix, "/myadmin");
  EXPECT_EQ(std::string(s.secret), secret200);  // whole, blanks and the CR removed, last line wins

  // When the file can't be opened, the record keeps its defaults, so a caller can go on with them
  // after the -1.
  DashSettings missing;
  EXPECT_EQ(dash_settings_read(&missing, "/nonexistent/velkora.conf"), -1);
  EXPECT_EQ(missing.port, 8082);
  EXPECT_STREQ(missing.prefix, "/__cv_admin__");
  EXPECT_STREQ(missing.secret, "");
}

TEST(DashTrend, RowsPlotRatesAndPercents) {
  auto d = fresh();
  // Totals 0, 10, 30, 30 one second apart: rates 0, 10, 20, 0.
  const uint64_t totals[] = {0, 10, 30, 30};
  // The first poll has nothing to compare with, so its rate is 0. The constant hit rate of 100
  // gives the cache row its full-height cells.
  for (int i = 0; i < 4; ++i) poll_with(*d, totals[i], 100, 1000000 + i * 1000);
  char cells[64];
  // The return value is the highest rate shown, 20 here, and the row is scaled to it.
  EXPECT_EQ(trend_cells(*d, TrendRow::Rps, 10, cells), 20u);
  EXPECT_STREQ(cells, "       =@ ");  // 10*8/20 = 4 '=', 20 -> 8 '@', 0 -> blank; right-aligned
  trend_cells(*d, TrendRow::Cache, 10, cells);
  EXPECT_STREQ(cells, "      @@@@");  // 100 * 2 / 25 = 8
  // The ring hasn't wrapped yet, so slot 0 is the oldest of four samples and lands in column 6 of
  // 10.
  d->trend[0].cpu = 37;               // 37 * 2 / 25 = 2 ':'
  trend_cells(*d, TrendRow::Cpu, 10, cells);
  EXPECT_STREQ(cells, "      :   ");

  // The expected widths fit the column count less 20, held between 10 and 50: 200 gives 50, 25
  // would give 5 and is raised to 10, 60 gives 40.
  EXPECT_EQ(trend_width(200), 50);
  EXPECT_EQ(trend_width(25), 10);
  EXPECT_EQ(trend_width(60), 40);
}

TEST(DashTrend, RingKeepsSixtyAndRatesSkipOfflinePolls) {
  auto d = fresh();
  // One poll more than the ring holds, so the first sample, whose rate was 0, is overwritten.
  for (int i = 0; i < 61; ++i) poll_with(*d, static_cast<uint64_t>(i) * 5, 80, 1000000 + i * 1000);
  EXPECT_EQ(d->trend_count, kTrendCap);
  char cells[64];
  EXPECT_EQ(trend_cells(*d, TrendRow::Rps, 50, cells), 5u);
  EXPECT_STREQ(cells, std::string(50, '@').c_str());  // the newest 50 of 60, all 5 per second

  // Offline: figures read 0; coming back is no spike from 0 to the total.
  poll_with(*d, 0, 0, 1062000, 0, 0);
  poll_with(*d, 10000, 80, 1063000);
  // trend_next is the slot written next, so the newest sample is one before it. Adding kTrendCap -
  // 1 before the modulo avoids a negative index: after 63 polls trend_next is 3 and (3 + 59) % 60
  // = 2.
  EXPECT_EQ(d->trend[(d->trend_next + kTrendCap - 1) % kTrendCap].rps, 0u);
  // A refresh 100 ms later counts over a whole second.
  poll_with(*d, 10010, 80, 1063100);
  // 10 requests in 100 ms would be 100 per second if scaled up; counted over a full second they
  // stay 10, so a manual refresh draws no false peak.
  EXPECT_EQ(d->trend[(d->trend_next + kTrendCap - 1) % kTrendCap].rps, 10u);
}

TEST(DashAlerts, RaisedInOrderFromTheNewestSample) {
  auto d = fresh();
  // The CPU figure is set by hand because no admin answer carries it; the begin step leaves it
  // alone.
  d->cpu = 91;
  dash_begin_poll(*d);
  // Two answers, status 401 and 1500 ms trigger three of the alerts; the hit rate is still 0
  // because no statistics were applied. The order of the list is part of the check.
  dash_finish_poll(*d, 2, 401, 1500, 5000);
  ASSERT_EQ(d->alert_count, 5);
  EXPECT_STREQ(d->alerts[0].text, "Cache hit rate low: 0%");
  EXPECT_STREQ(d->alerts[1].text, "CPU high: 91%");
  EXPECT_STREQ(d->alerts[2].text, "Admin API slow: 1500ms");
  EXPECT_STREQ(d->alerts[3].text, "Admin API OFFLINE");
  EXPECT_EQ(d->alerts[3].level, 2);
  EXPECT_STREQ(d->alerts[4].text, "Admin API refused access (HTTP 401)");
  EXPECT_TRUE(d->offline);

  // A healthy poll empties the list; 4 answers are enough to be online.
  d->cpu = 10;
  poll_with(*d, 100, 90, 6000, 4);
  EXPECT_FALSE(d->offline);
  EXPECT_EQ(d->alert_count, 0);
}

TEST(DashListing, SortFilterAndSearch) {
  auto d = fresh();
  // A fixed clock is passed in, so the time left for each row doesn't depend on when the test
  // runs.
  const time_t now = 1700000000;
  add_row(*d, "/b", 10, 0);
  add_row(*d, "/a/x", 30, now + 50);
  add_row(*d, "/c", 20, now - 5);           // passed, flag not yet set
  add_row(*d, "/a/y", 5, now + 500, true);  // flagged by the report
  // Receives positions in the cache array, not copies of rows; the helper below turns them back
  // into keys in display order.
  int shown[kMaxCacheRows];
  auto keys = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(d->cache[shown[i]].key) + " ";
    return s;
  };
  // Size sorts from large to small. Ttl puts entries that never expire first and then goes by
  // expiry time, so /c, already past, comes before /a/x. A row counts as expired when it is
  // flagged or its time has passed, which is why /a/y is listed despite its later time.
  struct Case {
    CacheSort sort;
    CacheFilter filter;
    const char* search;
    const char* want;
  } cases[] = {
      {CacheSort::Key, CacheFilter::All, "", "/a/x /a/y /b /c "},
      {CacheSort::Size, CacheFilter::All, "", "/a/x /c /b /a/y "},
      {CacheSort::Ttl, CacheFilter::All, "", "/b /c /a/x /a/y "},
      {CacheSort::Key, CacheFilter::Expired, "", "/a/y /c "},
      {CacheSort::Key, CacheFilter::Active, "", "/a/x /b "},
      {CacheSort::Key, CacheFilter::All, "/a", "/a/x /a/y "},
      {CacheSort::Key, CacheFilter::Active, "/a", "/a/x "},
      {CacheSort::Key, CacheFilter::All, "zzz", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    d->sort = c.sort;
    d->filter = c.filter;
    snprintf(d->search, sizeof d->search, "%s", c.search);
    // The text is set directly here, so its stored length has to be brought in line by hand.
    d->search_len = static_cast<int>(strlen(c.search));
    EXPECT_EQ(keys(dash_shown_rows(*d, shown, now)), c.want);
  }
}

// The key is copied as text when the box opens. The refilled listing no longer holds /b, and its
// second row is now /a, so going by row number would delete the wrong entry.
TEST(DashKeys, DeleteConfirmsTheKeyShownEvenAfterAPoll) {
  auto d = fresh();
  d->mode = DashMode::DeepDive;
  EXPECT_EQ(dash_key(*d, '5'), DashAction::None);
  ASSERT_EQ(d->tab, 4);
  add_row(*d, "/b", 1, 0);
  add_row(*d, "/a", 2, 0);
  add_row(*d, "/c", 3, 0);
  dash_key(*d, KEY_DOWN);  // rows sort by key: /a /b /c -> /b selected
  EXPECT_EQ(dash_key(*d, 'd'), DashAction::None);
  ASSERT_TRUE(d->confirm);
  EXPECT_STREQ(d->prompt, "Delete key: /b ?");
  // A poll re-fills the listing in another order while the box is open.
  dash_begin_poll(*d);
  add_row(*d, "/0", 9, 0);
  add_row(*d, "/a", 2, 0);
  EXPECT_EQ(dash_key(*d, 'y'), DashAction::Delete);
  EXPECT_STREQ(d->pending_key, "/b");
  EXPECT_FALSE(d->confirm);

  // Any other key closes the box and does nothing.
  dash_key(*d, 'c');
  ASSERT_TRUE(d->confirm);
  EXPECT_EQ(dash_key(*d, 'n'), DashAction::None);
  EXPECT_FALSE(d->confirm);
  // Clearing the whole cache goes through the same box, and an upper-case Y confirms as well.
  dash_key(*d, 'c');
  EXPECT_EQ(dash_key(*d, 'Y'), DashAction::Clear);
}

TEST(DashKeys, SelectionMovesOnlyAmongShownRows) {
  auto d = fresh();
  d->mode = DashMode::DeepDive;
  d->tab = 4;
  EXPECT_EQ(dash_key(*d, 'd'), DashAction::None);  // no entries: nothing asked
  EXPECT_FALSE(d->confirm);
  add_row(*d, "/keep/1", 1, 0);
  add_row(*d, "/other", 1, 0);
  add_row(*d, "/keep/2", 1, 0);
  // The int{} wrappers are needed because the braced list must have one element type and the KEY_
  // constants are int. The x is typed and erased again; Enter leaves search mode but keeps the
  // text.
  for (int ch : {int{'/'}, int{'k'}, int{'e'}, int{'e'}, int{'p'}, int{'x'}, KEY_BACKSPACE, int{'\n'}})
    dash_key(*d, ch);
  EXPECT_STREQ(d->search, "keep");
  EXPECT_FALSE(d->search_mode);
  for (int i = 0; i < 5; ++i) dash_key(*d, KEY_DOWN);  // stops at the last shown row
  // Two rows match "keep", so five presses stop at position 1. That is /keep/2, although the
  // second row of the array is /other.
  EXPECT_EQ(d->selected, 1);
  dash_key(*d, 'd');
  EXPECT_STREQ(d->pending_key, "/keep/2");
  dash_key(*d, 'n');
  // While searching, command keys are text: 'q' does not quit, 'd' asks nothing.
  dash_key(*d, '/');
  EXPECT_EQ(dash_key(*d, 'q'), DashAction::None);
  dash_key(*d, 'd');
  EXPECT_TRUE(d->running);
  EXPECT_FALSE(d->confirm);
  EXPECT_STREQ(d->search, "qd");
  // 27 is the Escape key, which leaves search mode.
  dash_key(*d, 27);
  EXPECT_FALSE(d->search_mode);
  // The first key opens the search and 199 letters follow, more than the buffer takes; the rest is
  // dropped and a byte is left for the NUL.
  for (int i = 0; i < 200; ++i) dash_key(*d, i == 0 ? '/' : 'a');
  EXPECT_EQ(d->search_len, kSearchCap - 1);  // capped at 127
}

TEST(DashKeys, ModesTabsHelpAndQuit) {
  auto d = fresh();
  dash_key(*d, '3');  // tabs only in deep-dive mode
  EXPECT_EQ(d->tab, 0);
  dash_key(*d, '\t');
  EXPECT_EQ(d->mode, DashMode::DeepDive);
  // Moving left from tab 0 wraps to tab 5, and moving right from there wraps back.
  dash_key(*d, KEY_LEFT);
  EXPECT_EQ(d->tab, 5);
  dash_key(*d, KEY_RIGHT);
  EXPECT_EQ(d->tab, 0);
  // With the press further up this makes three, and the third returns to Overview: Tab walks
  // through three modes and is no simple switch between two.
  dash_key(*d, '\t');
  dash_key(*d, '\t');
  EXPECT_EQ(d->mode, DashMode::Overview);
  dash_key(*d, '?');
  ASSERT_TRUE(d->help);
  EXPECT_EQ(dash_key(*d, 'r'), DashAction::None);  // ignored under help
  EXPECT_EQ(dash_key(*d, 'q'), DashAction::None);  // closes help, does not quit
  EXPECT_FALSE(d->help);
  EXPECT_TRUE(d->running);
  EXPECT_EQ(dash_key(*d, 'R'), DashAction::Poll);
  EXPECT_EQ(dash_key(*d, 'Q'), DashAction::Quit);
  EXPECT_FALSE(d->running);
}

// With false the key goes into the target byte for byte, so # and %41 stay as typed. Keys with a
// blank, a control character, DEL or nothing at all are refused, because they can't stand in a
// request line as they are.
TEST(DashPurge, TargetsKeepTheKeyIntact) {
  std::string t;
  EXPECT_TRUE(purge_target("/adm", "/p?a=1#frag", false, &t));
  EXPECT_EQ(t, "/adm/cache?key=/p?a=1#frag");
  EXPECT_TRUE(purge_target("/adm", "/q?name=\"x\"&v=%41", false, &t));
  EXPECT_EQ(t, "/adm/cache?key=/q?name=\"x\"&v=%41");
  for (const char* bad : {"/a b", "/a\tb", "/a\x01", "/a\x7f", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(purge_target("/adm", bad, false, &t));
  }
  // With true the same kinds of bytes are percent-encoded instead of refused. A literal % becomes
  // %25, so decoding gives back the original key, and + becomes %2B so that it isn't read as a
  // blank. Bytes above ASCII are encoded one by one, so the two bytes of \xc3\xa9 become %C3%A9.
  EXPECT_TRUE(purge_target("/adm", "/a b#%\"\x01+?&=\xc3\xa9", true, &t));
  EXPECT_EQ(t, "/adm/cache?key=/a%20b%23%25%22%01%2B?&=%C3%A9");
}

// Drawing into pads: the texts and columns an operator reads.
class DashDraw : public ::testing::Test {
 protected:
  // Curses needs a screen before it can make pads. newterm with a fixed terminal type and
  // /dev/null on both sides gives one without a real terminal, shared by all tests of the suite.
  static void SetUpTestSuite() {
    null_out_ = fopen("/dev/null", "w");
    null_in_ = fopen("/dev/null", "r");
    screen_ = newterm("xterm", null_out_, null_in_);
    ASSERT_NE(screen_, nullptr);
  }
  static void TearDownTestSuite() {
    // endwin still uses the screen and its output stream, so the screen is freed after it and the
    // files are closed last.
    endwin();
    delscreen(screen_);
    fclose(null_out_);
    fclose(null_in_);
  }
  static inline SCREEN* screen_ = nullptr;
  static inline FILE* null_out_ = nullptr;
  static inline FILE* null_in_ = nullptr;
};

TEST_F(DashDraw, HeaderShowsTheHelpHintOnlyWhenWide) {
  auto d = fresh();
  d->offline = false;
  d->poll_ms = 12;
  // 91 and 90 lie on both sides of the limit: the hint appears only above 90 columns.
  for (int cols : {120, 91, 90}) {
    SCOPED_TRACE(cols);
    WINDOW* w = newpad(1, cols);
    draw_header(w, *d, cols, 0);
    std::string s = line_of(w, 0);
    EXPECT_EQ(s.substr(2, 16), " Velkora v4.1.0 ");
    // The two blanks after the time belong to the expected text; they sit in the middle of the
    // row, so line_of doesn't trim them.
    EXPECT_EQ(s.substr(20, 14), "API: OK 12ms  ");
    EXPECT_EQ(s.substr(50, 9), " OVERVIEW");
    size_t hint = s.find("| [?]Help [Tab]Mode [q]Quit");
    EXPECT_EQ(hint != std::string::npos, cols > 90);
    if (hint != std::string::npos) {
      EXPECT_GE(hint, 61u);  // never over the mode name
    }
    delwin(w);
  }
}

TEST_F(DashDraw, CacheRowsShowInfExpiredAndSeconds) {
  auto d = fresh();
  d->mode = DashMode::DeepDive;
  d->tab = 4;
  // The same time is used for the rows and for drawing, so the remaining time is exactly 42
  // seconds.
  const time_t now = time(nullptr);
  add_row(*d, "/a-forever", 1234, 0);
  add_row(*d, "/b-soon", 5, now + 42);
  // The expired flag stays false here; the passed time alone has to produce the EXPIRED text.
  add_row(*d, "/c-gone", 7, now - 1);
  WINDOW* w = newpad(12, 80);
  draw_main(w, *d, now);
  EXPECT_NE(line_of(w, 4).find("#    KEY                            SIZE       TTL"), std::string::npos);
  std::string r1 = line_of(w, 5), r2 = line_of(w, 6), r3 = line_of(w, 7);
  EXPECT_NE(r1.find("   1 /a-forever"), std::string::npos);
  EXPECT_NE(r1.find("      1234 INF"), std::string::npos);
  EXPECT_NE(r2.find("   2 /b-soon"), std::string::npos);
  EXPECT_NE(r2.find(" 42s"), std::string::npos);
  EXPECT_NE(r3.find("EXPIRED"), std::string::npos);
  // Room for 12 - 6 rows: the selection scrolls the list.
  for (int i = 0; i < 20; ++i) add_row(*d, ("/z" + std::to_string(100 + i)).c_str(), 1, 0);
  // 3 + 20 rows make 22 the last position. Six rows fit, so the list has to start at 22 - 6 + 1 =
  // 17, and the selected row is drawn on the lowest list line with the number 23 and the key
  // /z119.
  d->selected = 22;
  draw_main(w, *d, now);
  EXPECT_EQ(d->list_rows, 6);
  EXPECT_EQ(d->first_row, 17);
  EXPECT_NE(line_of(w, 10).find("  23 /z119"), std::string::npos);
  delwin(w);
}

TEST_F(DashDraw, OverviewAndIndexesTexts) {
  auto d = fresh();
  // A single healthy poll gives one trend sample, hence "last 1s", and a hit rate of 75 that
  // raises no alert.
  poll_with(*d, 40, 75, 1000);
  WINDOW* w = newpad(20, 100);
  draw_main(w, *d, 0);
  EXPECT_NE(line_of(w, 1).find("OK No alerts - all systems normal"), std::string::npos);
  EXPECT_NE(line_of(w, 3).find("TRENDS (last 1s)"), std::string::npos);
  EXPECT_NE(line_of(w, 9).find("Total Requests: 40"), std::string::npos);
  d->mode = DashMode::DeepDive;
  // No index list was applied, so the tab has to show its text for an empty list although the poll
  // was online.
  d->tab = 1;
  draw_main(w, *d, 0);
  EXPECT_NE(line_of(w, 2).find("No indexes found or server offline"), std::string::npos);
  delwin(w);
}

TEST_F(DashDraw, BackendsFromTheAdminRouteOnTheConfigTab) {
  auto d = fresh();
  EXPECT_TRUE(dash_apply_answer(
      *d, AdminReq::Backends,
      "{\"balance\": \"least_conn\", \"backends\": ["
      "{\"address\": \"10.0.0.1:80\", \"weight\": 3, \"state\": \"up\", \"active\": 2, \"idle\": 5,"
      " \"failures\": 0, \"last_check\": {\"time\": 1.5, \"passed\": true, \"result\": \"HTTP 200\"}},"
      "{\"address\": \"10.0.0.2:80\", \"weight\": 1, \"state\": \"down\", \"active\": 0, \"idle\": 0,"
      " \"failures\": 7, \"last_check\": null}, 42]}"));
  // The bare 42 at the end of the array is not an object and is skipped, so two backends remain.
  ASSERT_EQ(d->backend_count, 2);
  d->mode = DashMode::DeepDive;
  d->tab = 5;
  WINDOW* w = newpad(14, 120);
  draw_main(w, *d, 0);
  EXPECT_NE(line_of(w, 7).find("Backends (least_conn):"), std::string::npos);
  EXPECT_NE(line_of(w, 8).find(
                "10.0.0.1:80           w=3  UP   active 2    idle 5    failures 0      check HTTP 200"),
            std::string::npos)
      << line_of(w, 8);
  // A null last_check, from a backend that has no check result yet, is shown as a dash. The
  // columns line up with the row above although the state is one letter pair longer.
  EXPECT_NE(
      line_of(w, 9).find("10.0.0.2:80           w=1  DOWN active 0    idle 0    failures 7      check -"),
      std::string::npos)
      << line_of(w, 9);
  // A later answer replaces the list.
  dash_apply_answer(*d, AdminReq::Backends, "{\"balance\": \"round_robin\", \"backends\": []}");
  EXPECT_EQ(d->backend_count, 0);
  delwin(w);
}
