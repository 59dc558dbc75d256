// ECFP4 circular fingerprints folded into rows of one byte per bit.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pirovex {

// Writes every byte of `row` (nbits bytes, whatever they held): 1 at the
// positions of every identifier of layers 0..radius of the molecule
// `smiles`, 0 elsewhere; all 0 when the text does not parse. nbits 0 with a parsable text is the
// internal failure "attempt to calculate the remainder with a divisor of zero".
// Reuses per-thread buffers, so it allocates nothing in steady state. In a
// map that was stopped it may return with the row unfinished.
// nbits is row.size().
void ecfp4_row(std::string_view smiles, std::uint64_t radius, std::span<std::uint8_t> row);

}  // namespace pirovex
