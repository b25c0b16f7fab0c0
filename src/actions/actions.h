// The rule actions that answer by themselves: deny, allow with a body, redirect, query,
// multi_query and exec.
//
//   if (rules_run_action({fd, tls, path, method, cache_key, &m})) return;  // answered
#pragma once
#include <string_view>

#include "rules/rule_match.h"

typedef struct ssl_st SSL;

struct ActionContext {
  int fd;
  SSL* tls;
  std::string_view path;
  std::string_view method;
  const char* cache_key;  // nullable; generated answers are cached under it when the rule has a ttl
  const RuleMatch* match;
};

// Carries out deny / allow (with a body) / redirect / query / multi_query / exec. True when an answer
// was sent; false when the action is not one of these and the pipeline goes on.
bool rules_run_action(const ActionContext& ctx);
