// Asynchronous log: vk_log() formats a line into a lock-free ring slot and returns; one writer
// thread drains the ring to the log file in batches. Callable from any thread, never blocks.
// Before logger_start() (or after logger_stop()) lines are dropped.
//
//   logger_start("velkora.log");
//   vk_log("[POOL] grew to %d threads", n);
//   logger_stop();   // drains what was published, then closes the file
#pragma once

// Opens `path` for appending and starts the writer thread. 0 on success, -1 on failure.
int logger_start(const char* path);
// printf-style; prefixes "[hh:mm:ss.mmm] " and adds a newline when the text lacks one.
void vk_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Stops the writer after it has drained the ring. 0 on success, -1 when not running.
int logger_stop();
