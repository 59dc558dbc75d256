// A minimal test harness for the kernels, so they are tested without an
// interpreter. NATIVE_TEST(name) { ... } registers a test; EXPECT records a
// failure and goes on, EXPECT_CASE does so naming the case of a table.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace native_test {

struct Registered {
  const char* name;
  void (*body)();
};

inline std::vector<Registered>& registry() {
  static std::vector<Registered> tests;
  return tests;
}

inline int& failure_count() {
  static int failures = 0;
  return failures;
}

inline bool add(const char* name, void (*body)()) {
  registry().push_back({name, body});
  return true;
}

inline void record_failure(const char* file, int line, const std::string& what) {
  ++failure_count();
  std::fprintf(stderr, "%s:%d: expectation failed: %s\n", file, line, what.c_str());
}

// The repository's root, which the runner sets before any test runs.
inline std::filesystem::path& repository_root() {
  static std::filesystem::path root;
  return root;
}

inline std::filesystem::path case_file(const std::string& name) {
  return repository_root() / "tests" / "cases" / name;
}

// The data shared between projects, beside the repository.
inline std::filesystem::path shared_data_file(const std::string& name) {
  return repository_root() / ".." / "shared" / "data" / name;
}

}  // namespace native_test

#define NATIVE_TEST(name)                                                  \
  static void name();                                                      \
  [[maybe_unused]] static const bool name##_registered = native_test::add(#name, name); \
  static void name()

#define EXPECT(condition)                                                  \
  do {                                                                     \
    if (!(condition)) native_test::record_failure(__FILE__, __LINE__, #condition); \
  } while (false)

#define EXPECT_CASE(label, condition)                                                            \
  do {                                                                                           \
    if (!(condition))                                                                            \
      native_test::record_failure(__FILE__, __LINE__, std::string(label) + ": " #condition);     \
  } while (false)
