// The process-wide worker pool and ordered_parallel_map. Plain C++: workers
// never touch Python objects.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace pirovex {

// Number of workers of the pool, creating the pool if needed.
std::size_t pool_worker_count();

namespace detail {

// Runs the items from position up to end, advancing position past each
// finished item, so that when an item throws, position is that item's index.
using RangeBody = void (*)(void* context, std::size_t& position, std::size_t end);
void run_ordered(std::size_t count, void* context, RangeBody body);

// The worker count is read from these variables, the first taking precedence.
inline constexpr const char* primary_worker_count_variable = "PIROVEX_NUM_THREADS";
inline constexpr const char* secondary_worker_count_variable = "OMP_NUM_THREADS";
inline constexpr std::size_t max_worker_count = 1024;

// Digits with one optional leading '+' and nothing else; nullopt for any
// other text and for values that do not fit in 64 bits.
std::optional<std::size_t> parse_worker_count(std::string_view text);

// The worker count from the two variables' values (nullptr when unset),
// falling back to default_count; always in [1, max_worker_count].
std::size_t choose_worker_count(const char* primary, const char* secondary,
                                std::size_t default_count);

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

}  // namespace detail

// Calls item(i) for every i in [0, count) on the pool; each call writes its
// own result slot, so results are in input order whatever the scheduling.
// count 0 and 1 run on the calling thread. If items throw, the exception of
// the lowest-indexed failing item is rethrown here after all work stopped.
template <class Item>
void ordered_parallel_map(std::size_t count, Item&& item) {
  using ItemType = std::remove_reference_t<Item>;
  detail::run_ordered(count, const_cast<void*>(static_cast<const void*>(std::addressof(item))),
                      [](void* context, std::size_t& position, std::size_t end) {
                        ItemType& body = *static_cast<ItemType*>(context);
                        for (; position < end; ++position) body(position);
                      });
}

}  // namespace pirovex
