// Runs every registered kernel test; exit status 1 if any expectation failed.
// The one optional argument is the repository's root; without it the current
// folder and its parents are searched for the one holding tests/cases.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>

#include "native_test.hpp"

namespace {

std::optional<std::filesystem::path> find_repository(int argc, char** argv) {
  if (argc > 1) return std::filesystem::path(argv[1]);
  for (std::filesystem::path folder = std::filesystem::current_path();; folder = folder.parent_path()) {
    if (std::filesystem::is_directory(folder / "tests" / "cases")) return folder;
    if (folder == folder.parent_path()) return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::filesystem::path> repository = find_repository(argc, argv);
  if (!repository) {
    std::fprintf(stderr, "no tests/cases in this folder or above; pass the repository's root\n");
    return 2;
  }
  native_test::repository_root() = *repository;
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
