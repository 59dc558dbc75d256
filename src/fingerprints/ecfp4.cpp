// ECFP4 for one molecule: layer-0 identifiers, refinement layers and folding
// into a staging row.
#include "fingerprints/ecfp4.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ingest/ingest.hpp"
#include "runtime/internal_failure.hpp"
#include "runtime/parallel.hpp"
#include "similarity/packing.hpp"

namespace pirovex {

namespace {

constexpr std::uint64_t fnv_prime = 0x100000001b3;
constexpr std::uint64_t fnv_offset_basis = 0xcbf29ce484222325;

// Multiply, then XOR whole 64-bit values (FNV-1 order), wrapping.
constexpr std::uint64_t mix(std::uint64_t hash, std::uint64_t value) { return (hash * fnv_prime) ^ value; }

// Atoms with at most this many bonds, nearly all of them, sort their
// neighbours' identifiers with a fixed network of compare-exchanges: the
// comparisons of random hashes then cost no mispredicted branches.
constexpr std::size_t network_degree = 4;
// Up to this many, a larger atom sorts by insertion on the stack.
constexpr std::size_t small_degree = 8;

// The neighbours of an atom of at most network_degree bonds, the free slots
// naming the padding identifier one past the last atom. That identifier is
// the largest value, so the padding sorts behind every neighbour and the
// first `count` sorted values are the neighbours' values in order.
struct NetworkNeighbours {
  std::uint32_t count;  // the atom's number of bonds, also when above network_degree
  std::array<AtomIndex, network_degree> atoms;
};
constexpr std::uint64_t padding_identifier = ~std::uint64_t{0};

void compare_exchange(std::uint64_t& low, std::uint64_t& high) {
  const std::uint64_t smaller = std::min(low, high);
  high = std::max(low, high);
  low = smaller;
}

// The hash of an atom of at most network_degree bonds, free of
// data-dependent branches.
std::uint64_t refine_by_network(std::uint64_t hash, const NetworkNeighbours& neighbours,
                                const std::uint64_t* identifiers) {
  std::uint64_t v0 = identifiers[neighbours.atoms[0]];
  std::uint64_t v1 = identifiers[neighbours.atoms[1]];
  std::uint64_t v2 = identifiers[neighbours.atoms[2]];
  std::uint64_t v3 = identifiers[neighbours.atoms[3]];
  compare_exchange(v0, v1);
  compare_exchange(v2, v3);
  compare_exchange(v0, v2);
  compare_exchange(v1, v3);
  compare_exchange(v1, v2);
  const std::array<std::uint64_t, network_degree> sorted{v0, v1, v2, v3};
  for (std::size_t i = 0; i < network_degree; ++i) {
    const std::uint64_t mixed = mix(hash, sorted[i]);
    hash = i < neighbours.count ? mixed : hash;
  }
  return hash;
}

}  // namespace

// Buffers kept per thread: a batch worker parses many molecules and should
// stop allocating once they have grown to the largest one.
struct Ecfp4Scratch {
  MolGraph graph;
  IngestScratch ingest;
  std::vector<NetworkNeighbours> network_neighbours;
  // One per atom and the padding identifier after them.
  std::vector<std::uint64_t> identifiers;
  std::vector<std::uint64_t> next_identifiers;
  std::vector<std::uint64_t> neighbour_identifiers;
  std::vector<std::uint8_t> staging_row;  // all zero between rows, see StagedRow
};

namespace {

// Folding scatters a hundred single-byte writes over the row. Into a fresh
// result matrix each one misses the cache, so rows of usual widths are
// folded into a cache-hot staging row and copied out in one sequential pass.
constexpr std::size_t staging_limit = std::size_t{1} << 16;

// Streaming stores skip reading the destination lines into the cache first:
// the matrix is written once and not read again by this thread.
void copy_out(std::uint8_t* destination, const std::uint8_t* source, std::size_t bytes) {
  constexpr std::size_t vector_bytes = 16;
  constexpr std::size_t line_bytes = 4 * vector_bytes;
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(destination) % vector_bytes;
  const std::size_t head = std::min(bytes, misalignment == 0 ? 0 : vector_bytes - misalignment);
  std::memcpy(destination, source, head);
  std::size_t offset = head;
  // A cache line per step: a quarter of the loop overhead.
  for (; offset + line_bytes <= bytes; offset += line_bytes) {
    for (std::size_t part = 0; part < line_bytes; part += vector_bytes) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + offset + part));
      _mm_stream_si128(reinterpret_cast<__m128i*>(destination + offset + part), chunk);
    }
  }
  for (; offset + vector_bytes <= bytes; offset += vector_bytes) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + offset));
    _mm_stream_si128(reinterpret_cast<__m128i*>(destination + offset), chunk);
  }
  std::memcpy(destination + offset, source + offset, bytes - offset);
}

// The part of the staging row one call folds into, cleared again however the
// call ends: a throw midway (an allocation failure while sorting) must not
// leave bits behind for the thread's next row.
class StagedRow {
 public:
  explicit StagedRow(std::span<std::uint8_t> folded) : folded_(folded) {}
  StagedRow(const StagedRow&) = delete;
  StagedRow& operator=(const StagedRow&) = delete;
  ~StagedRow() {
    if (!folded_.empty()) std::memset(folded_.data(), 0, folded_.size());
  }

 private:
  std::span<std::uint8_t> folded_;
};

// Positions are only ever set to 1, so folding every identifier of every
// layer gives the same row as folding the set of distinct identifiers.
class Folder {
 public:
  explicit Folder(std::span<std::uint8_t> row)
      : row_(row), mask_(row.size() - 1), power_of_two_((row.size() & (row.size() - 1)) == 0) {}

  void fold(std::span<const std::uint64_t> identifiers) {
    for (std::uint64_t x : identifiers) {
      std::uint8_t& position = row_[power_of_two_ ? x & mask_ : x % row_.size()];
      set_positions_ += position ^ 1;
      position = 1;
    }
  }

  // Once every position is set, no later layer can change the row.
  bool full() const { return set_positions_ == row_.size(); }

 private:
  std::span<std::uint8_t> row_;
  std::uint64_t mask_;
  bool power_of_two_;
  std::size_t set_positions_ = 0;
};

// Folds the identifiers of the molecule `smiles` into `folded`, which is all
// zero; false, with `folded` untouched, when the text does not parse.
bool fold_identifiers(std::string_view smiles, std::uint64_t radius, std::span<std::uint8_t> folded,
                      Ecfp4Scratch& scratch) {
  MolGraph& graph = scratch.graph;
  // Identifiers never read in_ring, so the ring search is skipped.
  if (ingest_into(smiles, graph, scratch.ingest, RingMembership::Skip)) return false;
  // A parsed molecule has at least one atom, hence an identifier to fold.
  if (folded.empty()) fail("attempt to calculate the remainder with a divisor of zero");
  Folder folder(folded);

  const std::size_t atom_total = graph.atom_count();
  std::vector<std::uint64_t>& identifiers = scratch.identifiers;
  std::vector<std::uint64_t>& next = scratch.next_identifiers;
  std::vector<std::uint64_t>& neighbours = scratch.neighbour_identifiers;
  std::vector<NetworkNeighbours>& network_neighbours = scratch.network_neighbours;
  identifiers.resize(atom_total + 1);
  next.resize(atom_total + 1);
  identifiers[atom_total] = padding_identifier;
  next[atom_total] = padding_identifier;
  network_neighbours.resize(atom_total);
  for (std::size_t a = 0; a < atom_total; ++a) {
    const Atom& atom = graph.atom(static_cast<AtomIndex>(a));
    std::uint64_t hash = mix(fnv_offset_basis, atom.atomic_num);
    hash = mix(hash, static_cast<std::uint64_t>(static_cast<std::int64_t>(atom.formal_charge)));
    identifiers[a] = mix(hash, atom.num_hs);
    const std::span<const Incidence> incident = graph.bonds_at(static_cast<AtomIndex>(a));
    NetworkNeighbours& slots = network_neighbours[a];
    slots.count = static_cast<std::uint32_t>(incident.size());
    slots.atoms.fill(static_cast<AtomIndex>(atom_total));
    if (incident.size() > network_degree) continue;
    for (std::size_t i = 0; i < incident.size(); ++i) slots.atoms[i] = incident[i].neighbour;
  }
  folder.fold(std::span(identifiers).first(atom_total));

  // The radius has no upper bound, so the loop also ends when more layers
  // cannot change the row: when it is full, or when no identifier changed
  // (every later layer would repeat this one). Identifiers that cycle
  // through a few positions do neither: a stopped map ends the loop too.
  for (std::uint64_t iteration = 0; iteration < radius && !folder.full(); ++iteration) {
    if (map_stopped()) return true;
    for (std::size_t a = 0; a < atom_total; ++a) {
      std::uint64_t hash = identifiers[a];
      if (network_neighbours[a].count <= network_degree) {
        next[a] = refine_by_network(hash, network_neighbours[a], identifiers.data());
        continue;
      }
      const std::span<const Incidence> incident = graph.bonds_at(static_cast<AtomIndex>(a));
      if (incident.size() <= small_degree) {
        // The usual case, sorted by insertion in registers.
        std::array<std::uint64_t, small_degree> sorted;
        std::size_t count = 0;
        for (const Incidence& incidence : incident) {
          const std::uint64_t identifier = identifiers[incidence.neighbour];
          std::size_t slot = count++;
          for (; slot > 0 && sorted[slot - 1] > identifier; --slot) sorted[slot] = sorted[slot - 1];
          sorted[slot] = identifier;
        }
        for (std::size_t i = 0; i < count; ++i) hash = mix(hash, sorted[i]);
      } else {
        neighbours.clear();
        for (const Incidence& incidence : incident) neighbours.push_back(identifiers[incidence.neighbour]);
        std::sort(neighbours.begin(), neighbours.end());
        for (std::uint64_t identifier : neighbours) hash = mix(hash, identifier);
      }
      next[a] = hash;
    }
    if (next == identifiers) break;
    identifiers.swap(next);
    folder.fold(std::span(identifiers).first(atom_total));
  }
  return true;
}

// The first `size` bytes of the staging row, grown to them if need be.
std::span<std::uint8_t> staging_row(Ecfp4Scratch& scratch, std::size_t size) {
  if (scratch.staging_row.size() < size) scratch.staging_row.resize(size);
  return std::span(scratch.staging_row).first(size);
}

void fold_fingerprint(std::string_view smiles, std::uint64_t radius, std::span<std::uint8_t> row,
                      Ecfp4Scratch& scratch) {
  if (row.size() > staging_limit) {
    // Folding only sets positions, so a row folded in place starts from zero.
    std::ranges::fill(row, std::uint8_t{0});
    fold_identifiers(smiles, radius, row, scratch);
    return;
  }
  const std::span<std::uint8_t> folded = staging_row(scratch, row.size());
  const StagedRow staged_row(folded);
  if (fold_identifiers(smiles, radius, folded, scratch)) {
    copy_out(row.data(), folded.data(), folded.size());
  } else {
    std::ranges::fill(row, std::uint8_t{0});  // unparsable: the zero row
  }
}

// Whether a writer on this thread holds the thread's buffers.
thread_local bool thread_scratch_taken = false;

}  // namespace

Ecfp4Writer::Ecfp4Writer() {
  thread_local Ecfp4Scratch thread_scratch;
  if (thread_scratch_taken) {
    own_ = std::make_unique<Ecfp4Scratch>();
    scratch_ = own_.get();
  } else {
    thread_scratch_taken = true;
    scratch_ = &thread_scratch;
  }
}

Ecfp4Writer::~Ecfp4Writer() {
  // Streaming stores are weakly ordered: one fence for all the rows makes
  // them visible before the pool reports the piece done.
  _mm_sfence();
  if (!own_) thread_scratch_taken = false;
}

void Ecfp4Writer::write_row(std::string_view smiles, std::uint64_t radius, std::span<std::uint8_t> row) {
  const ScratchRelease release(*scratch_, smiles);
  fold_fingerprint(smiles, radius, row, *scratch_);
}

bool Ecfp4Writer::write_packed_row(std::string_view smiles, std::uint64_t radius, std::uint64_t nbits,
                                   std::span<std::uint64_t> words) {
  const ScratchRelease release(*scratch_, smiles);
  // Always staged: the packing reads the folded bytes back while they are in the cache.
  const std::span<std::uint8_t> folded = staging_row(*scratch_, nbits);
  const StagedRow staged_row(folded);
  const bool parsed = fold_identifiers(smiles, radius, folded, *scratch_);
  pack(folded.data(), nbits, 1, words.data());
  return parsed;
}

}  // namespace pirovex
