// The periodic table of the molecule model: one record per element that a
// SMILES text can name, with the per-element constants of the reader (symbol,
// default valence), the descriptors and the graph arrays (mass, LogP), and
// constant-time lookups by atomic number and by symbol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

struct ElementRecord {
  std::uint8_t atomic_num;
  std::string_view symbol;       // as written in SMILES
  std::uint8_t default_valence;  // 0: the reader gives the element no implicit hydrogens
  std::optional<float> mass;     // none: each consumer has a fallback of its own
  float logp_contribution;
};

class PeriodicTable {
 public:
  constexpr PeriodicTable() {
    for (std::size_t slot = 0; slot < records_.size(); ++slot) {
      const ElementRecord& record = records_[slot];
      slot_of_atomic_num_[record.atomic_num] = static_cast<std::uint8_t>(slot + 1);
      std::array<char, 2> lowercase{};
      for (std::size_t k = 0; k < record.symbol.size(); ++k) {
        const char letter = record.symbol[k];
        lowercase[k] = letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
      }
      atomic_num_of_key_[key_of({lowercase.data(), record.symbol.size()})] = record.atomic_num;
    }
  }

  constexpr std::span<const ElementRecord> records() const { return records_; }

  // The record of an atomic number; nullptr outside the table, 0 included.
  constexpr const ElementRecord* find(std::uint8_t atomic_num) const {
    const std::uint8_t slot = slot_of_atomic_num_[atomic_num];
    return slot == 0 ? nullptr : &records_[slot - 1];
  }

  // The element whose lower-cased symbol this is; element::unknown if none.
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

  // The masses and LogP contributions are the float32 constants that the
  // descriptors and graph arrays have always used; changing one changes
  // their output bits.
  static constexpr std::array<ElementRecord, 30> records_{{
      // number, symbol, valence, mass, LogP
      {element::hydrogen, "H", 1, 1.008f, 0.0f},
      {element::helium, "He", 0, std::nullopt, 0.0f},
      {element::lithium, "Li", 0, std::nullopt, 0.0f},
      {element::beryllium, "Be", 0, std::nullopt, 0.0f},
      {element::boron, "B", 3, 10.81f, 0.0f},
      {element::carbon, "C", 4, 12.011f, 0.35f},
      {element::nitrogen, "N", 3, 14.007f, -1.03f},
      {element::oxygen, "O", 2, 15.999f, -0.74f},
      {element::fluorine, "F", 1, 18.998f, 0.14f},
      {element::neon, "Ne", 0, std::nullopt, 0.0f},
      {element::sodium, "Na", 0, std::nullopt, 0.0f},
      {element::magnesium, "Mg", 0, std::nullopt, 0.0f},
      {element::aluminium, "Al", 0, std::nullopt, 0.0f},
      {element::silicon, "Si", 4, 28.085f, 0.0f},
      {element::phosphorus, "P", 3, 30.974f, 0.0f},
      {element::sulfur, "S", 2, 32.06f, 0.03f},
      {element::chlorine, "Cl", 1, 35.45f, 0.6f},
      {element::argon, "Ar", 0, std::nullopt, 0.0f},
      {element::potassium, "K", 0, std::nullopt, 0.0f},
      {element::calcium, "Ca", 0, std::nullopt, 0.0f},
      {element::iron, "Fe", 0, std::nullopt, 0.0f},
      {element::cobalt, "Co", 0, std::nullopt, 0.0f},
      {element::nickel, "Ni", 0, std::nullopt, 0.0f},
      {element::copper, "Cu", 0, std::nullopt, 0.0f},
      {element::zinc, "Zn", 0, std::nullopt, 0.0f},
      {element::bromine, "Br", 1, 79.904f, 0.88f},
      {element::krypton, "Kr", 0, std::nullopt, 0.0f},
      {element::silver, "Ag", 0, std::nullopt, 0.0f},
      {element::iodine, "I", 1, 126.9f, 0.0f},  // 126.9, not 126.904
      {element::xenon, "Xe", 0, std::nullopt, 0.0f},
  }};

  std::array<std::uint8_t, 256> slot_of_atomic_num_{};  // 0: no record, else index + 1
  std::array<std::uint8_t, key_count> atomic_num_of_key_{};
};

inline constexpr PeriodicTable periodic_table;

}  // namespace pirovex
