// Elastic worker pools and thread pinning (internal to http/, exposed for the unit tests).
//
//   Pool* p = pool_create(0, 4, 1000);      // slot 0, 4 prewarmed workers, ring of 1024
//   pool_table_add(p);
//   pool_submit(-1, fd);                     // -1: pools in turn; the worker closes fd
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

constexpr int kMaxPools = 2048;

struct Pool {
  // Guarded by mu: the ring cells and both counters.
  int* ring = nullptr;
  uint32_t capacity = 0;  // power of two
  uint32_t mask = 0;
  uint32_t enq = 0;
  uint32_t deq = 0;
  pthread_mutex_t mu;
  pthread_cond_t cv;
  // Constant after creation.
  int slot = 0;
  int max_workers = 2147483647;
  int keep_min = 1;
  // Written under mu by stop, polled without it.
  std::atomic<int> running{1};
  // Read without the mutex by the elastic rule, shutdown and start-up.
  std::atomic<int> workers{0};  // created and not yet ended
  // Workers not busy with a connection (idle or not yet started). The elastic rule grows the pool
  // when more connections queue than this, so workers held by a slow backend count as busy.
  std::atomic<int> avail{0};
  std::atomic<int> live{0};  // worker threads currently running their loop
};

// Ring capacity for a configured queue size: the smallest power of two >= it, within 1024..131072.
uint32_t pool_ring_capacity(int queue_capacity);

// Creates a pool and prewarms min(prewarm, 1024) workers (at least one is kept as minimum).
Pool* pool_create(int slot, int prewarm, int queue_capacity);
// Adds a pool to the table (start-up, single-threaded). -1 when the table is full.
int pool_table_add(Pool* p);
int pool_count();
// 0 queued, -1 refused (no pools, pool stopped, queue full).
int pool_submit(int slot, int fd);
// 0, -1 when the thread budget refuses, or pthread_create's error code.
int pool_spawn_worker(Pool* p);
// Names the thread and applies the pinning rule of the pinning list.
void pin_current_thread(int slot, const char* name);

// Process-wide worker statistics.
int pool_worker_threads();
uint32_t pool_refused_spawns();

// How long a worker above the keep-minimum waits idle before it retires (30 s), and how long stopping
// waits for busy workers (10 s). Set before the pools start; tests shorten them.
struct PoolTimings {
  int idle_retire_ms = 30000;
  int stop_wait_ms = 10000;
};
void pool_set_timings(PoolTimings t);

// What a worker runs for each descriptor (handle_connection by default; unit tests swap it).
void pool_set_handler(void (*handler)(int fd));
