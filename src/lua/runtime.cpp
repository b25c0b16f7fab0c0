#include "lua/runtime.h"

#include <dirent.h>
#include <lua.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <system_error>
#include <unordered_map>

#include "common/clock.h"
#include "common/c_ptr.h"
#include "common/fd.h"
#include "common/json_text.h"
#include "core/config.h"
#include "lua/module.h"

namespace {

constexpr char kPathExtension[] =
    ";./quill/?.lua;./quill/core/?.lua;./quill/db/?.lua;./quill/auth/?.lua;./quill/utils/?.lua;"
    "./quill/apps/?.lua;./quill/apps/myapp/?.lua;./quill/apps/myapp/doctypes/?.lua;"
    "./quill/apps/myapp/routes/?.lua";
// The hook runs every kHookEvery instructions: one counter check per instruction, a clock read
// only every few thousand.
constexpr int kHookEvery = 4096;
// An error message longer than this is cut (the JSON body stays bounded).
constexpr size_t kMaxErrorText = 16383;

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::atomic<LuaRuntime*> g_sighup_target{nullptr};
// Runtimes are told apart by id, not address: a new one may reuse a destroyed one's address while a
// thread still holds the old one's state.
std::atomic<uint64_t> g_next_runtime_id{1};

void on_sighup(int) {
  if (LuaRuntime* rt = g_sighup_target.load(std::memory_order_relaxed)) rt->note_sighup();
}

}  // namespace

// One worker thread's Lua state. Thread-local: only its thread touches it, and its destructor closes
// the state when the thread ends (retired pool workers leave nothing behind).
struct LuaRuntime::ThreadState {
  uint64_t owner = 0;      // id of the runtime that built L (0: none)
  lua_State* L = nullptr;  // owned: closed only by close_state
  int ref = LUA_NOREF;
  uint32_t gen_seen = 0;
  bool initialized = false;
  // Allocator accounting of L (the state's allocator's user data is this record).
  size_t used = 0;
  size_t limit = 0;
  // Deadline of the running call; once passed, the hook raises on every instruction.
  int64_t deadline_ns = 0;
  int timeout_ms = 0;
  bool expired = false;
  // The JSON error body of the last failed call (error path only).
  std::string error_text;

  ThreadState() = default;
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
  ~ThreadState() { close_state(); }

  void close_state() {
    if (L != nullptr) {
      lua_sethook(L, nullptr, 0, 0);  // finalizers run without the deadline
      lua_close(L);
    }
    L = nullptr;
    ref = LUA_NOREF;
    initialized = false;
  }

  void arm(lua_State* l) {
    deadline_ns = now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    expired = false;
    lua_sethook(l, hook, LUA_MASKCOUNT, kHookEvery);
  }

  // Past the deadline the hook raises on every instruction of the state's threads it runs on, so a
  // pcall inside the application catches the error only to meet it again at its next instruction.
  static void hook(lua_State* l, lua_Debug*) {
    ThreadState* ts = *static_cast<ThreadState**>(lua_getextraspace(l));
    if (!ts->expired) {
      if (now_ns() < ts->deadline_ns) return;
      ts->expired = true;
    }
    lua_sethook(l, hook, LUA_MASKCOUNT, 1);
    luaL_error(l, "handler exceeded lua_timeout_ms (%d ms)", ts->timeout_ms);
  }

  // A failed allocation is a Lua memory error: the state stays usable after the call unwinds.
  static void* alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
    auto* ts = static_cast<ThreadState*>(ud);
    size_t old = ptr != nullptr ? osize : 0;
    if (nsize == 0) {
      free(ptr);
      ts->used -= old;
      return nullptr;
    }
    if (nsize > old && nsize - old > ts->limit - ts->used) return nullptr;
    void* p = realloc(ptr, nsize);
    if (p == nullptr) return nullptr;
    ts->used = ts->used - old + nsize;
    return p;
  }
};

namespace {

thread_local LuaRuntime::ThreadState t_lua;

int on_panic(lua_State* L) {
  const char* msg = lua_tostring(L, -1);
  std::fprintf(stderr, "❌ Lua panic: %s\n", msg ? msg : "unknown");
  return 0;  // Lua aborts
}

// Functions that would act on the whole process from one request: every worker's requests end with
// os.exit, and os.setlocale changes the locale of every thread.
int refuse_exit(lua_State* L) {
  return luaL_error(L, "os.exit is disabled: it would end the server");
}
int refuse_setlocale(lua_State* L) {
  return luaL_error(L, "os.setlocale is disabled: it would change every worker's locale");
}

// Steps of a state's set-up that can raise, run in protected mode. Arguments: main file (light
// userdata), bootstrapped (boolean). Result: the registry reference of handle_request, or nothing.
int build_protected(lua_State* L) {
  const char* main_file = static_cast<const char*>(lua_touserdata(L, 1));
  const bool bootstrapped = lua_toboolean(L, 2);
  lua_settop(L, 0);
  luaL_openlibs(L);
  luaL_requiref(L, "velkora", luaopen_velkora, 1);
  lua_pop(L, 1);

  lua_getglobal(L, "os");
  lua_pushcfunction(L, refuse_exit);
  lua_setfield(L, -2, "exit");
  lua_pushcfunction(L, refuse_setlocale);
  lua_setfield(L, -2, "setlocale");
  lua_pop(L, 1);

  lua_getglobal(L, "package");
  lua_getfield(L, -1, "path");
  const char* old = lua_tostring(L, -1);
  lua_pushfstring(L, "%s%s", old ? old : "", kPathExtension);
  lua_setfield(L, -3, "path");
  lua_pop(L, 2);

  lua_pushboolean(L, bootstrapped);
  lua_setglobal(L, "__VELKORA_BOOTSTRAPPED__");

  if (luaL_loadfile(L, main_file) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
    const char* msg = lua_tostring(L, -1);
    std::fprintf(stderr, "❌ Failed to load main.lua: %s\n", msg ? msg : "unknown");
    return 0;
  }
  lua_getglobal(L, "handle_request");
  if (!lua_isfunction(L, -1)) {
    std::fprintf(stderr, "❌ handle_request not found\n");
    return 0;
  }
  lua_pushinteger(L, luaL_ref(L, LUA_REGISTRYINDEX));
  return 1;
}

struct CallArgs {
  int ref;
  std::string_view path;
  std::string_view method;
  std::string_view body;
};

// The handler call; pushing the arguments may raise (memory), so it runs inside the protected call.
// A number result is turned into its text here, where that allocation may raise too.
int call_protected(lua_State* L) {
  const auto* a = static_cast<const CallArgs*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_rawgeti(L, LUA_REGISTRYINDEX, a->ref);
  lua_pushlstring(L, a->path.data(), a->path.size());
  lua_pushlstring(L, a->method.data(), a->method.size());
  lua_pushlstring(L, a->body.data(), a->body.size());
  lua_call(L, 3, 1);
  if (lua_type(L, -1) == LUA_TNUMBER) lua_tolstring(L, -1, nullptr);
  return 1;
}

}  // namespace

LuaRuntime::LuaRuntime(const char* main_file) : id_(g_next_runtime_id.fetch_add(1)) {
  std::snprintf(main_file_, sizeof main_file_, "%s", main_file);
}

LuaRuntime::~LuaRuntime() {
  watch_stop();
  LuaRuntime* self = this;
  g_sighup_target.compare_exchange_strong(self, nullptr);
}

int LuaRuntime::start() {
  std::printf("✅ Quill (Thread-Local mode) initialized\n");
  return 0;
}

void LuaRuntime::set_limits(const LuaLimits& limits) {
  timeout_ms_.store(limits.timeout_ms, std::memory_order_relaxed);
  memory_bytes_.store(limits.memory_bytes, std::memory_order_relaxed);
}

void LuaRuntime::watch_settings(bool enabled, int debounce_ms, const char* dir) {
  watch_enabled_ = enabled;
  watch_debounce_ms_ = debounce_ms < 50 ? 50 : debounce_ms > 10000 ? 10000 : debounce_ms;
  if (dir != nullptr) std::snprintf(watch_dir_, sizeof watch_dir_, "%s", dir);
}

void LuaRuntime::watch_start() {
  g_sighup_target.store(this, std::memory_order_relaxed);
  struct sigaction sa {};
  sa.sa_handler = on_sighup;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, nullptr);
  if (!watch_enabled_) {
    std::printf("👁️  Lua auto-reload: DISABLED (use SIGHUP to reload)\n");
    return;
  }
  if (watch_running_.load()) return;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  watch_running_.store(true);
  try {
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category());
    watcher_ = std::thread([this] { watcher_main(); });
  } catch (const std::system_error&) {
    std::fprintf(stderr, "❌ Failed to start Lua watcher thread\n");
    watch_running_.store(false);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
  }
}

void LuaRuntime::watch_stop() {
  if (!watch_running_.exchange(false)) return;
  uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) {
    // The counter cannot overflow from one write; the flag alone still ends the loop at its next event.
  }
  if (watcher_.joinable()) watcher_.join();
  ::close(wake_fd_);
  wake_fd_ = -1;
  std::printf("🛑 Lua watcher stopped\n");
  std::fflush(stdout);
}

void LuaRuntime::close() {
  if (t_lua.owner == id_) t_lua.close_state();
  bootstrapped_.store(0);
  std::printf("✅ Orrin closed\n");
  std::fflush(stdout);
}

void LuaRuntime::raise_generation(const char* cause) {
  std::printf("%s", cause);
  uint32_t old = generation_.fetch_add(1, std::memory_order_acq_rel);
  std::printf("\n🔄 Lua reload requested (generation %u → %u)\n", old, old + 1);
  std::printf("✅ Lua generation updated. Threads will reload on next request.\n");
  std::fflush(stdout);
}

bool LuaRuntime::build(ThreadState* ts) {
  ts->close_state();
  ts->owner = id_;
  ts->used = 0;
  ts->limit = memory_bytes_.load(std::memory_order_relaxed);
  ts->timeout_ms = timeout_ms_.load(std::memory_order_relaxed);
  const uint32_t gen = generation();
  lua_State* L = lua_newstate(ThreadState::alloc, ts);
  if (L != nullptr) {
    lua_atpanic(L, on_panic);
    *static_cast<ThreadState**>(lua_getextraspace(L)) = ts;
    const bool was = bootstrapped_.exchange(1, std::memory_order_acq_rel) != 0;
    ts->arm(L);  // a main file that never returns must not hold the worker either
    lua_pushcfunction(L, build_protected);
    lua_pushlightuserdata(L, main_file_);
    lua_pushboolean(L, was);
    int rc = lua_pcall(L, 2, 1, 0);
    if (rc == LUA_OK && lua_isinteger(L, -1)) {
      ts->ref = static_cast<int>(lua_tointeger(L, -1));
      lua_settop(L, 0);
      ts->L = L;
      ts->gen_seen = gen;
      ts->initialized = true;
      return true;
    }
    if (rc != LUA_OK) {
      const char* msg = lua_tostring(L, -1);
      std::fprintf(stderr, "❌ Failed to load main.lua: %s\n", msg ? msg : "unknown");
    }
    lua_settop(L, 0);
    lua_sethook(L, nullptr, 0, 0);
    lua_close(L);
  }
  std::fprintf(stderr, "❌ Failed to create Lua state\n");
  return false;
}

namespace {

LuaResult json_error(std::string& out, const char* text) {
  try {
    out.assign(text);
  } catch (const std::bad_alloc&) {
    return {LuaResultKind::kNoMemory, 500, {}};
  }
  return {LuaResultKind::kJson, 500, out};
}

// {"error":"Lua: <message escaped>"}, the message cut to kMaxErrorText bytes.
LuaResult lua_error_json(std::string& out, const char* msg, size_t len) {
  if (len > kMaxErrorText) len = kMaxErrorText;
  try {
    const std::string cut(msg, len);  // NUL-terminated for the escaper
    JsonText t(len + 32);
    t.add("{\"error\":\"Lua: ");
    t.escaped(cut.c_str());
    t.add("\"}");
    out = t.str();
  } catch (const std::bad_alloc&) {
    out.clear();
  }
  if (out.empty()) return {LuaResultKind::kNoMemory, 500, {}};
  return {LuaResultKind::kJson, 500, out};
}

}  // namespace

LuaResult LuaRuntime::handle_request(std::string_view path, std::string_view method, std::string_view body) {
  // One SIGHUP raises the generation once: the first request to take the flag raises it.
  if (sighup_.load(std::memory_order_relaxed) != 0 && sighup_.exchange(0, std::memory_order_acq_rel) != 0)
    raise_generation("\n🔄 SIGHUP received");

  ThreadState& ts = t_lua;
  if (ts.owner != id_) ts.close_state();  // a state of another runtime (tests run several)
  if (!ts.initialized) {
    if (!build(&ts)) return json_error(ts.error_text, "{\"error\":\"Lua not initialized\"}");
  } else if (uint32_t gen = generation(); ts.gen_seen != gen) {
    std::printf("🔄 Thread reloading Lua (gen %u → %u)\n", ts.gen_seen, gen);
    std::fflush(stdout);
    ts.close_state();
    if (!build(&ts)) return json_error(ts.error_text, "{\"error\":\"Lua reload failed\"}");
  }

  lua_State* L = ts.L;
  lua_settop(L, 0);  // the previous result
  CallArgs args{ts.ref, path, method, body};
  ts.timeout_ms = timeout_ms_.load(std::memory_order_relaxed);
  ts.arm(L);
  lua_pushcfunction(L, call_protected);
  lua_pushlightuserdata(L, &args);
  int rc = lua_pcall(L, 1, 1, 0);
  lua_sethook(L, ThreadState::hook, LUA_MASKCOUNT, kHookEvery);
  ts.expired = false;
  ts.deadline_ns = INT64_MAX;  // coroutines left suspended may run later only inside a new call

  if (rc != LUA_OK) {
    size_t len = 0;
    const char* msg = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &len) : nullptr;
    if (msg == nullptr) msg = "unknown", len = 7;
    LuaResult r = lua_error_json(ts.error_text, msg, len);
    lua_settop(L, 0);
    return r;
  }
  if (lua_type(L, -1) != LUA_TSTRING) {
    lua_settop(L, 0);
    return json_error(ts.error_text, "{\"error\":\"No response\"}");
  }
  // Sent from the Lua string itself, whole: it stays on the stack until this thread's next call.
  size_t len = 0;
  const char* s = lua_tolstring(L, -1, &len);
  std::string_view text(s, len);
  if (text.substr(0, 8) == "HTTP/1.1") return {LuaResultKind::kComplete, 200, text};
  return {LuaResultKind::kJson, 200, text};
}

void LuaRuntime::watcher_main() {
  constexpr uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE;
  Fd in(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (in.get() < 0) {
    std::fprintf(stderr, "❌ inotify_init failed: %s\n", std::strerror(errno));
    return;
  }
  std::unordered_map<int, std::string> dirs;  // watch descriptor -> directory path
  int top = inotify_add_watch(in.get(), watch_dir_, kMask);
  if (top < 0) {
    std::fprintf(stderr, "❌ inotify_add_watch('%s') failed: %s\n", watch_dir_, std::strerror(errno));
    return;
  }
  dirs[top] = watch_dir_;

  // Watches `dir`'s subdirectories (not hidden ones), depth first.
  auto walk = [&](auto&& self, const std::string& dir) -> void {
    CPtr<DIR, closedir> d(opendir(dir.c_str()));
    if (!d) return;
    while (dirent* e = readdir(d.get())) {
      if (e->d_name[0] == '.') continue;
      char sub[1024];
      int n = std::snprintf(sub, sizeof sub, "%s/%s", dir.c_str(), e->d_name);
      if (n < 0 || static_cast<size_t>(n) >= sizeof sub) continue;
      struct stat st;
      if (stat(sub, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      int wd = inotify_add_watch(in.get(), sub, kMask);
      if (wd < 0) continue;
      dirs[wd] = sub;
      self(self, sub);
    }
  };
  walk(walk, dirs[top]);
  std::printf("👁️  Lua watcher started (dir=%s, debounce=%dms)\n", watch_dir_, watch_debounce_ms_);
  std::fflush(stdout);

  const int64_t debounce = watch_debounce_ms_;
  int64_t last_reload = monotonic_ms() - debounce;
  int64_t due = 0;  // when a pending change raises the generation; 0: nothing pending
  alignas(inotify_event) char buf[8192];
  while (watch_running_.load()) {
    int timeout = -1;
    if (due != 0) {
      int64_t left = due - monotonic_ms();
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd p[2] = {{in.get(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = poll(p, 2, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (!watch_running_.load()) break;
    bool changed = false;
    bool failed = false;
    if (ready > 0 && (p[0].revents & POLLIN)) {
      for (;;) {
        ssize_t n = read(in.get(), buf, sizeof buf);
        if (n < 0) {
          failed = errno != EAGAIN && errno != EINTR;
          break;
        }
        if (n == 0) break;
        changed = true;
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          // A directory created (or moved in) later is watched too: new modules live there.
          if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0 &&
              ev->name[0] != '.') {
            auto it = dirs.find(ev->wd);
            if (it == dirs.end()) continue;
            std::string sub = it->second + "/" + ev->name;
            int wd = inotify_add_watch(in.get(), sub.c_str(), kMask);
            if (wd >= 0) {
              dirs[wd] = sub;
              walk(walk, sub);
            }
          }
        }
      }
    }
    if (failed) break;
    const int64_t now = monotonic_ms();
    // Changes inside the window after a reload are not lost: they raise once more when it ends.
    if (changed && due == 0) due = now - last_reload >= debounce ? now + debounce : last_reload + debounce;
    if (due != 0 && now >= due) {
      raise_generation("\n🔄 Lua change detected");
      last_reload = now;
      due = 0;
    }
  }
  inotify_rm_watch(in.get(), top);
}

LuaRuntime& lua_runtime() {
  static LuaRuntime* rt = new LuaRuntime();
  return *rt;
}

int lua_runtime_start() {
  const Config& c = cfg();
  lua_runtime().set_limits({c.lua_timeout_ms, static_cast<size_t>(c.lua_memory_mb) << 20});
  return lua_runtime().start();
}

void lua_watch_settings(int enabled, int debounce_ms, const char* dir) {
  lua_runtime().watch_settings(enabled != 0, debounce_ms, dir);
}

void lua_watch_start() {
  lua_runtime().watch_start();
}

void lua_watch_stop() {
  lua_runtime().watch_stop();
}

void lua_runtime_close() {
  lua_runtime().close();
}
