#include "core/reload.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/fd.h"
#include "core/config.h"

namespace {

constexpr const char* kConfigName = "velkora.conf";

// Reloads come from the watcher thread, the admin thread and Lua; one at a time, so a record is
// never built from two files and the engine steps never interleave.
std::mutex g_reload_mu;
ReloadHooks g_hooks;  // GUARDED_BY(g_reload_mu)
std::atomic<unsigned> g_reload_count{0};

// Watcher. Settings are written by config_watcher_start before the thread exists.
int g_debounce_ms = 1000;
bool g_watch_enabled = false;
std::atomic<int32_t> g_running{0};
std::atomic<int> g_wake_fd{-1};  // eventfd: written by the SIGHUP handler and by the stop
std::atomic<int> g_sighup{0};
std::atomic<bool> g_stop{false};
std::thread g_thread;
struct sigaction g_prev_sighup;  // the handler config_sighup_chain found, called after ours
std::atomic<bool> g_have_prev{false};

void wake() {
  int fd = g_wake_fd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t r = write(fd, &one, sizeof one);
  (void)r;
}

// Async-signal-safe: atomics, write(2), and the previous handler.
void on_sighup(int sig) {
  const int saved = errno;
  g_sighup.store(1, std::memory_order_relaxed);
  wake();
  if (g_have_prev.load(std::memory_order_relaxed)) {
    if (g_prev_sighup.sa_flags & SA_SIGINFO) {
      if (g_prev_sighup.sa_sigaction) g_prev_sighup.sa_sigaction(sig, nullptr, nullptr);
    } else if (g_prev_sighup.sa_handler != SIG_DFL && g_prev_sighup.sa_handler != SIG_IGN) {
      g_prev_sighup.sa_handler(sig);
    }
  }
  errno = saved;
}

void install_sighup(struct sigaction* prev) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_sighup;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, prev);
}

// True when the buffer holds an event about velkora.conf (or an overflow, which may hide one).
bool names_config(const char* buf, ssize_t len) {
  for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= len;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    if (ev->mask & IN_Q_OVERFLOW) return true;
    if (ev->len && std::strcmp(ev->name, kConfigName) == 0) return true;
    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
  }
  return false;
}

// The directory is watched, not the file: a save that replaces the file by rename arrives as a
// moved-in (or created) name, and the watch outlives any number of such saves. Events inside the
// debounce are coalesced into one reload at its end; an event during a reload starts the next
// window, so the file's last state is always loaded.
constexpr int kReclaimPollMs = 100;  // how often retired records are looked at while there are any

void watch_loop() {
  pthread_setname_np(pthread_self(), "vkr-config");
  Fd ino;
  if (g_watch_enabled) {
    ino.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (ino.get() < 0) {
      std::fprintf(stderr, "❌ inotify_init failed: %s\n", std::strerror(errno));
    } else if (inotify_add_watch(ino.get(), ".", IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
      std::fprintf(stderr, "❌ inotify_add_watch('%s') failed: %s\n", kConfigName, std::strerror(errno));
      ino.reset();
    } else {
      std::printf("👁️  Config watcher started (%s, debounce=%dms)\n", kConfigName, g_debounce_ms);
      std::fflush(stdout);
    }
  }
  alignas(inotify_event) char buf[4096];
  int64_t due = -1;  // end of the running debounce window, -1 when none
  while (!g_stop.load(std::memory_order_acquire)) {
    pollfd fds[2] = {{g_wake_fd.load(), POLLIN, 0}, {ino.get(), POLLIN, 0}};
    int timeout = -1;
    if (due >= 0) {
      int64_t left = due - monotonic_ms();
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    // Replaced records are freed here once their grace has passed, also when no event follows.
    if (config_retired_count() > 0 && (timeout < 0 || timeout > kReclaimPollMs)) timeout = kReclaimPollMs;
    int n = poll(fds, ino.get() >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      ssize_t r = read(fds[0].fd, &v, sizeof v);
      (void)r;
      if (g_stop.load(std::memory_order_acquire)) break;
      if (g_sighup.exchange(0, std::memory_order_acq_rel)) {
        std::printf("\n🔄 Config reload requested (SIGHUP)\n");
        config_reload();
      }
    }
    if (n > 0 && ino.get() >= 0 && (fds[1].revents & POLLIN)) {
      for (;;) {
        ssize_t len = read(ino.get(), buf, sizeof buf);
        if (len <= 0) break;
        if (due < 0 && names_config(buf, len)) due = monotonic_ms() + g_debounce_ms;
      }
    }
    if (due >= 0 && monotonic_ms() >= due) {
      due = -1;
      std::printf("\n🔄 Config file changed — reloading...\n");
      config_reload();
    }
    config_reclaim();
  }
}

}  // namespace

void config_reload_set_hooks(const ReloadHooks& hooks) {
  std::lock_guard<std::mutex> lock(g_reload_mu);
  g_hooks = hooks;
}

unsigned config_reload_count() {
  return g_reload_count.load(std::memory_order_acquire);
}

int config_reload() {
  std::lock_guard<std::mutex> lock(g_reload_mu);
  const ConfigPin pin;
  std::printf("🔄 Reloading config from %s...\n", kConfigName);
  std::unique_ptr<Config> fresh(new Config);
  int lines = 0;
  const ConfigFileStatus st = config_read_file(kConfigName, fresh.get(), &lines);
  if (st != ConfigFileStatus::kOk) {
    // A missing or half-written file must not reset the admin secret and the backend to defaults.
    std::fprintf(stderr, "❌ Config reload failed: %s: %s — keeping the running configuration\n", kConfigName,
                 config_file_status_text(st));
    std::fflush(stdout);
    g_reload_count.fetch_add(1, std::memory_order_release);
    return -1;
  }
  std::printf("✅ Config loaded from: %s (%d lines)\n", kConfigName, lines);
  if (g_hooks.prepare) g_hooks.prepare(*fresh);
  config_publish(fresh.release());
  // Wake the watcher: it frees the retired record after its grace.
  if (int fd = g_wake_fd.load(std::memory_order_relaxed); fd >= 0) {
    uint64_t one = 1;
    ssize_t w = write(fd, &one, sizeof one);
    (void)w;
  }
  if (g_hooks.published) g_hooks.published();
  if (g_hooks.routes_reset) g_hooks.routes_reset();
  if (g_hooks.loaded_reset) g_hooks.loaded_reset();  // prints "✅ Persistence loaded flags reset"
  const Config& c = cfg();
  if (c.ft_enabled && g_hooks.reload_indexes) g_hooks.reload_indexes(c);
  std::printf("✅ Config reloaded successfully\n");
  std::fflush(stdout);
  g_reload_count.fetch_add(1, std::memory_order_release);
  return 0;
}

void config_watcher_start(int enabled, int debounce_ms) {
  if (g_thread.joinable()) return;
  int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  g_wake_fd.store(efd, std::memory_order_relaxed);
  install_sighup(nullptr);
  std::printf("✅ SIGHUP handler installed\n");
  g_debounce_ms = debounce_ms < 100 ? 100 : debounce_ms > 10000 ? 10000 : debounce_ms;
  g_watch_enabled = enabled != 0;
  if (!g_watch_enabled) std::printf("👁️  Config auto-reload: DISABLED (use SIGHUP or /reload)\n");
  g_stop.store(false, std::memory_order_release);
  if (g_watch_enabled) g_running.store(1, std::memory_order_release);
  try {
    g_thread = std::thread(watch_loop);
  } catch (const std::system_error&) {
    std::fprintf(stderr, "❌ Failed to start config watcher thread\n");
    g_running.store(0, std::memory_order_release);
  }
}

void config_sighup_chain() {
  struct sigaction prev;
  std::memset(&prev, 0, sizeof prev);
  sigaction(SIGHUP, nullptr, &prev);
  if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler == on_sighup) return;
  g_have_prev.store(false, std::memory_order_relaxed);
  g_prev_sighup = prev;
  g_have_prev.store(true, std::memory_order_relaxed);
  install_sighup(nullptr);
}

void config_watcher_stop() {
  if (!g_thread.joinable()) return;
  g_stop.store(true, std::memory_order_release);
  wake();
  g_thread.join();
  g_running.store(0, std::memory_order_release);
}
