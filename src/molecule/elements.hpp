// The periodic table of the molecule model: one record per element 1-118,
// with the per-element constants of the documented reader (symbol, default
// valence), the descriptors and the graph arrays (mass, LogP), those of the
// faithful reader (valence list, outer electrons, metal) and the average
// weights of its molecular weight, and constant-time lookups by atomic number
// and by symbol. The documented rules know 30 of the elements: the accessors
// they use see only those, as they always have.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace pirovex {

namespace element {
inline constexpr std::uint8_t unknown = 0;  // a bracket symbol outside the table
inline constexpr std::uint8_t hydrogen = 1;
inline constexpr std::uint8_t helium = 2;
inline constexpr std::uint8_t lithium = 3;
inline constexpr std::uint8_t beryllium = 4;
inline constexpr std::uint8_t boron = 5;
inline constexpr std::uint8_t carbon = 6;
inline constexpr std::uint8_t nitrogen = 7;
inline constexpr std::uint8_t oxygen = 8;
inline constexpr std::uint8_t fluorine = 9;
inline constexpr std::uint8_t neon = 10;
inline constexpr std::uint8_t sodium = 11;
inline constexpr std::uint8_t magnesium = 12;
inline constexpr std::uint8_t aluminium = 13;
inline constexpr std::uint8_t silicon = 14;
inline constexpr std::uint8_t phosphorus = 15;
inline constexpr std::uint8_t sulfur = 16;
inline constexpr std::uint8_t chlorine = 17;
inline constexpr std::uint8_t argon = 18;
inline constexpr std::uint8_t potassium = 19;
inline constexpr std::uint8_t calcium = 20;
inline constexpr std::uint8_t iron = 26;
inline constexpr std::uint8_t cobalt = 27;
inline constexpr std::uint8_t nickel = 28;
inline constexpr std::uint8_t copper = 29;
inline constexpr std::uint8_t zinc = 30;
inline constexpr std::uint8_t bromine = 35;
inline constexpr std::uint8_t krypton = 36;
inline constexpr std::uint8_t silver = 47;
inline constexpr std::uint8_t iodine = 53;
inline constexpr std::uint8_t xenon = 54;
}  // namespace element

// The valences the faithful reader allows an element, ascending; `any`: an
// element (a metal) that takes any valence above the listed ones.
struct ValenceList {
  std::array<std::uint8_t, 4> values{};
  std::uint8_t count = 0;
  bool any = false;

  constexpr ValenceList() = default;
  constexpr ValenceList(std::initializer_list<std::uint8_t> listed, bool takes_any) : any(takes_any) {
    for (const std::uint8_t value : listed) values[count++] = value;
  }
  constexpr std::span<const std::uint8_t> listed() const { return {values.data(), count}; }
};

struct ElementRecord {
  std::uint8_t atomic_num;
  std::string_view symbol;       // as written in SMILES
  bool documented;               // one of the elements the documented rules know
  std::uint8_t default_valence;  // 0: the documented reader gives the element no implicit hydrogens
  std::optional<float> mass;     // none: each consumer has a fallback of its own
  float logp_contribution;
  double average_weight;  // standard atomic weight, as the reference molecular weight uses it
  std::uint8_t outer_electrons;
  ValenceList valences;
  bool metal;  // a bond from an over-valent non-metal to it turns dative
};

inline constexpr std::uint8_t element_count = 118;

class PeriodicTable {
 public:
  constexpr PeriodicTable() {
    for (std::size_t slot = 0; slot < records_.size(); ++slot) {
      const ElementRecord& record = records_[slot];
      if (record.documented) slot_of_atomic_num_[record.atomic_num] = static_cast<std::uint8_t>(slot + 1);
      std::array<char, 2> lowercase{};
      for (std::size_t k = 0; k < record.symbol.size(); ++k) {
        const char letter = record.symbol[k];
        lowercase[k] = letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
      }
      const std::size_t key = key_of({lowercase.data(), record.symbol.size()});
      if (record.documented) atomic_num_of_key_[key] = record.atomic_num;
      any_atomic_num_of_key_[key] = record.atomic_num;
    }
  }

  // Every element, in order of atomic number.
  constexpr std::span<const ElementRecord> records() const { return records_; }

  // The record of an element the documented rules know; nullptr for the
  // others, 0 included.
  constexpr const ElementRecord* find(std::uint8_t atomic_num) const {
    const std::uint8_t slot = slot_of_atomic_num_[atomic_num];
    return slot == 0 ? nullptr : &records_[slot - 1];
  }

  // The documented element whose lower-cased symbol this is; element::unknown if none.
  constexpr std::uint8_t atomic_num_of_lowercase(std::string_view symbol) const {
    return atomic_num_of_key_[key_of(symbol)];
  }

  // These read the slot rather than compare find()'s pointer: g++ refuses a
  // pointer comparison in a constant expression when built with UBSan.
  constexpr std::uint8_t default_valence(std::uint8_t atomic_num) const {
    const std::uint8_t slot = slot_of_atomic_num_[atomic_num];
    return slot == 0 ? 0 : records_[slot - 1].default_valence;
  }

  constexpr std::optional<float> mass(std::uint8_t atomic_num) const {
    const std::uint8_t slot = slot_of_atomic_num_[atomic_num];
    return slot == 0 ? std::nullopt : records_[slot - 1].mass;
  }

  constexpr float logp_contribution(std::uint8_t atomic_num) const {
    const std::uint8_t slot = slot_of_atomic_num_[atomic_num];
    return slot == 0 ? 0.0f : records_[slot - 1].logp_contribution;
  }

  // The faithful reader's view: every element 1-118.

  // The element whose symbol this is, exactly as written (`Cl`, not `cl`);
  // element::unknown if none.
  constexpr std::uint8_t atomic_num_of_symbol(std::string_view symbol) const {
    const std::uint8_t atomic_num = any_atomic_num_of_key_[key_of_written(symbol)];
    return atomic_num != element::unknown && records_[atomic_num - 1].symbol == symbol ? atomic_num
                                                                                        : element::unknown;
  }

  // The record of an element 1-118; nullptr otherwise.
  constexpr const ElementRecord* element(std::uint8_t atomic_num) const {
    return atomic_num >= 1 && atomic_num <= element_count ? &records_[atomic_num - 1] : nullptr;
  }

  // 0 for the dummy atom and outside the table.
  constexpr double average_weight(std::uint8_t atomic_num) const {
    return atomic_num >= 1 && atomic_num <= element_count ? records_[atomic_num - 1].average_weight : 0.0;
  }

 private:
  // Symbols have one or two letters: the key of a lower-case symbol is
  // 27 * first + second, letters counted from 1 and a missing second letter
  // as 0. Key 0 is every text that cannot be a symbol.
  static constexpr std::size_t letter_count = 26;
  static constexpr std::size_t key_count = (letter_count + 1) * (letter_count + 1);

  static constexpr std::size_t letter_number(char letter) {
    return letter >= 'a' && letter <= 'z' ? static_cast<std::size_t>(letter - 'a' + 1) : 0;
  }

  static constexpr std::size_t key_of(std::string_view symbol) {
    if (symbol.empty() || symbol.size() > 2) return 0;
    const std::size_t first = letter_number(symbol[0]);
    const std::size_t second = symbol.size() == 2 ? letter_number(symbol[1]) : 0;
    if (first == 0 || (symbol.size() == 2 && second == 0)) return 0;
    return (letter_count + 1) * first + second;
  }

  // The key of a symbol whose first letter is upper-case.
  static constexpr std::size_t key_of_written(std::string_view symbol) {
    if (symbol.empty() || symbol[0] < 'A' || symbol[0] > 'Z') return 0;
    const std::array<char, 2> lowercase{static_cast<char>(symbol[0] - 'A' + 'a'), symbol.size() > 1 ? symbol[1] : '\0'};
    return key_of({lowercase.data(), symbol.size()});
  }

  // The masses and LogP contributions are the float32 constants that the
  // descriptors and graph arrays have always used; changing one changes
  // their output bits. The average weights are the reference toolkit's
  // (Se 78.96 and Zn 65.39 are older values than today's).
  static constexpr std::array<ElementRecord, element_count> records_{{
      // number, symbol, documented, valence, mass, LogP, average weight, outer electrons, valence list, metal
      {1, "H", true, 1, 1.008f, 0.0f, 1.008, 1, {{1}, false}, false},
      {2, "He", true, 0, std::nullopt, 0.0f, 4.003, 2, {{0}, false}, false},
      {3, "Li", true, 0, std::nullopt, 0.0f, 6.941, 1, {{1}, true}, true},
      {4, "Be", true, 0, std::nullopt, 0.0f, 9.012, 2, {{2}, false}, true},
      {5, "B", true, 3, 10.81f, 0.0f, 10.812, 3, {{3}, false}, false},
      {6, "C", true, 4, 12.011f, 0.35f, 12.011, 4, {{4}, false}, false},
      {7, "N", true, 3, 14.007f, -1.03f, 14.007, 5, {{3}, false}, false},
      {8, "O", true, 2, 15.999f, -0.74f, 15.999, 6, {{2}, false}, false},
      {9, "F", true, 1, 18.998f, 0.14f, 18.998, 7, {{1}, false}, false},
      {10, "Ne", true, 0, std::nullopt, 0.0f, 20.18, 8, {{0}, false}, false},
      {11, "Na", true, 0, std::nullopt, 0.0f, 22.99, 1, {{1}, true}, true},
      {12, "Mg", true, 0, std::nullopt, 0.0f, 24.305, 2, {{2}, true}, true},
      {13, "Al", true, 0, std::nullopt, 0.0f, 26.982, 3, {{3}, false}, true},
      {14, "Si", true, 4, 28.085f, 0.0f, 28.086, 4, {{4}, false}, false},
      {15, "P", true, 3, 30.974f, 0.0f, 30.974, 5, {{3, 5}, false}, false},
      {16, "S", true, 2, 32.06f, 0.03f, 32.067, 6, {{2, 4, 6}, false}, false},
      {17, "Cl", true, 1, 35.45f, 0.6f, 35.453, 7, {{1}, false}, false},
      {18, "Ar", true, 0, std::nullopt, 0.0f, 39.948, 8, {{0}, false}, false},
      {19, "K", true, 0, std::nullopt, 0.0f, 39.098, 1, {{1}, true}, true},
      {20, "Ca", true, 0, std::nullopt, 0.0f, 40.078, 2, {{2}, true}, true},
      {21, "Sc", false, 0, std::nullopt, 0.0f, 44.956, 3, {{}, true}, true},
      {22, "Ti", false, 0, std::nullopt, 0.0f, 47.867, 4, {{}, true}, true},
      {23, "V", false, 0, std::nullopt, 0.0f, 50.944, 5, {{}, true}, true},
      {24, "Cr", false, 0, std::nullopt, 0.0f, 51.996, 6, {{}, true}, true},
      {25, "Mn", false, 0, std::nullopt, 0.0f, 54.938, 7, {{}, true}, true},
      {26, "Fe", true, 0, std::nullopt, 0.0f, 55.845, 8, {{}, true}, true},
      {27, "Co", true, 0, std::nullopt, 0.0f, 58.933, 9, {{}, true}, true},
      {28, "Ni", true, 0, std::nullopt, 0.0f, 58.693, 10, {{}, true}, true},
      {29, "Cu", true, 0, std::nullopt, 0.0f, 63.546, 11, {{}, true}, true},
      {30, "Zn", true, 0, std::nullopt, 0.0f, 65.39, 2, {{}, true}, true},
      {31, "Ga", false, 0, std::nullopt, 0.0f, 69.723, 3, {{3}, false}, true},
      {32, "Ge", false, 0, std::nullopt, 0.0f, 72.61, 4, {{4}, false}, false},
      {33, "As", false, 0, std::nullopt, 0.0f, 74.922, 5, {{3, 5}, false}, false},
      {34, "Se", false, 0, std::nullopt, 0.0f, 78.96, 6, {{2, 4, 6}, false}, false},
      {35, "Br", true, 1, 79.904f, 0.88f, 79.904, 7, {{1}, false}, false},
      {36, "Kr", true, 0, std::nullopt, 0.0f, 83.8, 8, {{0}, false}, false},
      {37, "Rb", false, 0, std::nullopt, 0.0f, 85.468, 1, {{1}, true}, true},
      {38, "Sr", false, 0, std::nullopt, 0.0f, 87.62, 2, {{2}, true}, true},
      {39, "Y", false, 0, std::nullopt, 0.0f, 88.906, 3, {{}, true}, true},
      {40, "Zr", false, 0, std::nullopt, 0.0f, 91.224, 4, {{}, true}, true},
      {41, "Nb", false, 0, std::nullopt, 0.0f, 92.906, 5, {{}, true}, true},
      {42, "Mo", false, 0, std::nullopt, 0.0f, 95.94, 6, {{}, true}, true},
      {43, "Tc", false, 0, std::nullopt, 0.0f, 98.0, 7, {{}, true}, true},
      {44, "Ru", false, 0, std::nullopt, 0.0f, 101.07, 8, {{}, true}, true},
      {45, "Rh", false, 0, std::nullopt, 0.0f, 102.906, 9, {{}, true}, true},
      {46, "Pd", false, 0, std::nullopt, 0.0f, 106.42, 10, {{}, true}, true},
      {47, "Ag", true, 0, std::nullopt, 0.0f, 107.868, 11, {{}, true}, true},
      {48, "Cd", false, 0, std::nullopt, 0.0f, 112.412, 2, {{}, true}, true},
      {49, "In", false, 0, std::nullopt, 0.0f, 114.818, 3, {{3}, false}, true},
      {50, "Sn", false, 0, std::nullopt, 0.0f, 118.711, 4, {{2, 4}, false}, true},
      {51, "Sb", false, 0, std::nullopt, 0.0f, 121.76, 5, {{3, 5}, false}, false},
      {52, "Te", false, 0, std::nullopt, 0.0f, 127.6, 6, {{2, 4, 6}, false}, false},
      {53, "I", true, 1, 126.9f, 0.0f, 126.904, 7, {{1, 3, 5}, false}, false},
      {54, "Xe", true, 0, std::nullopt, 0.0f, 131.29, 8, {{0, 2, 4, 6}, false}, false},
      {55, "Cs", false, 0, std::nullopt, 0.0f, 132.905, 1, {{1}, false}, true},
      {56, "Ba", false, 0, std::nullopt, 0.0f, 137.328, 2, {{2}, true}, true},
      {57, "La", false, 0, std::nullopt, 0.0f, 138.906, 3, {{}, true}, true},
      {58, "Ce", false, 0, std::nullopt, 0.0f, 140.116, 4, {{}, true}, true},
      {59, "Pr", false, 0, std::nullopt, 0.0f, 140.908, 3, {{}, true}, true},
      {60, "Nd", false, 0, std::nullopt, 0.0f, 144.24, 4, {{}, true}, true},
      {61, "Pm", false, 0, std::nullopt, 0.0f, 145.0, 5, {{}, true}, true},
      {62, "Sm", false, 0, std::nullopt, 0.0f, 150.36, 6, {{}, true}, true},
      {63, "Eu", false, 0, std::nullopt, 0.0f, 151.964, 7, {{}, true}, true},
      {64, "Gd", false, 0, std::nullopt, 0.0f, 157.25, 8, {{}, true}, true},
      {65, "Tb", false, 0, std::nullopt, 0.0f, 158.925, 9, {{}, true}, true},
      {66, "Dy", false, 0, std::nullopt, 0.0f, 162.5, 10, {{}, true}, true},
      {67, "Ho", false, 0, std::nullopt, 0.0f, 164.93, 11, {{}, true}, true},
      {68, "Er", false, 0, std::nullopt, 0.0f, 167.26, 12, {{}, true}, true},
      {69, "Tm", false, 0, std::nullopt, 0.0f, 168.934, 13, {{}, true}, true},
      {70, "Yb", false, 0, std::nullopt, 0.0f, 173.04, 14, {{}, true}, true},
      {71, "Lu", false, 0, std::nullopt, 0.0f, 174.967, 15, {{}, true}, true},
      {72, "Hf", false, 0, std::nullopt, 0.0f, 178.49, 4, {{}, true}, true},
      {73, "Ta", false, 0, std::nullopt, 0.0f, 180.948, 5, {{}, true}, true},
      {74, "W", false, 0, std::nullopt, 0.0f, 183.84, 6, {{}, true}, true},
      {75, "Re", false, 0, std::nullopt, 0.0f, 186.207, 7, {{}, true}, true},
      {76, "Os", false, 0, std::nullopt, 0.0f, 190.23, 8, {{}, true}, true},
      {77, "Ir", false, 0, std::nullopt, 0.0f, 192.217, 9, {{}, true}, true},
      {78, "Pt", false, 0, std::nullopt, 0.0f, 195.078, 10, {{}, true}, true},
      {79, "Au", false, 0, std::nullopt, 0.0f, 196.967, 11, {{}, true}, true},
      {80, "Hg", false, 0, std::nullopt, 0.0f, 200.59, 2, {{}, true}, true},
      {81, "Tl", false, 0, std::nullopt, 0.0f, 204.383, 3, {{}, true}, true},
      {82, "Pb", false, 0, std::nullopt, 0.0f, 207.2, 4, {{2, 4}, false}, true},
      {83, "Bi", false, 0, std::nullopt, 0.0f, 208.98, 5, {{3, 5}, false}, true},
      {84, "Po", false, 0, std::nullopt, 0.0f, 209.0, 6, {{2, 4, 6}, false}, true},
      {85, "At", false, 0, std::nullopt, 0.0f, 210.0, 7, {{1, 3, 5}, false}, false},
      {86, "Rn", false, 0, std::nullopt, 0.0f, 222.0, 8, {{0}, false}, false},
      {87, "Fr", false, 0, std::nullopt, 0.0f, 223.0, 1, {{1}, false}, true},
      {88, "Ra", false, 0, std::nullopt, 0.0f, 226.0, 2, {{2}, true}, true},
      {89, "Ac", false, 0, std::nullopt, 0.0f, 227.0, 3, {{}, true}, true},
      {90, "Th", false, 0, std::nullopt, 0.0f, 232.038, 4, {{}, true}, true},
      {91, "Pa", false, 0, std::nullopt, 0.0f, 231.036, 3, {{}, true}, true},
      {92, "U", false, 0, std::nullopt, 0.0f, 238.029, 4, {{}, true}, true},
      {93, "Np", false, 0, std::nullopt, 0.0f, 237.0, 5, {{}, true}, true},
      {94, "Pu", false, 0, std::nullopt, 0.0f, 244.0, 6, {{}, true}, true},
      {95, "Am", false, 0, std::nullopt, 0.0f, 243.0, 7, {{}, true}, true},
      {96, "Cm", false, 0, std::nullopt, 0.0f, 247.0, 8, {{}, true}, true},
      {97, "Bk", false, 0, std::nullopt, 0.0f, 247.0, 9, {{}, true}, true},
      {98, "Cf", false, 0, std::nullopt, 0.0f, 251.0, 10, {{}, true}, true},
      {99, "Es", false, 0, std::nullopt, 0.0f, 252.0, 11, {{}, true}, true},
      {100, "Fm", false, 0, std::nullopt, 0.0f, 257.0, 12, {{}, true}, true},
      {101, "Md", false, 0, std::nullopt, 0.0f, 258.0, 13, {{}, true}, true},
      {102, "No", false, 0, std::nullopt, 0.0f, 259.0, 14, {{}, true}, true},
      {103, "Lr", false, 0, std::nullopt, 0.0f, 262.0, 15, {{}, true}, true},
      {104, "Rf", false, 0, std::nullopt, 0.0f, 267.0, 2, {{}, true}, true},
      {105, "Db", false, 0, std::nullopt, 0.0f, 268.0, 2, {{}, true}, true},
      {106, "Sg", false, 0, std::nullopt, 0.0f, 269.0, 2, {{}, true}, true},
      {107, "Bh", false, 0, std::nullopt, 0.0f, 270.0, 2, {{}, true}, true},
      {108, "Hs", false, 0, std::nullopt, 0.0f, 269.0, 2, {{}, true}, true},
      {109, "Mt", false, 0, std::nullopt, 0.0f, 278.0, 2, {{}, true}, true},
      {110, "Ds", false, 0, std::nullopt, 0.0f, 281.0, 2, {{}, true}, true},
      {111, "Rg", false, 0, std::nullopt, 0.0f, 281.0, 2, {{}, true}, true},
      {112, "Cn", false, 0, std::nullopt, 0.0f, 285.0, 2, {{}, true}, true},
      {113, "Nh", false, 0, std::nullopt, 0.0f, 284.0, 2, {{}, true}, true},
      {114, "Fl", false, 0, std::nullopt, 0.0f, 289.0, 2, {{}, true}, true},
      {115, "Mc", false, 0, std::nullopt, 0.0f, 288.0, 2, {{}, true}, true},
      {116, "Lv", false, 0, std::nullopt, 0.0f, 293.0, 2, {{}, true}, true},
      {117, "Ts", false, 0, std::nullopt, 0.0f, 292.0, 2, {{}, true}, true},
      {118, "Og", false, 0, std::nullopt, 0.0f, 294.0, 2, {{}, true}, true},
  }};

  std::array<std::uint8_t, 256> slot_of_atomic_num_{};  // 0: not documented, else index + 1
  std::array<std::uint8_t, key_count> atomic_num_of_key_{};
  std::array<std::uint8_t, key_count> any_atomic_num_of_key_{};
};

inline constexpr PeriodicTable periodic_table;

}  // namespace pirovex
