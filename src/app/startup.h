// Server start-up and shutdown: banners, core plan, every subsystem's start in order, the
// listeners, the wait for SIGINT and the shutdown sequence.
#pragma once

// Returns 0 after an orderly stop, 1 when a fatal start-up step fails.
int server_startup();
