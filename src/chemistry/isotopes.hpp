// Exact masses of the isotopes that labelled molecules commonly carry, for
// the molecular weight and the mass term of the Morgan atom invariant.
#pragma once

#include <cstdint>

namespace pirovex::chemistry {

// The exact mass (u) of the isotope of `atomic_number` with `mass_number`
// nucleons; the mass number itself for an isotope the table does not hold.
double isotope_mass(std::uint8_t atomic_number, std::uint16_t mass_number);

}  // namespace pirovex::chemistry
