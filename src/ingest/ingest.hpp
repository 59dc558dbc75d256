// The SMILES reader: one left-to-right pass that builds the molecule graph,
// the end-of-text checks, then the derived atom fields (hydrogen counts,
// degrees, ring membership, hybridization).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "molecule/mol_graph.hpp"
#include "runtime/scratch_release.hpp"

namespace pirovex {

struct IngestionError {
  std::string message;
  std::string display() const { return "invalid SMILES: " + message; }
};

// Per-atom record of the ring search (an iterative bridge-finding
// depth-first search).
struct RingSearchEntry {
  std::uint32_t discovery;  // 1-based visit order, 0 = not visited yet
  std::uint32_t low;        // lowest discovery reachable through the subtree and one back bond
  BondIndex parent_bond;    // bond the search came in by, no_index at a root
  const Incidence* next_incidence;  // where the search goes on in the atom's bond list
  const Incidence* incidence_end;
};

// Buffers of the reader that a caller parsing many texts keeps and passes
// back, so that parsing allocates nothing once they have grown. Holds no
// state from one call to the next.
struct IngestScratch {
  static constexpr std::size_t ring_number_count = 100;

  std::vector<AtomIndex> branch_stack;  // saved attachment points, no_index = no atom
  // The atom that opened each ring number, no_index when it is closed; reset by each scan.
  std::array<AtomIndex, ring_number_count> ring_openers{};
  std::vector<RingSearchEntry> ring_search;
  std::vector<AtomIndex> ring_search_path;  // atoms of the search from the root to the current one
};

// Ring membership costs a search over the whole graph; a caller that never
// reads in_ring (the fingerprints) may skip it and get in_ring false.
enum class RingMembership : bool { Derive, Skip };

// Parses `smiles` (UTF-8) into `graph`, which is cleared first. Returns the
// error on failure; `graph` is then unspecified but reusable.
std::optional<IngestionError> ingest_into(std::string_view smiles, MolGraph& graph,
                                          IngestScratch& scratch,
                                          RingMembership ring_membership = RingMembership::Derive);

// Same accept/reject decision and the same atoms and bonds, but stops before
// the derived fields (left holding the scan's partial sums) and the per-atom
// bond lists: for callers that read only what the scan sets (atomic numbers,
// aromatic flags, chirality, bond orders).
std::optional<IngestionError> scan_into(std::string_view smiles, MolGraph& graph,
                                        IngestScratch& scratch);

std::variant<ParsedSmiles, IngestionError> ingest(std::string_view smiles);

}  // namespace pirovex
