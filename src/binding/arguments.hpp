// A callable's parameters, each declared once: its name, its converter and
// its default. The declaration binds and converts the arguments of a call
// and writes the signature line of the callable's docstring, so a default
// shown to Python is always the one applied.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/internal_failure.hpp"

namespace pirovex {

// ---- Binding by name and position -----------------------------------------

// What binding needs of a callable: names for messages, the parameters in
// order, how many of the first must be given and how many may be given by
// position (the rest by keyword only).
struct ArgumentSpec {
  const char* function_name;
  const char* class_name;  // null for module functions
  std::span<const char* const> parameters;
  std::size_t required;
  std::size_t positional;
};

// Every entry point that binds its arguments has this shape
// (METH_FASTCALL | METH_KEYWORDS).
using FastCallEntry = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Binds fast-call arguments to one borrowed slot per parameter (null when
// absent). Returns false with TypeError set.
bool bind_arguments(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots);

namespace detail {

// The fast-call form of a tuple and dictionary: the positional arguments,
// then the keyword values, named by a tuple of the keywords; each
// referenced while the form lives, whatever Python code does to the
// dictionary meanwhile.
class FastCallForm {
 public:
  FastCallForm(PyObject* args, PyObject* kwargs);  // valid() false with an error set
  FastCallForm(const FastCallForm&) = delete;
  FastCallForm& operator=(const FastCallForm&) = delete;
  ~FastCallForm();

  bool valid() const noexcept { return valid_; }
  PyObject* const* arguments() const noexcept { return arguments_.data(); }
  Py_ssize_t positional_count() const noexcept { return positional_; }
  PyObject* keyword_names() const noexcept { return names_; }

 private:
  std::vector<PyObject*> arguments_;  // owned references
  Py_ssize_t positional_ = 0;
  PyObject* names_ = nullptr;  // owned, or null without keywords
  bool valid_ = false;
};

}  // namespace detail

// ---- Parameters -------------------------------------------------------------

// How an argument may be given.
enum class Passing {
  position_or_keyword,
  keyword_only,  // after every other parameter; shown behind "*" in the signature
};

// A parameter converted by `Converter`, which provides
//   Value: what the body receives;
//   static std::optional<Value> convert(PyObject* given, const char* parameter)
//     (nullopt with the Python error set);
// and, if the parameter kind can have a default:
//   Default: a literal type, the default as declared;
//   static Value from_default(const Default&);
//   static void write_default(std::string& text, const Default&) (as Python shows it).
template <class Converter>
struct Parameter {
  const char* name;
  // Absent: the parameter must be given.
  std::optional<typename Converter::Default> fallback = std::nullopt;
  Passing passing = Passing::position_or_keyword;
};

// For kinds that take no default.
struct NoDefault {};

enum class CallableKind {
  function,      // a module function
  method,        // of an instance: "$self" leads the signature
  class_method,  // "$type" leads it
  static_method,
  constructor,   // the class's own signature, FingerprintIndex(fingerprints)
};

template <class... Converters>
struct Signature {
  const char* function_name;
  const char* class_name;  // null for module functions
  CallableKind kind;
  std::tuple<Parameter<Converters>...> parameters;
  std::array<const char*, sizeof...(Converters)> names;
  std::size_t required;
  std::size_t positional;

  constexpr ArgumentSpec spec() const { return {function_name, class_name, names, required, positional}; }
};

template <class... Converters>
constexpr Signature<Converters...> signature(const char* function_name, const char* class_name, CallableKind kind,
                                             Parameter<Converters>... parameters) {
  constexpr std::size_t count = sizeof...(Converters);
  const std::array<bool, count> has_default{parameters.fallback.has_value()...};
  const std::array<bool, count> keyword_only{(parameters.passing == Passing::keyword_only)...};
  std::size_t required = 0;
  while (required < count && !has_default[required]) ++required;
  std::size_t positional = 0;
  while (positional < count && !keyword_only[positional]) ++positional;
  // A required parameter after an optional one, or a positional one after
  // a keyword-only one, fails to compile: fail() is no constant expression.
  for (std::size_t p = required; p < count; ++p) PIROVEX_CHECK(has_default[p]);
  for (std::size_t p = positional; p < count; ++p) PIROVEX_CHECK(keyword_only[p]);
  PIROVEX_CHECK(required <= positional);
  return {function_name, class_name, kind, {parameters...}, {parameters.name...}, required, positional};
}

// ---- Converted arguments ----------------------------------------------------

namespace detail {

// Optional values, each destroyed after all that follow it (members are
// destroyed in reverse order of declaration).
template <class... Values>
struct ValueStack {};

template <class First, class... Rest>
struct ValueStack<First, Rest...> {
  std::optional<First> first;
  ValueStack<Rest...> rest;

  template <std::size_t I>
  auto& at() noexcept {
    if constexpr (I == 0) {
      return first;
    } else {
      return rest.template at<I - 1>();
    }
  }
  template <std::size_t I>
  const auto& at() const noexcept {
    if constexpr (I == 0) {
      return first;
    } else {
      return rest.template at<I - 1>();
    }
  }
};

}  // namespace detail

// The arguments of one call, bound and converted in parameter order; the
// first failure ends it (what earlier arguments took is released), with the
// Python error set and the object false. Read with structured bindings
// (`auto& [texts, radius, nbits] = arguments;`); released in reverse order
// of conversion. Never moved: the converted values stay where they were made.
template <class... Converters>
class Arguments {
 public:
  // A fast call.
  Arguments(const Signature<Converters...>& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    bind_and_convert(signature, args, nargs, kwnames);
  }
  // A call through tp_new's tuple and dictionary.
  Arguments(const Signature<Converters...>& signature, PyObject* args, PyObject* kwargs) {
    const detail::FastCallForm form(args, kwargs);
    if (form.valid()) bind_and_convert(signature, form.arguments(), form.positional_count(), form.keyword_names());
  }
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  explicit operator bool() const noexcept { return converted_; }

  template <std::size_t I>
  auto& get() noexcept {
    return *values_.template at<I>();
  }
  template <std::size_t I>
  const auto& get() const noexcept {
    return *values_.template at<I>();
  }

 private:
  void bind_and_convert(const Signature<Converters...>& signature, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    std::array<PyObject*, sizeof...(Converters)> slots{};
    if (!bind_arguments(signature.spec(), args, nargs, kwnames, slots)) return;
    converted_ = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (convert<I>(std::get<I>(signature.parameters), slots[I]) && ...);
    }(std::index_sequence_for<Converters...>{});
  }

  template <std::size_t I, class Converter>
  bool convert(const Parameter<Converter>& parameter, PyObject* given) {
    auto& value = values_.template at<I>();
    if (given != nullptr) {
      std::optional<typename Converter::Value> converted = Converter::convert(given, parameter.name);
      if (converted) value.emplace(std::move(*converted));
    } else if constexpr (std::is_same_v<typename Converter::Default, NoDefault>) {
      // Binding has refused calls that leave out a parameter without a default.
      fail(std::string("no default for parameter ") + parameter.name);
    } else {
      value.emplace(Converter::from_default(*parameter.fallback));
    }
    return value.has_value();
  }

  detail::ValueStack<typename Converters::Value...> values_;
  bool converted_ = false;
};

// ---- Docstrings and method records -----------------------------------------

namespace detail {

void append_signature_start(std::string& text, const char* function_name, CallableKind kind, std::size_t count);
void append_signature_end(std::string& text, std::string_view prose);


}  // namespace detail

// The docstring in the interpreter's signature form: "name(parameters)", a
// line "--", an empty line, then `prose`. Each default is written as its
// converter shows it.
namespace detail {

template <class Converter>
void append_parameter(std::string& text, std::size_t position, std::size_t positional,
                      const Parameter<Converter>& parameter) {
  if (position > 0) text += ", ";
  if (position == positional) text += "*, ";
  text += parameter.name;
  if constexpr (!std::is_same_v<typename Converter::Default, NoDefault>) {
    if (parameter.fallback) {
      text += '=';
      Converter::write_default(text, *parameter.fallback);
    }
  }
}

}  // namespace detail

template <class... Converters>
std::string docstring(const Signature<Converters...>& signature, std::string_view prose) {
  std::string text;
  detail::append_signature_start(text, signature.function_name, signature.kind, sizeof...(Converters));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (detail::append_parameter(text, I, signature.positional, std::get<I>(signature.parameters)), ...);
  }(std::index_sequence_for<Converters...>{});
  detail::append_signature_end(text, prose);
  return text;
}

// A callable's record for the interpreter, with the docstring it points at.
// Kept in static storage: the interpreter points at both for good.
class MethodRecord {
 public:
  template <class... Converters>
  MethodRecord(const Signature<Converters...>& signature, FastCallEntry entry, std::string_view prose)
      : MethodRecord(signature.function_name, signature.kind, docstring(signature, prose),
                     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
                     METH_FASTCALL | METH_KEYWORDS) {}
  // A callable without parameters (METH_NOARGS).
  MethodRecord(const Signature<>& signature, PyCFunction entry, std::string_view prose)
      : MethodRecord(signature.function_name, signature.kind, docstring(signature, prose), entry, METH_NOARGS) {}
  MethodRecord(const MethodRecord&) = delete;
  MethodRecord& operator=(const MethodRecord&) = delete;

  PyMethodDef* get() noexcept { return &definition_; }

 private:
  MethodRecord(const char* name, CallableKind kind, std::string doc, PyCFunction entry, int flags);

  std::string doc_;
  PyMethodDef definition_;
};

}  // namespace pirovex

// Structured bindings of Arguments.
template <class... Converters>
struct std::tuple_size<pirovex::Arguments<Converters...>>
    : std::integral_constant<std::size_t, sizeof...(Converters)> {};

template <std::size_t I, class... Converters>
struct std::tuple_element<I, pirovex::Arguments<Converters...>> {
  using type = typename std::tuple_element_t<I, std::tuple<Converters...>>::Value;
};
