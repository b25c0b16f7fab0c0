// Async logger: a ring of 2^20 fixed 256-byte slots, filled by any thread, drained by one writer.
//
// Publication: a caller reserves position p by advancing the claim counter (a CAS that refuses
// when the ring is full, so a refused line never holds a position), fills slot p % 2^20, then
// stores p + 1 into that slot's sequence word with release order. The writer takes position p
// only after it reads seq == p + 1 with acquire order, so it never sees a half-written line.
// Positions are taken in claim order; the consumed counter moves only after a whole pass.
#include "core/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr uint64_t kSlots = 1u << 20;
constexpr size_t kSlotSize = 256;
constexpr size_t kBatchBytes = 65472;
constexpr int kBatchLines = 100;

// Reserved once for the life of the process on the first start; pages are touched only as
// slots are used, so an idle logger costs address space, not memory.
char* g_ring = nullptr;
std::atomic<uint64_t>* g_seq = nullptr;  // per slot: position + 1 of the line it holds
uint8_t* g_chan = nullptr;               // per slot: the file it goes to (0 = the log file)

// Channel files of logger_open_file; index 0 is unused (g_fd is channel 0). Set before their
// channel number is handed out, constant after.
constexpr int kChannels = 8;
int g_chan_fd[kChannels] = {-1, -1, -1, -1, -1, -1, -1, -1};
std::atomic<int> g_chan_count{1};

// Callers hammer the claim counter; the writer owns the consumed counter. Separate lines keep
// the writer's stores from invalidating the callers' line.
alignas(64) std::atomic<uint64_t> g_claim{0};
alignas(64) std::atomic<uint64_t> g_consumed{0};
alignas(64) std::atomic<uint64_t> g_dropped{0};
std::atomic<uint64_t> g_written{0};  // writer-only statistics
std::atomic<uint64_t> g_batches{0};
// Read by every caller, written at start/stop and once a second.
alignas(64) std::atomic<int32_t> g_running{0};
std::atomic<long> g_utc_offset{0};  // seconds east of UTC, refreshed by the writer

int g_fd = -1;
char g_path[512];
pthread_t g_writer;

// localtime_r takes a process-wide lock; callers use the offset the writer keeps current.
void refresh_utc_offset() {
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm)) g_utc_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
}

struct Batch {
  char buf[kBatchBytes];
  size_t bytes = 0;
  int lines = 0;
  uint8_t channel = 0;  // the file the bytes go to
};

void flush(Batch& b, bool count) {
  if (b.bytes == 0) return;
  ssize_t n = write(b.channel == 0 ? g_fd : g_chan_fd[b.channel], b.buf, b.bytes);
  g_batches.fetch_add(1, std::memory_order_relaxed);
  // A failed or short write is not retried: the batch is lost, the writer goes on.
  if (count && n == static_cast<ssize_t>(b.bytes)) g_written.fetch_add(b.lines, std::memory_order_relaxed);
  b.bytes = 0;
  b.lines = 0;
}

// Appends the line at position p once its writer has published it.
void take(Batch& b, uint64_t p, bool count) {
  size_t slot = p & (kSlots - 1);
  while (g_seq[slot].load(std::memory_order_acquire) != p + 1) sched_yield();
  const char* line = g_ring + slot * kSlotSize;
  // A slot filled to its last byte has no terminator: the next one goes on with the same line.
  size_t len = strnlen(line, kSlotSize);
  uint8_t channel = g_chan[slot];
  if (channel != b.channel) {
    flush(b, count);
    b.channel = channel;
  }
  if (b.bytes + len > kBatchBytes) flush(b, count);
  std::memcpy(b.buf + b.bytes, line, len);
  b.bytes += len;
  if (++b.lines >= kBatchLines) flush(b, count);
}

void* writer_main(void*) {
  pthread_setname_np(pthread_self(), "vkr-logger");
  static Batch batch;  // one writer at a time; 64 KiB is too large for a comfortable stack frame
  Batch& b = batch;
  b.bytes = 0;
  b.lines = 0;
  time_t offset_at = 0;
  while (g_running.load(std::memory_order_acquire)) {
    time_t now = time(nullptr);
    if (now != offset_at) {  // at most once a second, also while lines keep coming
      offset_at = now;
      refresh_utc_offset();
    }
    uint64_t claim = g_claim.load(std::memory_order_acquire);
    uint64_t consumed = g_consumed.load(std::memory_order_relaxed);
    if (claim == consumed) {
      flush(b, true);
      usleep(10 * 1000);
      continue;
    }
    for (uint64_t p = consumed; p < claim; ++p) take(b, p, true);
    g_consumed.store(claim, std::memory_order_release);
  }
  // Drain: every line claimed before the stop reaches the file.
  uint64_t claim = g_claim.load(std::memory_order_acquire);
  for (uint64_t p = g_consumed.load(std::memory_order_relaxed); p < claim; ++p) take(b, p, false);
  g_consumed.store(claim, std::memory_order_release);
  flush(b, false);
  return nullptr;
}

bool reserve_ring() {
  if (g_ring) return true;
  void* ring = mmap(nullptr, kSlots * kSlotSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (ring == MAP_FAILED) return false;
  void* seq = mmap(nullptr, kSlots * sizeof(uint64_t), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (seq == MAP_FAILED) {
    munmap(ring, kSlots * kSlotSize);
    return false;
  }
  void* chan =
      mmap(nullptr, kSlots, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (chan == MAP_FAILED) {
    munmap(seq, kSlots * sizeof(uint64_t));
    munmap(ring, kSlots * kSlotSize);
    return false;
  }
  g_ring = static_cast<char*>(ring);
  g_seq = static_cast<std::atomic<uint64_t>*>(seq);  // zero pages are valid zero atomics
  g_chan = static_cast<uint8_t*>(chan);
  return true;
}

}  // namespace

int logger_start(const char* path) {
  if (!path || !*path) return -1;
  if (g_running.load(std::memory_order_acquire)) return -1;
  snprintf(g_path, sizeof g_path, "%s", path);
  int fd = open(g_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "[LOGGER] open(%s) failed: %s\n", g_path, strerror(errno));
    return -1;
  }
  if (!reserve_ring()) {
    fprintf(stderr, "[LOGGER] mmap failed: %s\n", strerror(errno));
    close(fd);
    return -1;
  }
  // Positions restart at 0, so sequence words of an earlier run must not match again.
  madvise(g_seq, kSlots * sizeof(uint64_t), MADV_DONTNEED);
  g_fd = fd;
  g_claim.store(0, std::memory_order_relaxed);
  g_consumed.store(0, std::memory_order_relaxed);
  g_dropped.store(0, std::memory_order_relaxed);
  g_written.store(0, std::memory_order_relaxed);
  g_batches.store(0, std::memory_order_relaxed);
  refresh_utc_offset();
  g_running.store(1, std::memory_order_release);
  if (pthread_create(&g_writer, nullptr, writer_main, nullptr) != 0) {
    fprintf(stderr, "[LOGGER] pthread_create failed\n");
    close(g_fd);
    g_fd = -1;
    g_running.store(0, std::memory_order_release);
    return -1;
  }
  fprintf(stderr, "[LOGGER] Initialized: %s (queue=%d, entry=%d)\n", g_path, static_cast<int>(kSlots),
          static_cast<int>(kSlotSize));
  return 0;
}

void vk_log(const char* fmt, ...) {
  if (!fmt || !g_running.load(std::memory_order_acquire)) return;
  uint64_t pos = g_claim.load(std::memory_order_relaxed);
  do {
    // `pos` may be stale and behind the consumed counter; the CAS then fails and reloads it.
    uint64_t consumed = g_consumed.load(std::memory_order_acquire);
    if (pos >= consumed && pos - consumed >= kSlots) {
      g_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  } while (
      !g_claim.compare_exchange_weak(pos, pos + 1, std::memory_order_acq_rel, std::memory_order_relaxed));

  size_t slot = pos & (kSlots - 1);
  char* line = g_ring + slot * kSlotSize;
  g_chan[slot] = 0;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long secs = static_cast<long>(ts.tv_sec + g_utc_offset.load(std::memory_order_relaxed)) % 86400;
  if (secs < 0) secs += 86400;
  // "[hh:mm:ss.mmm] " written digit by digit: snprintf would cost as much as the whole line.
  auto two = [](char* at, long v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  long ms = ts.tv_nsec / 1000 / 1000;
  line[0] = '[';
  two(line + 1, secs / 3600);
  line[3] = ':';
  two(line + 4, (secs / 60) % 60);
  line[6] = ':';
  two(line + 7, secs % 60);
  line[9] = '.';
  line[10] = static_cast<char>('0' + ms / 100);
  two(line + 11, ms % 100);
  line[13] = ']';
  line[14] = ' ';
  constexpr int plen = 15;
  // Text after the prefix, keeping 2 bytes for the line feed and the terminator.
  size_t room = kSlotSize - plen - 1;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line + plen, room, fmt, ap);
  va_end(ap);
  size_t text = n < 0 ? 0 : (static_cast<size_t>(n) < room - 1 ? static_cast<size_t>(n) : room - 1);
  line[plen + text] = '\n';
  line[plen + text + 1] = '\0';
  g_seq[slot].store(pos + 1, std::memory_order_release);
}

int logger_open_file(const char* path, int mode) {
  static std::mutex open_mu;  // one opener at a time hands out channel numbers
  std::lock_guard<std::mutex> lk(open_mu);
  int ch = g_chan_count.load(std::memory_order_relaxed);
  if (!path || !*path || ch >= kChannels) {
    errno = EINVAL;
    return -1;
  }
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  g_chan_fd[ch] = fd;
  g_chan_count.store(ch + 1, std::memory_order_release);  // publishes g_chan_fd[ch]
  return ch;
}

void logger_write(int channel, const char* text, size_t len) {
  if (channel <= 0 || channel >= g_chan_count.load(std::memory_order_acquire) || !text || len == 0 ||
      !g_running.load(std::memory_order_acquire))
    return;
  uint64_t need = (len + kSlotSize - 1) / kSlotSize;
  uint64_t pos = g_claim.load(std::memory_order_relaxed);
  do {
    uint64_t consumed = g_consumed.load(std::memory_order_acquire);
    if (need > kSlots || (pos >= consumed && pos - consumed + need > kSlots)) {
      g_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  } while (
      !g_claim.compare_exchange_weak(pos, pos + need, std::memory_order_acq_rel, std::memory_order_relaxed));
  // Consecutive positions: every slot but the last is full (no terminator), so the writer appends
  // them as one run of bytes.
  for (uint64_t i = 0; i < need; ++i) {
    size_t slot = (pos + i) & (kSlots - 1);
    size_t take = len - i * kSlotSize < kSlotSize ? len - i * kSlotSize : kSlotSize;
    char* at = g_ring + slot * kSlotSize;
    std::memcpy(at, text + i * kSlotSize, take);
    if (take < kSlotSize) at[take] = '\0';
    g_chan[slot] = static_cast<uint8_t>(channel);
    g_seq[slot].store(pos + i + 1, std::memory_order_release);
  }
}

int logger_stop() {
  if (!g_running.load(std::memory_order_acquire)) return 0;
  g_running.store(0, std::memory_order_release);
  pthread_join(g_writer, nullptr);
  for (int ch = 1; ch < g_chan_count.load(std::memory_order_acquire); ++ch) fsync(g_chan_fd[ch]);
  int rc = 0;
  if (g_fd >= 0) {
    fsync(g_fd);
    rc = close(g_fd);
    g_fd = -1;
  }
  return rc;
}

LoggerStats logger_stats() {
  return LoggerStats{g_claim.load(), g_consumed.load(), g_dropped.load(), g_written.load(), g_batches.load()};
}
