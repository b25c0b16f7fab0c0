#include "rules/rules.h"

#include <cstring>

std::unique_ptr<RuleSet> rules_parse_text(const char*, size_t, bool) {
  return std::make_unique<RuleSet>();
}
std::unique_ptr<RuleSet> rules_default_set() {
  return std::make_unique<RuleSet>();
}
int rules_load(const char*) {
  return 0;
}
int rules_reload(const char*) {
  return -1;
}
int rules_count() {
  return 0;
}
uint64_t rules_generation() {
  return 0;
}
void rules_default_match(RuleMatch* out) {
  memset(out, 0, sizeof *out);
  strcpy(out->action, "proxy");
  out->status = 200;
  strcpy(out->disposition, "inline");
  out->range = 1;
  out->gzip = 1;
  strcpy(out->index, "index.html,index.htm");
}
void rules_match(const MatchInput&, RuleMatch* out) {
  rules_default_match(out);
}
bool rules_run_action(const ActionContext&) {
  return false;
}
bool rules_is_static_path(std::string_view) {
  return false;
}
int rules_watch_start(const char*) {
  return 0;
}
void rules_print() {}
char* rules_json() {
  return nullptr;
}
