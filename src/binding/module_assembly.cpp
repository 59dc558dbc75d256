// Module creation and registration, shared by _pirovex and pirovex._native.
#include "binding/module_assembly.hpp"

#include "binding/boundary.hpp"
#include "binding/py_ref.hpp"
#include "runtime/internal_failure.hpp"

namespace pirovex {

namespace {

// Appends `name` to __all__ (created on first use) unless it is private,
// and sets the attribute.
bool add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  if (PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_') {
    return PyObject_SetAttr(module, name, value) == 0;
  }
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

bool register_contents(PyObject* module, const ModuleContents& contents) {
  for (const TypeFactory make_type : contents.classes) {
    PyTypeObject* type = make_type();
    if (type == nullptr) return false;
    PyRef type_name = PyRef::steal(PyType_GetName(type));
    if (!type_name || !add_to_module(module, type_name.get(), reinterpret_cast<PyObject*>(type))) return false;
  }
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (const MethodFactory method : contents.functions) {
    PyRef function = PyRef::steal(PyCMethod_New(method(), module, module_name.get(), nullptr));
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

}  // namespace

PyObject* initialise(ProcessModule& process_module) {
  // Any interpreter but the main one is refused before anything is made or
  // recorded: Python 3.12 runs this function in an isolated sub-interpreter
  // before refusing the module there itself, and nothing of that attempt
  // may reach the main interpreter or keep it out.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_Format(PyExc_ImportError,
                 "%s keeps process-wide state and does not support sub-interpreters yet; "
                 "import it in the main interpreter only",
                 process_module.definition.m_name);
    return nullptr;
  }
  if (process_module.made != nullptr) return Py_NewRef(process_module.made);
  PyRef module = PyRef::steal(PyModule_Create2(&process_module.definition, PYTHON_API_VERSION));
  if (!module || !register_contents(module.get(), process_module.contents)) return nullptr;
  process_module.made = Py_NewRef(module.get());
  return module.release();
}

}  // namespace pirovex
