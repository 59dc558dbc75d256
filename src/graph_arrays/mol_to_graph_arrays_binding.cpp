// mol_to_graph_arrays: one molecule's graph as three arrays.
#include "graph_arrays/mol_to_graph_arrays_binding.hpp"

#include "binding/boundary.hpp"
#include "binding/numpy_exchange.hpp"
#include "graph_arrays/graph_arrays.hpp"
#include "py_mol_graph/py_mol_graph.hpp"

namespace pirovex {

namespace {
constexpr const char* parameters[] = {"mol"};
constexpr ArgumentSpec spec{"mol_to_graph_arrays", nullptr, parameters, 1};

PyObject* mol_to_graph_arrays_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[1];
    if (!bind_arguments(spec, args, nargs, kwnames, slots)) return nullptr;
    std::optional<MolGraphBorrow> mol = convert_molecule(spec, slots, 0);
    if (!mol) return nullptr;
    GraphArrays arrays = graph_arrays(mol->molecule().graph);
    PyRef node_feats = PyRef::steal(hand_over(std::move(arrays.node_feats)));
    if (!node_feats) return nullptr;
    PyRef edge_index = PyRef::steal(hand_over(std::move(arrays.edge_index)));
    if (!edge_index) return nullptr;
    PyRef edge_feats = PyRef::steal(hand_over(std::move(arrays.edge_feats)));
    if (!edge_feats) return nullptr;
    return checked_result(PyTuple_Pack(3, node_feats.get(), edge_index.get(), edge_feats.get()));
  });
}

}  // namespace

PyMethodDef mol_to_graph_arrays_method_record = {
    .ml_name = spec.function_name,
    .ml_meth = as_c_function(mol_to_graph_arrays_entry),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS,
    .ml_doc = "mol_to_graph_arrays(mol)\n--\n\n"
              "Extract node features, edge_index, and edge features from a MolGraph.\n"
              "Returns three numpy arrays — all zero-copy via PyBufferOwner.\n"
              "\n"
              "node_feats : (N, 9) float32\n"
              "  [atomic_num, is_aromatic, formal_charge, num_hs, degree,\n"
              "   in_ring, hybridization, chirality, mass_norm]\n"
              "edge_index : (2, E) int64    — COO format, bidirectional (each bond → 2 entries)\n"
              "edge_feats : (E, 4) float32  — [single, double, triple, aromatic] one-hot",
};

PyMethodDef* mol_to_graph_arrays_method() { return &mol_to_graph_arrays_method_record; }

}  // namespace pirovex
