// libFuzzer target for the reader and the kernels built on it: any bytes,
// valid UTF-8 or not, must give an error value or a graph that keeps every
// invariant, and the kernels must agree with the reader on what parsed.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "descriptors/descriptors.hpp"
#include "fingerprints/ecfp4.hpp"
#include "graph_checks.hpp"
#include "ingest/ingest.hpp"

namespace {

using namespace pirovex;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

void check_graph(const MolGraph& graph) {
  require(graph.atom_count() >= 1);
  std::size_t incidences = 0;
  for (BondIndex bond = 0; bond < graph.bond_count(); ++bond) {
    const BondEnds& ends = graph.ends(bond);
    require(ends.first < graph.atom_count() && ends.second < graph.atom_count());
    require(graph.bond(bond).is_aromatic == (graph.bond(bond).order == BondOrder::Aromatic));
    incidences += ends.first == ends.second ? 1 : 2;
  }
  std::size_t listed = 0;
  for (AtomIndex atom = 0; atom < graph.atom_count(); ++atom) {
    const Atom& fields = graph.atom(atom);
    const std::size_t degree = graph.bonds_at(atom).size();
    listed += degree;
    require(fields.degree == static_cast<std::uint8_t>(degree));
    require(fields.hybridization >= 1 && fields.hybridization <= 3);
    require(fields.formal_charge == 0 && fields.chirality <= 2);
  }
  require(listed == incidences);
  // The plain search costs a breadth-first search per bond: small graphs only.
  if (graph.bond_count() <= 256) {
    const std::vector<bool> ring = graph_checks::ring_atoms_by_search(graph);
    for (AtomIndex atom = 0; atom < graph.atom_count(); ++atom) require(graph.atom(atom).in_ring == ring[atom]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view smiles(reinterpret_cast<const char*>(data), size);
  static MolGraph graph;
  static MolGraph scanned;
  static IngestScratch scratch;
  const auto error = ingest_into(smiles, graph, scratch);
  const auto scan_error = scan_into(smiles, scanned, scratch);
  require(error.has_value() == scan_error.has_value());
  if (error) {
    require(error->message == scan_error->message);
  } else {
    check_graph(graph);
    require(graph_checks::same_graph(graph, scanned, true));
  }
  std::vector<std::uint8_t> row(61);
  Ecfp4Writer().write_row(smiles, 3, row);
  bool any_set = false;
  for (const std::uint8_t byte : row) {
    require(byte <= 1);
    any_set = any_set || byte == 1;
  }
  require(any_set == !error);
  require(descriptor_row(smiles)[2] == (error ? 0.0f : static_cast<float>(graph.atom_count())));
  return 0;
}
