// The pharmacophoric atom invariants of feature-based Morgan fingerprints:
// per atom a bitmask of six flags, taken raw (unhashed) as its layer-0
// invariant.
#pragma once

#include <cstdint>
#include <span>

#include "chemistry/neighbours.hpp"
#include "chemistry/molecule.hpp"

namespace pirovex {

namespace feature {
inline constexpr std::uint32_t donor = 1;
inline constexpr std::uint32_t acceptor = 2;
inline constexpr std::uint32_t aromatic = 4;
inline constexpr std::uint32_t halogen = 8;
inline constexpr std::uint32_t basic = 16;
inline constexpr std::uint32_t acidic = 32;
}  // namespace feature

// Writes one mask per atom into `masks` (one slot per atom); `neighbours`
// are those of `molecule`.
void feature_invariants(const chemistry::Molecule& molecule, const chemistry::reading::Neighbours& neighbours,
                        std::span<std::uint32_t> masks);

}  // namespace pirovex
