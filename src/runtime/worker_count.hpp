// Worker-count discovery: the environment variables that set it, and the
// default from the processors the process may use (affinity, cgroup quota).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pirovex {

// A worker count and where it came from: the variable that set it, or what
// the default was taken from ("cpu affinity", "online processors",
// "cgroup quota" or "unknown processor count").
struct WorkerCountChoice {
  std::size_t count;
  std::string_view origin;
};

// The choice from this process's environment and processors as they are now.
WorkerCountChoice choose_process_worker_count();

// `count` as the program asked for it, unless PIROVEX_NUM_THREADS sets one.
WorkerCountChoice choose_program_worker_count(std::size_t count);

namespace detail {

// The worker count is read from these variables, the first taking precedence.
inline constexpr const char* primary_worker_count_variable = "PIROVEX_NUM_THREADS";
inline constexpr const char* secondary_worker_count_variable = "OMP_NUM_THREADS";
inline constexpr std::size_t max_worker_count = 1024;

// Digits with one optional leading '+' and nothing else; nullopt for any
// other text and for values that do not fit in 64 bits.
std::optional<std::size_t> parse_worker_count(std::string_view text);

// The worker count from the two variables' values (nullptr when unset),
// falling back to default_choice; the count is always in [1, max_worker_count].
WorkerCountChoice choose_worker_count(const char* primary, const char* secondary,
                                      WorkerCountChoice default_choice);

// Whole processors allowed by a cgroup v2 cpu.max text ("max 100000" or
// "QUOTA PERIOD"), at least 1; nullopt when unlimited or unreadable.
std::optional<std::size_t> cpu_max_limit(std::string_view cpu_max_text);

// The same for cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us texts.
std::optional<std::size_t> cfs_quota_limit(std::string_view quota_text,
                                           std::string_view period_text);

// The process's cgroup path for a v1 controller, or for the v2 hierarchy
// when controller is empty, from the text of /proc/self/cgroup.
std::optional<std::string> cgroup_path(std::string_view proc_self_cgroup_text,
                                       std::string_view controller);

struct CgroupMount {
  std::string root;         // the cgroup shown at the mount point
  std::string mount_point;  // where it is mounted
};

// The mount of a v1 controller, or of the v2 hierarchy when controller is
// empty, from the text of /proc/self/mountinfo.
std::optional<CgroupMount> find_cgroup_mount(std::string_view mountinfo_text,
                                             std::string_view controller);

// The tightest whole-processor quota of the v2 and v1 (cpu controller)
// cgroups of the process and their ancestors, reading their files under the
// mount points that mountinfo names; nullopt when none is set.
std::optional<std::size_t> cgroup_processor_limit(std::string_view proc_self_cgroup_text,
                                                  std::string_view mountinfo_text);

// Processors the process may use from the counts found (nullopt where not
// readable): its affinity set, else the online processors, capped by its
// cgroup quota; 1 when neither processor count is known.
WorkerCountChoice default_worker_count(std::optional<std::size_t> affinity_count,
                                       std::optional<std::size_t> online_count,
                                       std::optional<std::size_t> cgroup_limit);

}  // namespace detail
}  // namespace pirovex
