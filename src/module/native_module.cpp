// PyInit__native: the only exported symbol of pirovex._native (the
// fingerprint index class, valid_smiles, morgan, molecular_weight,
// runtime_info, _set_worker_count, the clusterings, the record splitter,
// the library texts and the index rows). Like _pirovex it keeps process-wide
// state, so it initialises once and only in the main interpreter; the worker
// pool it uses is the one in the runtime library.
#include <Python.h>

#include "binding/boundary.hpp"
#include "binding/module_assembly.hpp"
#include "chemistry/molecular_weight_binding.hpp"
#include "chemistry/read_faithfully_binding.hpp"
#include "clustering/clustering_binding.hpp"
#include "ingest/valid_smiles_binding.hpp"
#include "library/index_rows_binding.hpp"
#include "library/library_texts_binding.hpp"
#include "morgan/morgan_binding.hpp"
#include "records/record_splitter_binding.hpp"
#include "search/fingerprint_index_binding.hpp"
#include "similarity/runtime_info_binding.hpp"

namespace pirovex {

namespace {

const TypeFactory classes[] = {&fingerprint_index_type, &library_texts_type};

const MethodFactory functions[] = {
    &valid_smiles_method,
    &morgan_method,
    &molecular_weight_method,
    &runtime_info_method,
    &set_worker_count_method,
    &neighbour_graph_method,
    &butina_method,
    &sphere_exclusion_method,
    &maxmin_method,
    &read_faithfully_method,
    &morgan_and_valid_method,
    &split_records_method,
    &split_header_method,
    &sniff_delimiter_method,
    &decode_texts_method,
    &encode_library_method,
    &index_rows_method,
};

ProcessModule module("pirovex._native", "Native parts of the pirovex package.", {classes, functions});

}  // namespace

}  // namespace pirovex

PyMODINIT_FUNC PyInit__native() {
  return pirovex::guarded([] { return pirovex::initialise(pirovex::module); });
}
