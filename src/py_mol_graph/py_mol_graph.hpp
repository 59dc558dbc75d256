// PyMolGraph: the immutable Python object that owns one parsed molecule.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>

#include "binding/py_ref.hpp"
#include "molecule/mol_graph.hpp"

namespace pirovex {

struct ArgumentSpec;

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

// Converts the bound argument at `position` of `spec`; nullopt with
// TypeError "argument '{}': ..." set.
std::optional<MolGraphBorrow> convert_molecule(const ArgumentSpec& spec, std::span<PyObject* const> slots,
                                               std::size_t position);

}  // namespace pirovex
