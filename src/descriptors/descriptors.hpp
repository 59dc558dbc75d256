// Molecular weight, approximate LogP and heavy-atom count: per-element sums
// in float32, accumulated in ascending atom index.
#pragma once

#include <array>
#include <string_view>

namespace pirovex {

using DescriptorRow = std::array<float, 3>;  // MW, LogP, atom count

// The zero row for a text that does not parse. Reuses per-thread buffers.
DescriptorRow descriptor_row(std::string_view smiles);

}  // namespace pirovex
