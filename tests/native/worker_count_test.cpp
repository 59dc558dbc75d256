// Worker-count discovery: the environment rule, the default and where each
// choice came from, and the cgroup quota found from /proc texts and the
// cgroup files they lead to.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "native_test.hpp"
#include "runtime/worker_count.hpp"

// Each variable's text ends in one of three ways. A positive number, with at most one leading
// plus, settles the count; a zero asks for the default and stops the search; anything else counts
// as unset, so the next source is tried. With "0" and "9" the result is therefore the fallback,
// but with "-1" and "9" it is 9.
NATIVE_TEST(worker_count_from_environment_texts) {
  using pirovex::WorkerCountChoice;
  using pirovex::detail::choose_worker_count;
  using pirovex::detail::max_worker_count;
  // No row parses to 6 and the origin matches neither variable name, so a fallback result cannot
  // be mistaken for a parsed one.
  constexpr WorkerCountChoice fallback{6, "the default's origin"};
  constexpr std::string_view primary = "PIROVEX_NUM_THREADS";
  constexpr std::string_view secondary = "OMP_NUM_THREADS";
  constexpr std::string_view by_default = fallback.origin;
  struct Case {
    const char* primary;
    const char* secondary;
    std::size_t expected;
    std::string_view origin;
  };
  // The last rows mark the edge of a 64-bit std::size_t. 18446744073709551615 still fits and is
  // clamped to max_worker_count, while one more overflows, counts as malformed and hands over to
  // the secondary's 2.
  const Case cases[] = {
      {nullptr, nullptr, fallback.count, by_default},
      {"4", nullptr, 4, primary},
      {"+4", "9", 4, primary},
      {"004", nullptr, 4, primary},
      {"0", "9", fallback.count, by_default},
      {"+0", "9", fallback.count, by_default},
      {"", "9", 9, secondary},
      {" 4", "9", 9, secondary},
      {"4 ", "9", 9, secondary},
      {"-1", "9", 9, secondary},
      {"abc", "9", 9, secondary},
      {"+", "9", 9, secondary},
      {"++4", "9", 9, secondary},
      {"4x", nullptr, fallback.count, by_default},
      {"+4", nullptr, 4, primary},
      {"007", nullptr, 7, primary},
      {"0", "2", fallback.count, by_default},
      {"-2", "2", 2, secondary},
      {"3x", nullptr, fallback.count, by_default},
      {"++4", nullptr, fallback.count, by_default},
      {"99999999999999999999", "9", 9, secondary},
      {nullptr, "3", 3, secondary},
      {nullptr, "+3", 3, secondary},
      {nullptr, "0", fallback.count, by_default},
      {nullptr, "x", fallback.count, by_default},
      {"abc", "abc", fallback.count, by_default},
      {"", "", fallback.count, by_default},
      {"5000", nullptr, max_worker_count, primary},
      {"18446744073709551615", nullptr, max_worker_count, primary},
      {"18446744073709551616", "2", 2, secondary},
  };
  for (const Case& each : cases) {
    const WorkerCountChoice choice = choose_worker_count(each.primary, each.secondary, fallback);
    EXPECT(choice.count == each.expected && choice.origin == each.origin);
  }
  // The fallback is held to the same range as parsed values: 0 rises to 1 and 100000 drops to
  // max_worker_count, and the origin stays that of the fallback.
  const WorkerCountChoice none = choose_worker_count(nullptr, nullptr, {0, by_default});
  EXPECT(none.count == 1 && none.origin == by_default);
  const WorkerCountChoice many = choose_worker_count(nullptr, nullptr, {100000, by_default});
  EXPECT(many.count == max_worker_count && many.origin == by_default);
}

// Affinity is preferred over the online count, and the quota takes over only when it is strictly
// smaller. A tie of 8 and 8 thus still reports "cpu affinity".
NATIVE_TEST(worker_count_default_and_its_origin) {
  using pirovex::detail::default_worker_count;
  constexpr auto unknown = std::nullopt;
  struct Case {
    std::optional<std::size_t> affinity;
    std::optional<std::size_t> online;
    std::optional<std::size_t> cgroup_limit;
    std::size_t expected;
    std::string_view origin;
  };
  const Case cases[] = {
      {8, 16, unknown, 8, "cpu affinity"},
      {8, 16, 3, 3, "cgroup quota"},
      {8, 16, 8, 8, "cpu affinity"},
      {8, 16, 12, 8, "cpu affinity"},
      {unknown, 16, unknown, 16, "online processors"},
      {unknown, 16, 2, 2, "cgroup quota"},
      {unknown, 16, 20, 16, "online processors"},
      {unknown, unknown, unknown, 1, "unknown processor count"},
      {unknown, unknown, 4, 1, "unknown processor count"},
  };
  for (const Case& each : cases) {
    const auto choice = default_worker_count(each.affinity, each.online, each.cgroup_limit);
    EXPECT(choice.count == each.expected && choice.origin == each.origin);
  }
}

// Both cgroup formats reduce to quota divided by period, rounded down but never below 1; nullopt
// means that no limit applies.
NATIVE_TEST(worker_count_cgroup_quota_texts) {
  using pirovex::detail::cfs_quota_limit;
  using pirovex::detail::cpu_max_limit;
  struct Case {
    const char* text;
    std::optional<std::size_t> expected;
  };
  // 150000 / 100000 is 1.5 and gives 1, and 50000 / 100000 would round to 0 but is raised to 1. A
  // zero or missing period gives no limit, since there is nothing to divide by.
  const Case cpu_max_cases[] = {
      {"max 100000\n", std::nullopt}, {"150000 100000\n", 1}, {"400000 100000", 4},
      {"50000 100000\n", 1},          {"250000 50000", 5},    {"", std::nullopt},
      {"0 100000", std::nullopt},     {"100000 0", std::nullopt}, {"100000", std::nullopt},
      {"-1 100000", std::nullopt},
  };
  for (const Case& each : cpu_max_cases) EXPECT(cpu_max_limit(each.text) == each.expected);
  // The v1 form keeps quota and period in separate files and writes -1 for an unlimited quota.
  EXPECT(cfs_quota_limit("-1\n", "100000\n") == std::nullopt);
  EXPECT(cfs_quota_limit("300000\n", "100000\n") == std::optional<std::size_t>(3));
  EXPECT(cfs_quota_limit("20000\n", "100000\n") == std::optional<std::size_t>(1));
  EXPECT(cfs_quota_limit("", "100000") == std::nullopt);
}

NATIVE_TEST(worker_count_cgroup_location_texts) {
  using pirovex::detail::cgroup_path;
  using pirovex::detail::find_cgroup_mount;
  // Each line is hierarchy id, controller list and path. The cpuacct line precedes the cpu one, so
  // matching "cpu" as a mere prefix would wrongly return /acct. An empty controller name selects
  // the v2 entry, "0::".
  const char* membership =
      "4:memory:/job/17\n"
      "2:cpuacct:/acct\n"
      "1:cpu,cpuacct:/batch/7\n"
      "0::/user.slice/session 2.scope\n";
  EXPECT(cgroup_path(membership, "") == std::optional<std::string>("/user.slice/session 2.scope"));
  EXPECT(cgroup_path(membership, "cpu") == std::optional<std::string>("/batch/7"));
  EXPECT(cgroup_path("2:cpuacct:/acct\n", "cpu") == std::nullopt);
  // A named v1 hierarchy has no controllers either, yet must not pass for the v2 entry.
  EXPECT(cgroup_path("1:name=systemd:/\n", "") == std::nullopt);

  // The fourth field is the mount's root within the hierarchy and the fifth is the mount point.
  // Optional fields such as shared:9 vary in number, so the filesystem type has to be located from
  // the lone dash. The kernel writes a space in a path as \040, which must be decoded before the
  // path can be opened.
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
  // mkdtemp overwrites the X characters in place, so the pattern must be a mutable string, and it
  // holds the real directory name only after success.
  if (mkdtemp(pattern.data()) == nullptr) {
    EXPECT(false);
    return;
  }
  const fs::path root = pattern;
  // An ofstream does not create missing directories, hence the first step. The temporary stream
  // closes at the end of its statement, so the text is on disk before any lookup reads it.
  const auto write = [&root](const std::string& file, const std::string& text) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << text;
  };
  write("unified/cpu.max", "max 100000\n");
  write("unified/a/cpu.max", "300000 100000\n");
  write("unified/a/b/cpu.max", "max 100000\n");
  // This sibling would give 1, but it is not on the path from /a/b to the root and must not affect
  // the result.
  write("unified/other/cpu.max", "100000 100000\n");
  write("cpu/cpu.cfs_quota_us", "-1\n");
  write("cpu/cpu.cfs_period_us", "100000\n");
  write("cpu/x/cpu.cfs_quota_us", "250000\n");
  write("cpu/x/cpu.cfs_period_us", "100000\n");
  // The v1 mount exposes /docker as its root, so the membership path /docker/x corresponds to the
  // directory cpu/x.
  const std::string mountinfo =
      "33 32 0:30 /docker " + (root / "cpu").string() + " rw - cgroup cgroup rw,cpu,cpuacct\n" +
      "42 32 0:39 / " + (root / "unified").string() + " rw - cgroup2 cgroup2 rw\n";
  using pirovex::detail::cgroup_processor_limit;
  // The group b itself says max, so the 3 comes from its parent a, at 300000 / 100000.
  EXPECT(cgroup_processor_limit("0::/a/b\n", mountinfo) == std::optional<std::size_t>(3));
  EXPECT(cgroup_processor_limit("0::/\n", mountinfo) == std::nullopt);
  // The v1 quota of 250000 / 100000 rounds down to 2, which is below the 3 found through the v2
  // entry.
  EXPECT(cgroup_processor_limit("1:cpu,cpuacct:/docker/x\n0::/a/b\n", mountinfo) ==
         std::optional<std::size_t>(2));
  EXPECT(cgroup_processor_limit("1:cpu,cpuacct:/docker/x\n", mountinfo) ==
         std::optional<std::size_t>(2));
  // Both groups sit at their mount's root, where the quotas read -1 and max, so neither hierarchy
  // supplies a limit.
  EXPECT(cgroup_processor_limit("1:cpu,cpuacct:/docker\n0::/\n", mountinfo) == std::nullopt);
  fs::remove_all(root);
}
