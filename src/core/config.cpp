#include "core/config.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/config_table.h"

namespace {

// The record starts in static storage so cfg() is valid before anything runs; config_load()
// publishes heap records. Retired records are never freed: reloads are rare, and a reader may
// hold a reference across a reload.
Config g_initial{};
std::atomic<Config*> g_current{&g_initial};
std::mutex g_retired_mu;                                     // guards g_retired and g_prefixes
std::vector<Config*>* g_retired = new std::vector<Config*>;  // never freed: see above

// The admin prefix lives outside the record and is replaced the same way: each value is an
// immutable buffer published by pointer, never rewritten under a reader.
char g_prefix_default[64] = "/__cv_admin__";
std::atomic<const char*> g_admin_prefix{g_prefix_default};
std::vector<char*>* g_prefixes = new std::vector<char*>;  // every prefix set, guarded by g_retired_mu

}  // namespace

const Config& cfg() {
  return *g_current.load(std::memory_order_acquire);
}
Config& cfg_mut() {
  return *g_current.load(std::memory_order_acquire);
}
const char* admin_prefix() {
  return g_admin_prefix.load(std::memory_order_acquire);
}

void config_set_admin_prefix(const char* v) {
  // Each new prefix gets its own buffer; the old one stays valid for readers that hold it.
  char* buf = new char[64];
  config_keys::copy_text(buf, 64, v);
  {
    std::lock_guard<std::mutex> lock(g_retired_mu);
    g_prefixes->push_back(buf);
  }
  g_admin_prefix.store(buf, std::memory_order_release);
  std::printf("✅ Admin prefix set to: %s\n", buf);
}

// Every key's default goes through the key's own reader, as if a file had written it.
void config_fill_defaults(Config& c) {
  std::memset(&c, 0, sizeof c);
  for (const config_keys::KeyRow& r : config_keys::table())
    if (r.def) config_keys::apply(c, r, "", r.def);
  config_keys::lists_fill_defaults(c);
}

void config_defaults() {
  config_fill_defaults(cfg_mut());
}

void config_apply_line(Config& c, const char* line) {
  char buf[1100];
  config_keys::copy_text(buf, line);
  if (char* hash = std::strchr(buf, '#')) *hash = '\0';
  const char* p = buf;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (!*p) return;

  // KEY, blanks, "=", blanks, VALUE: the key ends at the first blank, so "port= 1" is no match.
  char key[256], value[512];
  if (std::sscanf(p, "%255s = %511[^\n]", key, value) != 2) return;

  const char* rest = nullptr;
  if (const config_keys::KeyRow* r = config_keys::find(key, &rest)) config_keys::apply(c, *r, rest, value);
}

void config_load(const char* path) {
  Config* fresh = new Config;
  config_fill_defaults(*fresh);
  FILE* f = path ? std::fopen(path, "r") : nullptr;
  if (!f) {
    std::printf("⚠️ Config file '%s' not found, using defaults\n", path ? path : "(null)");
  } else {
    // Chunks of at most 1023 characters: a longer line is read as several lines.
    char line[1024];
    int count = 0;
    while (std::fgets(line, sizeof line, f)) {
      size_t n = std::strlen(line);
      if (n && line[n - 1] == '\n') line[n - 1] = '\0';
      config_apply_line(*fresh, line);
      ++count;
    }
    std::fclose(f);
    std::printf("✅ Config loaded from: %s (%d lines)\n", path, count);
  }
  Config* old = g_current.exchange(fresh, std::memory_order_acq_rel);
  if (old != &g_initial) {
    std::lock_guard<std::mutex> lock(g_retired_mu);
    g_retired->push_back(old);
  }
}
