// Pure computations of start-up: cores to use, the usable-core and pinning lists, the strict-pinning
// flag and the thread budget. Inputs are passed in (masks, limits read from /proc and cgroup files),
// so each rule can be checked without the machine it describes.
//
//   int n = cores_to_use(system_cores, cfg().cpu_cores);
//   ThreadBudget b = thread_budget_compute(thread_budget_inputs_read());
#pragma once
#include <sched.h>

#include <optional>

#include "core/runtime.h"

// N = min(S, K) with S at least 1 and K = cpu_cores when above 0, else S; at least 1.
int cores_to_use(int system_cores, int cpu_cores);
// Configured core count K.
int config_cores(int system_cores, int cpu_cores);

// Keeps the first `n` CPUs of `in` in ascending order; returns how many were kept.
int mask_first_n(const cpu_set_t& in, int n, cpu_set_t* out);

// Usable list 0..U-1 (U = cores_to_use, at most 64) and the isolated CPUs named in `isolated`
// (comma-separated) that are in the usable list, in the order given, at most 16.
void usable_cores_build(int system_cores, int cpu_cores, const char* isolated, bool affinity_enabled,
                        UsableCores* out);

// Pinning list: the first `n` CPUs of the current mask, or of the start-up mask when the current
// one is empty and the start-up one held more. A mask with no CPU gives the single CPU 0.
// Returns the source text ("original process mask" or "after set_cpu_affinity").
const char* pinning_build(const cpu_set_t& current, const cpu_set_t& startup, int n, int* cpus, int* count);

// VKR_PIN_STRICT: unset gives 1; set gives 0 only when its first character is '0'.
int pin_strict_from_env(const char* value);

struct ThreadBudgetInputs {
  int pool_max_threads_total;
  std::optional<long long> threads_max;    // /proc/sys/kernel/threads-max
  std::optional<long long> pid_max;        // /proc/sys/kernel/pid_max
  std::optional<long long> max_map_count;  // /proc/sys/vm/max_map_count
  std::optional<long long> cgroup_pids;    // the group's pids.max, else the root pids.max
  bool is_root;
  std::optional<long long> nproc_soft;  // soft RLIMIT_NPROC; empty when unlimited
};

struct ThreadBudget {
  int budget;
  int config_value;    // pool_max_threads_total clamped to 64..200000
  const char* source;  // the limit that set the budget last
};

ThreadBudget thread_budget_compute(const ThreadBudgetInputs& in);
// Reads the limits of this process and machine.
ThreadBudgetInputs thread_budget_inputs_read(int pool_max_threads_total);

// One number from the first line of `path` (at most 63 characters); empty when the file is missing,
// the line is unreadable or begins with "max".
std::optional<long long> read_number_file(const char* path);
// pids.max of the unified-hierarchy group named in `self_cgroup` ("0::" line), else `root`/pids.max.
std::optional<long long> cgroup_pids_max(const char* self_cgroup, const char* root);
