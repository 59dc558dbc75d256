// Molecules per second of the faithful reading alone and of the reading
// with Morgan rows (radius 2, 2048 bits), on one thread without Python, so
// that a profiler sees the kernels only; by the wall clock and by the
// thread's processor time, which other load on the machine disturbs less.
// Prints figures, asserts nothing.
// Built with the native tests:
//
//   cmake -S . -B build/prof -G Ninja -DPIROVEX_BUILD_NATIVE_TESTS=ON -DCMAKE_CXX_FLAGS=-g
//   ninja -C build/prof reading_native_bench
//   ./build/prof/reading_native_bench FILE.smi [repeats]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "chemistry/smiles_reading.hpp"
#include "morgan/morgan.hpp"

namespace {

std::vector<std::string> read_texts(const char* path) {
  std::vector<std::string> texts;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    const std::size_t end = line.find_first_of(" \t\r");
    if (end != 0 && !line.empty()) texts.push_back(line.substr(0, end));
  }
  return texts;
}

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

struct Rates {
  double wall = 0;
  double processor = 0;
};

template <class Pass>
Rates best_rates(const std::vector<std::string>& texts, int repeats, Pass pass) {
  Rates best;
  const auto count = static_cast<double>(texts.size());
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const double processor_start = thread_seconds();
    pass();
    const double processor = thread_seconds() - processor_start;
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    best.wall = std::max(best.wall, count / wall.count());
    best.processor = std::max(best.processor, count / processor);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.smi [repeats]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> texts = read_texts(argv[1]);
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  pirovex::chemistry::ReadingScratch scratch;
  pirovex::chemistry::Molecule molecule;
  std::size_t read = 0;
  const Rates reading = best_rates(texts, repeats, [&] {
    read = 0;
    for (const std::string& text : texts) read += !pirovex::chemistry::read_smiles(text, molecule, scratch);
  });
  std::vector<std::uint8_t> row(2048);
  pirovex::MorganWriter writer;
  std::uint64_t bits = 0;
  const Rates morgan = best_rates(texts, repeats, [&] {
    bits = 0;
    for (const std::string& text : texts) {
      if (pirovex::chemistry::read_smiles(text, molecule, scratch)) continue;
      (void)writer.write_row(molecule, scratch.neighbours(), {}, row);
      for (const std::uint8_t bit : row) bits += bit;
    }
  });
  std::printf("%zu texts, %zu read; bits set %llu\n", texts.size(), read, static_cast<unsigned long long>(bits));
  std::printf("%-18s %14s %18s\n", "", "mol/s (wall)", "mol/s (processor)");
  std::printf("%-18s %14.0f %18.0f\n", "reading", reading.wall, reading.processor);
  std::printf("%-18s %14.0f %18.0f\n", "reading + morgan", morgan.wall, morgan.processor);
  return 0;
}
