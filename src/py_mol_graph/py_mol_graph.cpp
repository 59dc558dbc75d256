// The PyMolGraph type: construction from SMILES, its methods and the
// read-borrow counter that guards the graph while a caller reads it.
#include "py_mol_graph/py_mol_graph.hpp"

#include <new>
#include <utility>
#include <variant>

#include "binding/boundary.hpp"
#include "binding/converters.hpp"
#include "binding/native_work.hpp"
#include "ingest/ingest.hpp"
#include "runtime/internal_failure.hpp"

namespace pirovex {

namespace {

// Wraps a parsed SMILES in a Python object and lends it out for reading. from_smiles_rdkit parses
// the text, allocates an instance and moves the result into it; nothing here changes the value
// afterwards. The instance methods go through read_method, which checks the type and holds a
// MolGraphBorrow while the result is built. The type object is created on first use by
// py_mol_graph_type, on which both construction and the type check depend. The interpreter
// supplies raw memory, so the value is constructed in place and destroyed by hand in
// mol_graph_dealloc.
struct MolGraphObject {
  PyObject_HEAD
  ParsedSmiles value;
  // Raised by each MolGraphBorrow made on the instance and lowered when that ends. It is a plain
  // integer, so borrows must begin and end with the interpreter lock held.
  Py_ssize_t read_borrows;
};

// Checks nothing: the caller must know that the object is a PyMolGraph. The cast works because
// PyObject_HEAD comes first in the struct.
MolGraphObject* as_mol_graph(PyObject* object) { return reinterpret_cast<MolGraphObject*>(object); }

// False has two meanings: the object is of another type, or the type could not be created and a
// Python error is set. MoleculeArgument::convert tells them apart with PyErr_Occurred.
bool is_mol_graph(PyObject* object) {
  PyTypeObject* type = py_mol_graph_type();
  return type != nullptr && PyObject_TypeCheck(object, type);
}

constexpr const char* mol_graph_label = "PyMolGraph";

constexpr auto from_smiles_signature =
    signature("from_smiles_rdkit", "PyMolGraph", CallableKind::static_method, Parameter<TextArgument>{"smiles"});

PyObject* from_smiles_rdkit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(from_smiles_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    auto& [smiles] = arguments;
    // Two failures are kept apart: an empty result returns null at once, while an IngestionError
    // inside the result is turned into a ValueError below.
    auto parsed = run_native(InterpreterLock::kept, [&] { return ingest(smiles); });
    if (!parsed) return nullptr;
    if (auto* error = std::get_if<IngestionError>(&*parsed)) {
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
    // The allocated memory holds no ParsedSmiles yet, so the value is built with placement new;
    // assigning would run on an object that was never constructed.
    new (&instance->value) ParsedSmiles(std::move(std::get<ParsedSmiles>(*parsed)));
    instance->read_borrows = 0;
    return object;
  });
}

// The three instance methods share this shape: type check, borrow, read one
// stored field, build the result.
template <class Read>
PyObject* read_method(PyObject* self, Read&& read) {
  return guarded([&]() -> PyObject* {
    // The borrow is declared outside the read so that it lives until the result exists, keeping
    // the instance alive and counted as borrowed meanwhile.
    std::optional<MolGraphBorrow> borrow = MoleculeArgument::convert(self, "self");
    if (!borrow) return nullptr;
    return checked_result(read(borrow->molecule()));
  });
}

PyObject* canonical_smiles(PyObject* self, PyObject*) {
  return read_method(self, [](const ParsedSmiles& molecule) {
    // The length is passed explicitly and counts UTF-8 bytes. Python copies them, so the string
    // does not depend on the molecule afterwards.
    return PyUnicode_FromStringAndSize(molecule.smiles.data(), static_cast<Py_ssize_t>(molecule.smiles.size()));
  });
}

PyObject* num_atoms(PyObject* self, PyObject*) {
  return read_method(self, [](const ParsedSmiles& molecule) {
    return PyLong_FromUnsignedLongLong(molecule.graph.atom_count());
  });
}

PyObject* num_bonds(PyObject* self, PyObject*) {
  return read_method(self, [](const ParsedSmiles& molecule) {
    return PyLong_FromUnsignedLongLong(molecule.graph.bond_count());
  });
}

constexpr Signature<> instance_method(const char* name) {
  return signature(name, "PyMolGraph", CallableKind::method);
}

// The order matters. The value is destroyed while its memory still exists, and the type is fetched
// before that memory is freed. An instance of a heap type owns a reference to its type, which is
// given up last because tp_free is read from the type.
void mol_graph_dealloc(PyObject* self) {
  guarded_dealloc([self] { std::destroy_at(&as_mol_graph(self)->value); });
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The methods in the order the class lists them (their docstrings are
// signatures alone), ending in the empty record the interpreter stops at.
PyMethodDef* mol_graph_methods() {
  static MethodRecord from_smiles(from_smiles_signature, from_smiles_rdkit, "");
  static MethodRecord canonical(instance_method("canonical_smiles"), canonical_smiles, "");
  static MethodRecord atoms(instance_method("num_atoms"), num_atoms, "");
  static MethodRecord bonds(instance_method("num_bonds"), num_bonds, "");
  // Static because the type keeps pointing at this table instead of copying it. The entries are
  // copies of the records' PyMethodDef.
  static PyMethodDef methods[] = {*from_smiles.get(), *canonical.get(), *atoms.get(), *bonds.get(), {}};
  return methods;
}

}  // namespace

// Returns a borrowed reference. The first failed creation returns null with a Python error set;
// later calls do not try again but raise an internal failure.
PyTypeObject* py_mol_graph_type() {
  static PyObject* type = nullptr;  // one reference kept for the process
  static bool creation_failed = false;
  if (type != nullptr) return reinterpret_cast<PyTypeObject*>(type);
  if (creation_failed) {
    if (PyErr_Occurred()) PyErr_Print();
    fail("failed to create type object for PyMolGraph");
  }
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Immutable molecule graph exposed to Python.\n"
                                    "The MolGraph is locked at construction — no mutation after `from_smiles`.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(mol_graph_dealloc)},
      {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
      {Py_tp_methods, mol_graph_methods()},
      {0, nullptr},
  };
  // Without a module part in the name the interpreter reports "builtins";
  // without Py_TPFLAGS_BASETYPE the class cannot be subclassed.
  PyType_Spec spec = {
      .name = "builtins.PyMolGraph",
      .basicsize = sizeof(MolGraphObject),
      .itemsize = 0,
      .flags = Py_TPFLAGS_DEFAULT,
      .slots = slots,
  };
  type = PyType_FromSpec(&spec);
  if (type == nullptr) {
    creation_failed = true;
    // Taking the original exception also clears it, so the RuntimeError can be set and fetched as
    // an object. The original then becomes its cause. PyException_SetCause and
    // PyErr_SetRaisedException both steal their reference, hence the two release calls.
    PyRef cause = PyRef::steal(PyErr_GetRaisedException());
    PyErr_SetString(PyExc_RuntimeError, "An error occurred while initializing class PyMolGraph");
    PyRef error = PyRef::steal(PyErr_GetRaisedException());
    PyException_SetCause(error.get(), cause.release());
    PyErr_SetRaisedException(error.release());
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

// Takes a reference of its own, so the instance outlives the borrow even if the caller drops
// theirs.
MolGraphBorrow::MolGraphBorrow(PyObject* instance) : instance_(PyRef::borrow(instance)) {
  ++as_mol_graph(instance_.get())->read_borrows;
}

// A borrow without an instance has no count to give back. The count is lowered before the member
// instance_ is destroyed, so the object still exists at that point.
MolGraphBorrow::~MolGraphBorrow() {
  if (instance_) --as_mol_graph(instance_.get())->read_borrows;
}

// The reference points into the instance, so it must not be kept longer than the borrow.
const ParsedSmiles& MolGraphBorrow::molecule() const { return as_mol_graph(instance_.get())->value; }

std::optional<MolGraphBorrow> MoleculeArgument::convert(PyObject* given, const char* parameter) {
  if (!is_mol_graph(given)) {
    // An error already set comes from creating the type and says more than a type mismatch would,
    // so it is not replaced.
    if (!PyErr_Occurred()) set_conversion_error(given, mol_graph_label);
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  return MolGraphBorrow(given);
}

}  // namespace pirovex
