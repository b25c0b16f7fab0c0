#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/cli.h"
#include "core/logger.h"

int supervisor_run(int argc, char** argv) {
  for (;;) {
    std::fflush(nullptr);  // the child must not repeat buffered output
    pid_t pid = fork();
    if (pid < 0) {
      std::printf("❌ Fork failed: %s\n", std::strerror(errno));
      return 1;
    }
    if (pid == 0) {
      int rc = child_main(argc, argv);
      // Server threads still run: leave without static destructors.
      std::fflush(nullptr);
      _exit(rc);
    }
    int status = 0;
    pid_t got;
    do {
      got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);  // the child is still there: keep waiting for it
    if (got < 0) continue;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      std::printf("✅ Server exited cleanly\n");
      logger_stop();
      std::fflush(nullptr);
      return 0;
    }
    std::printf("🔄 Server crashed (PID: %d)! Restarting in 2 seconds...\n", static_cast<int>(pid));
    std::fflush(stdout);
    sleep(2);
  }
}
