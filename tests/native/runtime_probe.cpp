// A test module over the runtime layer alone: native functions of every signature form, a
// function made at run time with captured objects, a coroutine that calls and awaits, one that
// awaits again when closed and one that awaits while it handles an error, so that tests compare
// each with its Python twin. Built beside the extension; never installed.
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/module.hpp"

namespace vorn::probe {
namespace {

// Every slot of the call under its parameter name, as `dict(locals())` gives it in the twin.
py::object bound_arguments(const rt::Call& call) {
  py::dict bound;
  py::tuple names = rt::getattr(call.function().attr("__code__"), rt::names::co_varnames);
  for (Py_ssize_t slot = 0; slot < static_cast<Py_ssize_t>(names.size()); ++slot) {
    bound[names[slot]] = call[slot];
  }
  return bound;
}

rt::Task bound_arguments_later(rt::Call call) { co_return bound_arguments(call); }

constexpr rt::Signature nine_args{"a", "b", "c", "d", "e", "f", "g", "h", "i"};
constexpr rt::Signature fourteen_args{"p0", "p1", "p2", "p3", "p4",  "p5",  "p6",
                                      "p7", "p8", "p9", "p10", "p11", "p12", "p13"};
constexpr rt::Signature keyword_only_args{"a", "b", "*", "c", "d"};
constexpr rt::Signature var_keyword_args{"name", "condition", "failure", "**kwargs"};
constexpr rt::Signature all_kinds_args{"a", "*", "key", "**rest"};

// Named reads of each kind of slot.
py::object describe(const rt::Call& call) {
  return py::make_tuple(call[all_kinds_args["a"]], call[all_kinds_args["key"]],
                        call[all_kinds_args["rest"]]);
}

constexpr rt::Signature adder_args{"y"};
constexpr rt::Signature adder_captures{"x"};
rt::LocalFunction adder;

py::object add(const rt::Call& call) {
  return rt::steal(PyNumber_Add(call.captured(adder_captures["x"]).ptr(), call[adder_args["y"]].ptr()));
}

constexpr rt::Signature make_adder_args{"x"};

py::object make_adder(const rt::Call& call) { return adder.make(call, call[make_adder_args["x"]]); }

constexpr rt::Signature call_and_await_args{"function", "argument"};

rt::Task call_and_await(rt::Call call) {
  co_return co_await rt::call_and_await(call[call_and_await_args["function"]],
                                        call[call_and_await_args["argument"]]);
}

constexpr rt::Signature await_again_args{"first", "second"};

// Awaits `first`, then `second`, even when closed while it awaits `first`: a body that catches
// GeneratorExit and goes on. (C++ has no co_await inside a handler, so the second one follows it.)
rt::Task await_again_when_closed(rt::Call call) {
  try {
    co_await rt::borrow(call[await_again_args["first"]].ptr());
  } catch (const py::error_already_set& error) {
    if (!error.matches(PyExc_GeneratorExit)) throw;
  }
  co_return co_await rt::borrow(call[await_again_args["second"]].ptr());
}

constexpr rt::Signature handles_across_await_args{"failing", "awaited", "report"};

// Calls `failing` and, while its error is handled, awaits `awaited`, calls `report` and raises
// LookupError: a handler that waits, which C++ writes after its catch block.
rt::Task handles_across_await(rt::Call call) {
  std::optional<py::error_already_set> failure;
  try {
    rt::call(call[handles_across_await_args["failing"]]);
  } catch (py::error_already_set& error) {
    failure.emplace(std::move(error));
  }
  rt::Handling handling(*failure);
  co_await rt::borrow(call[handles_across_await_args["awaited"]].ptr());
  rt::call(call[handles_across_await_args["report"]]);
  rt::raise(PyExc_LookupError, "raised while handling");
}

void load(rt::Module& module) {
  py::object any = rt::builtin_type(PyBaseObject_Type);
  module.def({.name = "nine", .signature = nine_args, .defaults = {{"i", py::int_(9)}}, .body = bound_arguments});
  module.def({.name = "fourteen",
              .signature = fourteen_args,
              .defaults = {{"p12", py::int_(12)}, {"p13", py::int_(13)}},
              .body = bound_arguments});
  module.def({.name = "keyword_only",
              .signature = keyword_only_args,
              .defaults = {{"b", py::int_(2)}, {"d", py::int_(4)}},
              .annotations = {{"c", rt::builtin_type(PyLong_Type)}},
              .body = bound_arguments});
  module.def({.name = "var_keyword",
              .signature = var_keyword_args,
              .defaults = {{"failure", py::none()}},
              .annotations = {{"name", rt::builtin_type(PyUnicode_Type)}, {"kwargs", any}},
              .body = bound_arguments,
              .return_annotation = py::none()});
  module.def({.name = "all_kinds", .signature = all_kinds_args, .body = bound_arguments});
  module.def({.name = "all_kinds_later", .signature = all_kinds_args, .coroutine_body = bound_arguments_later});
  module.def({.name = "fourteen_later",
              .signature = fourteen_args,
              .defaults = {{"p12", py::int_(12)}, {"p13", py::int_(13)}},
              .coroutine_body = bound_arguments_later});
  module.def({.name = "describe", .signature = all_kinds_args, .body = describe});
  adder.define(module, {.name = "<lambda>",
                        .qualname = "make_adder.<locals>.<lambda>",
                        .signature = adder_args,
                        .body = add});
  module.def({.name = "make_adder", .signature = make_adder_args, .body = make_adder});
  module.def({.name = "call_and_await", .signature = call_and_await_args, .coroutine_body = call_and_await});
  module.def({.name = "await_again_when_closed",
              .signature = await_again_args,
              .coroutine_body = await_again_when_closed});
  module.def({.name = "handles_across_await",
              .signature = handles_across_await_args,
              .coroutine_body = handles_across_await});
}

int exec_probe(PyObject* object) {
  try {
    rt::ready_runtime();
    rt::Module module(py::reinterpret_borrow<py::module_>(object));
    load(module);
    return 0;
  } catch (...) {
    rt::restore_current_exception();
    return -1;
  }
}

PyModuleDef_Slot probe_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_probe)},
    {0, nullptr},
};

PyModuleDef probe_definition = {
    PyModuleDef_HEAD_INIT, "vorn_runtime_probe", "Native functions over the runtime layer, for its tests.",
    0, nullptr, probe_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vorn::probe

extern "C" PYBIND11_EXPORT PyObject* PyInit_vorn_runtime_probe() {
  return PyModuleDef_Init(&vorn::probe::probe_definition);
}
