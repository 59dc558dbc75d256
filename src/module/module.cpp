// PyInit__pirovex: the only exported symbol. Single-phase initialisation,
// one module object per process, owned by the main interpreter and refused
// in any other, because the module keeps process-wide state (types, pool,
// NumPy table).
#include <Python.h>

#include "binding/boundary.hpp"
#include "runtime/internal_failure.hpp"
#include "binding/py_ref.hpp"
#include "module/entry_points.hpp"
#include "molecule/py_mol_graph.hpp"

namespace pirovex {

namespace {

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_pirovex",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

PyObject* module_object = nullptr;  // one reference kept for the process

// The module functions in registration order, after the class PyMolGraph.
PyMethodDef* const function_definitions[] = {
    &ecfp4_batch_method,
    &mol_to_graph_arrays_method,
    &tanimoto_matrix_method,
    &calc_descriptors_batch_method,
};

// Appends `name` to __all__ (created on first use) and sets the attribute.
bool add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!pending_error_is_step_failure({PyExc_AttributeError})) return false;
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
  PyRef type_name = PyRef::steal(PyType_GetName(mol_graph_type));
  if (!type_name || !add_to_module(module, type_name.get(), reinterpret_cast<PyObject*>(mol_graph_type))) {
    return false;
  }
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (PyMethodDef* definition : function_definitions) {
    PyRef function = PyRef::steal(PyCMethod_New(definition, module, module_name.get(), nullptr));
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
  // Any interpreter but the main one is refused before anything is made or
  // recorded: Python 3.12 runs this function in an isolated sub-interpreter
  // before refusing the module there itself, and nothing of that attempt
  // may reach the main interpreter or keep it out.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "_pirovex keeps process-wide state and does not support sub-interpreters yet; "
                    "import it in the main interpreter only");
    return nullptr;
  }
  if (module_object != nullptr) return Py_NewRef(module_object);

  PyRef module = PyRef::steal(PyModule_Create2(&module_definition, PYTHON_API_VERSION));
  if (!module || !register_contents(module.get())) return nullptr;
  module_object = Py_NewRef(module.get());
  return module.release();
}

}  // namespace

}  // namespace pirovex

PyMODINIT_FUNC PyInit__pirovex() {
  return pirovex::guarded([] { return pirovex::initialise(); });
}
