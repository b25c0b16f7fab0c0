// The rules-file parser: a table of files and the rule sets they must produce.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "rules/rules.h"

namespace {

// Hands over the length explicitly, so a zero byte inside the text reaches the parser, which
// EmbeddedNulEndsTheLineText relies on. The last argument is true here; ConsoleEchoes passes false
// and then expects a printed line for certain keys.
std::unique_ptr<RuleSet> parse(const std::string& text) {
  return rules_parse_text(text.data(), text.size(), true);
}

// Numbers the patterns from 0, so a rule's index can be read off its pattern: rules_n(65) gives
// /p0 to /p64.
std::string rules_n(int n) {
  std::string t;
  for (int i = 0; i < n; ++i)
    t += "RULE: r" + std::to_string(i) + "\n  PATTERN: /p" + std::to_string(i) + "\n";
  return t;
}

// The text is a std::string because some rows are put together at run time. The check returns
// void, as ASSERT_* needs; a failed ASSERT_* leaves just that check, and the loop goes on with the
// next row.
struct Case {
  const char* name;
  std::string text;
  std::function<void(const RuleSet&)> check;
};

TEST(RulesParse, TableOfFiles) {
  const Case cases[] = {
      {"comments and blanks only", "# a\n\n#RULE: x\n", [](const RuleSet& s) { EXPECT_EQ(s.count, 0); }},
      {"defaults at RULE:", "RULE: named rule\n",
       [](const RuleSet& s) {
         // The count is asserted before the indexing, so a parser that yields no rule fails here
         // instead of reading a missing record.
         ASSERT_EQ(s.count, 1);
         const RuleRecord& r = s.rules[0];
         EXPECT_STREQ(r.pattern, "");
         EXPECT_FALSE(r.pattern_glob);
         EXPECT_EQ(r.pattern_len, 0);
         EXPECT_STREQ(r.action, "proxy");
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.ttl, 0);
         EXPECT_STREQ(r.disposition, "inline");
         EXPECT_EQ(r.range, 1);
         EXPECT_EQ(r.gzip, 1);
         // RULE: fills in this index list. The built-in set from rules_default_set leaves the
         // index empty, as DefaultSet checks.
         EXPECT_STREQ(r.index, "index.html,index.htm");
         EXPECT_EQ(r.affinity_set, 0);
       }},
      {"every text key",
       "RULE:\n  PATTERN:   /a/*\n  ACTION: deny\n  TARGET: http://x/\n  MESSAGE: go away \n  CALLBACK: cb\n"
       "  DIRECT_DB: main\n  TABLE: users\n  KEY_FIELD: id\n  KEY_POSITION: 3\n  HOST: example.com\n  DB: "
       "pg\n"
       "  PARAMS: id\n  COMMAND: echo hi\n  RESPONSE: json\n  RESPONSE_BODY: {\"a\":1}\n  CONDITION: "
       "is_admin\n"
       "  SUCCESS_BODY: ok\n  FAILURE_BODY: no\n  ROOT: ./public\n  DISPOSITION: attachment\n  INDEX: "
       "home.html\n"
       "  MIME_OVERRIDE: text/plain\n  QUERY: SELECT 1\n",
       [](const RuleSet& s) {
         ASSERT_EQ(s.count, 1);
         const RuleRecord& r = s.rules[0];
         EXPECT_STREQ(r.pattern, "/a/*");
         // The star in the pattern sets the glob flag; the length of 4 still counts it.
         EXPECT_TRUE(r.pattern_glob);
         EXPECT_EQ(r.pattern_len, 4);
         EXPECT_STREQ(r.action, "deny");
         EXPECT_STREQ(r.target, "http://x/");
         EXPECT_STREQ(r.message, "go away ");  // trailing spaces stay
         EXPECT_STREQ(r.callback, "cb");
         EXPECT_STREQ(r.direct_db, "main");
         EXPECT_STREQ(r.table, "users");
         EXPECT_STREQ(r.key_field, "id");
         // KEY_POSITION is stored as a number although it stands among text keys.
         EXPECT_EQ(r.key_position, 3);
         EXPECT_STREQ(r.host, "example.com");
         EXPECT_STREQ(r.db, "pg");
         EXPECT_STREQ(r.params, "id");
         EXPECT_STREQ(r.command, "echo hi");
         EXPECT_STREQ(r.response, "json");
         EXPECT_STREQ(r.response_body, "{\"a\":1}");
         EXPECT_STREQ(r.condition, "is_admin");
         EXPECT_STREQ(r.success_body, "ok");
         EXPECT_STREQ(r.failure_body, "no");
         EXPECT_STREQ(r.root, "./public");
         EXPECT_STREQ(r.disposition, "attachment");
         // The link between the two keys runs one way: DISPOSITION: attachment leaves
         // force_download at 0, while FORCE_DOWNLOAD: true also changes the disposition.
         EXPECT_EQ(r.force_download, 0);
         EXPECT_STREQ(r.index, "home.html");
         EXPECT_STREQ(r.mime_override, "text/plain");
         EXPECT_STREQ(r.query, "SELECT 1");
       }},
      {"integers: STATUS, TTL family, last wins",
       "RULE:\n  STATUS:  403\n  TTL: 5\n  CACHE_TTL: 7\nRULE:\n  CACHE: 9\n  TTL: x\nRULE:\n  TTL: 11\n  "
       "CACHE: 12\n",
       [](const RuleSet& s) {
         // TTL, CACHE_TTL and CACHE write the same field, so the order of lines decides: 5 then 7
         // gives 7, and 11 then 12 gives 12.
         ASSERT_EQ(s.count, 3);
         EXPECT_EQ(s.rules[0].status, 403);
         EXPECT_EQ(s.rules[0].ttl, 7);
         // A value without digits is still stored: CACHE: 9 sets 9 first, then TTL: x replaces it
         // with 0.
         EXPECT_EQ(s.rules[1].ttl, 0);  // no digits
         EXPECT_EQ(s.rules[2].ttl, 12);
       }},
      {"booleans",
       "RULE:\n  GZIP: yes\n  RANGE: on\n  ALLOW_HIDDEN: 10\n  DIRECTORY_LISTING: \ttrue\nRULE:\n  GZIP: "
       "True\n"
       "  RANGE: 1\n  ALLOW_HIDDEN: TRUE\n  DIRECTORY_LISTING: 0\nRULE:\n  GZIP:\n  RANGE: yes please\n",
       [](const RuleSet& s) {
         ASSERT_EQ(s.count, 3);
         EXPECT_EQ(s.rules[0].gzip, 1);
         // "on" is not a true word. The line still takes effect and turns off a range that RULE:
         // had set to 1.
         EXPECT_EQ(s.rules[0].range, 0);
         // "10" counts as true, as does "yes please" below: the start of the value decides, not
         // the whole of it.
         EXPECT_EQ(s.rules[0].allow_hidden, 1);
         EXPECT_EQ(s.rules[0].directory_listing, 1);
         // The true words are case-sensitive, so "True" switches gzip off, and "TRUE" does not
         // allow hidden files.
         EXPECT_EQ(s.rules[1].gzip, 0);
         EXPECT_EQ(s.rules[1].range, 1);
         EXPECT_EQ(s.rules[1].allow_hidden, 0);
         EXPECT_EQ(s.rules[1].directory_listing, 0);
         // A key with nothing after it is not skipped: it replaces the default of 1 with 0.
         EXPECT_EQ(s.rules[2].gzip, 0);
         EXPECT_EQ(s.rules[2].range, 1);
       }},
      {"ASYNC and BACKGROUND need exactly true",
       "RULE:\n  ASYNC: true\n  BACKGROUND: yes\nRULE:\n  ASYNC: true \n  BACKGROUND:   true\n",
       [](const RuleSet& s) {
         ASSERT_EQ(s.count, 2);
         EXPECT_TRUE(s.rules[0].async);
         EXPECT_FALSE(s.rules[0].background);
         // Here the whole value is compared, unlike the booleans above: the trailing space in
         // "true " makes it false, while the extra leading spaces before BACKGROUND's value do no
         // harm.
         EXPECT_FALSE(s.rules[1].async);
         EXPECT_TRUE(s.rules[1].background);
       }},
      {"FORCE_DOWNLOAD then DISPOSITION",
       "RULE:\n  FORCE_DOWNLOAD: true\nRULE:\n  FORCE_DOWNLOAD: yes\n  DISPOSITION: inline\nRULE:\n  "
       "FORCE_DOWNLOAD: no\n",
       [](const RuleSet& s) {
         ASSERT_EQ(s.count, 3);
         // FORCE_DOWNLOAD: true sets two fields, the flag and the disposition text.
         EXPECT_STREQ(s.rules[0].disposition, "attachment");
         EXPECT_EQ(s.rules[0].force_download, 1);
         // A later DISPOSITION replaces the text but does not clear the flag, so the two fields
         // can disagree.
         EXPECT_STREQ(s.rules[1].disposition, "inline");
         EXPECT_EQ(s.rules[1].force_download, 1);
         EXPECT_STREQ(s.rules[2].disposition, "inline");
         EXPECT_EQ(s.rules[2].force_download, 0);
       }},
      {"CPU lists",
       "RULE:\n  CPU_CORES: \t1, 3,-2,x,5\nRULE:\n  CPU_CORES: -1\nRULE:\n  CPU_COUNT: 0\nRULE:\n  "
       "CPU_COUNT:\t4\n"
       "RULE:\n  CPU_COUNT: 2\n  CPU_CORES: 7\n",
       [](const RuleSet& s) {
         ASSERT_EQ(s.count, 5);
         const RuleRecord& a = s.rules[0];
         ASSERT_EQ(a.cpu_core_count, 4);  // "x" reads as 0, -2 is skipped
         EXPECT_EQ(a.cpu_cores[0], 1);
         EXPECT_EQ(a.cpu_cores[1], 3);
         EXPECT_EQ(a.cpu_cores[2], 0);
         EXPECT_EQ(a.cpu_cores[3], 5);
         // A core list gives mode 1 and a CPU count gives mode 2.
         EXPECT_EQ(a.affinity_set, 1);
         EXPECT_EQ(a.affinity_mode, 1);
         // A list whose numbers are all skipped still marks the affinity as set, with no cores in
         // it. Code that reads the list must cope with a count of 0.
         EXPECT_EQ(s.rules[1].affinity_set, 1);
         EXPECT_EQ(s.rules[1].cpu_core_count, 0);
         // CPU_COUNT: 0 is ignored altogether, unlike the empty core list of the rule before.
         EXPECT_EQ(s.rules[2].affinity_set, 0);
         EXPECT_EQ(s.rules[3].cpu_count, 4);
         EXPECT_EQ(s.rules[3].affinity_mode, 2);
         EXPECT_EQ(s.rules[4].cpu_count, 2);  // kept, but the later key decides the mode
         EXPECT_EQ(s.rules[4].affinity_mode, 1);
       }},
      {"more than 32 CPUs are ignored",
       "RULE:\n  CPU_CORES: " +
           [] {
             // Gives "0,1,...,39," with a trailing comma, eight numbers more than the record
             // keeps.
             std::string v;
             for (int i = 0; i < 40; ++i) v += std::to_string(i) + ",";
             return v + "\n";
           }(),
       [](const RuleSet& s) {
         ASSERT_EQ(s.count, 1);
         EXPECT_EQ(s.rules[0].cpu_core_count, 32);
         // The last slot holds 31, so the first 32 numbers are kept in order and 32 to 39 are
         // dropped.
         EXPECT_EQ(s.rules[0].cpu_cores[31], 31);
       }},
      {"multi_query forms",
       "RULE:\n  ACTION: multi_query\n  QUERY: users | SELECT * FROM u\n  QUERY: | SELECT 2\n  QUERY: plain\n"
       "RULE:\n  QUERY: users | SELECT 1\n  ACTION: multi_query\n",
       [](const RuleSet& s) {
         ASSERT_EQ(s.count, 2);
         const RuleRecord& a = s.rules[0];
         // A QUERY line becomes a labelled sub-query only if the action is already multi_query and
         // the value holds " | ". "users | SELECT * FROM u" is split into label and SQL.
         ASSERT_EQ(a.multi_query_count, 1);  // "| SELECT 2" has no " | " (no space before the bar)
         EXPECT_STREQ(a.multi_query_labels[0], "users");
         EXPECT_STREQ(a.multi_queries[0], "SELECT * FROM u");
         // A value that cannot be split goes to the plain query field, where "plain" replaces the
         // earlier "| SELECT 2".
         EXPECT_STREQ(a.query, "plain");
         // Here QUERY stands before ACTION, so at that moment the action is still the default and
         // the text is stored unsplit. Swapping the two lines in a rules file changes the result.
         EXPECT_EQ(s.rules[1].multi_query_count, 0);
         EXPECT_STREQ(s.rules[1].query, "users | SELECT 1");
       }},
      {"sub-query limits",
       "RULE:\n  ACTION: multi_query\n" +
           [] {
             // Writes twelve labelled queries and then a thirteenth with 1500 characters of SQL.
             // The first label is 100 characters long, to go past the label width as well.
             std::string t;
             for (int i = 0; i < 12; ++i)
               t += "  QUERY: " + std::string(i == 0 ? 100 : 2, 'L') + " | SQL" + std::to_string(i) + "\n";
             return t + "  QUERY: x | " + std::string(1500, 'S') + "\n";
           }(),
       [](const RuleSet& s) {
         ASSERT_EQ(s.count, 1);
         const RuleRecord& r = s.rules[0];
         EXPECT_EQ(r.multi_query_count, 10);
         EXPECT_EQ(strlen(r.multi_query_labels[0]), 63u);
         // The tenth slot holds SQL9, so the first ten queries stay and later ones do not
         // overwrite them.
         EXPECT_STREQ(r.multi_queries[9], "SQL9");
       }},
      {"field lines before the first RULE: are dropped",
       "  PATTERN: /early\n  ACTION: deny\nRULE:\n  PATTERN: /late\n",
       [](const RuleSet& s) {
         ASSERT_EQ(s.count, 1);
         EXPECT_STREQ(s.rules[0].pattern, "/late");
         // The early ACTION: deny must not leak into the first rule, which starts from the
         // defaults.
         EXPECT_STREQ(s.rules[0].action, "proxy");
       }},
      {"lower-case rule: does not start a rule; wrong indents are ignored",
       "RULE:\n  PATTERN: /a\nrule: b\n  ACTION: deny\n PATTERN: /one\n   PATTERN: /three\n\tPATTERN: /tab\n"
       "  pattern: /lower\n",
       [](const RuleSet& s) {
         ASSERT_EQ(s.count, 1);
         // A key counts only after exactly two spaces and in upper case, so the lines with one
         // space, three spaces, a tab or a lower-case key leave /a in place.
         EXPECT_STREQ(s.rules[0].pattern, "/a");
         // Since "rule: b" opens nothing, the deny line after it still belongs to the first rule.
         EXPECT_STREQ(s.rules[0].action, "deny");
       }},
      {"CR LF line ends stay in the values",
       "RULE: a\r\n  PATTERN: /x\r\n  ACTION: deny\r\n  STATUS: 403\r\n",
       [](const RuleSet& s) {
         ASSERT_EQ(s.count, 1);
         EXPECT_STREQ(s.rules[0].pattern, "/x\r");
         // The carriage return is part of the action text, and ActionKinds shows that such text is
         // read as kOther, not kDeny.
         EXPECT_STREQ(s.rules[0].action, "deny\r");
         // Numbers are unaffected, because reading stops at the carriage return.
         EXPECT_EQ(s.rules[0].status, 403);
       }},
      {"65 rules keep the first 64", rules_n(65),
       [](const RuleSet& s) {
         // The 65th rule is dropped without failing the parse; the set returned is full.
         ASSERT_EQ(s.count, 64);
         EXPECT_EQ(s.capacity, 64);
         EXPECT_STREQ(s.rules[63].pattern, "/p63");
       }},
      {"over-long values are cut to their field",
       "RULE:\n  PATTERN: " + std::string(300, 'p') + "\n  ACTION: " + std::string(40, 'a') +
           "\n  QUERY: " + std::string(3000, 'q') + "\n  DISPOSITION: " + std::string(20, 'd') + "\n",
       [](const RuleSet& s) {
         ASSERT_EQ(s.count, 1);
         // Each text keeps one byte less than its field for the terminator: 300 characters become
         // 255 here, 40 become 31 and 20 become 15.
         EXPECT_EQ(strlen(s.rules[0].pattern), 255u);
         EXPECT_EQ(strlen(s.rules[0].action), 31u);
         EXPECT_EQ(strlen(s.rules[0].disposition), 15u);
         // The line piece is 2047 characters: "  QUERY: " takes 9 of them.
         EXPECT_EQ(strlen(s.rules[0].query), 2047u - 9);
       }},
      {"a long line's remainder is a line of its own",
       "RULE:\n  MESSAGE: " + std::string(2047 - 11, 'm') + "  STATUS: 404\n",
       [](const RuleSet& s) {
         ASSERT_EQ(s.count, 1);
         // "  MESSAGE: " is 11 characters, so with 2036 more the first piece is exactly 2047 long.
         // The next piece then begins with "  STATUS: 404", whose two-space indent makes it a
         // valid field line.
         EXPECT_EQ(s.rules[0].status, 404);
         EXPECT_EQ(strlen(s.rules[0].message), 255u);
       }},
      {"no final line feed", "RULE:\n  PATTERN: /end",
       [](const RuleSet& s) {
         ASSERT_EQ(s.count, 1);
         EXPECT_STREQ(s.rules[0].pattern, "/end");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = parse(c.text);
    // Asserted in the test body, so a null set ends the whole table before it is dereferenced
    // below.
    ASSERT_NE(set, nullptr);
    c.check(*set);
  }
}

// The action is read into its kind when the rule is loaded: exact, case-sensitive text after the
// leading spaces; the last ACTION: of a rule wins.
TEST(RulesParse, ActionKinds) {
  // Each row holds the lines placed after a bare RULE:, so the empty row shows the kind a rule has
  // without an ACTION line.
  struct {
    std::string lines;
    RuleAction want;
  } cases[] = {
      {"", RuleAction::kProxy},
      {"  ACTION: proxy\n", RuleAction::kProxy},
      {"  ACTION: cache\n", RuleAction::kCache},
      {"  ACTION: mysql_direct\n", RuleAction::kMysqlDirect},
      {"  ACTION: file\n", RuleAction::kFile},
      {"  ACTION: lua\n", RuleAction::kLua},
      {"  ACTION:    deny\n", RuleAction::kDeny},
      {"  ACTION: allow\n", RuleAction::kAllow},
      {"  ACTION: redirect\n", RuleAction::kRedirect},
      {"  ACTION: query\n", RuleAction::kQuery},
      {"  ACTION: multi_query\n", RuleAction::kMultiQuery},
      {"  ACTION: exec\n", RuleAction::kExec},
      {"  ACTION: Deny\n", RuleAction::kOther},
      {"  ACTION: deny \n", RuleAction::kOther},
      {"  ACTION: deny\r\n", RuleAction::kOther},
      {"  ACTION:\tdeny\n", RuleAction::kOther},
      {"  ACTION: \n", RuleAction::kOther},
      {"  ACTION: mystery\n", RuleAction::kOther},
      {"  ACTION: deny\n  ACTION: exec\n", RuleAction::kExec},
      {"  ACTION: exec" + std::string(40, 'x') + "\n", RuleAction::kOther},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.lines);
    auto set = parse("RULE:\n" + c.lines);
    ASSERT_EQ(set->count, 1);
    EXPECT_EQ(set->rules[0].kind, c.want);
    // Reading the stored text again must give the same kind, even for the over-long row, whose
    // action was cut to 31 characters.
    EXPECT_EQ(rule_action_parse(set->rules[0].action), c.want);
  }
  EXPECT_EQ(rules_default_set()->rules[0].kind, RuleAction::kProxy);
}

TEST(RulesParse, ConsoleEchoes) {
  // Mixes keys that are echoed with some that are not, and gives DIRECT_DB 70 characters to show
  // that the echo prints the stored, cut value.
  const std::string text =
      "RULE:\n  CACHE_TTL:  7\n  CACHE: 9\n  DIRECT_DB: " + std::string(70, 'd') +
      "\n  TABLE: users\n  KEY_FIELD: id\n  KEY_POSITION: 3\n  ROOT: ./pub\n  GZIP: \tyes x\n"
      "  CPU_CORES: 1,2\n  CPU_COUNT: 0\n  CPU_COUNT: 4\n  TTL: 5\n  STATUS: 1\n  PATTERN: /p\n";
  testing::internal::CaptureStdout();
  auto set = rules_parse_text(text.data(), text.size(), false);
  // Ends the capture before the assertions, so their messages go to the real console.
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(set, nullptr);
  // The echoes follow the order of the lines. TTL, STATUS, PATTERN and the ignored CPU_COUNT: 0
  // print nothing, and the GZIP line shows the raw text after its leading space and tab.
  EXPECT_EQ(out,
            "✅ PARSER: CACHE_TTL = 7\n✅ PARSER: CACHE = 9\n✅ PARSER: DIRECT_DB = " + std::string(63, 'd') +
                "\n✅ PARSER: TABLE = users\n✅ PARSER: KEY_FIELD = id\n✅ PARSER: KEY_POSITION = 3\n"
                "✅ PARSER: ROOT = ./pub\n🔍 PARSER: GZIP = 1 (raw='yes x')\n✅ PARSER: CPU_CORES = 2 cores\n"
                "✅ PARSER: CPU_COUNT = 4\n📝 Loaded 1 rules\n");
}

TEST(RulesParse, DefaultSet) {
  auto set = rules_default_set();
  ASSERT_NE(set, nullptr);
  // The built-in set has room for 8 rules, where a parsed one has a capacity of 64.
  EXPECT_EQ(set->capacity, 8);
  ASSERT_EQ(set->count, 1);
  const RuleRecord& r = set->rules[0];
  EXPECT_STREQ(r.pattern, "*");
  EXPECT_TRUE(r.pattern_glob);
  EXPECT_EQ(r.pattern_len, 1);
  EXPECT_STREQ(r.action, "proxy");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.range, 1);
  EXPECT_EQ(r.gzip, 1);
  EXPECT_STREQ(r.disposition, "inline");
  EXPECT_STREQ(r.index, "");
}

TEST(RulesParse, EmbeddedNulEndsTheLineText) {
  // Put together in pieces, because a single literal would be cut at its first zero byte when
  // turned into a std::string.
  std::string text = "RULE:\n  PATTERN: /a";
  text += '\0';
  text += "bc\n  ACTION: deny\n";
  auto set = parse(text);
  ASSERT_EQ(set->count, 1);
  // "bc" after the zero byte is lost, but the line still ends at its line feed, so the ACTION line
  // that follows is read as usual.
  EXPECT_STREQ(set->rules[0].pattern, "/a");
  EXPECT_STREQ(set->rules[0].action, "deny");
}

}  // namespace
