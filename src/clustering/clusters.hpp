// What the clusterings return.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/result_matrix.hpp"

namespace pirovex {

// labels[i] is the cluster of row i, clusters numbered in the order their
// centres were chosen; centres[c] is the row at the centre of cluster c.
// Both are single-row matrices.
struct Clusters {
  ResultMatrix<std::int64_t> labels;
  ResultMatrix<std::int64_t> centres;
};

// Input a kernel refuses, with the message to raise.
struct InvalidInput {
  std::string message;
};

}  // namespace pirovex
