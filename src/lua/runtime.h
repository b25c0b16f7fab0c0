// The Lua runtime: one Lua 5.4 state per worker thread running the application's handle_request,
// rebuilt when the process-wide generation moves (SIGHUP or the directory watcher).
//
//   LuaRuntime& rt = lua_runtime();
//   LuaResult r = rt.handle_request(path, method, raw_request);   // worker thread
//   send r.body (valid until this thread's next handle_request) with status r.status
//
// A thread's state belongs to that thread alone: it is built on its first Lua request, closed by the
// same thread when the generation moves or when the thread ends. Each call runs under a deadline
// (instruction-count hook) and each state under a memory limit (its own allocator).
#pragma once
#include <atomic>
#include <cstdint>
#include <string_view>
#include <thread>

struct lua_State;

// How the pipeline sends a result.
enum class LuaResultKind : uint8_t {
  kJson,      // a JSON body (status 200 or 500) behind the server's JSON head
  kComplete,  // the application's whole answer, beginning "HTTP/1.1"
  kNoMemory,  // no result at all: the server could not build one
};

struct LuaResult {
  LuaResultKind kind;
  int status;             // for kJson
  std::string_view body;  // the Lua string on the thread's stack or the thread's error text
};

struct LuaLimits {
  int timeout_ms = 5000;
  size_t memory_bytes = size_t{64} << 20;
};

class LuaRuntime {
 public:
  // `main_file` is run by every new state ("./orrin/main.lua" for the server).
  explicit LuaRuntime(const char* main_file = "./orrin/main.lua");
  LuaRuntime(const LuaRuntime&) = delete;
  LuaRuntime& operator=(const LuaRuntime&) = delete;
  ~LuaRuntime();  // stops the watcher; states are closed by their threads

  // Start message: "✅ Quill (Thread-Local mode) initialized"; 0.
  int start();
  void set_limits(const LuaLimits& limits);
  // Debounce clamped to 50..10000 ms; `dir` == nullptr keeps the current directory.
  void watch_settings(bool enabled, int debounce_ms, const char* dir);
  // Installs the SIGHUP handler (for this instance) and, when enabled, starts the watcher thread.
  void watch_start();
  void watch_stop();
  // Closes the calling thread's state, resets the bootstrap flag and prints "✅ Orrin closed".
  void close();

  // Runs handle_request(path, method, body) on the calling thread's state. The result's body stays
  // valid until this thread's next call (or its state's close).
  LuaResult handle_request(std::string_view path, std::string_view method, std::string_view body);

  // What the SIGHUP handler does: records the signal; the next Lua request raises the generation.
  void note_sighup() { sighup_.store(1, std::memory_order_relaxed); }
  // Raises the generation by one with the console lines of a reload.
  void raise_generation(const char* cause);
  uint32_t generation() const { return generation_.load(std::memory_order_acquire); }

  // For the hook and the allocator (runtime.cpp).
  struct ThreadState;

 private:
  void watcher_main();
  bool build(ThreadState* ts);

  // Constant after construction.
  const uint64_t id_;
  char main_file_[256];
  // Written at start-up (set_limits) before workers run Lua; read by every build and call.
  std::atomic<int> timeout_ms_{5000};
  std::atomic<size_t> memory_bytes_{size_t{64} << 20};

  // Process-wide, lock-free: read by every Lua request.
  std::atomic<uint32_t> generation_{0};
  std::atomic<int32_t> bootstrapped_{0};  // 1 once a state of this runtime has been built
  std::atomic<int32_t> sighup_{0};        // set by the handler, test-and-cleared by one request

  // Watcher settings and thread: touched by the start-up thread only (settings, start, stop).
  bool watch_enabled_ = false;
  int watch_debounce_ms_ = 500;
  char watch_dir_[256] = "./orrin";
  std::atomic<bool> watch_running_{false};
  int wake_fd_ = -1;  // eventfd: watch_stop wakes the watcher's poll through it
  std::thread watcher_;
};

// The process's runtime (never destroyed: workers may still run Lua while the process exits).
LuaRuntime& lua_runtime();

// Thin calls on lua_runtime().
int lua_runtime_start();
void lua_watch_settings(int enabled, int debounce_ms, const char* dir);
void lua_watch_start();
void lua_watch_stop();
void lua_runtime_close();
