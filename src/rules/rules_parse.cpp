// The "rules.logic" parser. Line-oriented and forgiving: anything it does not recognise is skipped,
// over-long values are cut to their field, and it never reports a syntax error.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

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

void rule_defaults(RuleRecord* r) {
  memset(r, 0, sizeof *r);
  set_text(r->action, "proxy");
  r->status = 200;
  set_text(r->disposition, "inline");
  r->range = 1;
  r->gzip = 1;
  set_text(r->index, "index.html,index.htm");
}

void parse_cpu_cores(RuleRecord* r, const char* v) {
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
}

// QUERY: in a rule whose action is already "multi_query" and whose value holds " | " appends a
// labelled sub-query; anything else is the single query. Sub-queries past the tenth are ignored;
// label and SQL are cut to their slots.
void parse_query(RuleRecord* r, const char* v) {
  const char* sep = strstr(v, " | ");
  if (sep && strcmp(r->action, "multi_query") == 0) {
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

struct Parser {
  RuleSet* set;
  std::unique_ptr<RuleRecord> cur;
  bool have_rule = false;  // false while fields precede the first "RULE:" line
  bool quiet;

  void append() {
    if (!have_rule || set->count >= set->capacity) return;
    set->rules.push_back(*cur);
    set->count++;
  }

  void field(const char* line) {
    // Exactly two spaces, then the key; the key's colon is part of it.
    const char* k = line + 2;
    RuleRecord* r = cur.get();
    auto is = [&](const char* key, const char** value) {
      size_t n = strlen(key);
      if (strncmp(k, key, n) != 0) return false;
      *value = k + n;
      return true;
    };
    const char* v;
    if (is("PATTERN:", &v)) {
      set_text(r->pattern, skip_spaces(v));
    } else if (is("ACTION:", &v)) {
      set_text(r->action, skip_spaces(v));
    } else if (is("TARGET:", &v)) {
      set_text(r->target, skip_spaces(v));
    } else if (is("MESSAGE:", &v)) {
      set_text(r->message, skip_spaces(v));
    } else if (is("STATUS:", &v)) {
      r->status = parse_int(v);
    } else if (is("TTL:", &v)) {
      r->ttl = parse_int(v);
    } else if (is("CACHE_TTL:", &v)) {
      r->ttl = parse_int(skip_spaces(v));
      if (!quiet) printf("✅ PARSER: CACHE_TTL = %d\n", r->ttl);
    } else if (is("CACHE:", &v)) {
      r->ttl = parse_int(skip_spaces(v));
      if (!quiet) printf("✅ PARSER: CACHE = %d\n", r->ttl);
    } else if (is("ASYNC:", &v)) {
      r->async = strcmp(skip_spaces(v), "true") == 0;
    } else if (is("BACKGROUND:", &v)) {
      r->background = strcmp(skip_spaces(v), "true") == 0;
    } else if (is("CALLBACK:", &v)) {
      set_text(r->callback, skip_spaces(v));
    } else if (is("DIRECT_DB:", &v)) {
      set_text(r->direct_db, skip_spaces(v));
      if (!quiet) printf("✅ PARSER: DIRECT_DB = %s\n", r->direct_db);
    } else if (is("TABLE:", &v)) {
      set_text(r->table, skip_spaces(v));
      if (!quiet) printf("✅ PARSER: TABLE = %s\n", r->table);
    } else if (is("KEY_FIELD:", &v)) {
      set_text(r->key_field, skip_spaces(v));
      if (!quiet) printf("✅ PARSER: KEY_FIELD = %s\n", r->key_field);
    } else if (is("KEY_POSITION:", &v)) {
      r->key_position = parse_int(skip_spaces(v));
      if (!quiet) printf("✅ PARSER: KEY_POSITION = %d\n", r->key_position);
    } else if (is("HOST:", &v)) {
      set_text(r->host, skip_spaces(v));
    } else if (is("DB:", &v)) {
      set_text(r->db, skip_spaces(v));
    } else if (is("QUERY:", &v)) {
      parse_query(r, skip_spaces(v));
    } else if (is("PARAMS:", &v)) {
      set_text(r->params, skip_spaces(v));
    } else if (is("COMMAND:", &v)) {
      set_text(r->command, skip_spaces(v));
    } else if (is("RESPONSE:", &v)) {
      set_text(r->response, skip_spaces(v));
    } else if (is("RESPONSE_BODY:", &v)) {
      set_text(r->response_body, skip_spaces(v));
    } else if (is("CONDITION:", &v)) {
      set_text(r->condition, skip_spaces(v));
    } else if (is("SUCCESS_BODY:", &v)) {
      set_text(r->success_body, skip_spaces(v));
    } else if (is("FAILURE_BODY:", &v)) {
      set_text(r->failure_body, skip_spaces(v));
    } else if (is("ROOT:", &v)) {
      set_text(r->root, skip_spaces(v));
      if (!quiet) printf("✅ PARSER: ROOT = %s\n", r->root);
    } else if (is("DISPOSITION:", &v)) {
      set_text(r->disposition, skip_spaces(v));
    } else if (is("FORCE_DOWNLOAD:", &v)) {
      r->force_download = parse_bool(v);
      if (r->force_download) set_text(r->disposition, "attachment");
    } else if (is("RANGE:", &v)) {
      r->range = parse_bool(v);
    } else if (is("GZIP:", &v)) {
      r->gzip = parse_bool(v);
      if (!quiet) printf("🔍 PARSER: GZIP = %d (raw='%s')\n", r->gzip, skip_blanks(v));
    } else if (is("INDEX:", &v)) {
      set_text(r->index, skip_spaces(v));
    } else if (is("DIRECTORY_LISTING:", &v)) {
      r->directory_listing = parse_bool(v);
    } else if (is("MIME_OVERRIDE:", &v)) {
      set_text(r->mime_override, skip_spaces(v));
    } else if (is("ALLOW_HIDDEN:", &v)) {
      r->allow_hidden = parse_bool(v);
    } else if (is("CPU_CORES:", &v)) {
      parse_cpu_cores(r, v);
      if (!quiet) printf("✅ PARSER: CPU_CORES = %d cores\n", r->cpu_core_count);
    } else if (is("CPU_COUNT:", &v)) {
      int32_t n = parse_int(skip_blanks(v));
      if (n >= 1) {
        r->cpu_count = n;
        r->affinity_set = 1;
        r->affinity_mode = 2;
        if (!quiet) printf("✅ PARSER: CPU_COUNT = %d\n", n);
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
  set_text(r.action, "proxy");
  r.status = 200;
  r.range = 1;
  r.gzip = 1;
  set_text(r.disposition, "inline");
  set->count = 1;
  return set;
} catch (const std::bad_alloc&) {
  return nullptr;
}
