// mol_to_graph_arrays: one molecule's graph as three arrays.
#include "graph_arrays/mol_to_graph_arrays_binding.hpp"

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/native_work.hpp"
#include "binding/numpy_exchange.hpp"
#include "graph_arrays/graph_arrays.hpp"
#include "py_mol_graph/py_mol_graph.hpp"

namespace pirovex {

namespace {

// Takes one molecule, builds its three arrays natively and returns them as a tuple of node
// features, edge index and edge features. The method record ties the signature to the entry; the
// signature drives argument parsing, and the entry checks each step that can fail before starting
// the next.
constexpr auto mol_to_graph_arrays_signature =
    signature("mol_to_graph_arrays", nullptr, CallableKind::function, Parameter<MoleculeArgument>{"mol"});

PyObject* mol_to_graph_arrays_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(mol_to_graph_arrays_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [mol] = arguments;
    // The interpreter lock stays held here, so the graph is read while this thread still owns the
    // interpreter.
    auto arrays = run_native(InterpreterLock::kept, [&] { return graph_arrays(mol.molecule().graph); });
    if (!arrays) return nullptr;
    // Each matrix is moved out, so its field in arrays must not be read afterwards. The PyRef
    // owners release the earlier arrays if a later step returns early.
    PyRef node_feats = PyRef::steal(hand_over(std::move(arrays->node_feats)));
    if (!node_feats) return nullptr;
    PyRef edge_index = PyRef::steal(hand_over(std::move(arrays->edge_index)));
    if (!edge_index) return nullptr;
    PyRef edge_feats = PyRef::steal(hand_over(std::move(arrays->edge_feats)));
    if (!edge_feats) return nullptr;
    // PyTuple_Pack takes references of its own, so the three owners still drop theirs on return.
    return checked_result(PyTuple_Pack(3, node_feats.get(), edge_index.get(), edge_feats.get()));
  });
}

}  // namespace

PyMethodDef* mol_to_graph_arrays_method() {
  static MethodRecord record(
      mol_to_graph_arrays_signature, mol_to_graph_arrays_entry,
      "Extract node features, edge_index, and edge features from a MolGraph.\n"
      "Returns three numpy arrays — all zero-copy via PyBufferOwner.\n"
      "\n"
      "node_feats : (N, 9) float32\n"
      "  [atomic_num, is_aromatic, formal_charge, num_hs, degree,\n"
      "   in_ring, hybridization, chirality, mass_norm]\n"
      "edge_index : (2, E) int64    — COO format, bidirectional (each bond → 2 entries)\n"
      "edge_feats : (E, 4) float32  — [single, double, triple, aromatic] one-hot");
  return record.get();
}

}  // namespace pirovex
