// Listeners, accept paths and the elastic worker pools. Each pool is a power-of-two ring of
// descriptors under one mutex and condition variable; accept threads submit, workers run the
// connection handler. Shutdown order: the wait loop ends, every accept path is woken and has
// ended, then pools_stop may release the pools (a pool with a worker still inside is kept).
#include "http/server.h"

#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/config.h"
#include "core/logger.h"
#include "core/runtime.h"
#include "http/conn_loop.h"
#include "http/pipeline.h"
#include "http/pool.h"
#include "wire/listen.h"

namespace {

constexpr int kListenBacklog = 50000;

// Set at start-up (or by a test) before any pool exists.
PoolTimings g_timings;

// The pool table is filled at start-up before any submitter runs; entries are cleared by
// pools_stop after every accept path has ended.
Pool* g_pools[kMaxPools];
std::atomic<int> g_pool_count{0};
// The admin side reads the table while it scrapes; pools_stop raises `g_pools_closing` and waits
// until no reader is inside before it clears entries or frees a pool (seq_cst on both sides).
std::atomic<bool> g_pools_closing{false};
std::atomic<int> g_pool_readers{0};
std::atomic<uint32_t> g_rotation{0};

std::atomic<int32_t> g_worker_threads{0};
std::atomic<uint32_t> g_refused_spawns{0};
std::atomic<uint32_t> g_failed_creates{0};
std::atomic<void (*)(int)> g_handler{handle_connection};

// Pools stopped with workers still inside them; kept (never freed) so a late worker only ever
// touches live memory.
Pool* g_retired[kMaxPools];
int g_retired_count = 0;

void destroy_pool(Pool* p) {
  pthread_mutex_destroy(&p->mu);
  pthread_cond_destroy(&p->cv);
  delete[] p->ring;
  delete p;
}

// End-of-worker bookkeeping; a destructor so that it also runs when the thread is cancelled.
struct WorkerExit {
  Pool* p;
  bool locked = false;
  ~WorkerExit() {
    // Lowered before the unlock: a second idle worker timing out at the same moment then sees the
    // new count and does not retire below the keep-minimum too.
    p->workers.fetch_sub(1);
    if (locked) pthread_mutex_unlock(&p->mu);
    p->avail.fetch_sub(1);
    g_worker_threads.fetch_sub(1);
    p->live.fetch_sub(1);  // last: stop waits on it before it may free the pool
  }
};

void* worker_main(void* arg) {
  Pool* p = static_cast<Pool*>(arg);
  p->live.fetch_add(1);
  WorkerExit bye{p};
  pin_current_thread(p->slot, "vkr-worker");
  // A woken worker does not preempt the accept thread sharing its core: under load the accept
  // thread queues a run of connections and the worker drains them without a switch per request.
  sched_param sp{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &sp);

  pthread_mutex_lock(&p->mu);
  bye.locked = true;
  while (p->running.load(std::memory_order_relaxed)) {
    if (p->enq != p->deq) {
      int fd = p->ring[p->deq & p->mask];
      ++p->deq;
      p->avail.fetch_sub(1);  // busy: the growth rule must not count on this worker
      pthread_mutex_unlock(&p->mu);
      bye.locked = false;
      g_handler.load(std::memory_order_relaxed)(fd);
      p->avail.fetch_add(1);
      pthread_mutex_lock(&p->mu);
      bye.locked = true;
      continue;
    }
    // Idle. Workers above the keep-minimum wait at most the retirement time (30 s), then retire.
    if (p->workers.load() > p->keep_min) {
      timespec deadline;
      clock_gettime(CLOCK_REALTIME, &deadline);
      long ms = g_timings.idle_retire_ms;
      deadline.tv_sec += ms / 1000;
      deadline.tv_nsec += (ms % 1000) * 1000000L;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
      }
      int rc = pthread_cond_timedwait(&p->cv, &p->mu, &deadline);
      if (rc == ETIMEDOUT && p->enq == p->deq &&
          (!p->running.load(std::memory_order_relaxed) || p->workers.load() > p->keep_min))
        break;
    } else {
      pthread_cond_wait(&p->cv, &p->mu);
    }
  }
  return nullptr;  // `bye` unlocks and does the bookkeeping
}

void sigint_handler(int) {
  g_running.store(0, std::memory_order_relaxed);
}

void install_sigint() {
  struct sigaction sa {};
  sa.sa_handler = sigint_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked accept returns EINTR and sees the flag
  sigaction(SIGINT, &sa, nullptr);
}

// TCP_NODELAY and the client I/O time-outs are set once on each listener: accepted connections inherit
// them, which saves three system calls per connection. TCP_DEFER_ACCEPT: accept returns a connection
// once its first bytes arrived, so the accept thread's first peek nearly always finds the request and
// a connection rarely takes the loop round (eventfd, epoll registration, a second peek). A client
// that stays silent is still accepted after about a second (the kernel's SYN-ACK retransmit) and is
// then timed out by a loop as before.
void set_listener_options(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
  timeval tv = client_io_timeout();
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The connection waits for its request in a connection loop, not on a worker. No per-connection
// option: the answer follows the request at once and carries the ACK, so TCP_QUICKACK only cost a
// system call per connection.
void hand_over(int fd, int slot) {
  conn_admit(fd, slot, false);
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

struct AcceptArg {
  int fd;
  int core;
  int slot;
};

// Accept paths still running; the listeners are closed once they have all ended.
std::atomic<int> g_accept_threads{0};

void* accept_main(void* raw) {
  AcceptArg a = *static_cast<AcceptArg*>(raw);
  delete static_cast<AcceptArg*>(raw);
  pin_current_thread(a.slot, "vkr-accept");
  printf("🔥 Thread %d (core %d) listening on fd=%d\n", a.slot, a.core, a.fd);
  fflush(stdout);
  while (vk_running()) {
    int c = accept4(a.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      hand_over(c, a.slot);
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == ENFILE || e == EMFILE) {
      vk_log("[ACCEPT] fd limit reached: %s", strerror(e));
      sleep_ms(100);
      continue;
    }
    if (e == EBADF || e == EINVAL) break;
  }
  g_accept_threads.fetch_sub(1);
  return nullptr;
}

void* uring_main(void* raw) {
  int lfd = static_cast<int>(reinterpret_cast<intptr_t>(raw));
  io_uring ring;
  if (io_uring_queue_init(1024, &ring, 0) < 0) {
    printf("❌ io_uring init failed in thread\n");
    fflush(stdout);
    g_accept_threads.fetch_sub(1);
    return nullptr;
  }
  printf("🔥 io_uring thread started (fd=%d)\n", lfd);
  fflush(stdout);
  while (vk_running()) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr) {
      sleep_ms(1);
      continue;
    }
    io_uring_prep_accept(sqe, lfd, nullptr, nullptr, SOCK_CLOEXEC);
    io_uring_sqe_set_data64(sqe, static_cast<uint64_t>(lfd));
    io_uring_submit(&ring);
    io_uring_cqe* cqe = nullptr;
    if (io_uring_wait_cqe(&ring, &cqe) < 0) continue;
    int res = cqe->res;
    io_uring_cqe_seen(&ring, cqe);
    if (res > 0) hand_over(res, -1);
  }
  io_uring_queue_exit(&ring);
  g_accept_threads.fetch_sub(1);
  return nullptr;
}

bool start_detached(void* (*fn)(void*), void* arg) {
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&t, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

void wait_while_running() {
  while (vk_running()) sleep(1);
}

// Wakes every accept path still blocked on `fds` (shutdown makes accept fail with EINVAL), waits
// for them to end (at most 5 s), then closes the listeners.
void end_accept_paths(const int* fds, int n) {
  for (int i = 0; i < n; ++i)
    if (fds[i] >= 0) shutdown(fds[i], SHUT_RDWR);
  for (int i = 0; i < 500 && g_accept_threads.load() > 0; ++i) sleep_ms(10);
  if (g_accept_threads.load() > 0) return;  // leave the descriptors to a thread still using them
  for (int i = 0; i < n; ++i)
    if (fds[i] >= 0) close(fds[i]);
}

}  // namespace

uint32_t pool_ring_capacity(int queue_capacity) {
  uint32_t cap = 1024;
  while (static_cast<int64_t>(cap) < queue_capacity && cap < 131072) cap <<= 1;
  return cap;
}

int pool_spawn_worker(Pool* p) {
  int budget = g_thread_budget.load(std::memory_order_relaxed);
  int old = g_worker_threads.fetch_add(1);
  if (old >= budget) {
    g_worker_threads.fetch_sub(1);
    uint32_t refused = g_refused_spawns.fetch_add(1);
    if (refused % 20000 == 0)
      vk_log("[POOL] THREAD CAP reached: %d/%d (slot %d) hits=%u", g_worker_threads.load(), budget, p->slot,
             refused + 1);
    return -1;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int kb = cfg().pool_stack_size_kb;
  kb = kb < 1024 ? 1024 : (kb > 2048 ? 2048 : kb);
  size_t stack = static_cast<size_t>(kb) * 1024;
  if (stack >= static_cast<size_t>(PTHREAD_STACK_MIN)) pthread_attr_setstacksize(&attr, stack);
  // Counted before the thread runs so that a worker ending at once never sees a negative count.
  p->workers.fetch_add(1);
  p->avail.fetch_add(1);
  pthread_t t;
  int rc = pthread_create(&t, &attr, worker_main, p);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    p->workers.fetch_sub(1);
    p->avail.fetch_sub(1);
    g_worker_threads.fetch_sub(1);
    return rc;
  }
  return 0;
}

Pool* pool_create(int slot, int prewarm, int queue_capacity) {
  Pool* p = new (std::nothrow) Pool;
  if (p == nullptr) return nullptr;
  p->capacity = pool_ring_capacity(queue_capacity);
  p->mask = p->capacity - 1;
  p->ring = new (std::nothrow) int[p->capacity]();
  if (p->ring == nullptr) {
    delete p;
    return nullptr;
  }
  p->slot = slot;
  p->keep_min = prewarm < 1 ? 1 : prewarm;
  pthread_mutex_init(&p->mu, nullptr);
  pthread_cond_init(&p->cv, nullptr);
  int n = prewarm < 1024 ? prewarm : 1024;
  pthread_mutex_lock(&p->mu);
  for (int i = 0; i < n; ++i)
    if (pool_spawn_worker(p) != 0) break;
  pthread_mutex_unlock(&p->mu);
  return p;
}

int pool_table_add(Pool* p) {
  int n = g_pool_count.load();
  if (n >= kMaxPools) return -1;
  g_pools[n] = p;
  g_pool_count.store(n + 1, std::memory_order_release);
  return 0;
}

int pool_count() {
  return g_pool_count.load(std::memory_order_acquire);
}

int pool_submit(int slot, int fd) {
  int count = g_pool_count.load(std::memory_order_acquire);
  if (count <= 0) return -1;
  if (slot < 0)
    slot =
        static_cast<int>(g_rotation.fetch_add(1, std::memory_order_relaxed) % static_cast<uint32_t>(count));
  Pool* p = g_pools[slot % count];
  if (p == nullptr || !p->running.load(std::memory_order_relaxed)) return -1;
  pthread_mutex_lock(&p->mu);
  if (!p->running.load(std::memory_order_relaxed) || p->enq - p->deq >= p->capacity) {
    pthread_mutex_unlock(&p->mu);
    return -1;
  }
  p->ring[p->enq & p->mask] = fd;
  ++p->enq;
  if (cfg().pool_elastic_enabled && static_cast<int>(p->enq - p->deq) > p->avail.load() &&
      p->workers.load() < p->max_workers) {
    int rc = pool_spawn_worker(p);
    if (rc > 0 && g_failed_creates.fetch_add(1) % 1000 == 0)
      vk_log("[POOL] pthread_create failed: %s", strerror(rc));
  }
  pthread_mutex_unlock(&p->mu);
  // Signalled after the unlock: a woken worker then never blocks again on the mutex still held here.
  pthread_cond_signal(&p->cv);
  return 0;
}

void pin_current_thread(int slot, const char* name) {
  pthread_setname_np(pthread_self(), name);
  PinningList& pl = pinning_list();
  if (!pl.enabled || slot < 0 || pl.count <= 0) return;
  int cpu = pl.cpus[slot % pl.count];
  cpu_set_t set;
  CPU_ZERO(&set);
  if (pl.strict) {
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
  } else {
    for (int i = 0; i < pl.count; ++i)
      if (pl.cpus[i] >= 0 && pl.cpus[i] < CPU_SETSIZE) CPU_SET(pl.cpus[i], &set);
  }
  int rc = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  if (rc == 0) {
    pl.pinned_ok.fetch_add(1);
    return;
  }
  if (pl.pinned_fail.fetch_add(1) < 8)
    fprintf(stderr, "❌ [AFFINITY] %s slot %d -> cpu %d failed: %s\n", name, slot, cpu, strerror(rc));
  vk_log("[AFFINITY] %s slot %d -> cpu %d failed: %s", name, slot, cpu, strerror(rc));
}

int pool_worker_threads() {
  return g_worker_threads.load();
}
uint32_t pool_refused_spawns() {
  return g_refused_spawns.load();
}
void pool_set_handler(void (*handler)(int fd)) {
  g_handler.store(handler ? handler : handle_connection);
}

int pool_stats_snapshot(PoolStat* out, int cap) {
  g_pool_readers.fetch_add(1);
  int n = 0;
  if (!g_pools_closing.load()) {
    int count = g_pool_count.load();
    for (int i = 0; i < count && n < cap; ++i) {
      const Pool* p = g_pools[i];
      if (p == nullptr) continue;
      int workers = p->workers.load(std::memory_order_relaxed);
      int waiting = p->avail.load(std::memory_order_relaxed);
      int busy = workers - waiting;
      out[n++] = PoolStat{p->slot, workers, busy < 0 ? 0 : (busy > workers ? workers : busy)};
    }
  }
  g_pool_readers.fetch_sub(1);
  return n;
}

int pools_start(int pool_count_wanted, int prewarm_total) {
  g_pools_closing.store(false);
  pipeline_configure(cfg().ddos_enabled != 0);
  int pools = pool_count_wanted < 1 ? 1 : (pool_count_wanted > kMaxPools ? kMaxPools : pool_count_wanted);
  int total = prewarm_total < 1 ? 1 : prewarm_total;
  int per_pool = (total + pools - 1) / pools;
  printf("🔧 Prewarm distribution: %d total → %d per pool (×%d pools)\n", total, per_pool, pools);
  int started = 0;
  for (int i = 0; i < pools; ++i) {
    Pool* p = pool_create(i, per_pool, cfg().pool_queue_capacity);
    if (p == nullptr || pool_table_add(p) != 0) {
      if (p != nullptr) {
        pthread_mutex_lock(&p->mu);
        p->running.store(0);
        pthread_cond_broadcast(&p->cv);
        pthread_mutex_unlock(&p->mu);
      }
      fprintf(stderr, "❌ Failed to create worker pools\n");
      return -1;
    }
    started += p->workers.load();
  }
  PinningList& pl = pinning_list();
  if (pl.enabled) {
    for (int i = 0; i < 200 && pl.pinned_ok.load() + pl.pinned_fail.load() < started; ++i) sleep_ms(10);
    printf("📌 Worker pinning: ok=%d fail=%d of %d prewarmed workers (%s)\n", pl.pinned_ok.load(),
           pl.pinned_fail.load(), started, pl.strict ? "strict: 1 thread = 1 core" : "core-set");
  }
  const Config& c = cfg();
  printf("✅ Worker pools: %d (max %d), prewarm=%d, max_total=%d, queue=%d, elastic=%s, stack=%dKB\n", pools,
         c.pool_max_pools, c.pool_prewarm, c.pool_max_threads_total, c.pool_queue_capacity,
         c.pool_elastic_enabled ? "ON" : "OFF", c.pool_stack_size_kb);
  fflush(stdout);
  return 0;
}

void pools_stop() {
  g_pools_closing.store(true);
  while (g_pool_readers.load() != 0) sleep_ms(1);
  int count = g_pool_count.load();
  for (int i = 0; i < count; ++i) {
    Pool* p = g_pools[i];
    if (p == nullptr) continue;
    pthread_mutex_lock(&p->mu);
    p->running.store(0);
    pthread_cond_broadcast(&p->cv);
    pthread_mutex_unlock(&p->mu);
    for (int k = 0; k < g_timings.stop_wait_ms / 10 && p->live.load() > 0; ++k) sleep_ms(10);
    pthread_mutex_lock(&p->mu);
    for (uint32_t pos = p->deq; pos != p->enq; ++pos) conn_close(p->ring[pos & p->mask]);
    p->deq = p->enq;
    pthread_mutex_unlock(&p->mu);
    g_pools[i] = nullptr;
    // A worker can still be inside its handler after the stop wait: keep its pool alive.
    if (p->live.load() > 0 || p->workers.load() > 0) {
      if (g_retired_count < kMaxPools) g_retired[g_retired_count++] = p;
    } else {
      destroy_pool(p);
    }
  }
  g_pool_count.store(0);
}

void pool_set_timings(PoolTimings t) {
  g_timings = t;
}

int http_listen_and_wait(int first_fd, bool reuseport, int listener_count, void (*start_admin)()) {
  const Config& c = cfg();
  if (conn_loops_start(pool_count()) != 0)
    vk_log("[POOL] connection loops unavailable: workers wait for requests");
  if (reuseport) {
    close(first_fd);
    int n = listener_count < 1 ? 1 : (listener_count > kMaxPools ? kMaxPools : listener_count);
    std::vector<int> fds(static_cast<size_t>(n), -1);
    PinningList& pl = pinning_list();
    for (int i = 0; i < n; ++i) {
      int fd = open_listener(INADDR_ANY, c.port, kListenBacklog,
                             {.reuseport = true, .prepare = set_listener_options}, "");
      if (fd < 0) continue;
      int core = pl.count > 0 ? pl.cpus[i % pl.count] : i;
      g_accept_threads.fetch_add(1);
      if (!start_detached(accept_main, new AcceptArg{fd, core, i})) {
        g_accept_threads.fetch_sub(1);
        close(fd);
        continue;
      }
      fds[i] = fd;
      printf("✅ Socket %d created (fd=%d, core=%d)\n", i + 1, fd, core);
    }
    g_listener_options_inherited.store(true);
    printf("✅ SO_REUSEPORT enabled with %d threads\n", n);
    printf("Ready! (Ctrl+C to stop)\n");
    fflush(stdout);
    install_sigint();
    if (start_admin) start_admin();
    wait_while_running();
    end_accept_paths(fds.data(), n);
    conn_loops_stop();
    return 0;
  }

  set_listener_options(first_fd);
  if (bind_and_listen(first_fd, INADDR_ANY, c.port, kListenBacklog, "") != 0) return 1;
  g_listener_options_inherited.store(true);
  printf("Listening on port %d (single socket mode)\n", c.port);
  printf("Admin server on port %d\n", c.admin_port);
  printf("Admin prefix: %s\n", admin_prefix());
  printf("Ready! (Ctrl+C to stop)\n");
  fflush(stdout);
  install_sigint();
  if (start_admin) start_admin();
  io_uring probe;
  if (io_uring_queue_init(1024, &probe, 0) == 0) {
    io_uring_queue_exit(&probe);
    printf("✅ io_uring initialized, using async accept\n");
    fflush(stdout);
    g_accept_threads.fetch_add(1);
    if (!start_detached(uring_main, reinterpret_cast<void*>(static_cast<intptr_t>(first_fd))))
      g_accept_threads.fetch_sub(1);
    wait_while_running();
    end_accept_paths(&first_fd, 1);
    conn_loops_stop();
    return 0;
  }
  printf("⚠️ io_uring init failed, using epoll\n");
  fflush(stdout);
  while (vk_running()) {
    int fd = accept4(first_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    hand_over(fd, -1);
  }
  close(first_fd);
  conn_loops_stop();
  return 0;
}
