// Binding arguments by position and keyword with the interpreter's
// messages, and the parts of docstrings and method records that do not
// depend on the parameters' kinds.
#include "binding/arguments.hpp"

#include <string>
#include <vector>

#include "binding/boundary.hpp"

namespace pirovex {

namespace {

// Sorts a call's arguments into one slot per declared parameter, and refuses a call that does not
// fit with a TypeError naming the callable. The binder works on the fast-call layout, where
// keyword values follow the positional ones in one array. A call that arrives as a tuple and
// dictionary is first rearranged into that layout, so both kinds share the same checks and
// messages. Conversion happens afterwards in the header's templates, which read the filled slots.
// The rest supplies the fixed ends of a signature line and the interpreter's method definition.
std::string callable_name(const ArgumentSpec& spec) {
  std::string name;
  if (spec.class_name != nullptr) {
    name += spec.class_name;
    name += '.';
  }
  name += spec.function_name;
  name += "()";
  return name;
}

}  // namespace

// The slots borrow from `args`, so they hold only while the caller keeps those objects alive.
// After a refusal some slots may already be filled and must not be used.
bool bind_arguments(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots) {
  const std::size_t parameter_count = spec.parameters.size();
  PIROVEX_CHECK(slots.size() == parameter_count && nargs >= 0);
  for (PyObject*& slot : slots) slot = nullptr;

  const auto given = static_cast<std::size_t>(nargs);
  if (given > spec.positional) {
    const char* verb = given == 1 ? "was" : "were";
    const std::string name = callable_name(spec);
    // With required 1, positional 3 and four given, the text reads "takes from 1 to 3 positional
    // arguments but 4 were given"; equal bounds need only one number.
    if (spec.required != spec.positional) {
      PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                   name.c_str(), spec.required, spec.positional, nargs, verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                   name.c_str(), spec.positional, nargs, verb);
    }
    return false;
  }
  for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];

  const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_Check(keyword) ? PyUnicode_AsUTF8AndSize(keyword, &length) : nullptr;
    std::size_t match = parameter_count;
    if (utf8 == nullptr) {
      // A str with a lone surrogate fails to encode with UnicodeEncodeError, which gives way to
      // the unexpected-keyword message below. Another pending error, such as MemoryError, ends the
      // binding unchanged.
      if (!pending_error_is_step_failure({PyExc_UnicodeEncodeError})) return false;
      PyErr_Clear();  // a name that is not UTF-8 matches no parameter
    } else {
      const std::string_view name(utf8, static_cast<std::size_t>(length));
      for (std::size_t p = 0; p < parameter_count; ++p) {
        if (name == spec.parameters[p]) match = p;
      }
    }
    if (match == parameter_count) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                   callable_name(spec).c_str(), keyword);
      return false;
    }
    // A filled slot means the parameter was already given, by position or by an earlier keyword.
    if (slots[match] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                   callable_name(spec).c_str(), spec.parameters[match]);
      return false;
    }
    // Keyword values start right after the positional ones: with nargs 2, the second keyword (k =
    // 1) has its value in args[3].
    slots[match] = args[nargs + k];
  }

  // Required parameters come first, so enough positional arguments fill them all and the search is
  // needed only below that number.
  if (given < spec.required) {
    std::vector<const char*> missing;
    for (std::size_t p = 0; p < spec.required; ++p) {
      if (slots[p] == nullptr) missing.push_back(spec.parameters[p]);
    }
    if (!missing.empty()) {
      std::string message = callable_name(spec) + " missing " + std::to_string(missing.size()) +
                            " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": ";
      for (std::size_t i = 0; i < missing.size(); ++i) {
        // Joins as the interpreter does: 'a' and 'b' for two names, 'a', 'b', and 'c' for three.
        if (i > 0) message += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        message += '\'';
        message += missing[i];
        message += '\'';
      }
      PyErr_SetString(PyExc_TypeError, message.c_str());
      return false;
    }
  }
  return true;
}

namespace detail {

// valid_ is set only at the very end, so a failed tuple allocation leaves the form invalid, and
// the destructor still releases the references collected so far.
FastCallForm::FastCallForm(PyObject* args, PyObject* kwargs) {
  positional_ = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < positional_; ++i) arguments_.push_back(Py_NewRef(PyTuple_GET_ITEM(args, i)));
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    names_ = PyTuple_New(PyDict_GET_SIZE(kwargs));
    if (names_ == nullptr) return;
    Py_ssize_t position = 0;
    Py_ssize_t index = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Nothing in this loop runs Python code, so the dictionary stays as it is.
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      // PyDict_Next lends its references and PyTuple_SET_ITEM steals one, hence the new reference.
      // Name and value are added in the same step, which keeps the k-th name matched to the k-th
      // keyword value.
      PyTuple_SET_ITEM(names_, index++, Py_NewRef(key));
      arguments_.push_back(Py_NewRef(value));
    }
  }
  valid_ = true;
}

FastCallForm::~FastCallForm() {
  for (PyObject* argument : arguments_) Py_DECREF(argument);
  Py_XDECREF(names_);
}

void append_signature_start(std::string& text, const char* function_name, CallableKind kind, std::size_t count) {
  text += function_name;
  text += '(';
  const char* lead = kind == CallableKind::method ? "$self" : kind == CallableKind::class_method ? "$type" : nullptr;
  if (lead != nullptr) {
    text += lead;
    if (count > 0) text += ", ";
  }
}

void append_signature_end(std::string& text, std::string_view prose) {
  // The interpreter looks for this exact separator to split the signature from the prose shown as
  // the docstring.
  text += ")\n--\n\n";
  text += prose;
}

}  // namespace detail

// The definition points into doc_, which works because doc_ is declared, and so initialized,
// first. `name` is kept as a bare pointer and must live as long as the record.
MethodRecord::MethodRecord(const char* name, CallableKind kind, std::string doc, PyCFunction entry, int flags)
    : doc_(std::move(doc)),
      definition_{.ml_name = name,
                  .ml_meth = entry,
                  .ml_flags = flags | (kind == CallableKind::class_method    ? METH_CLASS
                                       : kind == CallableKind::static_method ? METH_STATIC
                                                                             : 0),
                  .ml_doc = doc_.c_str()} {}

}  // namespace pirovex
