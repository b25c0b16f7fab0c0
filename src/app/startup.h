// Server start-up and shutdown: banners, core plan, every subsystem's start in order, the
// listeners, the wait for SIGINT and the shutdown sequence.
#pragma once

// Another running server already holds the port or a shared-memory segment of this configuration:
// retrying cannot help, so the supervisor ends too.
constexpr int kExitPortTaken = 3;

// Returns 0 after an orderly stop, 1 when a fatal start-up step fails, kExitPortTaken when the
// port or one of its segments is held by another running server.
int server_startup();
