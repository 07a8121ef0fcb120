// Native functions that present themselves to Python as Python functions do.
//
// A native function binds as a method when found on a class, carries __name__, __qualname__,
// __module__, __doc__, __annotations__, __defaults__, __kwdefaults__, __globals__, a writable
// __dict__ and a __code__ object that describes its parameters, so that inspect.signature,
// inspect.iscoroutinefunction, typing.get_type_hints and abc.abstractmethod treat it as they
// treat a function written in Python. Its body is a plain C++ function; a coroutine function's
// body is a C++20 coroutine (see coroutine.hpp).
#pragma once

#include <string>
#include <vector>

#include "runtime/python.hpp"

namespace vorn::rt {

inline constexpr Py_ssize_t kMaxParameters = 8;

struct NativeFunction;
class Task;

// The bound arguments of one call, in parameter order, with defaults filled in.
class Call {
 public:
  Call(NativeFunction* function, PyObject* const* arguments)
      : function_(function), arguments_(arguments) {}

  py::handle operator[](Py_ssize_t index) const { return arguments_[index]; }
  py::handle self() const { return arguments_[0]; }

  // An object captured when the function was made (see FunctionTemplate::instantiate).
  py::handle captured(Py_ssize_t index) const;

  // Reads a name from the defining module's globals at the moment of the call, as Python code
  // does, so that patching a module attribute takes effect.
  py::object global(const Name& name) const;

  py::handle function() const;

 private:
  NativeFunction* function_;
  PyObject* const* arguments_;
};

using Body = py::object (*)(const Call&);
using CoroutineBody = Task (*)(Call);

struct Parameter {
  const char* name;
  py::object default_value{};  // unset: the parameter is required
  py::object annotation{};     // unset: not annotated
};

struct Definition {
  std::string name;
  std::string qualname;  // empty: the same as name
  std::vector<Parameter> parameters;
  Body body = nullptr;                     // set for a plain function
  CoroutineBody coroutine_body = nullptr;  // set for a coroutine function
  std::string doc;                         // empty: no documentation
  py::object return_annotation{};          // unset: not annotated
};

// What every function made from one definition shares. Templates live as long as the
// interpreter: a module's functions are never unloaded, and templates of functions made at run
// time are created once per definition site.
class FunctionTemplate {
 public:
  FunctionTemplate(Definition definition, py::str module_name);

  // A new function object over `globals`, holding `captured` (a tuple, or unset) for its body.
  py::object instantiate(py::handle globals, py::object captured = {}) const;

  // The code object that describes the parameters to inspect; NULL with an error set on failure.
  PyObject* code() const;

  py::str name_;
  py::str qualname_;
  py::object doc_;
  py::str module_name_;
  py::tuple parameter_names_;
  py::object defaults_;     // tuple, or None
  py::dict annotations_;    // copied into each function on first access
  mutable py::object code_; // made on first access: only introspection needs it
  Py_ssize_t parameter_count_;
  Py_ssize_t required_count_;
  Body body_;
  CoroutineBody coroutine_body_;
};

struct NativeFunction {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const FunctionTemplate* definition;
  PyObject* globals;
  PyObject* captured;     // tuple or NULL
  PyObject* dict;         // __dict__, made on demand
  PyObject* annotations;  // __annotations__, made on demand
  PyObject* weakrefs;
};

// Makes the native function type ready; called once when the extension loads.
void ready_function_type();

// Whether `object.name(...)` would run the native `body`: the attribute comes from the object's
// type, is a native function made with `body`, and the instance does not shadow it. Native code
// may then take a shortcut that is sound only while nothing overrides the method.
bool resolves_to(py::handle object, const Name& name, Body body);

inline py::handle Call::function() const { return reinterpret_cast<PyObject*>(function_); }

inline py::handle Call::captured(Py_ssize_t index) const {
  return PyTuple_GET_ITEM(function_->captured, index);
}

}  // namespace vorn::rt
