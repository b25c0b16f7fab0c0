/*
 * Works out at start-up how many cores and threads to use and which CPUs to pin. For cores,
 * cores_to_use bounds the configured count by the machine, and usable_cores_build takes the length
 * of its list from there. For threads, thread_budget_inputs_read gathers the limits and
 * thread_budget_compute lowers the configured value to the smallest that applies. A limit that is
 * absent or unlimited travels as an empty optional and leaves the budget alone.
 */
#include "core/cpu_plan.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Not bounded by the machine: 8 system cores with cpu_cores 16 give 16 here, and cores_to_use cuts
// that to 8.
int config_cores(int system_cores, int cpu_cores) {
  if (system_cores < 1) system_cores = 1;
  return cpu_cores > 0 ? cpu_cores : system_cores;
}

int cores_to_use(int system_cores, int cpu_cores) {
  if (system_cores < 1) system_cores = 1;
  int k = config_cores(system_cores, cpu_cores);
  int n = k < system_cores ? k : system_cores;
  return n < 1 ? 1 : n;
}

int mask_first_n(const cpu_set_t& in, int n, cpu_set_t* out) {
  // Cleared before `in` is read, so the two must not be the same set. CPUs 2, 5 and 7 with n = 2
  // give 2 and 5.
  CPU_ZERO(out);
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
    if (CPU_ISSET(cpu, &in)) {
      CPU_SET(cpu, out);
      ++kept;
    }
  }
  return kept;
}

void usable_cores_build(int system_cores, int cpu_cores, const char* isolated, bool affinity_enabled,
                        UsableCores* out) {
  int u = cores_to_use(system_cores, cpu_cores);
  if (u > kMaxUsableCores) u = kMaxUsableCores;
  out->count = u;
  for (int i = 0; i < u; ++i) out->cpus[i] = i;
  out->affinity_enabled = affinity_enabled;
  out->isolated_count = 0;
  const char* p = isolated ? isolated : "";
  while (*p && out->isolated_count < kMaxIsolatedCores) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    // With u = 4, "1,x,9,3" keeps 1 and 3: x has no digits, so end == p, and 9 is not usable.
    // "2-3" counts as 2 alone, and repeats are kept.
    if (end != p && v >= 0 && v < u) out->isolated[out->isolated_count++] = static_cast<int>(v);
    const char* comma = std::strchr(p, ',');
    if (!comma) break;
    p = comma + 1;
  }
}

const char* pinning_build(const cpu_set_t& current, const cpu_set_t& startup, int n, int* cpus, int* count) {
  const cpu_set_t* src = &current;
  const char* source = "after set_cpu_affinity";
  if (CPU_COUNT(&current) == 0 && CPU_COUNT(&startup) > CPU_COUNT(&current)) {
    src = &startup;
    source = "original process mask";
  }
  int c = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && c < n && c < kMaxPinCpus; ++cpu)
    if (CPU_ISSET(cpu, src)) cpus[c++] = cpu;
  // Writes one entry even when n is 0, so `cpus` needs room for at least one.
  if (c == 0) cpus[c++] = 0;
  *count = c;
  return source;
}

int pin_strict_from_env(const char* value) {
  if (!value) return 1;
  return value[0] == '0' ? 0 : 1;
}

ThreadBudget thread_budget_compute(const ThreadBudgetInputs& in) {
  int cfgv = in.pool_max_threads_total;
  if (cfgv < 64) cfgv = 64;
  if (cfgv > 200000) cfgv = 200000;
  ThreadBudget b{cfgv, cfgv, "config (pool_max_threads_total)"};
  auto offer = [&b](long long candidate, const char* source) {
    // Only a lower positive candidate wins; on a tie the earlier source stays.
    if (candidate > 0 && candidate < b.budget) {
      b.budget = static_cast<int>(candidate);
      b.source = source;
    }
  };
  if (in.threads_max) offer(*in.threads_max - 500, "kernel.threads-max");
  if (in.pid_max) offer(*in.pid_max - 1000, "kernel.pid_max");
  if (in.max_map_count && *in.max_map_count > 8193) offer((*in.max_map_count - 8192) / 2, "vm.max_map_count");
  if (in.cgroup_pids) offer(*in.cgroup_pids - 100, "cgroup pids.max (TasksMax)");
  if (!in.is_root && in.nproc_soft) offer(*in.nproc_soft - 100, "RLIMIT_NPROC (ulimit -u)");
  // Raised last, and the source stays: a pids.max of 150 offers 50, the budget becomes 64 and the
  // text still names the cgroup.
  if (b.budget < 64) b.budget = 64;
  return b;
}

std::optional<long long> read_number_file(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (!f) return std::nullopt;
  char line[64];
  bool ok = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!ok || std::strncmp(line, "max", 3) == 0) return std::nullopt;
  char* end = nullptr;
  long long v = std::strtoll(line, &end, 10);
  if (end == line) return std::nullopt;
  return v;
}

std::optional<long long> cgroup_pids_max(const char* self_cgroup, const char* root) {
  FILE* f = std::fopen(self_cgroup, "r");
  if (!f) return std::nullopt;
  char line[512];
  std::optional<long long> result;
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "0::", 3) != 0) continue;
    found = true;
    // The line feed would otherwise end up in the middle of the path built below.
    line[std::strcspn(line, "\r\n")] = '\0';
    char path[1024];
    std::snprintf(path, sizeof path, "%s%s/pids.max", root, line + 3);
    result = read_number_file(path);
    break;
  }
  std::fclose(f);
  if (!found) return std::nullopt;
  // Also taken when the group's own file says "max", not just when it is missing.
  if (!result) {
    char path[1024];
    std::snprintf(path, sizeof path, "%s/pids.max", root);
    result = read_number_file(path);
  }
  return result;
}

ThreadBudgetInputs thread_budget_inputs_read(int pool_max_threads_total) {
  ThreadBudgetInputs in{};
  in.pool_max_threads_total = pool_max_threads_total;
  in.threads_max = read_number_file("/proc/sys/kernel/threads-max");
  in.pid_max = read_number_file("/proc/sys/kernel/pid_max");
  in.max_map_count = read_number_file("/proc/sys/vm/max_map_count");
  in.cgroup_pids = cgroup_pids_max("/proc/self/cgroup", "/sys/fs/cgroup");
  in.is_root = geteuid() == 0;
  struct rlimit rl;
  if (getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    in.nproc_soft = static_cast<long long>(rl.rlim_cur);
  return in;
}
