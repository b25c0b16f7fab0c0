// The "rules.logic" parser. Line-oriented and forgiving: anything it does not recognise is skipped,
// over-long values are cut to their field, and it never reports a syntax error.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "rules/rules.h"

namespace {

// A physical line longer than this is handled in pieces of this many characters.
constexpr size_t kLinePiece = 2047;

template <size_t N>
void set_text(char (&dst)[N], const char* src) {
  size_t n = strnlen(src, N - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

const char* skip_spaces(const char* s) {
  while (*s == ' ') ++s;
  return s;
}

const char* skip_blanks(const char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  return s;
}

// Decimal integer with leading white space; no digits give 0; out-of-range values saturate.
int32_t parse_int(const char* s) {
  errno = 0;
  long v = strtol(s, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// True when the value begins with "true", "yes" or "1"; only the beginning is examined.
bool parse_bool(const char* s) {
  s = skip_blanks(s);
  return strncmp(s, "true", 4) == 0 || strncmp(s, "yes", 3) == 0 || *s == '1';
}

// The fields matching reads from the pattern, filled once the pattern is final (the rule is stored).
void index_pattern(RuleRecord* r) {
  r->pattern_glob = strpbrk(r->pattern, "*?[") != nullptr;
  r->pattern_len = static_cast<uint16_t>(strnlen(r->pattern, sizeof r->pattern));
}

void rule_defaults(RuleRecord* r) {
  memset(r, 0, sizeof *r);
  set_text(r->action, "proxy");
  r->kind = RuleAction::kProxy;
  r->status = 200;
  set_text(r->disposition, "inline");
  r->range = 1;
  r->gzip = 1;
  set_text(r->index, "index.html,index.htm");
}

// One field key, its colon included, and what its value does to the rule. `quiet` silences the
// console echoes a few keys print.
struct FieldKey {
  std::string_view key;
  void (*set)(std::string_view key, RuleRecord* r, const char* value, bool quiet);
};

// "✅ PARSER: <KEY> = <value>", the key without its colon.
void echo(std::string_view key, const char* value) {
  printf("✅ PARSER: %.*s = %s\n", static_cast<int>(key.size() - 1), key.data(), value);
}
void echo(std::string_view key, int32_t value) {
  printf("✅ PARSER: %.*s = %d\n", static_cast<int>(key.size() - 1), key.data(), value);
}

// Value kinds shared by many keys. `F` is the field written. Text skips leading spaces (not tabs)
// and is cut to the field; numbers are read by parse_int, which skips all leading white space itself.
template <auto F>
void text(std::string_view, RuleRecord* r, const char* v, bool) {
  set_text(r->*F, skip_spaces(v));
}
template <auto F>
void text_echoed(std::string_view key, RuleRecord* r, const char* v, bool quiet) {
  set_text(r->*F, skip_spaces(v));
  if (!quiet) echo(key, r->*F);
}
template <auto F>
void number(std::string_view, RuleRecord* r, const char* v, bool) {
  r->*F = parse_int(v);
}
template <auto F>
void number_echoed(std::string_view key, RuleRecord* r, const char* v, bool quiet) {
  r->*F = parse_int(v);
  if (!quiet) echo(key, r->*F);
}
template <auto F>
void boolean(std::string_view, RuleRecord* r, const char* v, bool) {
  r->*F = parse_bool(v);
}
// ASYNC: and BACKGROUND: are true only for exactly "true".
template <auto F>
void exactly_true(std::string_view, RuleRecord* r, const char* v, bool) {
  r->*F = strcmp(skip_spaces(v), "true") == 0;
}

// The keys whose values do more than fill one field.
void set_action(std::string_view, RuleRecord* r, const char* v, bool) {
  set_text(r->action, skip_spaces(v));
  r->kind = rule_action_parse(r->action);
}

// QUERY: in a rule whose action is already "multi_query" and whose value holds " | " appends a
// labelled sub-query; anything else is the single query. Sub-queries past the tenth are ignored;
// label and SQL are cut to their slots.
void set_query(std::string_view, RuleRecord* r, const char* value, bool) {
  const char* v = skip_spaces(value);
  const char* sep = strstr(v, " | ");
  if (sep && r->kind == RuleAction::kMultiQuery) {
    if (r->multi_query_count >= kMaxSubQueries) return;
    int i = r->multi_query_count++;
    size_t label_len = static_cast<size_t>(sep - v);
    if (label_len > sizeof r->multi_query_labels[i] - 1) label_len = sizeof r->multi_query_labels[i] - 1;
    memcpy(r->multi_query_labels[i], v, label_len);
    r->multi_query_labels[i][label_len] = '\0';
    set_text(r->multi_queries[i], sep + 3);
    return;
  }
  set_text(r->query, v);
}

// A true value also makes the disposition "attachment"; a later DISPOSITION: replaces that text.
void set_force_download(std::string_view, RuleRecord* r, const char* v, bool) {
  r->force_download = parse_bool(v);
  if (r->force_download) set_text(r->disposition, "attachment");
}

void set_gzip(std::string_view, RuleRecord* r, const char* v, bool quiet) {
  r->gzip = parse_bool(v);
  if (!quiet) printf("🔍 PARSER: GZIP = %d (raw='%s')\n", r->gzip, skip_blanks(v));
}

// Comma-separated CPU numbers: negatives skipped, at most kMaxRuleCpus kept. The rule asks for
// affinity even when none was kept.
void set_cpu_cores(std::string_view, RuleRecord* r, const char* v, bool quiet) {
  r->cpu_core_count = 0;
  const char* p = skip_blanks(v);
  while (true) {
    const char* comma = strchr(p, ',');
    int32_t n = parse_int(p);
    if (n >= 0 && r->cpu_core_count < kMaxRuleCpus) r->cpu_cores[r->cpu_core_count++] = n;
    if (!comma) break;
    p = comma + 1;
  }
  r->affinity_set = 1;
  r->affinity_mode = 1;
  if (!quiet) printf("✅ PARSER: CPU_CORES = %d cores\n", r->cpu_core_count);
}

// A count below 1 leaves the rule unchanged.
void set_cpu_count(std::string_view key, RuleRecord* r, const char* v, bool quiet) {
  int32_t n = parse_int(v);
  if (n < 1) return;
  r->cpu_count = n;
  r->affinity_set = 1;
  r->affinity_mode = 2;
  if (!quiet) echo(key, n);
}

// No key is a prefix of another (each ends at its colon), so the order only groups them.
constexpr FieldKey kFieldKeys[] = {
    {"PATTERN:", text<&RuleRecord::pattern>},
    {"ACTION:", set_action},
    {"TARGET:", text<&RuleRecord::target>},
    {"MESSAGE:", text<&RuleRecord::message>},
    {"STATUS:", number<&RuleRecord::status>},
    {"TTL:", number<&RuleRecord::ttl>},
    {"CACHE_TTL:", number_echoed<&RuleRecord::ttl>},
    {"CACHE:", number_echoed<&RuleRecord::ttl>},
    {"ASYNC:", exactly_true<&RuleRecord::async>},
    {"BACKGROUND:", exactly_true<&RuleRecord::background>},
    {"CALLBACK:", text<&RuleRecord::callback>},
    {"DIRECT_DB:", text_echoed<&RuleRecord::direct_db>},
    {"TABLE:", text_echoed<&RuleRecord::table>},
    {"KEY_FIELD:", text_echoed<&RuleRecord::key_field>},
    {"KEY_POSITION:", number_echoed<&RuleRecord::key_position>},
    {"HOST:", text<&RuleRecord::host>},
    {"DB:", text<&RuleRecord::db>},
    {"QUERY:", set_query},
    {"PARAMS:", text<&RuleRecord::params>},
    {"COMMAND:", text<&RuleRecord::command>},
    {"RESPONSE:", text<&RuleRecord::response>},
    {"RESPONSE_BODY:", text<&RuleRecord::response_body>},
    {"CONDITION:", text<&RuleRecord::condition>},
    {"SUCCESS_BODY:", text<&RuleRecord::success_body>},
    {"FAILURE_BODY:", text<&RuleRecord::failure_body>},
    {"ROOT:", text_echoed<&RuleRecord::root>},
    {"DISPOSITION:", text<&RuleRecord::disposition>},
    {"FORCE_DOWNLOAD:", set_force_download},
    {"RANGE:", boolean<&RuleRecord::range>},
    {"GZIP:", set_gzip},
    {"INDEX:", text<&RuleRecord::index>},
    {"DIRECTORY_LISTING:", boolean<&RuleRecord::directory_listing>},
    {"MIME_OVERRIDE:", text<&RuleRecord::mime_override>},
    {"ALLOW_HIDDEN:", boolean<&RuleRecord::allow_hidden>},
    {"CPU_CORES:", set_cpu_cores},
    {"CPU_COUNT:", set_cpu_count},
};

struct Parser {
  RuleSet* set;
  std::unique_ptr<RuleRecord> cur;
  bool have_rule = false;  // false while fields precede the first "RULE:" line
  bool quiet;

  void append() {
    if (!have_rule || set->count >= set->capacity) return;
    index_pattern(cur.get());
    set->rules.push_back(*cur);
    set->count++;
  }

  // Exactly two spaces, then a key (case-sensitive, colon included); unknown keys are ignored.
  void field(const char* line) {
    std::string_view rest(line + 2);
    for (const FieldKey& f : kFieldKeys) {
      if (rest.substr(0, f.key.size()) == f.key) {
        f.set(f.key, cur.get(), line + 2 + f.key.size(), quiet);
        return;
      }
    }
  }

  void line(char* text) {
    if (text[0] == '\0' || text[0] == '#') return;
    if (strncmp(text, "RULE:", 5) == 0) {
      append();
      rule_defaults(cur.get());
      have_rule = true;
      return;
    }
    if (text[0] == ' ' && text[1] == ' ') field(text);
  }
};

}  // namespace

std::unique_ptr<RuleSet> rules_parse_text(const char* data, size_t len, bool quiet) try {
  auto set = std::make_unique<RuleSet>();
  set->capacity = kMaxRules;
  Parser p{set.get(), std::make_unique<RuleRecord>(), false, quiet};
  rule_defaults(p.cur.get());

  // Split like a reader with a 2048-byte line buffer: a piece ends after a line feed or after 2047
  // characters, whichever comes first. A NUL inside a piece ends its text.
  char buf[kLinePiece + 1];
  size_t pos = 0;
  while (pos < len) {
    size_t n = 0;
    while (n < kLinePiece && pos + n < len) {
      if (data[pos + n++] == '\n') break;
    }
    memcpy(buf, data + pos, n);
    buf[n] = '\0';
    pos += n;
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
    p.line(buf);
  }
  p.append();
  if (!quiet) printf("📝 Loaded %d rules\n", set->count);
  return set;
} catch (const std::bad_alloc&) {
  return nullptr;  // no memory for the set: the caller treats it like an unreadable file
}

std::unique_ptr<RuleSet> rules_default_set() try {
  auto set = std::make_unique<RuleSet>();
  set->capacity = kDefaultSetCapacity;
  set->rules.resize(1);
  RuleRecord& r = set->rules[0];
  memset(&r, 0, sizeof r);
  set_text(r.pattern, "*");
  index_pattern(&r);
  set_text(r.action, "proxy");
  r.kind = RuleAction::kProxy;
  r.status = 200;
  r.range = 1;
  r.gzip = 1;
  set_text(r.disposition, "inline");
  set->count = 1;
  return set;
} catch (const std::bad_alloc&) {
  return nullptr;
}
