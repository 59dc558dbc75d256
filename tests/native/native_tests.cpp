// Runs every registered kernel test; exit status 1 if any expectation failed.
#include <cstdio>
#include <exception>

#include "native_test.hpp"

int main() {
  int crashed = 0;
  for (const auto& test : native_test::registry()) {
    const int before = native_test::failure_count();
    try {
      test.body();
    } catch (const std::exception& error) {
      ++crashed;
      std::fprintf(stderr, "%s: unexpected exception: %s\n", test.name, error.what());
    }
    std::printf("%-50s %s\n", test.name,
                native_test::failure_count() == before ? "ok" : "FAILED");
  }
  const int failed = native_test::failure_count() + crashed;
  std::printf("%zu native tests, %d failures\n", native_test::registry().size(), failed);
  return failed == 0 ? 0 : 1;
}
