// The PyMolGraph type: construction from SMILES, its methods and the
// read-borrow counter that guards the graph while a caller reads it.
#include "py_mol_graph/py_mol_graph.hpp"

#include <new>
#include <utility>
#include <variant>

#include "binding/boundary.hpp"
#include "ingest/ingest.hpp"
#include "runtime/internal_failure.hpp"

namespace pirovex {

namespace {

struct MolGraphObject {
  PyObject_HEAD
  ParsedSmiles value;
  Py_ssize_t read_borrows;
};

MolGraphObject* as_mol_graph(PyObject* object) { return reinterpret_cast<MolGraphObject*>(object); }

bool is_mol_graph(PyObject* object) {
  PyTypeObject* type = py_mol_graph_type();
  return type != nullptr && PyObject_TypeCheck(object, type);
}

constexpr const char* mol_graph_label = "PyMolGraph";

std::optional<MolGraphBorrow> molecule_argument(PyObject* given, const char* parameter) {
  if (!is_mol_graph(given)) {
    if (!PyErr_Occurred()) set_conversion_error(given, mol_graph_label);
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  return MolGraphBorrow(given);
}

constexpr const char* smiles_parameters[] = {"smiles"};
constexpr ArgumentSpec from_smiles_spec{"from_smiles_rdkit", "PyMolGraph", smiles_parameters, 1};

PyObject* from_smiles_rdkit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[1];
    if (!bind_arguments(from_smiles_spec, args, nargs, kwnames, slots)) return nullptr;
    const std::optional<std::string_view> smiles = convert_text(from_smiles_spec, slots, 0);
    if (!smiles) return nullptr;
    auto parsed = ingest(*smiles);
    if (auto* error = std::get_if<IngestionError>(&parsed)) {
      set_error_message(PyExc_ValueError, "MolIngestionError: " + error->display());
      return nullptr;
    }
    PyTypeObject* type = py_mol_graph_type();
    if (type == nullptr) raise_api_failure();
    allocfunc allocate = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
    PyObject* object = allocate(type, 0);
    if (object == nullptr) {
      if (PyErr_Occurred()) PyErr_Print();
      fail("could not allocate a PyMolGraph instance");
    }
    MolGraphObject* instance = as_mol_graph(object);
    new (&instance->value) ParsedSmiles(std::move(std::get<ParsedSmiles>(parsed)));
    instance->read_borrows = 0;
    return object;
  });
}

const PyMethodDef from_smiles_rdkit_method = {
    .ml_name = from_smiles_spec.function_name,
    .ml_meth = as_c_function(from_smiles_rdkit),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    .ml_doc = "from_smiles_rdkit(smiles)\n--\n\n",
};

// The three instance methods share this shape: type check, borrow, read one
// stored field, build the result.
template <class Read>
PyObject* read_method(PyObject* self, Read&& read) {
  return guarded([&]() -> PyObject* {
    std::optional<MolGraphBorrow> borrow = molecule_argument(self, "self");
    if (!borrow) return nullptr;
    return checked_result(read(borrow->molecule()));
  });
}

PyObject* canonical_smiles(PyObject* self, PyObject*) {
  return read_method(self, [](const ParsedSmiles& molecule) {
    return PyUnicode_FromStringAndSize(molecule.smiles.data(), static_cast<Py_ssize_t>(molecule.smiles.size()));
  });
}

const PyMethodDef canonical_smiles_method = {
    .ml_name = "canonical_smiles",
    .ml_meth = canonical_smiles,
    .ml_flags = METH_NOARGS,
    .ml_doc = "canonical_smiles($self)\n--\n\n",
};

PyObject* num_atoms(PyObject* self, PyObject*) {
  return read_method(self, [](const ParsedSmiles& molecule) {
    return PyLong_FromUnsignedLongLong(molecule.graph.atom_count());
  });
}

const PyMethodDef num_atoms_method = {
    .ml_name = "num_atoms",
    .ml_meth = num_atoms,
    .ml_flags = METH_NOARGS,
    .ml_doc = "num_atoms($self)\n--\n\n",
};

PyObject* num_bonds(PyObject* self, PyObject*) {
  return read_method(self, [](const ParsedSmiles& molecule) {
    return PyLong_FromUnsignedLongLong(molecule.graph.bond_count());
  });
}

const PyMethodDef num_bonds_method = {
    .ml_name = "num_bonds",
    .ml_meth = num_bonds,
    .ml_flags = METH_NOARGS,
    .ml_doc = "num_bonds($self)\n--\n\n",
};

void mol_graph_dealloc(PyObject* self) {
  guarded_dealloc([self] { std::destroy_at(&as_mol_graph(self)->value); });
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The records above, in the order the class lists them; the interpreter
// reads the table up to its empty end record.
PyMethodDef mol_graph_methods[] = {
    from_smiles_rdkit_method, canonical_smiles_method, num_atoms_method, num_bonds_method, {},
};

PyType_Slot mol_graph_slots[] = {
    {Py_tp_doc, const_cast<char*>("Immutable molecule graph exposed to Python.\n"
                                  "The MolGraph is locked at construction — no mutation after `from_smiles`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(mol_graph_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
    {Py_tp_methods, mol_graph_methods},
    {0, nullptr},
};

// Without a module part in the name the interpreter reports "builtins";
// without Py_TPFLAGS_BASETYPE the class cannot be subclassed.
PyType_Spec mol_graph_spec = {
    .name = "builtins.PyMolGraph",
    .basicsize = sizeof(MolGraphObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = mol_graph_slots,
};

}  // namespace

PyTypeObject* py_mol_graph_type() {
  static PyObject* type = nullptr;  // one reference kept for the process
  static bool creation_failed = false;
  if (type != nullptr) return reinterpret_cast<PyTypeObject*>(type);
  if (creation_failed) {
    if (PyErr_Occurred()) PyErr_Print();
    fail("failed to create type object for PyMolGraph");
  }
  type = PyType_FromSpec(&mol_graph_spec);
  if (type == nullptr) {
    creation_failed = true;
    PyRef cause = PyRef::steal(PyErr_GetRaisedException());
    PyErr_SetString(PyExc_RuntimeError, "An error occurred while initializing class PyMolGraph");
    PyRef error = PyRef::steal(PyErr_GetRaisedException());
    PyException_SetCause(error.get(), cause.release());
    PyErr_SetRaisedException(error.release());
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

MolGraphBorrow::MolGraphBorrow(PyObject* instance) : instance_(PyRef::borrow(instance)) {
  ++as_mol_graph(instance_.get())->read_borrows;
}

MolGraphBorrow::~MolGraphBorrow() {
  if (instance_) --as_mol_graph(instance_.get())->read_borrows;
}

const ParsedSmiles& MolGraphBorrow::molecule() const { return as_mol_graph(instance_.get())->value; }

std::optional<MolGraphBorrow> convert_molecule(const ArgumentSpec& spec, std::span<PyObject* const> slots,
                                               std::size_t position) {
  const auto [given, parameter] = bound_argument(spec, slots, position);
  return molecule_argument(given, parameter);
}

}  // namespace pirovex
