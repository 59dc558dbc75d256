// neighbour_graph, butina, sphere_exclusion and maxmin (pirovex._native): the
// kernels run with the interpreter lock released; the index is immutable and
// the borrowed arrays are held for the call. The pirovex package checks
// and converts what users pass, so these take exact types.
#include "clustering/clustering_binding.hpp"

#include <cstdint>
#include <variant>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/converters.hpp"
#include "binding/native_work.hpp"
#include "binding/numpy_exchange.hpp"
#include "clustering/butina.hpp"
#include "clustering/maxmin.hpp"
#include "clustering/neighbour_graph.hpp"
#include "clustering/sphere_exclusion.hpp"
#include "search/fingerprint_index_binding.hpp"

namespace pirovex {

namespace {

// The matrix is moved from even when the caller passes an lvalue, so it is spent afterwards. The
// first array's reference is dropped on return, so what flat_array gives back has to stand without
// it.
PyObject* flat_hand_over(auto&& matrix) {
  PyRef array = PyRef::steal(hand_over(std::move(matrix)));
  return array ? flat_array(array.get()) : nullptr;
}

// The result, or ValueError for a refusal or a corrupted index.
template <class Result, class... Failures>
Result* checked(std::variant<Result, Failures...>& outcome) {
  // Result is deduced as the variant's first alternative, so a kernel has to list its result
  // before its failures. The pointer aims into outcome, which must outlive every use of it.
  if (auto* result = std::get_if<Result>(&outcome)) return result;
  std::visit(
      [](const auto& failure) {
        // std::visit compiles this body for the result type too, though a result has already been
        // returned above, so message is read only from types that have one.
        if constexpr (requires { failure.message; }) PyErr_SetString(PyExc_ValueError, failure.message.c_str());
      },
      outcome);
  return nullptr;
}

// Shared by butina and sphere_exclusion; it empties the clusters it is given. PyTuple_Pack takes
// references of its own, so each PyRef can drop its array on the way out, and a failure at the
// second array releases the first.
PyObject* clusters_tuple(Clusters& clusters) {
  PyRef labels = PyRef::steal(flat_hand_over(std::move(clusters.labels)));
  if (!labels) return nullptr;
  PyRef centres = PyRef::steal(flat_hand_over(std::move(clusters.centres)));
  if (!centres) return nullptr;
  return PyTuple_Pack(2, labels.get(), centres.get());
}

// The entry unpacks its arguments by position, so the order of the parameters here and of the
// names bound there must change together.
constexpr auto neighbour_graph_signature =
    signature("neighbour_graph", nullptr, CallableKind::function, Parameter<IndexArgument>{"index"},
              Parameter<SimilarityArgument>{"threshold"});

PyObject* neighbour_graph_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The return type is spelled out because the returns mix nullptr with PyObject*, from which no
  // single type could be deduced.
  return guarded([&]() -> PyObject* {
    Arguments arguments(neighbour_graph_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [index, threshold] = arguments;
    // Scores are float32, so the threshold is compared as one.
    auto outcome = run_native(InterpreterLock::released,
                              [&] { return neighbour_graph(*index.index, static_cast<float>(threshold)); });
    // Two layers can fail: an empty outcome means the run gave nothing to look at, while a refusal
    // by the kernel is an alternative inside it, which checked() turns into an exception.
    if (!outcome) return nullptr;
    NeighbourGraph* graph = checked(*outcome);
    if (graph == nullptr) return nullptr;
    // Building arrays touches Python objects, so it stays outside the lambda that runs with the
    // lock released.
    PyRef offsets = PyRef::steal(flat_hand_over(std::move(graph->offsets)));
    if (!offsets) return nullptr;
    PyRef indices = PyRef::steal(flat_hand_over(std::move(graph->indices)));
    if (!indices) return nullptr;
    PyRef scores = PyRef::steal(flat_hand_over(std::move(graph->scores)));
    if (!scores) return nullptr;
    return PyTuple_Pack(3, offsets.get(), indices.get(), scores.get());
  });
}

constexpr auto butina_signature =
    signature("butina", nullptr, CallableKind::function, Parameter<VectorArgument<std::int64_t>>{"offsets"},
              Parameter<VectorArgument<std::int64_t>>{"indices"}, Parameter<VectorArgument<float>>{"scores"},
              Parameter<SimilarityArgument>{"threshold"}, Parameter<FlagArgument>{"recount"});

PyObject* butina_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(butina_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [offsets, indices, scores, threshold, recount] = arguments;
    // The GraphView only borrows the arrays, which arguments keeps within reach until the call is
    // over. The cast matters at the boundary: 0.7 as a float is about 0.69999999, so a stored
    // score of 0.7 would fall below the double 0.7 but equals the threshold once that is narrowed
    // too.
    auto outcome = run_native(InterpreterLock::released, [&] {
      return butina({offsets.values, indices.values, scores.values}, static_cast<float>(threshold), recount);
    });
    if (!outcome) return nullptr;
    Clusters* clusters = checked(*outcome);
    return clusters == nullptr ? nullptr : clusters_tuple(*clusters);
  });
}

constexpr auto sphere_exclusion_signature =
    signature("sphere_exclusion", nullptr, CallableKind::function, Parameter<IndexArgument>{"index"},
              Parameter<SimilarityArgument>{"threshold"}, Parameter<VectorArgument<std::int64_t>>{"order"});

PyObject* sphere_exclusion_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(sphere_exclusion_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [index, threshold, order] = arguments;
    auto outcome = run_native(InterpreterLock::released, [&] {
      return sphere_exclusion(*index.index, static_cast<float>(threshold), order.values);
    });
    if (!outcome) return nullptr;
    Clusters* clusters = checked(*outcome);
    return clusters == nullptr ? nullptr : clusters_tuple(*clusters);
  });
}

// An empty first is how a caller names no starting picks: maxmin then begins with row 0.
constexpr auto maxmin_signature =
    signature("maxmin", nullptr, CallableKind::function, Parameter<IndexArgument>{"index"},
              Parameter<UnsignedArgument>{"n"}, Parameter<VectorArgument<std::int64_t>>{"first"});

PyObject* maxmin_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(maxmin_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [index, n, first] = arguments;
    auto outcome = run_native(InterpreterLock::released, [&] { return maxmin(*index.index, n, first.values); });
    if (!outcome) return nullptr;
    // A single matrix comes back, so the caller gets a bare array, not a tuple. With n of 0 it is
    // an empty array, not an error.
    ResultMatrix<std::int64_t>* picks = checked(*outcome);
    return picks == nullptr ? nullptr : flat_hand_over(std::move(*picks));
  });
}

}  // namespace

PyMethodDef* neighbour_graph_method() {
  // A function-local static is built on the first call and kept, so every call returns the same
  // record.
  static MethodRecord record(neighbour_graph_signature, neighbour_graph_entry,
                             "Every pair of the index's rows scoring at least threshold (as float32), both ways, as\n"
                             "(offsets int64 (N + 1,), indices int64, scores float32): row i's neighbours are\n"
                             "indices[offsets[i]:offsets[i + 1]], by score descending, then index ascending.");
  return record.get();
}

PyMethodDef* butina_method() {
  static MethodRecord record(butina_signature, butina_entry,
                             "Taylor-Butina clusters of a neighbour graph at threshold: (labels, centroids), both "
                             "int64.");
  return record.get();
}

PyMethodDef* sphere_exclusion_method() {
  // The leaders are the centres of Clusters, in the order clusters_tuple packs them.
  static MethodRecord record(sphere_exclusion_signature, sphere_exclusion_entry,
                             "Sphere exclusion clusters of the index's rows taken in order: (labels, leaders), both "
                             "int64.");
  return record.get();
}

PyMethodDef* maxmin_method() {
  // The rows of first count towards n: with n of 5 and two rows in first, three more are chosen.
  static MethodRecord record(maxmin_signature, maxmin_entry,
                             "n MaxMin picks of the index's rows, starting with first (or row 0): int64 (n,).");
  return record.get();
}

}  // namespace pirovex
