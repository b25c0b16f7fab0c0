#include "core/config.h"

#include <atomic>
#include <cstring>

namespace {
Config g_initial{};
std::atomic<Config*> g_current{&g_initial};
char g_admin_prefix[64] = "/__cv_admin__";
}  // namespace

const Config& cfg() {
  return *g_current.load(std::memory_order_acquire);
}
Config& cfg_mut() {
  return *g_current.load(std::memory_order_acquire);
}
const char* admin_prefix() {
  return g_admin_prefix;
}

void config_fill_defaults(Config& c) {
  std::memset(&c, 0, sizeof c);
  c.port = 8080;
  c.admin_port = 8082;
}
void config_defaults() {
  config_fill_defaults(cfg_mut());
}
void config_apply_line(Config&, const char*) {}
void config_load(const char*) {
  config_defaults();
}
void config_print() {}
