/*
 * Checks how machine figures are turned into core counts, CPU lists for pinning and a thread
 * limit, mostly through tables of fixed inputs. Those cases pass every figure as an argument, so
 * the expected results don't depend on the machine that runs them. The cgroup cases go through
 * real files instead: a fixture builds a small directory tree, and a test rewrites its files and
 * reads the limit again. An empty optional stands for a limit that is absent or can't be read.
 */
#include "core/cpu_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

cpu_set_t mask_of(std::initializer_list<int> cpus) {
  cpu_set_t m;
  // CPU_ZERO has to come first: the set is an uninitialized local and CPU_SET changes one bit
  // only.
  CPU_ZERO(&m);
  for (int c : cpus) CPU_SET(c, &m);
  return m;
}

// A positive setting is kept even above the machine's count (8/16 gives 16), and zero or less
// falls back to that count, but at least 1. The number of cores really used is also capped by the
// machine: 8/16 gives 8, and -1/3 gives 1.
TEST(CorePlan, CoresToUse) {
  struct {
    int system, cpu_cores, want_k, want_n;
  } cases[] = {{8, 0, 8, 8}, {8, 2, 2, 2}, {8, 16, 16, 8}, {0, 0, 1, 1}, {-1, 3, 3, 1}, {4, -2, 4, 4}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.system << "/" << tc.cpu_cores);
    EXPECT_EQ(config_cores(tc.system, tc.cpu_cores), tc.want_k);
    EXPECT_EQ(cores_to_use(tc.system, tc.cpu_cores), tc.want_n);
  }
}

TEST(CorePlan, FirstCpusOfAMask) {
  cpu_set_t in = mask_of({1, 3, 4, 9, 700}), out;
  EXPECT_EQ(mask_first_n(in, 2, &out), 2);
  EXPECT_EQ(CPU_COUNT(&out), 2);
  EXPECT_TRUE(CPU_ISSET(1, &out) && CPU_ISSET(3, &out));
  // Asking for 10 of 5 set CPUs gives 5, so callers must use the returned count and not the one
  // they asked for.
  EXPECT_EQ(mask_first_n(in, 10, &out), 5);
  EXPECT_TRUE(CPU_ISSET(700, &out));
}

TEST(CorePlan, UsableCoresAndIsolatedList) {
  UsableCores u{};
  // The isolated list keeps its own order and its duplicates: 1, 0, 3, 1 stay after 5 and x are
  // skipped.
  usable_cores_build(8, 4, "5, 1,x,0,3,1", true, &u);
  ASSERT_EQ(u.count, 4);
  EXPECT_EQ(u.cpus[3], 3);
  EXPECT_TRUE(u.affinity_enabled);
  ASSERT_EQ(u.isolated_count, 4);  // 5 is not usable, x is no number
  EXPECT_EQ(u.isolated[0], 1);
  EXPECT_EQ(u.isolated[1], 0);
  EXPECT_EQ(u.isolated[2], 3);
  EXPECT_EQ(u.isolated[3], 1);

  // The same struct is filled again on purpose: the four isolated entries from the first call must
  // not survive.
  usable_cores_build(200, 0, "", false, &u);
  EXPECT_EQ(u.count, kMaxUsableCores);
  EXPECT_EQ(u.isolated_count, 0);
}

TEST(CorePlan, PinningList) {
  int cpus[kMaxPinCpus];
  int count = 0;
  cpu_set_t startup = mask_of({0, 2, 4, 6, 8, 10});
  EXPECT_STREQ(pinning_build(mask_of({4, 6}), startup, 2, cpus, &count), "after set_cpu_affinity");
  ASSERT_EQ(count, 2);
  EXPECT_EQ(cpus[0], 4);
  EXPECT_EQ(cpus[1], 6);

  // With an empty current mask the startup mask is used, cut to its first three CPUs: 0, 2, 4.
  EXPECT_STREQ(pinning_build(mask_of({}), startup, 3, cpus, &count), "original process mask");
  ASSERT_EQ(count, 3);
  EXPECT_EQ(cpus[2], 4);

  // With both masks empty the list still holds one entry, CPU 0, so a caller never gets an empty
  // list here.
  EXPECT_STREQ(pinning_build(mask_of({}), mask_of({}), 3, cpus, &count), "after set_cpu_affinity");
  ASSERT_EQ(count, 1);
  EXPECT_EQ(cpus[0], 0);
}

// Only a value that reads as the number zero turns strict pinning off; unset, empty and words such
// as "off" leave it on.
TEST(CorePlan, StrictPinningFromEnvironment) {
  struct {
    const char* value;
    int want;
  } cases[] = {{nullptr, 1}, {"0", 0}, {"00", 0}, {"no", 1}, {"1", 1}, {"", 1}, {"off", 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value ? tc.value : "(unset)");
    EXPECT_EQ(pin_strict_from_env(tc.value), tc.want);
  }
}

// The smallest positive candidate wins and the result is raised to at least 64. The expected
// figures fit these margins: threads-max less 500, pid_max less 1000, cgroup and nproc less 100,
// and (65530 - 8192) / 2 = 28669 for the map count. A limit of 120 leaves 20, which becomes 64 but
// still names the cgroup as source.
TEST(CorePlan, ThreadBudget) {
  struct Case {
    const char* name;
    ThreadBudgetInputs in;
    int budget, config;
    const char* source;
  } cases[] = {
      {"small config raised to 64",
       {10, {}, {}, {}, {}, true, {}},
       64,
       64,
       "config (pool_max_threads_total)"},
      {"huge config clamped",
       {1000000, {}, {}, {}, {}, true, {}},
       200000,
       200000,
       "config (pool_max_threads_total)"},
      {"threads-max", {50000, 30000, {}, {}, {}, true, {}}, 29500, 50000, "kernel.threads-max"},
      {"pid_max wins when smaller", {50000, 30000, 20000, {}, {}, true, {}}, 19000, 50000, "kernel.pid_max"},
      {"pid_max ignored when larger",
       {50000, 30000, 4194304, {}, {}, true, {}},
       29500,
       50000,
       "kernel.threads-max"},
      {"map count", {50000, {}, {}, 65530, {}, true, {}}, 28669, 50000, "vm.max_map_count"},
      {"map count at 8193 ignored",
       {50000, {}, {}, 8193, {}, true, {}},
       50000,
       50000,
       "config (pool_max_threads_total)"},
      {"cgroup", {50000, {}, {}, {}, 1100, true, {}}, 1000, 50000, "cgroup pids.max (TasksMax)"},
      {"cgroup below 64 raises to 64",
       {50000, {}, {}, {}, 120, true, {}},
       64,
       50000,
       "cgroup pids.max (TasksMax)"},
      {"negative candidate ignored",
       {50000, 100, {}, {}, {}, true, {}},
       50000,
       50000,
       "config (pool_max_threads_total)"},
      {"nproc ignored for root",
       {50000, {}, {}, {}, {}, true, 500},
       50000,
       50000,
       "config (pool_max_threads_total)"},
      {"nproc for a user", {50000, {}, {}, {}, {}, false, 500}, 400, 50000, "RLIMIT_NPROC (ulimit -u)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ThreadBudget b = thread_budget_compute(tc.in);
    EXPECT_EQ(b.budget, tc.budget);
    EXPECT_EQ(b.config_value, tc.config);
    EXPECT_STREQ(b.source, tc.source);
  }
}

class CgroupFiles : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/vk_cgroup_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    mkdir((root_ + "/svc").c_str(), 0755);
  }
  void TearDown() override {
    // The files go first, since rmdir removes empty directories only; unlink just fails for a file
    // the test never wrote.
    for (const char* f : {"/svc/pids.max", "/pids.max", "/self"}) unlink((root_ + f).c_str());
    rmdir((root_ + "/svc").c_str());
    rmdir(root_.c_str());
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next read.
  void write(const std::string& rel, const std::string& text) { std::ofstream(root_ + rel) << text; }
  std::optional<long long> read() { return cgroup_pids_max((root_ + "/self").c_str(), root_.c_str()); }
  std::string root_;
};

TEST_F(CgroupFiles, GroupThenRootPidsMax) {
  write("/self", "1:name=systemd:/x\n0::/svc\n");
  write("/svc/pids.max", "4096\n");
  write("/pids.max", "9000\n");
  EXPECT_EQ(read(), 4096);

  // "max" means no limit at this level, so the value from the root directory is taken.
  write("/svc/pids.max", "max\n");
  EXPECT_EQ(read(), 9000);

  write("/pids.max", "max\n");
  EXPECT_EQ(read(), std::nullopt);

  // Without a "0::" line the group is unknown, so the 10 in /svc/pids.max must not be found.
  write("/self", "1:cpu:/x\n");  // no unified-hierarchy line
  write("/svc/pids.max", "10\n");
  EXPECT_EQ(read(), std::nullopt);
}

TEST_F(CgroupFiles, NumberFiles) {
  write("/pids.max", "  123 trailing\n");
  EXPECT_EQ(read_number_file((root_ + "/pids.max").c_str()), 123);
  write("/pids.max", "none\n");
  EXPECT_EQ(read_number_file((root_ + "/pids.max").c_str()), std::nullopt);
  EXPECT_EQ(read_number_file((root_ + "/missing").c_str()), std::nullopt);
}

}  // namespace
