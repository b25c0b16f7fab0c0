// The origin side's per-request calls, on loopback listeners:
//   BM_UpstreamPick/<balance>: one pick among four backends (0 round-robin, 1 least connections),
//     on 1..N threads at once (each thread its own cursor; least_conn reads every backend's count);
//   BM_UpstreamReuse: connect from the kept pool (the peek included) and release it again, the
//     cost a request pays for a kept backend connection;
//   BM_UpstreamReport: a successful exchange's report.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/config.h"
#include "upstream/upstream.h"

namespace {

struct Listeners {
  int fds[4];
  int ports[4];
  Listeners() {
    for (int i = 0; i < 4; ++i) {
      fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
      listen(fds[i], 1024);
      socklen_t len = sizeof a;
      getsockname(fds[i], reinterpret_cast<sockaddr*>(&a), &len);
      ports[i] = ntohs(a.sin_port);
    }
  }
};

Listeners& listeners() {
  static Listeners l;
  return l;
}

void configure(int balance) {
  Config* c = new Config;
  config_fill_defaults(*c);
  config_apply_line(*c, "health_check_enabled = 0");
  config_apply_line(*c, balance ? "backend_balance = least_conn" : "backend_balance = round_robin");
  for (int i = 0; i < 4; ++i) {
    std::string line =
        "backend = 127.0.0.1:" + std::to_string(listeners().ports[i]) + " weight=" + std::to_string(i + 1);
    config_apply_line(*c, line.c_str());
  }
  config_publish(c);
  upstream_configure();
}

void BM_UpstreamPick(benchmark::State& state) {
  if (state.thread_index() == 0) configure(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(upstream_pick());
}
BENCHMARK(BM_UpstreamPick)->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();

void BM_UpstreamReuse(benchmark::State& state) {
  configure(0);
  Backend* b = upstream_pick();
  bool reused = false;
  upstream_release(b, upstream_connect(b, &reused), true);
  for (auto _ : state) {
    int fd = upstream_connect(b, &reused);
    upstream_release(b, fd, true);
  }
  if (!reused) state.SkipWithError("the kept connection was not reused");
}
BENCHMARK(BM_UpstreamReuse);

void BM_UpstreamReport(benchmark::State& state) {
  configure(0);
  Backend* b = upstream_pick();
  for (auto _ : state) upstream_report(b, UpstreamResult::kOk);
}
BENCHMARK(BM_UpstreamReport);

}  // namespace
