// Molecules per second of the faithful reading alone and of the reading
// with Morgan rows (radius 2, 2048 bits), on one thread without Python, so
// that a profiler sees the kernels only. Prints figures, asserts nothing.
// Built with the native tests:
//
//   cmake -S . -B build/prof -G Ninja -DPIROVEX_BUILD_NATIVE_TESTS=ON -DCMAKE_CXX_FLAGS=-g
//   ninja -C build/prof reading_native_bench
//   ./build/prof/reading_native_bench FILE.smi [repeats]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

template <class Pass>
double best_rate(const std::vector<std::string>& texts, int repeats, Pass pass) {
  double best = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    best = std::max(best, static_cast<double>(texts.size()) / seconds.count());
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
  const double reading = best_rate(texts, repeats, [&] {
    read = 0;
    for (const std::string& text : texts) read += !pirovex::chemistry::read_smiles(text, molecule, scratch);
  });
  std::vector<std::uint8_t> row(2048);
  pirovex::MorganWriter writer;
  std::uint64_t bits = 0;
  const double morgan = best_rate(texts, repeats, [&] {
    bits = 0;
    for (const std::string& text : texts) {
      if (pirovex::chemistry::read_smiles(text, molecule, scratch)) continue;
      (void)writer.write_row(molecule, {}, row);
      for (const std::uint8_t bit : row) bits += bit;
    }
  });
  std::printf("%zu texts, %zu read; bits set %llu\n", texts.size(), read, static_cast<unsigned long long>(bits));
  std::printf("reading           %12.0f mol/s\n", reading);
  std::printf("reading + morgan  %12.0f mol/s\n", morgan);
  return 0;
}
