#include "core/config.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <deque>
#include <new>
#include <string>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/fd.h"
#include "core/config_table.h"

namespace {

// The record starts in static storage so cfg() is valid before anything runs; config_publish()
// installs heap records.
Config g_initial{};
std::atomic<Config*> g_current{&g_initial};

// Reclamation (the two-counter epoch scheme). A pin announces itself in the counter of parity epoch & 1
// before it loads anything and leaves when it ends. Freeing a retired record takes two epoch flips
// begun after its retirement, each waiting for the counter of the parity it left to drain: every
// reader that could have loaded the record was counted in one of the two. The flips advance
// without blocking (a long request must not stall a reload): each reclaim step checks whether the
// running flip has drained and starts the next one.
// The counters are striped per thread (a thread always pins and unpins in its own stripe), so the
// pins of concurrent requests never share a cache line; a flip has drained when the parity's sum over
// all stripes is zero.
std::atomic<uint32_t> g_epoch{0};
constexpr unsigned kPinStripes = 64;
struct alignas(64) PinStripe {
  std::atomic<int64_t> readers[2] = {0, 0};
};
PinStripe g_stripes[kPinStripes];
std::atomic<unsigned> g_next_stripe{0};
thread_local PinStripe* t_stripe = nullptr;

int64_t readers_of(int parity) {
  int64_t sum = 0;
  for (const PinStripe& s : g_stripes) sum += s.readers[parity].load(std::memory_order_acquire);
  return sum;
}

struct Retired {
  Config* rec;
  int flips;  // completed flips begun after the retirement
  std::chrono::steady_clock::time_point at;
};
std::mutex g_retired_mu;  // guards the four below and g_prefixes
// Oldest first, so flips never increase along it. Never destroyed: records still waiting at exit
// stay reachable (a destroyed deque would leave them to the leak checker).
std::deque<Retired>& g_retired = *new std::deque<Retired>;
int g_flip_parity = -1;    // the parity being drained, -1 when no flip runs
size_t g_flip_covers = 0;  // entries present when the running flip began
std::chrono::milliseconds g_grace{2000};

// REQUIRES: g_retired_mu held.
void reclaim_locked() {
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    if (g_flip_parity >= 0) {
      if (readers_of(g_flip_parity) != 0) return;
      for (size_t i = 0; i < g_flip_covers && i < g_retired.size(); ++i) ++g_retired[i].flips;
      g_flip_parity = -1;
    }
    while (!g_retired.empty() && g_retired.front().flips >= 2 && now - g_retired.front().at >= g_grace) {
      delete g_retired.front().rec;
      g_retired.pop_front();
    }
    if (g_retired.empty() || g_retired.back().flips >= 2) return;  // only the grace is left
    g_flip_parity = static_cast<int>(g_epoch.fetch_add(1, std::memory_order_seq_cst) & 1);
    g_flip_covers = g_retired.size();
  }
}

// The admin prefix lives outside the record and is replaced the same way: each value is an
// immutable buffer published by pointer, never rewritten under a reader (64 bytes per change).
char g_prefix_default[64] = "/__cv_admin__";
std::atomic<const char*> g_admin_prefix{g_prefix_default};
std::vector<char*>* g_prefixes = new std::vector<char*>;  // every prefix set, guarded by g_retired_mu

}  // namespace

void* Config::operator new(size_t n) {
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void Config::operator delete(void* p, size_t n) {
  if (p != nullptr) munmap(p, n);
}

const Config& cfg() {
  return *g_current.load(std::memory_order_acquire);
}
Config& cfg_mut() {
  return *g_current.load(std::memory_order_acquire);
}
ConfigPin::ConfigPin() {
  if (t_stripe == nullptr)
    t_stripe = &g_stripes[g_next_stripe.fetch_add(1, std::memory_order_relaxed) % kPinStripes];
  stripe_ = t_stripe;
  slot_ = g_epoch.load(std::memory_order_seq_cst) & 1;
  static_cast<PinStripe*>(stripe_)->readers[slot_].fetch_add(1, std::memory_order_seq_cst);
}
ConfigPin::~ConfigPin() {
  static_cast<PinStripe*>(stripe_)->readers[slot_].fetch_sub(1, std::memory_order_release);
}

void config_publish(Config* fresh) {
  Config* old = g_current.exchange(fresh, std::memory_order_seq_cst);
  std::lock_guard<std::mutex> lock(g_retired_mu);
  if (old != &g_initial) g_retired.push_back(Retired{old, 0, std::chrono::steady_clock::now()});
  reclaim_locked();
}

void config_reclaim() {
  std::lock_guard<std::mutex> lock(g_retired_mu);
  reclaim_locked();
}

size_t config_retired_count() {
  std::lock_guard<std::mutex> lock(g_retired_mu);
  return g_retired.size();
}

void config_set_retire_grace_ms(int ms) {
  std::lock_guard<std::mutex> lock(g_retired_mu);
  g_grace = std::chrono::milliseconds(ms < 0 ? 0 : ms);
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

const char* config_file_status_text(ConfigFileStatus s) {
  switch (s) {
    case ConfigFileStatus::kOk:
      return "ok";
    case ConfigFileStatus::kMissing:
      return "file not found";
    case ConfigFileStatus::kUnreadable:
      return "file cannot be read";
    case ConfigFileStatus::kNotRegular:
      return "not a regular file";
    case ConfigFileStatus::kHasNul:
      return "file holds a NUL byte (binary or half-written)";
    case ConfigFileStatus::kEmpty:
      return "file is empty";
  }
  return "?";
}

ConfigFileStatus config_read_file(const char* path, Config* out, int* lines) {
  *lines = 0;
  Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errno == ENOENT ? ConfigFileStatus::kMissing : ConfigFileStatus::kUnreadable;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return ConfigFileStatus::kUnreadable;
  if (!S_ISREG(st.st_mode)) return ConfigFileStatus::kNotRegular;
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ConfigFileStatus::kUnreadable;
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  if (text.empty()) return ConfigFileStatus::kEmpty;
  if (std::memchr(text.data(), '\0', text.size())) return ConfigFileStatus::kHasNul;

  config_fill_defaults(*out);
  // Pieces of at most 1023 characters up to and including a newline, as fgets with 1024 bytes.
  char line[1024];
  size_t pos = 0;
  while (pos < text.size()) {
    size_t n = 0;
    while (pos < text.size() && n < sizeof line - 1) {
      char ch = text[pos++];
      line[n++] = ch;
      if (ch == '\n') break;
    }
    line[n] = '\0';
    if (n && line[n - 1] == '\n') line[n - 1] = '\0';
    config_apply_line(*out, line);
    ++*lines;
  }
  return ConfigFileStatus::kOk;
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
  config_publish(fresh);
}
