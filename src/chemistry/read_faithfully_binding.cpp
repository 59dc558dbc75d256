// _read_faithfully (pirovex._native): per text, the faithful reading's
// error message, or its atomic numbers, aromatic flags and hydrogens per
// atom, for comparing the reading with the reference toolkit's.
#include "chemistry/read_faithfully_binding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/converters.hpp"
#include "binding/native_work.hpp"
#include "binding/numpy_exchange.hpp"
#include "chemistry/smiles_reading.hpp"
#include "runtime/parallel.hpp"
#include "runtime/scratch_release.hpp"

namespace pirovex {

namespace {

// Reads each SMILES text and reports either its error message or three parallel per-atom arrays.
// The reading runs through read_one in parallel with the interpreter lock released and leaves
// plain C++ results; a second, serial pass in the entry point turns them into a Python list in
// input order. A set error means the three vectors are empty and unused.
struct Reading {
  std::optional<std::string> error;
  std::vector<std::uint8_t> atomic_numbers;
  std::vector<std::uint8_t> aromatic;
  std::vector<std::uint8_t> hydrogens;  // stated, implicit and kept as atoms
};

Reading read_one(std::string_view text) {
  // Kept per thread so that successive texts reuse the memory; the results are copied into the
  // returned Reading, which therefore outlives the next call.
  thread_local chemistry::Molecule molecule;
  thread_local chemistry::ReadingScratch scratch;
  const ScratchRelease release_molecule(molecule, text);
  const ScratchRelease release_scratch(scratch, text);
  Reading reading;
  if (const auto failure = chemistry::read_smiles(text, molecule, scratch)) {
    reading.error = failure->display();
    return reading;
  }
  for (const chemistry::Atom& atom : molecule.atoms) {
    reading.atomic_numbers.push_back(atom.atomic_number);
    reading.aromatic.push_back(atom.aromatic ? 1 : 0);
    reading.hydrogens.push_back(atom.hydrogens);
  }
  // A hydrogen kept as an atom is missing from its neighbour's count, so each bond to one adds it
  // there. A carbon with hydrogens 3 bonded to one such atom reports 4, while that atom's own
  // entry stays as it was. Both ends are tested, since either may be the hydrogen; in a bond
  // between two hydrogens each gains one.
  for (const chemistry::Bond& bond : molecule.bonds) {
    if (molecule.atoms[bond.end].atomic_number == 1) ++reading.hydrogens[bond.begin];
    if (molecule.atoms[bond.begin].atomic_number == 1) ++reading.hydrogens[bond.end];
  }
  return reading;
}

PyObject* array_of(const std::vector<std::uint8_t>& values, const char* dtype) {
  ResultMatrix<std::uint8_t> matrix(1, values.size());
  std::copy(values.begin(), values.end(), matrix.data());
  PyRef bytes = PyRef::steal(hand_over(std::move(matrix)));
  if (!bytes) return nullptr;
  // Reinterprets the bytes without converting them, so dtype must be one byte wide to keep the
  // length. For "bool" the values must be 0 or 1, as read_one writes them.
  PyRef typed = PyRef::steal(PyObject_CallMethod(bytes.get(), "view", "s", dtype));
  if (!typed) return nullptr;
  return flat_array(typed.get());
}

constexpr auto read_faithfully_signature =
    signature("_read_faithfully", nullptr, CallableKind::function, Parameter<TextListArgument>{"smiles"});

PyObject* read_faithfully_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(read_faithfully_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [texts] = arguments;
    auto readings = run_native(InterpreterLock::released, [&] {
      std::vector<Reading> results(texts.size());
      // The vector already has its full size and each call writes only its own index, so the calls
      // share no element and input order is kept.
      ordered_parallel_map(texts.size(), [&](std::size_t i) { results[i] = read_one(texts[i]); });
      return results;
    });
    if (!readings) return nullptr;
    // The slots start out null. If a later step fails, the PyRef drops the partly filled list,
    // which Python permits.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(readings->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < readings->size(); ++i) {
      const Reading& reading = (*readings)[i];
      PyObject* item = nullptr;
      if (reading.error) {
        item = PyUnicode_FromStringAndSize(reading.error->data(), static_cast<Py_ssize_t>(reading.error->size()));
      } else {
        PyRef numbers = PyRef::steal(array_of(reading.atomic_numbers, "uint8"));
        if (!numbers) return nullptr;
        PyRef aromatic = PyRef::steal(array_of(reading.aromatic, "bool"));
        if (!aromatic) return nullptr;
        PyRef hydrogens = PyRef::steal(array_of(reading.hydrogens, "uint8"));
        if (!hydrogens) return nullptr;
        // The tuple takes its own references, so the three PyRefs still release theirs.
        item = PyTuple_Pack(3, numbers.get(), aromatic.get(), hydrogens.get());
      }
      // Covers a failed string as well as a failed tuple.
      if (item == nullptr) return nullptr;
      // Takes over the reference to item, so it must not be released here.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

}  // namespace

PyMethodDef* read_faithfully_method() {
  static MethodRecord record(read_faithfully_signature, read_faithfully_entry,
                             "Per text, the faithful reading's error message, or its atomic numbers, aromatic flags "
                             "and hydrogens per atom (hydrogens kept as atoms counted on their neighbour).");
  return record.get();
}

}  // namespace pirovex
