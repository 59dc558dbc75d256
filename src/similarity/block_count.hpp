// The number of fixed-size blocks that cover a count.
#pragma once

#include <cstddef>

namespace pirovex::similarity {

inline std::size_t blocks_of(std::size_t count, std::size_t block) { return (count + block - 1) / block; }

}  // namespace pirovex::similarity
