// The rule actions that answer by themselves: deny, allow with a body, redirect, query,
// multi_query and exec. They fill an Answer; the caller sends it.
//
//   if (rules_run_action({path, method, cache_key, &m}, &answer)) send_answer(conn, answer);
#pragma once
#include <string_view>

#include "rules/rule_match.h"
#include "wire/answer.h"

struct ActionContext {
  std::string_view path;
  std::string_view method;
  const char* cache_key;  // nullable; generated answers are cached under it when the rule has a ttl
  const RuleMatch* match;
};

// Carries out deny / allow (with a body) / redirect / query / multi_query / exec into `out`. True
// when `out` holds the answer; false (and `out` untouched) when the action is not one of these and
// the pipeline goes on. An allow answer's body is a view of the match's response_body: keep the
// match alive until the answer is sent.
bool rules_run_action(const ActionContext& ctx, Answer* out);
