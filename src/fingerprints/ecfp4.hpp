// ECFP4 circular fingerprints folded into rows of one byte per bit.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace pirovex {

struct Ecfp4Scratch;

// Fingerprints rows one after another on the constructing thread, with
// buffers taken once for all of them: the thread's own, reused so that rows
// allocate nothing in steady state, or fresh ones while another writer
// further up this thread's stack holds those (on the calling thread,
// map_stopped() may run a Python signal handler mid-row, and the handler may
// fingerprint too). Rows are written with streaming stores, visible to
// other threads once the writer is destroyed.
class Ecfp4Writer {
 public:
  Ecfp4Writer();
  Ecfp4Writer(const Ecfp4Writer&) = delete;
  Ecfp4Writer& operator=(const Ecfp4Writer&) = delete;
  ~Ecfp4Writer();

  // Writes every byte of `row` (nbits bytes, whatever they held): 1 at the
  // positions of every identifier of layers 0..radius of the molecule
  // `smiles`, 0 elsewhere; all 0 when the text does not parse. nbits 0 with a parsable text is the
  // internal failure "attempt to calculate the remainder with a divisor of zero".
  // In a map that was stopped it may return with the row unfinished.
  // nbits is row.size().
  void write_row(std::string_view smiles, std::uint64_t radius, std::span<std::uint8_t> row);

  // The row write_row makes of nbits positions, packed as similarity/packing.hpp packs rows into
  // packed_word_count(nbits) `words`; returns whether the text parsed.
  bool write_packed_row(std::string_view smiles, std::uint64_t radius, std::uint64_t nbits,
                        std::span<std::uint64_t> words);

 private:
  std::unique_ptr<Ecfp4Scratch> own_;  // only while the thread's buffers are taken
  Ecfp4Scratch* scratch_;
};

}  // namespace pirovex
