/*
 * Answers the admin server's own routes with a page read from disk or with JSON built from live
 * state. Where a body can fail to be built, it is built first and status 200 is set afterwards, so
 * that a failed allocation or an empty report can still become a 500. The handlers ignore the
 * request and return 0 even for an error, because the error already sits in the answer.
 */
#include "admin/endpoints.h"

#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "cache/shm_cache.h"
#include "common/c_ptr.h"
#include "core/config.h"
#include "core/runtime.h"
#include "upstream/upstream.h"

namespace {

constexpr size_t kConfigCap = 16384;  // the /config document is cut there

// A body of `n` bytes to fill; false when memory cannot be had (the route answers 500 then).
bool sized(std::string* s, size_t n) {
  try {
    s->resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

int admin_page(const EndpointRequest&, Answer* a) {
  static constexpr std::string_view kMissing =
      "<html><body><h1>⚡ Corvane Admin</h1><p>web_admin.html not found.</p></body></html>";
  FilePtr f(fopen("web_admin.html", "rb"));
  if (!f) {
    a->status(200);
    a->type("text/html");
    a->body_view(kMissing);
    return 0;
  }
  long size = -1;
  // The size stays -1 when the seek fails, and ftell gives -1 on its own errors; both end in the
  // 500 below. Without the rewind, fread would start at the end and get nothing.
  if (fseek(f.get(), 0, SEEK_END) == 0) size = ftell(f.get());
  rewind(f.get());
  std::string body;
  if (size < 0 || !sized(&body, static_cast<size_t>(size))) {
    a->error(500, "Memory error");
    return 0;
  }
  body.resize(fread(body.data(), 1, body.size(), f.get()));  // a file cut meanwhile sends what was read
  a->status(200);
  a->type("text/html");
  a->content_length();
  a->body_string(std::move(body));
  return 0;
}

int admin_stats(const EndpointRequest&, Answer* a) {
  RequestStats s = stats_snapshot();
  // Without the test, zero requests would give 0/0, which prints as nan and is not valid JSON. 30
  // hits of 120 requests give 25.00.
  double hit_rate = s.total_requests
                        ? static_cast<double>(s.cache_hits) / static_cast<double>(s.total_requests) * 100.0
                        : 0.0;
  a->status(200);
  a->type("application/json");
  a->body_printf(
      "{\n  \"total_requests\": %lu,\n  \"cache_hits\": %lu,\n  \"cache_misses\": %lu,\n"
      "  \"hit_rate\": %.2f,\n  \"cache_entries\": %u\n}\n",
      static_cast<unsigned long>(s.total_requests), static_cast<unsigned long>(s.cache_hits),
      static_cast<unsigned long>(s.cache_misses), hit_rate, static_cast<unsigned>(cache_count()));
  return 0;
}

int admin_config(const EndpointRequest&, Answer* a) {
  std::string body;
  if (!sized(&body, kConfigCap)) {
    a->error(500, "Memory error");
    return 0;
  }
  body.resize(config_json(body.data(), body.size()));
  a->status(200);
  a->type("application/json");
  a->body_string(std::move(body));
  return 0;
}

int admin_backends(const EndpointRequest&, Answer* a) {
  std::string body = upstream_report_json();
  if (body.empty()) {
    a->error(500, "Memory error");
    return 0;
  }
  a->status(200);
  a->type("application/json");
  a->content_length();
  a->body_string(std::move(body));
  return 0;
}
