// Monotonic time for deadlines and time-outs (never moves with the wall clock).
#pragma once
#include <cstdint>
#include <ctime>

inline int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
