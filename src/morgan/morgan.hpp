// Morgan (extended-connectivity) fingerprints of a molecule record, bit for
// bit those of the reference toolkit's Morgan generator: its atom
// invariants or its feature invariants, its hash, layers and removal of
// environments that cover an already seen bond set; folded into one row of
// bits or of occurrence counts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "chemistry/molecule.hpp"
#include "chemistry/neighbours.hpp"

namespace pirovex {

struct MorganOptions {
  std::uint32_t radius = 2;
  // The six pharmacophoric flags (feature_invariants.hpp) as atom
  // invariants instead of the atom's constitution.
  bool features = false;
  // Tetrahedral centres and stereo double bonds enter the environments
  // (the scheme is described in morgan.cpp; it is our own).
  bool chirality = false;
  // Occurrences of environments per position, saturating at 255, instead
  // of 0 and 1.
  bool counts = false;
};

// A record whose indices do not stay inside it; nothing was written.
struct MalformedMolecule {
  const char* reason;
};

struct MorganScratch;

// Writes rows one after another on the constructing thread, with the
// thread's buffers reused so that rows allocate nothing in steady state, or
// fresh ones while another writer further up this thread's stack holds
// them (a Python signal handler run mid-batch may fingerprint too).
class MorganWriter {
 public:
  MorganWriter();
  MorganWriter(const MorganWriter&) = delete;
  MorganWriter& operator=(const MorganWriter&) = delete;
  ~MorganWriter();

  // Writes every byte of `row` (nbits = row.size() positions, whatever
  // they held): environment identifiers folded modulo nbits. An empty row
  // is left as it is. In a map that was stopped it may return with the row
  // unfinished.
  std::optional<MalformedMolecule> write_row(const chemistry::Molecule& molecule, const MorganOptions& options,
                                             std::span<std::uint8_t> row);
  // The same with the record's neighbour lists as the reading left them
  // (chemistry::ReadingScratch::neighbours()), which are then not built again.
  std::optional<MalformedMolecule> write_row(const chemistry::Molecule& molecule,
                                             const chemistry::reading::Neighbours& neighbours,
                                             const MorganOptions& options, std::span<std::uint8_t> row);
  // The bits of that row of nbits positions (options.counts is not asked),
  // packed as similarity/packing.hpp packs rows into packed_word_count(nbits)
  // `words`, every one written; set straight into the words, without a row
  // of bytes to clear and pack. nbits 0 leaves the words as they are.
  std::optional<MalformedMolecule> write_packed_row(const chemistry::Molecule& molecule,
                                                    const chemistry::reading::Neighbours& neighbours,
                                                    const MorganOptions& options, std::uint64_t nbits,
                                                    std::span<std::uint64_t> words);

 private:
  // Hands the identifiers of a checked record to `fold`.
  template <class Fold>
  void fold_identifiers(const chemistry::Molecule& molecule, const chemistry::reading::Neighbours& neighbours,
                        const MorganOptions& options, Fold fold);

  std::unique_ptr<MorganScratch> own_;  // only while the thread's buffers are taken
  MorganScratch* scratch_;
};

}  // namespace pirovex
