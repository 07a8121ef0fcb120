#include "runtime/function.hpp"

#include <structmember.h>

#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"

namespace vorn::rt {
namespace {

PyTypeObject function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Code flags of a function compiled from Python source; the coroutine flag is what
// inspect.iscoroutinefunction looks for.
constexpr int kFunctionFlags = CO_OPTIMIZED | CO_NEWLOCALS;

NativeFunction* as_function(PyObject* object) { return reinterpret_cast<NativeFunction*>(object); }

const char* plural(Py_ssize_t count) { return count == 1 ? "" : "s"; }

void raise_too_many_positional(const FunctionTemplate& definition, Py_ssize_t given) {
  Py_ssize_t maximum = definition.parameter_count_;
  Py_ssize_t minimum = definition.required_count_;
  const char* verb = given == 1 ? "was" : "were";
  if (minimum < maximum) {
    PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given",
                 definition.qualname_.ptr(), minimum, maximum, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given",
                 definition.qualname_.ptr(), maximum, plural(maximum), given, verb);
  }
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the host's listing of missing parameter names.
py::str list_names(const std::vector<PyObject*>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += "'" + py::reinterpret_borrow<py::str>(names[i]).cast<std::string>() + "'";
  }
  return py::str(text);
}

// Binds positional and keyword arguments to parameter slots the way Python binds a call of a
// function whose parameters are all positional-or-keyword. The slots hold borrowed references.
bool bind_arguments(const FunctionTemplate& definition, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots) {
  PyObject* qualname = definition.qualname_.ptr();
  PyObject* names = definition.parameter_names_.ptr();
  Py_ssize_t parameter_count = definition.parameter_count_;
  Py_ssize_t required_count = definition.required_count_;
  if (nargs > parameter_count) {
    raise_too_many_positional(definition, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < parameter_count; ++i) slots[i] = i < nargs ? args[i] : nullptr;
  Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t index = -1;
    for (Py_ssize_t i = 0; i < parameter_count && index < 0; ++i) {
      if (PyTuple_GET_ITEM(names, i) == keyword) index = i;
    }
    for (Py_ssize_t i = 0; i < parameter_count && index < 0; ++i) {
      int equal = PyObject_RichCompareBool(PyTuple_GET_ITEM(names, i), keyword, Py_EQ);
      if (equal < 0) return false;
      if (equal) index = i;
    }
    if (index < 0) {
      PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname,
                   keyword);
      return false;
    }
    if (slots[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname,
                   keyword);
      return false;
    }
    slots[index] = args[nargs + k];
  }
  std::vector<PyObject*> missing;
  for (Py_ssize_t i = 0; i < required_count; ++i) {
    if (slots[i] == nullptr) missing.push_back(PyTuple_GET_ITEM(names, i));
  }
  if (!missing.empty()) {
    try {
      py::str listed = list_names(missing);
      PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                   qualname, static_cast<Py_ssize_t>(missing.size()), plural(missing.size()),
                   listed.ptr());
    } catch (...) {
      restore_current_exception();
    }
    return false;
  }
  for (Py_ssize_t i = required_count; i < parameter_count; ++i) {
    if (slots[i] == nullptr) {
      slots[i] = PyTuple_GET_ITEM(definition.defaults_.ptr(), i - required_count);
    }
  }
  return true;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  NativeFunction* self = as_function(callable);
  const FunctionTemplate& definition = *self->definition;
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* slots[kMaxParameters];
  PyObject* const* bound = args;
  if (kwnames != nullptr || nargs != definition.parameter_count_) {
    if (!bind_arguments(definition, args, nargs, kwnames, slots)) return nullptr;
    bound = slots;
  }
  if (definition.coroutine_body_ != nullptr) return make_coroutine(self, bound);
  try {
    py::object result = definition.body_(Call(self, bound));
    return result ? result.release().ptr() : Py_NewRef(Py_None);
  } catch (...) {
    restore_current_exception();
    return nullptr;
  }
}

PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

int function_traverse(PyObject* object, visitproc visit, void* arg) {
  NativeFunction* self = as_function(object);
  Py_VISIT(self->globals);
  Py_VISIT(self->captured);
  Py_VISIT(self->dict);
  Py_VISIT(self->annotations);
  return 0;
}

int function_clear(PyObject* object) {
  NativeFunction* self = as_function(object);
  Py_CLEAR(self->globals);
  Py_CLEAR(self->captured);
  Py_CLEAR(self->dict);
  Py_CLEAR(self->annotations);
  return 0;
}

void function_dealloc(PyObject* object) {
  PyObject_GC_UnTrack(object);
  if (as_function(object)->weakrefs != nullptr) PyObject_ClearWeakRefs(object);
  function_clear(object);
  Py_TYPE(object)->tp_free(object);
}

PyObject* function_repr(PyObject* object) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(object)->definition->qualname_.ptr(),
                              object);
}

// Attributes shared by all functions of one definition are read-only, as they are for a
// builtin; __dict__ and __annotations__ belong to each function.
PyObject* get_name(PyObject* self, void*) {
  return Py_NewRef(as_function(self)->definition->name_.ptr());
}
PyObject* get_qualname(PyObject* self, void*) {
  return Py_NewRef(as_function(self)->definition->qualname_.ptr());
}
PyObject* get_module(PyObject* self, void*) {
  return Py_NewRef(as_function(self)->definition->module_name_.ptr());
}
PyObject* get_doc(PyObject* self, void*) {
  return Py_NewRef(as_function(self)->definition->doc_.ptr());
}
PyObject* get_defaults(PyObject* self, void*) {
  return Py_NewRef(as_function(self)->definition->defaults_.ptr());
}
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_function(self)->globals); }
PyObject* get_code(PyObject* self, void*) {
  PyObject* code = as_function(self)->definition->code();
  return code ? Py_NewRef(code) : nullptr;
}

PyObject* get_annotations(PyObject* object, void*) {
  NativeFunction* self = as_function(object);
  if (self->annotations == nullptr) {
    self->annotations = PyDict_Copy(self->definition->annotations_.ptr());
    if (self->annotations == nullptr) return nullptr;
  }
  return Py_NewRef(self->annotations);
}

int set_annotations(PyObject* object, PyObject* value, void*) {
  if (value == nullptr || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_function(object)->annotations, Py_NewRef(value));
  return 0;
}

// Pickled by reference and copied as itself, as a Python function is: the copy modules take
// a text from __reduce__ to mean "this very object", and pickle looks it up in __module__.
PyObject* function_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(as_function(self)->definition->qualname_.ptr());
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

FunctionTemplate::FunctionTemplate(Definition definition, py::str module_name)
    : name_(definition.name),
      qualname_(definition.qualname.empty() ? definition.name : definition.qualname),
      doc_(definition.doc.empty() ? py::none() : py::object(py::str(definition.doc))),
      module_name_(std::move(module_name)),
      parameter_count_(static_cast<Py_ssize_t>(definition.parameters.size())),
      required_count_(0),
      body_(definition.body),
      coroutine_body_(definition.coroutine_body) {
  if (parameter_count_ > kMaxParameters) {
    throw std::logic_error("native function " + definition.name + " has too many parameters");
  }
  py::list names;
  py::list defaults;
  for (const Parameter& parameter : definition.parameters) {
    names.append(py::reinterpret_steal<py::str>(PyUnicode_InternFromString(parameter.name)));
    if (parameter.default_value) {
      defaults.append(parameter.default_value);
    } else if (!defaults.empty()) {
      throw std::logic_error("required parameter after a default in " + definition.name);
    } else {
      ++required_count_;
    }
    if (parameter.annotation) annotations_[parameter.name] = parameter.annotation;
  }
  if (definition.return_annotation) annotations_["return"] = definition.return_annotation;
  parameter_names_ = py::tuple(names);
  defaults_ = defaults.empty() ? py::none() : py::object(py::tuple(defaults));
}

PyObject* FunctionTemplate::code() const {
  if (!code_) {
    try {
      py::object empty = steal(reinterpret_cast<PyObject*>(
          PyCode_NewEmpty("<native>", name_.cast<std::string>().c_str(), 1)));
      int flags = kFunctionFlags | (coroutine_body_ ? CO_COROUTINE : 0);
      code_ = empty.attr("replace")(
          py::arg("co_argcount") = parameter_count_, py::arg("co_posonlyargcount") = 0,
          py::arg("co_kwonlyargcount") = 0, py::arg("co_nlocals") = parameter_count_,
          py::arg("co_varnames") = parameter_names_, py::arg("co_flags") = flags,
          py::arg("co_qualname") = qualname_);
    } catch (...) {
      restore_current_exception();
      return nullptr;
    }
  }
  return code_.ptr();
}

py::object FunctionTemplate::instantiate(py::handle globals, py::object captured) const {
  NativeFunction* self = PyObject_GC_New(NativeFunction, &function_type);
  if (self == nullptr) throw py::error_already_set();
  self->vectorcall = function_vectorcall;
  self->definition = this;
  self->globals = Py_NewRef(globals.ptr());
  self->captured = captured ? captured.release().ptr() : nullptr;
  self->dict = nullptr;
  self->annotations = nullptr;
  self->weakrefs = nullptr;
  PyObject_GC_Track(self);
  return steal(reinterpret_cast<PyObject*>(self));
}

void ready_function_type() {
  function_type.tp_name = "vorn_pipeline.function";
  function_type.tp_basicsize = sizeof(NativeFunction);
  function_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                           Py_TPFLAGS_METHOD_DESCRIPTOR;
  function_type.tp_vectorcall_offset = offsetof(NativeFunction, vectorcall);
  function_type.tp_call = PyVectorcall_Call;
  function_type.tp_descr_get = function_descr_get;
  function_type.tp_dealloc = function_dealloc;
  function_type.tp_traverse = function_traverse;
  function_type.tp_clear = function_clear;
  function_type.tp_repr = function_repr;
  function_type.tp_methods = function_methods;
  function_type.tp_getset = function_getset;
  function_type.tp_dictoffset = offsetof(NativeFunction, dict);
  function_type.tp_weaklistoffset = offsetof(NativeFunction, weakrefs);
  if (PyType_Ready(&function_type) < 0) throw py::error_already_set();
}

bool resolves_to(py::handle object, const Name& name, Body body) {
  PyObject* found = nullptr;
  int unbound = _PyObject_GetMethod(object.ptr(), name.ptr(), &found);
  py::object method = steal(found);
  return unbound && Py_TYPE(found) == &function_type && as_function(found)->definition->body_ == body;
}

py::object Call::global(const Name& name) const {
  PyObject* value = PyDict_GetItemWithError(function_->globals, name.ptr());
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw py::error_already_set();
  }
  return borrow(value);
}

}  // namespace vorn::rt
