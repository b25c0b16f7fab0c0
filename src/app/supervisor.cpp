#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/cli.h"
#include "app/startup.h"
#include "core/logger.h"
#include "lua/runtime.h"

namespace {

// The server being supervised (0 between runs) and the stop request: written by the signal
// handler and the loop; lock-free atomics are async-signal-safe.
std::atomic<pid_t> g_child{0};
std::atomic<int> g_stop_signal{0};

// SIGTERM or SIGINT to the supervisor ends its server too, so no orphan keeps serving the port;
// the supervisor then leaves instead of restarting it.
void forward_stop(int sig) {
  g_stop_signal.store(sig);
  pid_t child = g_child.load();
  if (child > 0) kill(child, sig);
}

void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = forward_stop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// In the new server process: the server's own handlers replace the supervisor's, and the kernel
// sends SIGTERM should the supervisor die (even by SIGKILL, which cannot be forwarded).
void become_server(pid_t supervisor) {
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != supervisor) _exit(1);  // the supervisor died before the request took effect
}

}  // namespace

int supervisor_run(int argc, char** argv) {
  install_stop_handlers();
  const pid_t self = getpid();
  for (;;) {
    std::fflush(nullptr);  // the child must not repeat buffered output
    pid_t pid = fork();
    if (pid < 0) {
      std::printf("❌ Fork failed: %s\n", std::strerror(errno));
      return 1;
    }
    if (pid == 0) {
      become_server(self);
      int rc = child_main(argc, argv);
      // Server threads still run: leave without static destructors.
      std::fflush(nullptr);
      _exit(rc);
    }
    g_child.store(pid);
    // A stop that came between the fork and the store found no server to forward to.
    if (int sig = g_stop_signal.load()) kill(pid, sig);
    int status = 0;
    pid_t got;
    do {
      got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);  // the child is still there: keep waiting for it
    g_child.store(0);
    if (got < 0) continue;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      std::printf("✅ Server exited cleanly\n");
      lua_watch_stop();
      lua_runtime_close();
      logger_stop();
      std::fflush(nullptr);
      return 0;
    }
    if (int sig = g_stop_signal.load()) {
      std::printf("🛑 Server stopped (%s)\n", strsignal(sig));
      std::fflush(nullptr);
      return 0;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExitPortTaken) return kExitPortTaken;
    std::printf("🔄 Server crashed (PID: %d)! Restarting in 2 seconds...\n", static_cast<int>(pid));
    std::fflush(stdout);
    sleep(2);
    if (g_stop_signal.load()) return 0;  // asked to stop during the pause
  }
}
