// cache_lookup + cache_release on a hit: one key shared by every thread (the reader count of one
// entry is contended), and one key per thread; and the whole hit answer sent from the segment.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache/endpoints.h"
#include "cache/shm_cache.h"
#include "wire/wire.h"

namespace {

int bench_key() {
  return 0x5B000000 | (getpid() & 0xFFFFF);
}

void remove_segment() {
  cache_detach();
  int id = shmget(bench_key(), 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

// The segment is made once per process and removed at exit.
bool ready() {
  static const bool ok = [] {
    if (cache_init_with_key(bench_key(), 64, 10000) != 0) return false;
    std::string body(200, 'j');
    for (int i = 0; i < 64; ++i) {
      std::string key = "/api/bench/item/" + std::to_string(i);
      if (cache_store(key.c_str(), body.data(), body.size(), 0, nullptr) != 0) return false;
    }
    // A proxied answer as the proxy stores it: body plus its end-to-end header lines.
    CacheMeta m{};
    strcpy(m.content_type, "text/html");
    m.status = 200;
    m.ttl = 600;
    StoredHead head{
        "Content-Type: text/html; charset=utf-8\r\nETag: \"5f2a-19\"\r\n"
        "Cache-Control: public, max-age=600\r\nLast-Modified: Tue, 15 Nov 1994 12:45:26 GMT\r\n"
        "X-Content-Type-Options: nosniff\r\nStrict-Transport-Security: max-age=31536000\r\n",
        0};
    if (cache_store("/page/with/head", body.data(), body.size(), 600, &m, &head) != 0) return false;
    atexit(remove_segment);
    return true;
  }();
  return ok;
}

void BM_LookupReleaseSameKey(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("cache_init failed");
  for (auto _ : state) {
    CacheLease l = cache_lookup("/api/bench/item/0");
    benchmark::DoNotOptimize(l.data);
    if (!l.valid) state.SkipWithError("miss");
    cache_release(&l);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupReleaseSameKey)->Threads(1)->Threads(8)->UseRealTime();

void BM_LookupReleaseKeyPerThread(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("cache_init failed");
  std::string key = "/api/bench/item/" + std::to_string(state.thread_index() % 64);
  for (auto _ : state) {
    CacheLease l = cache_lookup(key.c_str());
    benchmark::DoNotOptimize(l.data);
    if (!l.valid) state.SkipWithError("miss");
    cache_release(&l);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupReleaseKeyPerThread)->Threads(1)->Threads(8)->UseRealTime();

// The hit answer alone (no socket): what the pipeline adds to a lookup before the send.
void BM_HitAnswer(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("cache_init failed");
  for (auto _ : state) {
    CacheLease l = cache_lookup("/api/bench/item/1");
    if (!l.valid) state.SkipWithError("miss");
    Answer a;
    cache_hit_answer(l, {false, {}, 0}, &a);
    benchmark::DoNotOptimize(a.head().data());
    cache_release(&l);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HitAnswer);

// The hit answer of a proxied entry: six stored header lines replayed, Date and Age.
void BM_HitAnswerStoredHead(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("cache_init failed");
  for (auto _ : state) {
    CacheLease l = cache_lookup("/page/with/head");
    if (!l.valid || !l.head_lines) state.SkipWithError("miss");
    Answer a;
    cache_hit_answer(l, {false, {}, 0}, &a);
    benchmark::DoNotOptimize(a.head().data());
    cache_release(&l);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HitAnswerStoredHead);

// The whole hit: lookup, the answer head, one gathered send of head and body from the segment over a
// datagram socket pair (drained each time), release. Arg 1: the send of the accept and loop threads,
// one attempt that never waits.
void BM_HitSend(benchmark::State& state) {
  const bool nowait = state.range(0) == 1;
  if (!ready()) return state.SkipWithError("cache_init failed");
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return state.SkipWithError("socketpair");
  char sink[4096];
  for (auto _ : state) {
    CacheLease l = cache_lookup("/api/bench/item/1");
    if (!l.valid) state.SkipWithError("miss");
    Answer a;
    cache_hit_answer(l, {false, {}, 0}, &a);
    AnswerProgress p;
    if (nowait ? send_answer_nowait(conn_at(sv[0]), a, &p) != 0 || !p.complete()
               : send_answer(conn_at(sv[0]), a) != 0)
      state.SkipWithError("send");
    cache_release(&l);
    benchmark::DoNotOptimize(recv(sv[1], sink, sizeof sink, 0));
  }
  close(sv[0]);
  close(sv[1]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HitSend)->Arg(0)->Arg(1);

}  // namespace
