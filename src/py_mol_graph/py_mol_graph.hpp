// PyMolGraph: the immutable Python object that owns one parsed molecule.
#pragma once

#include <Python.h>

#include <optional>

#include "binding/arguments.hpp"
#include "binding/py_ref.hpp"
#include "molecule/mol_graph.hpp"

namespace pirovex {

// The type, created on first use (module initialisation in practice).
// Null with a Python error set if it cannot be created.
PyTypeObject* py_mol_graph_type();

// Shared read access to an instance's molecule for the length of one call:
// the object stays referenced and its read-borrow counter raised.
class MolGraphBorrow {
 public:
  explicit MolGraphBorrow(PyObject* instance);
  MolGraphBorrow(MolGraphBorrow&& other) noexcept = default;
  MolGraphBorrow& operator=(MolGraphBorrow&&) = delete;
  ~MolGraphBorrow();
  const ParsedSmiles& molecule() const;

 private:
  PyRef instance_;
};

// A PyMolGraph, for Parameter<MoleculeArgument>; anything else is refused
// with TypeError "argument '{}': '{}' object cannot be converted to 'PyMolGraph'".
struct MoleculeArgument {
  using Value = MolGraphBorrow;
  using Default = NoDefault;
  static std::optional<Value> convert(PyObject* given, const char* parameter);
};

}  // namespace pirovex
