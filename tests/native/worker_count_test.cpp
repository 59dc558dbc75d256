// Worker-count discovery: the environment rule and the cgroup quota found
// from /proc texts and the cgroup files they lead to.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "binding/worker_count.hpp"
#include "native_test.hpp"

NATIVE_TEST(worker_count_from_environment_texts) {
  using pirovex::detail::choose_worker_count;
  constexpr std::size_t fallback = 6;
  struct Case {
    const char* primary;
    const char* secondary;
    std::size_t expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, fallback},
      {"4", nullptr, 4},
      {"+4", "9", 4},
      {"004", nullptr, 4},
      {"0", "9", fallback},
      {"+0", "9", fallback},
      {"", "9", 9},
      {" 4", "9", 9},
      {"4 ", "9", 9},
      {"-1", "9", 9},
      {"abc", "9", 9},
      {"+", "9", 9},
      {"++4", "9", 9},
      {"4x", nullptr, fallback},
      {"99999999999999999999", "9", 9},
      {nullptr, "3", 3},
      {nullptr, "+3", 3},
      {nullptr, "0", fallback},
      {"abc", "abc", fallback},
      {"", "", fallback},
      {"5000", nullptr, pirovex::detail::max_worker_count},
      {"18446744073709551615", nullptr, pirovex::detail::max_worker_count},
      {"18446744073709551616", "2", 2},
  };
  for (const Case& each : cases) {
    EXPECT(choose_worker_count(each.primary, each.secondary, fallback) == each.expected);
  }
  EXPECT(choose_worker_count(nullptr, nullptr, 0) == 1);
  EXPECT(choose_worker_count(nullptr, nullptr, 100000) == pirovex::detail::max_worker_count);
}

NATIVE_TEST(worker_count_cgroup_quota_texts) {
  using pirovex::detail::cfs_quota_limit;
  using pirovex::detail::cpu_max_limit;
  struct Case {
    const char* text;
    std::optional<std::size_t> expected;
  };
  const Case cpu_max_cases[] = {
      {"max 100000\n", std::nullopt}, {"150000 100000\n", 1}, {"400000 100000", 4},
      {"50000 100000\n", 1},          {"250000 50000", 5},    {"", std::nullopt},
      {"0 100000", std::nullopt},     {"100000 0", std::nullopt}, {"100000", std::nullopt},
      {"-1 100000", std::nullopt},
  };
  for (const Case& each : cpu_max_cases) EXPECT(cpu_max_limit(each.text) == each.expected);
  EXPECT(cfs_quota_limit("-1\n", "100000\n") == std::nullopt);
  EXPECT(cfs_quota_limit("300000\n", "100000\n") == std::optional<std::size_t>(3));
  EXPECT(cfs_quota_limit("20000\n", "100000\n") == std::optional<std::size_t>(1));
  EXPECT(cfs_quota_limit("", "100000") == std::nullopt);
}

NATIVE_TEST(worker_count_cgroup_location_texts) {
  using pirovex::detail::cgroup_path;
  using pirovex::detail::find_cgroup_mount;
  const char* membership =
      "4:memory:/job/17\n"
      "2:cpuacct:/acct\n"
      "1:cpu,cpuacct:/batch/7\n"
      "0::/user.slice/session 2.scope\n";
  EXPECT(cgroup_path(membership, "") == std::optional<std::string>("/user.slice/session 2.scope"));
  EXPECT(cgroup_path(membership, "cpu") == std::optional<std::string>("/batch/7"));
  EXPECT(cgroup_path("2:cpuacct:/acct\n", "cpu") == std::nullopt);
  EXPECT(cgroup_path("1:name=systemd:/\n", "") == std::nullopt);

  const char* mountinfo =
      "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
      "33 32 0:30 /docker/ab /sys/fs/cgroup/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu\n"
      "42 32 0:39 / /sys/fs/cgroup/uni\\040fied rw,relatime - cgroup2 cgroup2 rw\n";
  const auto cpu = find_cgroup_mount(mountinfo, "cpu");
  EXPECT(cpu && cpu->root == "/docker/ab" && cpu->mount_point == "/sys/fs/cgroup/cpu");
  const auto unified = find_cgroup_mount(mountinfo, "");
  EXPECT(unified && unified->root == "/" && unified->mount_point == "/sys/fs/cgroup/uni fied");
  EXPECT(find_cgroup_mount(mountinfo, "memory") == std::nullopt);
}

NATIVE_TEST(worker_count_cgroup_quota_found_on_ancestors) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "pool_cgroup_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    EXPECT(false);
    return;
  }
  const fs::path root = pattern;
  const auto write = [&root](const std::string& file, const std::string& text) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << text;
  };
  write("unified/cpu.max", "max 100000\n");
  write("unified/a/cpu.max", "300000 100000\n");
  write("unified/a/b/cpu.max", "max 100000\n");
  write("unified/other/cpu.max", "100000 100000\n");
  write("cpu/cpu.cfs_quota_us", "-1\n");
  write("cpu/cpu.cfs_period_us", "100000\n");
  write("cpu/x/cpu.cfs_quota_us", "250000\n");
  write("cpu/x/cpu.cfs_period_us", "100000\n");
  const std::string mountinfo =
      "33 32 0:30 /docker " + (root / "cpu").string() + " rw - cgroup cgroup rw,cpu,cpuacct\n" +
      "42 32 0:39 / " + (root / "unified").string() + " rw - cgroup2 cgroup2 rw\n";
  using pirovex::detail::cgroup_processor_limit;
  EXPECT(cgroup_processor_limit("0::/a/b\n", mountinfo) == std::optional<std::size_t>(3));
  EXPECT(cgroup_processor_limit("0::/\n", mountinfo) == std::nullopt);
  EXPECT(cgroup_processor_limit("1:cpu,cpuacct:/docker/x\n0::/a/b\n", mountinfo) ==
         std::optional<std::size_t>(2));
  EXPECT(cgroup_processor_limit("1:cpu,cpuacct:/docker/x\n", mountinfo) ==
         std::optional<std::size_t>(2));
  EXPECT(cgroup_processor_limit("1:cpu,cpuacct:/docker\n0::/\n", mountinfo) == std::nullopt);
  fs::remove_all(root);
}
