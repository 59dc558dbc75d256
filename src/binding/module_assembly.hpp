// Making an extension module of this package: one module object per process,
// owned by the main interpreter, holding the classes and functions its
// entry points list, each name also in __all__.
#pragma once

#include <Python.h>

#include <span>

namespace pirovex {

// A class of the module: its type, created on first use; null with a Python
// error set when it cannot be created.
using TypeFactory = PyTypeObject* (*)();

// A function of the module: its method record, in static storage since the
// interpreter keeps pointing at it.
using MethodFactory = PyMethodDef* (*)();

struct ModuleContents {
  std::span<const TypeFactory> classes;
  std::span<const MethodFactory> functions;
};

// A module with one object per process: it keeps process-wide state (types,
// the worker pool, NumPy's table).
struct ProcessModule {
  // A definition without a method table or slots: every callable is added
  // by the registration; the module has no per-module state.
  ProcessModule(const char* name, const char* doc, ModuleContents module_contents)
      : definition{.m_base = PyModuleDef_HEAD_INIT,
                   .m_name = name,
                   .m_doc = doc,
                   .m_size = 0,
                   .m_methods = nullptr,
                   .m_slots = nullptr,
                   .m_traverse = nullptr,
                   .m_clear = nullptr,
                   .m_free = nullptr},
        contents(module_contents) {}

  PyModuleDef definition;
  ModuleContents contents;
  PyObject* made = nullptr;  // one reference kept for the process
};

// Single-phase initialisation: in the main interpreter only, the classes,
// then the functions, registered in order the first time; later imports get
// the same module object. A new reference, or null with a Python error set.
PyObject* initialise(ProcessModule& module);

}  // namespace pirovex
