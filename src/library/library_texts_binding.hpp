// LibraryTexts of pirovex._native, the ids or the SMILES of a library's rows
// read from its index's metadata on access, and _encode_library, which
// writes the metadata of a library.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <span>

#include "library/library_metadata.hpp"

namespace pirovex {

enum class LibraryColumn { ids, smiles };

// A new LibraryTexts of one column of `blob`, which `owner` keeps alive; null
// with the Python error set.
PyObject* library_texts(PyObject* owner, std::shared_ptr<const library::TextLayout> layout,
                        std::span<const std::byte> blob, LibraryColumn column);

PyTypeObject* library_texts_type();

// Static storage: the interpreter points at the record for the life of the function.
PyMethodDef* encode_library_method();

}  // namespace pirovex
