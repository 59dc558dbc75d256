// PyInit__pirovex: the only exported symbol. Single-phase initialisation,
// one module object per process, refused in a second interpreter because
// the module keeps process-wide state (types, pool, NumPy table).
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "binding/boundary.hpp"
#include "binding/internal_failure.hpp"
#include "binding/py_ref.hpp"
#include "module/entry_points.hpp"
#include "molecule/py_mol_graph.hpp"

namespace pirovex {

namespace {

template <class Entry>
PyCFunction as_c_function(Entry entry) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_pirovex",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

std::atomic<std::int64_t> owner_interpreter{-1};
PyObject* module_object = nullptr;  // one reference kept for the process

// The interpreter keeps pointing at these records for the life of the
// functions, so they have static storage.
PyMethodDef function_definitions[] = {
    {"ecfp4_batch", as_c_function(ecfp4_batch_entry), METH_FASTCALL | METH_KEYWORDS,
     "ecfp4_batch(smiles_list, radius=2, nbits=2048)\n--\n\n"
     "Batch ECFP4 — takes N SMILES, returns (N × nbits) uint8 numpy array.\n"
     "ordered_parallel_map parallelises across molecules; PyBufferOwner transfers ownership zero-copy."},
    {"mol_to_graph_arrays", as_c_function(mol_to_graph_arrays_entry), METH_FASTCALL | METH_KEYWORDS,
     "mol_to_graph_arrays(mol)\n--\n\n"
     "Extract node features, edge_index, and edge features from a MolGraph.\n"
     "Returns three numpy arrays — all zero-copy via PyBufferOwner.\n"
     "\n"
     "node_feats : (N, 9) float32\n"
     "  [atomic_num, is_aromatic, formal_charge, num_hs, degree,\n"
     "   in_ring, hybridization, chirality, mass_norm]\n"
     "edge_index : (2, E) int64    — COO format, bidirectional (each bond → 2 entries)\n"
     "edge_feats : (E, 4) float32  — [single, double, triple, aromatic] one-hot"},
    {"tanimoto_matrix", as_c_function(tanimoto_matrix_entry), METH_FASTCALL | METH_KEYWORDS,
     "tanimoto_matrix(query, library)\n--\n\n"
     "Pairwise Tanimoto similarity matrix.\n"
     "query  : (Q, nbits) uint8 numpy array (1 bit per byte)\n"
     "library: (L, nbits) uint8 numpy array\n"
     "returns: (Q, L) float32 numpy array — zero-copy via PyBufferOwner\n"
     "\n"
     "Internally packs bits into u64 words and uses hardware popcount,\n"
     "giving ~40–64x fewer inner-loop iterations vs byte-per-bit comparison."},
    {"calc_descriptors_batch", as_c_function(calc_descriptors_batch_entry), METH_FASTCALL | METH_KEYWORDS,
     "calc_descriptors_batch(smiles_list)\n--\n\n"
     "Batch molecular descriptors: MW, LogP (approximate), heavy atom count.\n"
     "Returns (N, 3) float32 numpy array — zero-copy via PyBufferOwner.\n"
     "For exact RDKit descriptors (TPSA, Crippen LogP) use rdkit_bridge."},
};

// Appends `name` to __all__ (created on first use) and sets the attribute.
bool add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    set_conversion_error(all.get(), list_label);
    return false;
  }
  if (PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    fail("could not append __name__ to __all__");
  }
  return PyObject_SetAttr(module, name, value) == 0;
}

bool register_contents(PyObject* module) {
  PyTypeObject* mol_graph_type = py_mol_graph_type();
  if (mol_graph_type == nullptr) return false;
  PyRef type_name = PyRef::steal(PyUnicode_FromString("PyMolGraph"));
  if (!type_name || !add_to_module(module, type_name.get(), reinterpret_cast<PyObject*>(mol_graph_type))) {
    return false;
  }
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (PyMethodDef& definition : function_definitions) {
    PyRef function = PyRef::steal(PyCMethod_New(&definition, module, module_name.get(), nullptr));
    if (!function) return false;
    PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) {
      set_conversion_error(name.get(), string_label);
      return false;
    }
    if (!add_to_module(module, name.get(), function.get())) return false;
  }
  return true;
}

PyObject* initialise() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
  }
  std::int64_t expected = -1;
  if (!owner_interpreter.compare_exchange_strong(expected, interpreter) && expected != interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "_pirovex keeps process-wide state and does not support sub-interpreters yet; "
                    "import it in the main interpreter only");
    return nullptr;
  }
  if (module_object != nullptr) return Py_NewRef(module_object);

  PyRef module = PyRef::steal(PyModule_Create2(&module_definition, 1013));
  if (!module || !register_contents(module.get())) return nullptr;
  module_object = Py_NewRef(module.get());
  return module.release();
}

}  // namespace

}  // namespace pirovex

PyMODINIT_FUNC PyInit__pirovex() {
  return pirovex::guarded([] { return pirovex::initialise(); });
}
