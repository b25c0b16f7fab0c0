// The database layer's own algorithms (marker rewriting, SQLite binding kinds, the query-log line,
// UTF-8 checks) and the manager against a real SQLite file through the dlopen'ed library.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "db/db_client.h"
#include "db/db_manager.h"

namespace {

// Drives the marker rewriter, the bind classifier, the log formatter and the UTF-8 check directly
// through tables of inputs, then runs a manager against a temporary SQLite file. The fixture gives
// each of its tests a new directory, table and manager, and its setup queries go through the same
// path and the same log as the test's own. Results are compared as serialized JSON text, so key
// order and the string form of values are part of what is pinned. The last test watches the
// calling thread's scheduling policy around queries.
TEST(MysqlMarkers, RewritesMarkersOutsideQuotesAndMapsEachToItsParameter) {
  struct Case {
    const char* sql;
    const char* out;
    std::vector<int> order;
  } cases[] = {
      {"SELECT * FROM t WHERE a = $1", "SELECT * FROM t WHERE a = ?", {0}},
      {"SELECT $2, $1, $2", "SELECT ?, ?, ?", {1, 0, 1}},
      {"SELECT '$1', \"$2\", `$3`, $1", "SELECT '$1', \"$2\", `$3`, ?", {0}},
      {"SELECT 'it\\'s $1', $10", "SELECT 'it\\'s $1', ?", {9}},
      {"SELECT $0, $ 1, 5$", "SELECT $0, $ 1, 5$", {}},
  };
  for (const Case& c : cases) {
    std::string out;
    // The 8 passed below is the capacity of this array and the 10 is the number of parameters.
    // Slots hold zero-based indexes, so $10 is read with both digits and gives 9.
    int order[8], n = 0;
    ASSERT_TRUE(mysql_markers(c.sql, 10, 8, &out, order, &n)) << c.sql;
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(std::vector<int>(order, order + n), c.order) << c.sql;
  }
  std::string out;
  int order[2], n = 0;
  EXPECT_FALSE(mysql_markers("SELECT $11", 10, 2, &out, order, &n));
  // Each occurrence takes a slot even when the parameter repeats: three uses of $1 overflow a
  // capacity of 2, though only one value is involved.
  EXPECT_FALSE(mysql_markers("SELECT $1, $1, $1", 10, 2, &out, order, &n));
}

TEST(SqliteBindKind, NullIntegersAndText) {
  long long v = 0;
  EXPECT_EQ(sqlite_bind_kind("NULL", &v), SqliteBind::kNull);
  EXPECT_EQ(sqlite_bind_kind("null", &v), SqliteBind::kText);
  EXPECT_EQ(sqlite_bind_kind("42", &v), SqliteBind::kInt);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(sqlite_bind_kind("-9000000000", &v), SqliteBind::kInt);
  EXPECT_EQ(v, -9000000000LL);
  // Only an optional minus followed by digits that fit a long long counts as an integer; the last
  // text is too large for one and stays text instead of wrapping.
  for (const char* text : {"4x", "", "-", "+4", " 4", "4.0", "99999999999999999999"})
    EXPECT_EQ(sqlite_bind_kind(text, &v), SqliteBind::kText) << text;
}

TEST(QueryLog, OneLinePerQueryWithControlCharactersEscaped) {
  const char* params[] = {"a\nb", nullptr, "c\x7f"};
  auto line = [](size_t size, long time, const char* alias, const char* sql, const char* const* p, int n) {
    // The '#' filler would show up in the comparison if the returned length went past the bytes
    // written. That length may equal the whole buffer: at size 12 it is eleven characters plus the
    // line feed, with no terminating NUL counted.
    std::string buf(size, '#');
    return buf.substr(0, db_log_line(buf.data(), size, time, alias, sql, p, n));
  };
  EXPECT_EQ(line(512, 17, "main", "SELECT\t$1", params, 3),
            "[17] DB: main | Query: SELECT\\x09$1 | $1: a\\x0ab | $2: NULL | $3: c\\x7f\n");
  EXPECT_EQ(line(512, 1, "m", "SELECT 1", nullptr, 0), "[1] DB: m | Query: SELECT 1\n");
  // A line longer than the buffer is cut, and still ends with its line feed.
  EXPECT_EQ(line(12, 1, "m", "SELECT 1", nullptr, 0), "[1] DB: m |\n");
}

TEST(Utf8, AcceptsWellFormedOnly) {
  for (const char* ok : {"", "abc", "ünï", "✓", "😀"}) EXPECT_TRUE(db_valid_utf8(ok)) << ok;
  // In order: a byte that never occurs in UTF-8, a lead byte cut short, overlong two- and
  // three-byte forms of '/', the surrogate U+D800, U+110000 just past the last code point, and a
  // lead byte followed by a plain character.
  for (const char* bad :
       {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xc3("})
    EXPECT_FALSE(db_valid_utf8(bad));
}

class SqliteManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/vk-db-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::FILE* f = std::fopen((dir_ + "/app.db").c_str(), "w");  // an empty file is an empty database
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    DbEntry e;
    e.alias = "lite";
    e.type = "sqlite";
    // For SQLite the host is the directory and the database is the file name without ".db", which
    // gives dir_/app.db here.
    e.host = dir_;
    e.database = "app";
    DbEntry missing = e;
    missing.alias = "gone";
    missing.database = "absent";
    DbManager::Options o;
    o.timeout_ms = 2000;
    o.log = [this](std::string_view l) { log_.append(l); };
    m_.init({e, missing}, o);
    ASSERT_EQ(run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"),
              R"({"status":"success","data":[],"count":0})");
    ASSERT_EQ(run("INSERT INTO t VALUES (1, 'a\"b'), (2, NULL)"),
              R"({"status":"success","data":[],"count":0})");
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // Turns a null document into the text "null", so failures compare like results. There is room
  // for one parameter, so count must be 0 or 1.
  std::string run(const char* sql, const char* param = nullptr, int count = 0) {
    const char* params[] = {param};
    JsonPtr doc = m_.query("lite", sql, params, count);
    return doc ? json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PLAIN) : "null";
  }

  std::string dir_;
  std::string log_;  // the query log's lines
  // Declared after log_ so that it is destroyed first: its log callback appends to log_ through
  // the fixture pointer.
  DbManager m_;
};

TEST_F(SqliteManager, QueriesBindAndFailAsDocumented) {
  EXPECT_EQ(run("SELECT id, v FROM t ORDER BY id"),
            R"({"status":"success","data":[{"id":"1","v":"a\"b"},{"id":"2","v":""}],"count":2})");
  EXPECT_EQ(run("SELECT v FROM t WHERE id = $1", "1", 1),
            R"({"status":"success","data":[{"v":"a\"b"}],"count":1})");
  EXPECT_EQ(run("INSERT INTO t VALUES ($1, 'x')", "3", 1), R"({"status":"success","data":[],"count":0})");
  EXPECT_EQ(run("INSERT INTO t VALUES ($1, 'x')", "3", 1), "null");  // step error: duplicate key
  EXPECT_EQ(run("SELEC 1"), "null");
  EXPECT_EQ(run("SELECT $1 AS v", "\xff", 1), "null");
  // Values the statement cannot take are the caller's: told apart from failures.
  const char* bad[] = {"\xff"};
  JsonPtr doc;
  EXPECT_EQ(m_.query("lite", "SELECT $1 AS v", bad, 1, &doc), DbOutcome::kBadInput);
  const char* text[] = {"abc"};
  // An INTEGER PRIMARY KEY column accepts only integers, so SQLite rejects "abc" when the
  // statement runs, not when it is prepared.
  EXPECT_EQ(m_.query("lite", "INSERT INTO t VALUES ($1, 'x')", text, 1, &doc), DbOutcome::kBadInput);
  EXPECT_EQ(m_.query("lite", "SELEC $1", text, 1, &doc), DbOutcome::kFailed);
  EXPECT_EQ(run("SELECT 1 AS one"), R"({"status":"success","data":[{"one":"1"}],"count":1})");
  EXPECT_EQ(m_.query("nope", "SELECT 1", nullptr, 0), nullptr);
  EXPECT_EQ(m_.query("gone", "SELECT 1", nullptr, 0), nullptr);  // never creates a file

  // The ten are two from SetUp, five through run() up to "SELEC 1", the "abc" insert, "SELEC $1"
  // and the final SELECT. Statements that fail in SQLite are logged too.
  const std::string& log = log_;
  // Every query that reached its database: not the unknown alias, the missing file or the non-UTF-8 values.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 10);
  EXPECT_EQ(log.find("nope"), std::string::npos);
  EXPECT_EQ(access((dir_ + "/absent.db").c_str(), F_OK), -1);
  EXPECT_NE(m_.connections_json().find(R"({"alias": "lite", "type": "sqlite", "host": ")" + dir_ +
                                       R"(", "port": 0, "database": "app", "connected": true})"),
            std::string::npos);
}

// A query lifts a SCHED_BATCH worker to an ordinary thread while it waits and gives its policy back
// on every path: a success, a failure, an unknown alias.
TEST_F(SqliteManager, QueryLeavesTheCallersSchedulingPolicyAsItFoundIt) {
  // The policy belongs to a single thread, so a separate one keeps SCHED_BATCH away from the
  // test's main thread, which is checked at the end.
  std::thread t([this] {
    sched_param sp{};
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_BATCH, &sp), 0);
    for (const char* sql : {"SELECT 1 AS one", "SELEC 1"}) {
      run(sql);
      // Starts at -1, which is no valid policy, so a value left from an earlier pass cannot
      // satisfy the check.
      int policy = -1;
      ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &sp), 0);
      EXPECT_EQ(policy, SCHED_BATCH) << sql;
    }
    EXPECT_EQ(m_.query("nope", "SELECT 1", nullptr, 0), nullptr);
    int policy = -1;
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &sp), 0);
    EXPECT_EQ(policy, SCHED_BATCH);
  });
  t.join();
  int policy = -1;
  sched_param sp{};
  // The opposite case: a caller that was already ordinary must not come back as SCHED_BATCH.
  run("SELECT 1 AS one");
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &sp), 0);
  EXPECT_EQ(policy, SCHED_OTHER);
}

}  // namespace
