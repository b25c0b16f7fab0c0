// The rule actions that answer by themselves: deny, allow with a body, redirect, query,
// multi_query and exec. Generated JSON answers are stored in the response cache under the request's
// cache key when the rule has a ttl, so repeats are answered by the pipeline's cache lookup.
#include "actions/actions.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "cache/shm_cache.h"
#include "common/c_ptr.h"
#include "core/logger.h"
#include "db/db_query.h"

extern char** environ;

namespace {

constexpr size_t kMinCachedBody = 10;

// Error answers are the plain error form, without the server lines.
void error_answer(Answer* a, int code, const char* text) {
  a->error(code, text);
  a->server_headers = false;
  a->omit_body = false;
}

// "HTTP/1.1 200 OK" + JSON body with Content-Length and the server lines; the body is set by the
// caller. Cached under the request's key when the rule has a ttl.
void json_answer(const ActionContext& ctx, Answer* a) {
  a->status(200);
  a->type("application/json");
  a->content_length();
  a->line("Connection: close");
  a->server_headers = true;
  a->omit_body = false;
  // The pipeline treats a cached body under 10 bytes as broken and sends the request to the
  // backend, so such short answers are not cached: the rule keeps answering them itself.
  std::string_view body = a->body();
  if (ctx.match->ttl > 0 && ctx.cache_key && ctx.cache_key[0] != '\0' && body.size() >= kMinCachedBody) {
    // A generated answer is labelled with its real type ("json" marks stored documents).
    CacheMeta meta = cache_meta_json(200);
    snprintf(meta.content_type, sizeof meta.content_type, "%s", "application/json");
    cache_store(ctx.cache_key, body.data(), body.size(), ctx.match->ttl, &meta);
  }
}

// The body is copied: the document dies with `obj`, before the answer is sent.
void json_object_answer(const ActionContext& ctx, json_object* obj, Answer* a) {
  const char* text = obj ? json_object_to_json_string(obj) : nullptr;
  if (!text) {
    error_answer(a, 500, "Internal error");
    return;
  }
  try {
    a->body_copy(text);
  } catch (const std::bad_alloc&) {
    error_answer(a, 500, "Internal error");
    return;
  }
  json_answer(ctx, a);
}

// The last "/"-separated segment of the path, query string included.
std::string_view last_segment(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void run_query(const ActionContext& ctx, Answer* a) {
  const RuleMatch& m = *ctx.match;
  char param[1024];
  const char* params[1];
  int count = 0;
  if (m.params[0] != '\0') {
    std::string_view seg = last_segment(ctx.path);
    size_t n = seg.size() < sizeof param - 1 ? seg.size() : sizeof param - 1;
    if (n > 0) memcpy(param, seg.data(), n);
    param[n] = '\0';
    params[0] = param;
    count = 1;
  }
  JsonPtr doc;
  DbOutcome r = db_query_outcome(m.db, m.query, params, count, &doc);
  if (r == DbOutcome::kBadInput) {
    // The client's value (not a number for an integer column, out of range, not UTF-8): a client
    // error, so that 5xx stays for faults of the server and its databases.
    error_answer(a, 400, "Invalid query parameter");
    return;
  }
  if (r != DbOutcome::kOk || !doc) {
    vk_log("Query failed (json_result is NULL)");
    error_answer(a, 500, "Query execution failed");
    return;
  }
  json_object_answer(ctx, doc.get(), a);
}

void run_multi_query(const ActionContext& ctx, Answer* a) {
  const RuleMatch& m = *ctx.match;
  JsonPtr root(json_object_new_object());
  json_object* results = json_object_new_object();  // owned by root once added
  int run = 0;
  for (int i = 0; i < kMaxSubQueries; ++i) {
    if (m.multi_queries[i][0] == '\0') continue;
    char key[64];
    if (m.multi_query_labels[i][0] != '\0') {
      snprintf(key, sizeof key, "%s", m.multi_query_labels[i]);
    } else {
      snprintf(key, sizeof key, "query_%d", i + 1);
    }
    json_object* doc = db_query(m.db, m.multi_queries[i], nullptr, 0);
    json_object_object_add(results, key, doc ? doc : json_object_new_string("error"));
    ++run;
  }
  json_object_object_add(root.get(), "status", json_object_new_string("success"));
  json_object_object_add(root.get(), "results", results);
  json_object_object_add(root.get(), "count", json_object_new_int(run));
  json_object_answer(ctx, root.get(), a);
}

// Runs the rule's command with the system shell and waits for it. The child keeps only standard
// output and error: its input is /dev/null and every other descriptor (the client socket, the
// listeners) is closed, so a command left running in the background holds no connection or
// listening socket of the server. Returns the exit status, 128 + signal for a command killed by a
// signal (the shell's convention), or -1 when the shell cannot be started.
int run_command(const char* command) {
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return -1;
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
  // The command starts with an empty signal mask and SIGPIPE at its default, whatever this worker
  // thread blocks or the process ignores (both would otherwise be inherited).
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void run_exec(const ActionContext& ctx, Answer* a) {
  const RuleMatch& m = *ctx.match;
  if (m.command[0] == '\0') {
    error_answer(a, 500, "Command execution failed");
    return;
  }
  int code = run_command(m.command);
  JsonPtr root(json_object_new_object());
  json_object_object_add(root.get(), "status", json_object_new_string("executed"));
  json_object_object_add(root.get(), "command", json_object_new_string(m.command));
  json_object_object_add(root.get(), "exit_code", json_object_new_int(code));
  json_object_answer(ctx, root.get(), a);
}

}  // namespace

bool rules_run_action(const ActionContext& ctx, Answer* out) {
  if (!ctx.match) return false;
  const RuleMatch& m = *ctx.match;
  switch (m.kind) {
    case RuleAction::kDeny:
      error_answer(out, m.status, m.message);
      return true;
    case RuleAction::kAllow:
      if (m.response_body[0] == '\0') return false;  // without a body, allow is proxy
      out->body_view(m.response_body);
      json_answer(ctx, out);
      return true;
    case RuleAction::kRedirect:
      out->status(302);
      out->line_printf("Location: %s", m.target);
      out->content_length();  // "Content-Length: 0"
      out->line("Connection: close");
      out->body_view({});
      out->server_headers = true;
      out->omit_body = false;
      return true;
    case RuleAction::kQuery:
      run_query(ctx, out);
      return true;
    case RuleAction::kMultiQuery:
      run_multi_query(ctx, out);
      return true;
    case RuleAction::kExec:
      run_exec(ctx, out);
      return true;
    case RuleAction::kProxy:
    case RuleAction::kCache:
    case RuleAction::kMysqlDirect:
    case RuleAction::kFile:
    case RuleAction::kLua:
    case RuleAction::kOther:
      return false;
  }
  return false;
}
