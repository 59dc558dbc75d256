// The method records of the record splitter, of pirovex._native: records,
// a table's header row and its sniffed delimiter, a block of bytes at a time.
#pragma once

#include <Python.h>

namespace pirovex {

// Static storage: the interpreter points at each record for the life of the function.
PyMethodDef* split_records_method();
PyMethodDef* split_header_method();
PyMethodDef* sniff_delimiter_method();
PyMethodDef* decode_texts_method();

}  // namespace pirovex
