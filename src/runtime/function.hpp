// Native functions that present themselves to Python as Python functions do.
//
// A native function binds as a method when found on a class, carries __name__, __qualname__,
// __module__, __doc__, __annotations__, __defaults__, __kwdefaults__, __globals__, a writable
// __dict__ and a __code__ object that describes its parameters, so that inspect.signature,
// inspect.iscoroutinefunction, typing.get_type_hints and abc.abstractmethod treat it as they
// treat a function written in Python. Its body is a plain C++ function; a coroutine function's
// body is a C++20 coroutine (see coroutine.hpp).
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/python.hpp"

namespace vorn::rt {

// The parameter list of a native function, written as Python writes it: positional-or-keyword
// names, then "*" and keyword-only names, then "**name" for the dict of further keywords.
//
//   constexpr rt::Signature init_args{"self", "name", "condition", "*", "strict", "**kwargs"};
//
// A body reads its arguments by name, `call[init_args["condition"]]`: the name is resolved to
// the argument's slot while compiling, so a misspelt name does not compile and the read costs
// what `call[2]` costs. Slots follow the names in order, the "*" taking none; "**kwargs" is the
// last slot and holds a dict. The same object names captured objects (see LocalFunction).
template <std::size_t N>
class Signature {
 public:
  template <class... Names>
  consteval explicit(false) Signature(const Names&... names) : entries_{std::string_view(names)...} {
    bool keyword_only = false;
    for (std::size_t i = 0; i < N; ++i) {
      std::string_view entry = entries_[i];
      if (entry.empty()) throw "a parameter needs a name";
      if (entry == "*") {
        if (keyword_only || i + 1 == N || entries_[i + 1].starts_with("**")) {
          throw "named arguments must follow bare *";
        }
        keyword_only = true;
      } else if (entry.starts_with("**") && i + 1 != N) {
        throw "**kwargs must be the last parameter";
      }
      for (std::size_t j = 0; j < i; ++j) {
        if (bare(entries_[j]) == bare(entry) && entry != "*") throw "duplicate parameter name";
      }
    }
  }

  // The slot of the parameter or captured object called `name`; a name not in the list does
  // not compile.
  consteval Py_ssize_t operator[](std::string_view name) const {
    Py_ssize_t slot = 0;
    for (std::string_view entry : entries_) {
      if (entry == "*") continue;
      if (bare(entry) == name) return slot;
      ++slot;
    }
    throw "no parameter of that name";
  }

  // A Definition takes the signature itself: `.signature = init_args`.
  constexpr std::span<const std::string_view> entries() const& { return entries_; }
  constexpr operator std::span<const std::string_view>() const& { return entries_; }
  operator std::span<const std::string_view>() const&& = delete;

 private:
  static constexpr std::string_view bare(std::string_view entry) {
    return entry.starts_with("**") ? entry.substr(2) : entry;
  }

  std::array<std::string_view, N> entries_;
};

template <class... Names>
Signature(const Names&...) -> Signature<sizeof...(Names)>;

// The parameters of a property's getter and setter.
inline constexpr Signature getter_args{"self"};
inline constexpr Signature setter_args{"self", "value"};

struct NativeFunction;
class Task;
class Promise;

// The bound arguments of one call, one slot per parameter in the order of its signature, with
// defaults filled in.
class Call {
 public:
  Call(NativeFunction* function, PyObject* const* arguments)
      : function_(function), arguments_(arguments) {}

  py::handle operator[](Py_ssize_t slot) const { return arguments_[slot]; }
  py::handle self() const { return arguments_[0]; }

  // An object captured when the function was made (see LocalFunction), by its slot in the
  // signature that names the captured objects.
  py::handle captured(Py_ssize_t slot) const;

  // The class the method was defined in, as `super()` finds it in a Python method's `__class__`
  // cell: the cell that creating the class filled, so each class object (a module loaded again
  // makes new ones) has its own. Only for a method defined with `class_cell` (see Definition).
  py::handle defining_class() const;

  // Reads a name from the defining module's globals at the moment of the call, as Python code
  // does, so that patching a module attribute takes effect.
  py::object global(const Name& name) const;

  py::handle globals() const;
  py::handle function() const;

  // The promise of the coroutine whose body runs this call; null for a plain function's call.
  Promise* promise() const { return promise_; }

 private:
  friend class Promise;
  NativeFunction* function_;
  PyObject* const* arguments_;
  Promise* promise_ = nullptr;
};

using Body = py::object (*)(const Call&);
using CoroutineBody = Task (*)(Call);

// A default value or an annotation, given with the name of its parameter.
struct Named {
  std::string_view name;
  py::object value;
};

struct Definition {
  std::string name;
  std::string qualname;  // empty: the same as name
  std::span<const std::string_view> signature{};  // a Signature's entries()
  std::vector<Named> defaults{};                  // unlisted parameters are required
  std::vector<Named> annotations{};               // unlisted parameters are not annotated
  Body body = nullptr;                            // set for a plain function
  CoroutineBody coroutine_body = nullptr;         // set for a coroutine function
  std::string doc;                                // empty: no documentation
  py::object return_annotation{};                 // unset: not annotated
  // A method whose body reads call.defining_class(), as one that calls super() reads its
  // __class__ cell; ClassBuilder gives it the cell that the class's creation fills.
  bool class_cell = false;
};

// What every function made from one definition shares. Templates live as long as the
// interpreter: a module's functions are never unloaded, and a function made at run time shares
// the template of its definition site (see LocalFunction).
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
  py::tuple parameter_names_;  // every slot's name, as co_varnames lists them
  py::object defaults_;        // tuple, or None
  py::object kwdefaults_;      // dict, or None
  py::dict annotations_;       // copied into each function on first access
  mutable py::object code_;    // made on first access: only introspection needs it
  Py_ssize_t positional_count_;
  Py_ssize_t keyword_only_count_;
  Py_ssize_t slot_count_;  // with the dict of further keywords, when there is one
  Py_ssize_t required_count_;
  bool var_keyword_;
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

inline py::handle Call::globals() const { return function_->globals; }

inline py::handle Call::captured(Py_ssize_t slot) const {
  return PyTuple_GET_ITEM(function_->captured, slot);
}

// A method with a class cell captures that cell alone.
inline py::handle Call::defining_class() const {
  return PyCell_GET(PyTuple_GET_ITEM(function_->captured, 0));
}

}  // namespace vorn::rt
