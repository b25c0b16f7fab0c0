// The settings of the rule that matched one request, copied out of the rule set so the request can
// be served without holding the set. Plain data, header-only: the pipeline and the action runner
// read it.
//
//   RuleMatch m;
//   rules_match({path, method, header_block}, &m);
//   if (m.kind == RuleAction::kFile) serve_file(...);
#pragma once
#include <cstdint>
#include <string_view>

constexpr int kMaxSubQueries = 10;
constexpr int kMaxRuleCpus = 32;

// A rule's action, read from its ACTION: text when the rules are loaded so that no request compares
// strings. The text is exact and case-sensitive: "Deny" or "deny\r" (a CR LF file) is kOther, which
// like proxy, cache and mysql_direct leaves the request to the built-in routes and the backend.
enum class RuleAction : uint8_t {
  kProxy,
  kCache,
  kMysqlDirect,
  kFile,
  kLua,
  kDeny,
  kAllow,
  kRedirect,
  kQuery,
  kMultiQuery,
  kExec,
  kOther,
};

inline RuleAction rule_action_parse(std::string_view text) {
  struct Name {
    std::string_view text;
    RuleAction kind;
  };
  static constexpr Name kNames[] = {
      {"proxy", RuleAction::kProxy},
      {"cache", RuleAction::kCache},
      {"mysql_direct", RuleAction::kMysqlDirect},
      {"file", RuleAction::kFile},
      {"lua", RuleAction::kLua},
      {"deny", RuleAction::kDeny},
      {"allow", RuleAction::kAllow},
      {"redirect", RuleAction::kRedirect},
      {"query", RuleAction::kQuery},
      {"multi_query", RuleAction::kMultiQuery},
      {"exec", RuleAction::kExec},
  };
  for (const Name& n : kNames)
    if (n.text == text) return n.kind;
  return RuleAction::kOther;
}

struct RuleMatch {
  char action[32];  // the text as loaded (listings, log lines)
  RuleAction kind;  // what the pipeline and the action runner act on
  // target, query and command have the capacity of the rule record's fields, so a rule is always
  // applied exactly as it was loaded (a cut command would run something else).
  char target[512];
  char message[256];
  int32_t status;
  int32_t ttl;
  int32_t async;       // carried only
  int32_t background;  // carried only
  char callback[256];  // carried only
  char query[4096];
  char command[512];
  char db[32];
  char response[32];  // carried only
  char response_body[4096];
  char params[256];
  char multi_queries[kMaxSubQueries][1024];
  char multi_query_labels[kMaxSubQueries][64];
  int32_t multi_query_count;
  char direct_db[64];
  char table[64];
  char key_field[64];  // carried only
  int32_t key_position;
  int32_t cpu_cores[kMaxRuleCpus];
  int32_t cpu_core_count;
  int32_t cpu_count;
  int32_t affinity_set;   // 1 when the rule asks for a thread affinity
  int32_t affinity_mode;  // 1 = cpu_cores list, 2 = first cpu_count usable cores
  // Static file settings (action "file").
  char root[512];
  char disposition[16];
  int32_t force_download;
  int32_t range;
  int32_t gzip;
  char index[128];
  int32_t directory_listing;
  char mime_override[64];
  int32_t allow_hidden;
};
