// libFuzzer target for the rules-file parser: any byte string must parse without a crash, a
// sanitizer report or a field left unterminated, and within the set's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rules/rules.h"
// The libraries are built without coverage instrumentation; compiling the parser into this target
// lets the fuzzer see its branches. (The library's copy is not linked: nothing else here needs it.)
#include "rules/rules_parse.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

template <size_t N>
void check_text(const char (&field)[N]) {
  if (memchr(field, '\0', N) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto set = rules_parse_text(reinterpret_cast<const char*>(data), size, true);
  if (!set) return 0;
  if (set->count < 0 || set->count > kMaxRules || set->count != static_cast<int32_t>(set->rules.size()))
    abort();
  for (const RuleRecord& r : set->rules) {
    check_text(r.pattern);
    if (r.pattern_len != strlen(r.pattern) || r.pattern_glob != (strpbrk(r.pattern, "*?[") != nullptr))
      abort();
    check_text(r.action);
    if (r.kind != rule_action_parse(r.action)) abort();  // the kind always follows the loaded text
    check_text(r.target);
    check_text(r.query);
    check_text(r.command);
    check_text(r.disposition);
    check_text(r.index);
    if (r.multi_query_count < 0 || r.multi_query_count > kMaxSubQueries) abort();
    for (int i = 0; i < r.multi_query_count; ++i) {
      check_text(r.multi_queries[i]);
      check_text(r.multi_query_labels[i]);
    }
    if (r.cpu_core_count < 0 || r.cpu_core_count > kMaxRuleCpus) abort();
    if (r.affinity_mode < 0 || r.affinity_mode > 2) abort();
  }
  return 0;
}
