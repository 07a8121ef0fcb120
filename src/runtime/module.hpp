// Library modules and the classes they define.
//
// Every module of the package is a native function `void exec(Module&)` run by the import
// system on the module's first import (see loader.hpp). It takes names from other modules,
// defines functions, constants and classes in its globals, in the order a Python module's
// statements would, and its functions read those globals when they run.
#pragma once

#include <initializer_list>
#include <vector>

#include "runtime/function.hpp"

namespace vorn::rt {

class ClassBuilder;

// Readies what every native module over the runtime needs before it defines anything: the
// function and coroutine types and pybind11's shared state. Called once when such a module loads.
void ready_runtime();

// `from source import name` at the moment of the call: the source module is imported (loaded
// first when it is not loaded yet) and the name read from it.
py::object import_name(py::handle source, py::handle name);

class Module {
 public:
  explicit Module(py::module_ module);

  py::module_ object() const { return module_; }
  py::dict globals() const { return globals_; }
  py::str name() const { return name_; }

  // `from source import name, ...`: the source module is imported (and loaded first when it is
  // not loaded yet) and each name is bound in this module's globals.
  void import_from(const char* source, std::initializer_list<const char*> names);

  // `import name`, for a top-level module.
  void import_module(const char* name);

  // The module's documentation, set as a module's docstring is: its first statement.
  void set_doc(const char* doc);

  void set(const char* name, py::handle value);
  py::object get(const char* name) const;

  // A function defined in this module; `def` binds it under its name, `function` only makes it,
  // holding `captured` (a tuple, or unset) for its body.
  py::object function(Definition definition, py::object captured = {}) const;
  void def(Definition definition);

  ClassBuilder define_class(const char* name, std::initializer_list<py::handle> bases,
                            const char* doc);

 private:
  py::module_ module_;
  py::dict globals_;
  py::str name_;
};

// A function that a body makes at run time, as a nested `def` or a `lambda` makes one in Python:
// each call of `make` gives a new function object, a real one for inspect (name, qualified name
// such as "Step.add_to_graph.<locals>.<lambda>", signature), holding the objects it captures.
// What the functions of one definition site share is made once, when the module loads, and kept
// for the life of the process, so making functions many times allocates nothing else.
//
//   constexpr rt::Signature route_args{"state"};
//   constexpr rt::Signature route_captures{"step"};
//   py::object route(const rt::Call& call) { ... call.captured(route_captures["step"]) ... }
//   rt::LocalFunction router;   // at namespace scope; router.define(module, {...}) in the loader
//   ... router.make(call, step) ...   // in the enclosing body
class LocalFunction {
 public:
  void define(const Module& module, Definition definition);

  // A new function over the globals of the enclosing function's module, capturing `captured`
  // in the order of the definition's captured names.
  template <class... Objects>
  py::object make(const Call& enclosing, const Objects&... captured) const {
    return template_->instantiate(enclosing.globals(), py::make_tuple(captured...));
  }

 private:
  const FunctionTemplate* template_ = nullptr;
};

// Assembles a class namespace of native methods and creates the class through its metaclass,
// as a class statement does: the result is an ordinary Python class that application code can
// subclass and whose methods it can override.
class ClassBuilder {
 public:
  ClassBuilder(const Module& module, const char* name, std::vector<py::object> bases,
               const char* doc);

  // Instance methods receive the instance first: their signature begins with "self" (a method
  // without one takes ("self")).
  ClassBuilder& method(Definition definition);
  ClassBuilder& abstract_method(Definition definition);
  ClassBuilder& static_method(Definition definition);
  ClassBuilder& property(const char* name, Definition getter, Definition setter = {});
  ClassBuilder& attribute(const char* name, py::handle value);

  // Creates the class, binds it in the module's globals and returns it. The metaclass fills the
  // class cell that methods defined with `class_cell` hold, as type.__new__ fills the cell a
  // class statement hands it under `__classcell__`.
  py::object build();

 private:
  py::object make_method(Definition definition);
  py::handle class_cell();

  const Module& module_;
  std::string name_;
  std::vector<py::object> bases_;
  py::dict namespace_;
  py::object class_cell_;  // made for the first method that asks for it
};

}  // namespace vorn::rt
