// Asynchronous log: vk_log() formats a line into a lock-free ring slot and returns; one writer
// thread drains the ring to the log file in batches. Callable from any thread, never blocks,
// never allocates. Before logger_start() (or after logger_stop()) lines are dropped.
//
//   logger_start("velkora.log");
//   vk_log("[POOL] pthread_create failed: %s", strerror(err));
//   logger_stop();   // drains every published line, fsyncs and closes the file
#pragma once
#include <cstddef>
#include <cstdint>

// Opens `path` for appending (created 0644) and starts the writer thread. 0 or -1.
int logger_start(const char* path);
// printf-style. The line is "[hh:mm:ss.mmm] " + text + "\n", at most 255 bytes (text cut).
void vk_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Stops the writer after it has drained the ring; result of the final close (0 when not running).
int logger_stop();

// Further files written by the same writer thread (the database query log): lines go through the
// ring like vk_log's, so the caller never waits on the disk. Opens `path` for appending (created
// with `mode`); a channel number above 0, or -1 (the error in errno). At most 7 files, kept open
// for the life of the process.
int logger_open_file(const char* path, int mode);
// Appends `len` bytes of `text` (the caller's whole line, line feed included) to the channel's file
// as one unit: a long line takes several consecutive ring slots, so it is never cut or interleaved.
// Dropped (and counted) when the logger is not running or the ring has no room.
void logger_write(int channel, const char* text, size_t len);

struct LoggerStats {
  uint64_t claimed;   // positions handed out since start
  uint64_t consumed;  // positions taken by the writer
  uint64_t dropped;   // lines refused because the ring was full
  uint64_t written;   // lines in successful batch writes while running
  uint64_t batches;   // write calls issued
};
LoggerStats logger_stats();
