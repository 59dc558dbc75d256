// The faithful SMILES reading: the whole grammar, the valence model,
// aromaticity perception and kekulisation of the reference toolkit chemists
// use, so that its answers agree with theirs. Apart from the reader of the
// documented rules, whose outputs stay as they are.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chemistry/molecule.hpp"

namespace pirovex::chemistry {

namespace reading {
class Neighbours;
}

struct ReadingError {
  std::size_t position;  // byte offset in the text where the reading failed
  std::string reason;
  std::string display() const;
};

// Buffers that a caller reading many texts keeps and passes back, so that
// reading allocates little once they have grown. Holds no state from one
// call to the next.
class ReadingScratch {
 public:
  ReadingScratch();
  ~ReadingScratch();
  ReadingScratch(ReadingScratch&&) noexcept;
  ReadingScratch& operator=(ReadingScratch&&) noexcept;

  struct Buffers;
  Buffers& buffers() { return *buffers_; }
  // The neighbour lists of the molecule last read, until the next reading.
  const reading::Neighbours& neighbours() const;

 private:
  std::unique_ptr<Buffers> buffers_;
};

// Reads `text` (UTF-8) into `molecule`, which is cleared first. Returns the
// error when the text does not read; `molecule` is then unspecified but
// reusable.
std::optional<ReadingError> read_smiles(std::string_view text, Molecule& molecule, ReadingScratch& scratch);

}  // namespace pirovex::chemistry
