// Worker-count discovery: parsing the variables, the processor affinity and
// the cgroup v1/v2 quotas found through mountinfo.
#include "runtime/worker_count.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

namespace pirovex {
namespace {

// Empty parts are kept, so n separators give n + 1 parts: "/a/b" at '/' gives "", "a" and "b", and
// empty text gives one empty part. The parts are views into the caller's text, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t cut = text.find(separator);
    parts.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    text.remove_prefix(cut + 1);
  }
}

// Unlike split, runs of blanks count as one separator and no empty word is produced, so blank text
// gives an empty list. The words are views into the text too.
std::vector<std::string_view> words(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r";
  std::vector<std::string_view> found;
  std::size_t start = text.find_first_not_of(blanks);
  while (start != std::string_view::npos) {
    // The last word may have no blank after it; min turns npos into the text's size, and the next
    // search from there finds nothing and ends the loop.
    const std::size_t end = std::min(text.find_first_of(blanks, start), text.size());
    found.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(blanks, end);
  }
  return found;
}

// Compares whole list elements, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
bool has_token(std::string_view list, std::string_view token) {
  const auto tokens = split(list, ',');
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

std::optional<std::int64_t> parse_positive(std::string_view text) {
  // parse_worker_count accepts a leading '+', which is refused here before it is called.
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto value = detail::parse_worker_count(text);
  // The upper bound keeps the cast to a signed value below from changing the number.
  if (!value || *value == 0 || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

// A quota of -1 (v1) or any text that is not a positive number means no limit.
std::optional<std::size_t> whole_processors(std::string_view quota_text, std::string_view period_text) {
  const auto quota = parse_positive(quota_text);
  const auto period = parse_positive(period_text);
  if (!quota || !period) return std::nullopt;
  // Rounds down but never below one: 250000 / 100000 gives 2, and 50000 / 100000 gives 0, raised
  // to 1. The period is at least 1 here, so the division is defined.
  return static_cast<std::size_t>(std::max<std::int64_t>(*quota / *period, 1));
}

bool is_octal_digit(char character) { return character >= '0' && character <= '7'; }

// mountinfo writes blanks and backslashes in paths as \ooo octal escapes.
std::string unescape_mount_path(std::string_view text) {
  std::string path;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // More than three characters must remain counting the backslash, so the three digit reads stay
    // inside the text; a backslash without three octal digits is copied as it stands.
    if (text[i] == '\\' && text.size() - i > 3 && is_octal_digit(text[i + 1]) &&
        is_octal_digit(text[i + 2]) && is_octal_digit(text[i + 3])) {
      // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a blank.
      path.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                       (text[i + 3] - '0')));
      i += 3;
    } else {
      path.push_back(text[i]);
    }
  }
  return path;
}

// Reads to the end of the stream instead of asking for a size first, as files under /proc report a
// size of 0. A file that cannot be opened gives nullopt, an empty one an empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return std::move(text).str();
}

// The directories from the mount point down to the process's own cgroup:
// a quota may be set on any ancestor.
std::vector<std::string> cgroup_directories(const detail::CgroupMount& mount, const std::string& path) {
  std::string_view relative;
  // The part of the path below the mount's root: root "/a" and path "/a/b" leave "/b". The added
  // "/" keeps "/ab" from counting as inside "/a". A path outside the root leaves this empty, and
  // then only the mount point itself is looked at.
  if (mount.root == "/") {
    relative = path;
  } else if (path == mount.root || path.starts_with(mount.root + "/")) {
    relative = std::string_view(path).substr(mount.root.size());
  }
  std::vector<std::string> directories{mount.mount_point};
  for (const std::string_view component : split(relative, '/')) {
    // Each directory extends the one before it: mount point "/m" and "/a/b" give "/m", "/m/a" and
    // "/m/a/b". The empty component before the leading slash is skipped.
    if (!component.empty()) directories.push_back(directories.back() + "/" + std::string(component));
  }
  return directories;
}

}  // namespace

namespace detail {

// Decimal digits with at most one leading '+'; blanks, a minus sign or a lone '+' give nullopt.
// Zero is a valid result, and its meaning is left to the callers.
std::optional<std::size_t> parse_worker_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char character : text) {
    if (character < '0' || character > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(character - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With a maximum of 255
    // and digit 6 the bound would be 24, so 25 is refused because 256 would not fit.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return static_cast<std::size_t>(value);
}

// A null pointer stands for an unset variable. An unset or unparsable primary falls through to the
// secondary, and when neither supplies a positive count the default stays.
WorkerCountChoice choose_worker_count(const char* primary, const char* secondary,
                                      WorkerCountChoice default_choice) {
  const auto parsed = [](const char* text) -> std::optional<std::size_t> {
    if (text == nullptr) return std::nullopt;
    return parse_worker_count(text);
  };
  WorkerCountChoice chosen = default_choice;
  if (const auto primary_count = parsed(primary)) {
    // 0 asks for the default explicitly, so the secondary variable is not consulted.
    if (*primary_count >= 1) chosen = {*primary_count, primary_worker_count_variable};
  } else if (const auto secondary_count = parsed(secondary); secondary_count && *secondary_count >= 1) {
    chosen = {*secondary_count, secondary_worker_count_variable};
  }
  // Applies to the default as well, so the result is at least 1 whatever the source; the origin is
  // kept even when the count is clamped.
  chosen.count = std::clamp<std::size_t>(chosen.count, 1, max_worker_count);
  return chosen;
}

// "200000 100000" gives 2; "max 100000" gives nullopt, because "max" is not a number.
std::optional<std::size_t> cpu_max_limit(std::string_view cpu_max_text) {
  const auto fields = words(cpu_max_text);
  if (fields.size() != 2) return std::nullopt;
  return whole_processors(fields[0], fields[1]);
}

std::optional<std::size_t> cfs_quota_limit(std::string_view quota_text, std::string_view period_text) {
  const auto quota = words(quota_text);
  const auto period = words(period_text);
  if (quota.size() != 1 || period.size() != 1) return std::nullopt;
  return whole_processors(quota[0], period[0]);
}

std::optional<std::string> cgroup_path(std::string_view proc_self_cgroup_text,
                                       std::string_view controller) {
  for (const std::string_view line : split(proc_self_cgroup_text, '\n')) {
    // "ID:CONTROLLERS:PATH"; the v2 hierarchy has ID 0 and no controllers.
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const bool wanted = controller.empty() ? line.substr(0, first) == "0" && controllers.empty()
                                           : has_token(controllers, controller);
    // Takes everything after the second colon, so a path that contains colons itself stays whole.
    if (wanted) return std::string(line.substr(second + 1));
  }
  return std::nullopt;
}

std::optional<CgroupMount> find_cgroup_mount(std::string_view mountinfo_text,
                                             std::string_view controller) {
  for (const std::string_view line : split(mountinfo_text, '\n')) {
    // "ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS"
    const auto fields = words(line);
    // The number of optional fields varies, so the type and what follows it are located from the
    // "-" and not by a fixed index.
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    // Also rejects a line without "-", where the distance to the end is 0; past this check
    // separator[1] and separator[3] exist, as do fields[3] and fields[4].
    if (separator - fields.begin() < 6 || fields.end() - separator < 4) continue;
    const std::string_view type = separator[1];
    const bool wanted = controller.empty() ? type == "cgroup2"
                                           : type == "cgroup" && has_token(separator[3], controller);
    if (wanted) return CgroupMount{unescape_mount_path(fields[3]), unescape_mount_path(fields[4])};
  }
  return std::nullopt;
}

// The smallest quota found on any level of either hierarchy, since every ancestor's quota binds: 8
// on a parent and 2 below it give 2. Both hierarchies are examined because a system can mount v1
// and v2 side by side.
std::optional<std::size_t> cgroup_processor_limit(std::string_view proc_self_cgroup_text,
                                                  std::string_view mountinfo_text) {
  std::optional<std::size_t> limit;
  const auto tighten = [&limit](std::optional<std::size_t> level_limit) {
    if (level_limit) limit = limit ? std::min(*limit, *level_limit) : *level_limit;
  };
  const auto unified_mount = find_cgroup_mount(mountinfo_text, "");
  const auto unified_path = cgroup_path(proc_self_cgroup_text, "");
  if (unified_mount && unified_path) {
    for (const std::string& directory : cgroup_directories(*unified_mount, *unified_path)) {
      // A level without a readable file, such as the v2 root cgroup, is skipped and leaves the
      // limit as it was.
      if (const auto cpu_max = read_file(directory + "/cpu.max")) tighten(cpu_max_limit(*cpu_max));
    }
  }
  const auto cpu_mount = find_cgroup_mount(mountinfo_text, "cpu");
  const auto cpu_path = cgroup_path(proc_self_cgroup_text, "cpu");
  if (cpu_mount && cpu_path) {
    for (const std::string& directory : cgroup_directories(*cpu_mount, *cpu_path)) {
      const auto quota = read_file(directory + "/cpu.cfs_quota_us");
      const auto period = read_file(directory + "/cpu.cfs_period_us");
      if (quota && period) tighten(cfs_quota_limit(*quota, *period));
    }
  }
  return limit;
}

}  // namespace detail

namespace {

// Memory from CPU_ALLOC has to be returned with CPU_FREE, so the default deleter would not do.
struct CpuSetDeleter {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

std::optional<std::size_t> affinity_processor_count() {
  // The kernel refuses a set smaller than its own; grow until it fits.
  for (int capacity = 1024; capacity <= (1 << 22); capacity *= 2) {
    const std::unique_ptr<cpu_set_t, CpuSetDeleter> set(CPU_ALLOC(capacity));
    if (!set) return std::nullopt;
    const std::size_t bytes = CPU_ALLOC_SIZE(capacity);
    // CPU_ALLOC does not clear the set.
    CPU_ZERO_S(bytes, set.get());
    if (sched_getaffinity(0, bytes, set.get()) == 0) {
      const int count = CPU_COUNT_S(bytes, set.get());
      if (count < 1) return std::nullopt;
      return static_cast<std::size_t>(count);
    }
    // EINVAL is the error for a set that is too small; with any other, a larger set would not
    // help.
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::size_t> online_processor_count() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  if (count < 1) return std::nullopt;
  return static_cast<std::size_t>(count);
}

std::optional<std::size_t> process_cgroup_limit() {
  const auto membership = read_file("/proc/self/cgroup");
  const auto mountinfo = read_file("/proc/self/mountinfo");
  if (!membership || !mountinfo) return std::nullopt;
  return detail::cgroup_processor_limit(*membership, *mountinfo);
}

}  // namespace

namespace detail {

// Affinity wins over the online count when both are known. The quota can only lower the result: 16
// processors with a quota of 4 give 4 from "cgroup quota", while a quota of 16 keeps the
// processors' own origin. With neither processor count known the quota is ignored and the result
// is 1.
WorkerCountChoice default_worker_count(std::optional<std::size_t> affinity_count,
                                       std::optional<std::size_t> online_count,
                                       std::optional<std::size_t> cgroup_limit) {
  if (!affinity_count && !online_count) return {1, "unknown processor count"};
  const WorkerCountChoice processors = affinity_count
                                           ? WorkerCountChoice{*affinity_count, "cpu affinity"}
                                           : WorkerCountChoice{*online_count, "online processors"};
  if (cgroup_limit && *cgroup_limit < processors.count) return {*cgroup_limit, "cgroup quota"};
  return processors;
}

}  // namespace detail

// The default is computed before the variables are looked at, so the affinity and cgroup files are
// read even when a variable decides the count.
WorkerCountChoice choose_process_worker_count() {
  return detail::choose_worker_count(
      std::getenv(detail::primary_worker_count_variable),
      std::getenv(detail::secondary_worker_count_variable),
      detail::default_worker_count(affinity_processor_count(), online_processor_count(),
                                   process_cgroup_limit()));
}

// A positive primary variable still overrides the program's count; unset, unparsable or 0, it
// leaves that count in place. The secondary variable is passed as null and so has no say. A count
// of 0 becomes 1 through the clamp.
WorkerCountChoice choose_program_worker_count(std::size_t count) {
  return detail::choose_worker_count(std::getenv(detail::primary_worker_count_variable), nullptr,
                                     {count, "set by the program"});
}

}  // namespace pirovex
