#include "runtime/function.hpp"

#include <structmember.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"

namespace vorn::rt {
namespace {

// Only the object header is set here; ready_function_type() fills in the slots by name.
PyTypeObject function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Code flags of a function compiled from Python source; the coroutine flag is what
// inspect.iscoroutinefunction looks for.
constexpr int kFunctionFlags = CO_OPTIMIZED | CO_NEWLOCALS;

// An unchecked cast: the object must come through one of this type's own slots or have had its
// type compared first.
NativeFunction* as_function(PyObject* object) { return reinterpret_cast<NativeFunction*>(object); }

// Only exactly one is singular, so a count of 0 reads "0 positional arguments".
const char* plural(Py_ssize_t count) { return count == 1 ? "" : "s"; }

// The host's text for too many positional arguments, counting the keyword-only arguments that
// came with them.
void raise_too_many_positional(const FunctionTemplate& definition, Py_ssize_t given,
                               PyObject* const* slots) {
  // For `f(a, b=1, *, c)` called as `f(1, 2, 3, c=4)`, minimum is 1, maximum 2 and one
  // keyword-only slot is filled: "f() takes from 1 to 2 positional arguments but 3 positional
  // arguments (and 1 keyword-only argument) were given".
  Py_ssize_t maximum = definition.positional_count_;
  Py_ssize_t minimum = definition.required_count_;
  Py_ssize_t keyword_only_given = 0;
  // Keyword-only slots follow the positional ones. This has to run before defaults are filled in,
  // or a default would be counted as an argument the call gave.
  for (Py_ssize_t i = maximum; i < maximum + definition.keyword_only_count_; ++i) {
    if (slots[i] != nullptr) ++keyword_only_given;
  }
  py::object range = steal(minimum < maximum ? PyUnicode_FromFormat("from %zd to %zd", minimum, maximum)
                                             : PyUnicode_FromFormat("%zd", maximum));
  py::object keyword_only = steal(
      keyword_only_given ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                plural(given), keyword_only_given,
                                                plural(keyword_only_given))
                         : PyUnicode_FromString(""));
  PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
               definition.qualname_.ptr(), range.ptr(), minimum < maximum ? "s" : plural(maximum),
               given, keyword_only.ptr(), given == 1 && !keyword_only_given ? "was" : "were");
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the host's listing of missing parameter names.
py::str list_names(const std::vector<PyObject*>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += py::repr(names[i]).cast<std::string>();
  }
  return py::str(text);
}

// Raises the host's TypeError for the slots in [begin, end) that hold nothing, if any.
bool check_missing(const FunctionTemplate& definition, PyObject* const* slots, Py_ssize_t begin,
                   Py_ssize_t end, const char* kind) {
  // Holds borrowed names, which the definition's tuple keeps alive. An empty range, with begin at
  // or past end, finds nothing missing and succeeds.
  std::vector<PyObject*> missing;
  for (Py_ssize_t i = begin; i < end; ++i) {
    if (slots[i] == nullptr) missing.push_back(PyTuple_GET_ITEM(definition.parameter_names_.ptr(), i));
  }
  if (missing.empty()) return true;
  // Building the text can throw. Converting that here keeps one contract for the caller: false
  // means that a Python error is set.
  try {
    py::str listed = list_names(missing);
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U",
                 definition.qualname_.ptr(), static_cast<Py_ssize_t>(missing.size()), kind,
                 plural(missing.size()), listed.ptr());
  } catch (...) {
    restore_current_exception();
  }
  return false;
}

// The slot of the named parameter called `keyword`, or -1: the interned names are tried by
// identity first, as the interpreter does.
Py_ssize_t find_keyword(const FunctionTemplate& definition, PyObject* keyword) {
  PyObject* names = definition.parameter_names_.ptr();
  // Leaves out the slot of the "**" dict. With `(self, **kwargs)` named is 1, so a keyword that is
  // itself spelt `kwargs` yields -1 and becomes an entry of the dict instead of replacing it.
  Py_ssize_t named = definition.positional_count_ + definition.keyword_only_count_;
  for (Py_ssize_t i = 0; i < named; ++i) {
    if (PyTuple_GET_ITEM(names, i) == keyword) return i;
  }
  // A keyword built at run time and passed by `**mapping` may be equal without being the same
  // object, so a miss by identity proves nothing yet.
  for (Py_ssize_t i = 0; i < named; ++i) {
    int equal = PyObject_RichCompareBool(PyTuple_GET_ITEM(names, i), keyword, Py_EQ);
    // A str subclass can run its own comparison and fail. This leaves as a C++ exception, not as
    // -1, which would pass for an unknown keyword.
    if (equal < 0) throw py::error_already_set();
    if (equal) return i;
  }
  return -1;
}

// Binds positional and keyword arguments to the slots as the interpreter binds a call of a
// Python function with the same signature, in the same order of checks, so that a wrong call
// fails with the same TypeError. The slots hold borrowed references, the dict of further
// keywords (held by `keywords`) included.
bool bind_arguments(const FunctionTemplate& definition, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots, py::object& keywords) {
  PyObject* qualname = definition.qualname_.ptr();
  Py_ssize_t positional_count = definition.positional_count_;
  Py_ssize_t named = positional_count + definition.keyword_only_count_;
  // The buffer arrives uninitialised, and from here on a null slot means "not given"; the
  // duplicate, missing and default steps below all rely on that.
  for (Py_ssize_t i = 0; i < definition.slot_count_; ++i) slots[i] = nullptr;
  // Surplus positional arguments are not stored, as the next slots belong to keyword-only
  // parameters. They are reported once the keywords have been looked at.
  for (Py_ssize_t i = 0; i < std::min(nargs, positional_count); ++i) slots[i] = args[i];
  // The dict's slot comes right after the named ones. The slot only borrows it, so the caller's
  // `keywords` must outlive the use of the slots.
  if (definition.var_keyword_) {
    keywords = steal(PyDict_New());
    slots[named] = keywords.ptr();
  }
  Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    // The vectorcall convention puts keyword values straight after the positional ones: with nargs
    // 2, the second keyword's value is args[3].
    PyObject* value = args[nargs + k];
    if (!PyUnicode_Check(keyword)) {
      PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", qualname);
      return false;
    }
    Py_ssize_t slot = find_keyword(definition, keyword);
    if (slot < 0) {
      // `keywords` is set only for a signature with "**", so it also tells whether unknown names
      // are accepted.
      if (!keywords) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname,
                     keyword);
        return false;
      }
      if (PyDict_SetItem(keywords.ptr(), keyword, value) < 0) return false;
    } else if (slots[slot] != nullptr) {
      // The slot was filled by position or by an earlier keyword, as in `f(1, a=2)` where `a` is
      // the first parameter.
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname, keyword);
      return false;
    } else {
      slots[slot] = value;
    }
  }
  // Checked after the keywords for two reasons: a bad keyword is reported first, and the message
  // needs the keyword-only slots already filled.
  if (nargs > positional_count) {
    raise_too_many_positional(definition, nargs, slots);
    return false;
  }
  // Slots below nargs are known to be filled, so the search starts there. With 2 required
  // parameters and 3 arguments the range is empty.
  if (!check_missing(definition, slots, nargs, definition.required_count_, "positional")) return false;
  // Defaults belong to the last positional parameters, so the tuple is indexed from the first
  // optional one: with 3 positional and 1 required, slot 2 takes default 1. Without defaults,
  // required and positional counts are equal and the loop never indexes the None held in
  // defaults_.
  for (Py_ssize_t i = definition.required_count_; i < positional_count; ++i) {
    if (slots[i] == nullptr) {
      slots[i] = PyTuple_GET_ITEM(definition.defaults_.ptr(), i - definition.required_count_);
    }
  }
  // Keyword-only defaults are looked up by name because, unlike positional ones, they may be
  // followed by required parameters. A name without a default stays null for the last check to
  // report.
  for (Py_ssize_t i = positional_count; i < named; ++i) {
    if (slots[i] == nullptr && !definition.kwdefaults_.is_none()) {
      slots[i] = PyDict_GetItemWithError(definition.kwdefaults_.ptr(),
                                         PyTuple_GET_ITEM(definition.parameter_names_.ptr(), i));
      // Null alone only means that the dict has no such key; a set error means the lookup itself
      // failed.
      if (slots[i] == nullptr && PyErr_Occurred()) return false;
    }
  }
  // Has to follow the defaults, so that a slot still null is one that the call had to give.
  return check_missing(definition, slots, positional_count, named, "keyword-only");
}

// Room for the slots of one call: on the stack for the usual short signature.
class SlotBuffer {
 public:
  // Up to 12 slots use the array inside the object; 13 or more are allocated. Neither array is
  // cleared here: bind_arguments does that before reading a slot.
  explicit SlotBuffer(Py_ssize_t count) {
    if (count > kOnStack) heap_.reset(new PyObject*[count]);
  }
  // The pointer is valid only while this buffer lives, so the buffer has to stay in the frame that
  // runs the body.
  PyObject** get() { return heap_ ? heap_.get() : on_stack_; }

 private:
  static constexpr Py_ssize_t kOnStack = 12;
  PyObject* on_stack_[kOnStack];
  std::unique_ptr<PyObject*[]> heap_;
};

// Entry point of every call. It returns a new reference, or null with a Python error set, and lets
// no C++ exception through to the interpreter, whose C frames cannot handle one.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  NativeFunction* self = as_function(callable);
  const FunctionTemplate& definition = *self->definition;
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  try {
    // A call that gives exactly the positional parameters of a signature without keyword
    // parameters hands its arguments to the body as they are.
    PyObject* const* bound = args;
    // Declared outside the binding branch because `bound` may point into the buffer and one slot
    // may borrow the dict; both must last until the body returns.
    SlotBuffer slots(definition.slot_count_);
    py::object keywords;
    // Equal slot and positional counts rule out keyword-only parameters and "**". `(self, value)`
    // called with two positional arguments skips binding, while `(a, b=1)` called with one does
    // not, since its default has to be filled in.
    if (kwnames != nullptr || nargs != definition.slot_count_ ||
        definition.slot_count_ != definition.positional_count_) {
      if (!bind_arguments(definition, args, nargs, kwnames, slots.get(), keywords)) return nullptr;
      bound = slots.get();
    }
    // Returns before a level is taken: the guard gives its level back when this scope ends, so it
    // could not cover a body that waits and resumes later.
    if (definition.coroutine_body_ != nullptr) return make_coroutine(self, bound);
    // Native functions reach each other through Python calls, on the C stack: each body takes a
    // level of the host's recursion limit, as a Python frame does.
    RecursionGuard level;
    // The guard has already set the RecursionError.
    if (!level) return nullptr;
    py::object result = definition.body_(Call(self, bound));
    // A body that returns an unset object has returned None. It must therefore report failure by
    // throwing, not by returning nothing.
    return result ? result.release().ptr() : Py_NewRef(Py_None);
  } catch (...) {
    restore_current_exception();
    return nullptr;
  }
}

// Access through the class gives the function itself; access through an instance gives a bound
// method that supplies `self`.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

// Visits the references this object owns. The definition is a plain pointer to the shared
// template, and weakrefs is not an owning reference, so neither is visited. A new owning field has
// to be added both here and in function_clear.
int function_traverse(PyObject* object, visitproc visit, void* arg) {
  NativeFunction* self = as_function(object);
  Py_VISIT(self->globals);
  Py_VISIT(self->captured);
  Py_VISIT(self->dict);
  Py_VISIT(self->annotations);
  return 0;
}

// Used by the collector to break cycles and again by function_dealloc. Py_CLEAR nulls each field
// before releasing it, so a second run does nothing and code run by a release finds no dangling
// pointer.
int function_clear(PyObject* object) {
  NativeFunction* self = as_function(object);
  Py_CLEAR(self->globals);
  Py_CLEAR(self->captured);
  Py_CLEAR(self->dict);
  Py_CLEAR(self->annotations);
  return 0;
}

// The order matters: untracking first keeps the collector from visiting a half-dismantled object,
// and weak references are cleared while the fields are still intact. Only then are the references
// released and the memory freed.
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
// A copy, so that changing it leaves the shared defaults as they are, as for __defaults__.
PyObject* get_kwdefaults(PyObject* self, void*) {
  PyObject* kwdefaults = as_function(self)->definition->kwdefaults_.ptr();
  return kwdefaults == Py_None ? Py_NewRef(Py_None) : PyDict_Copy(kwdefaults);
}
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_function(self)->globals); }
PyObject* get_code(PyObject* self, void*) {
  // The template keeps the code object and lends it, hence the new reference; null passes on the
  // error that code() has set.
  PyObject* code = as_function(self)->definition->code();
  return code ? Py_NewRef(code) : nullptr;
}

// The first read copies the template's dict, so adding an entry to one function's annotations
// leaves other functions of the same definition unchanged. The copy is shallow: the annotation
// objects themselves are shared.
PyObject* get_annotations(PyObject* object, void*) {
  NativeFunction* self = as_function(object);
  if (self->annotations == nullptr) {
    self->annotations = PyDict_Copy(self->definition->annotations_.ptr());
    if (self->annotations == nullptr) return nullptr;
  }
  return Py_NewRef(self->annotations);
}

int set_annotations(PyObject* object, PyObject* value, void*) {
  // Null stands for `del f.__annotations__`, which is refused like any value that is not a dict.
  if (value == nullptr || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  // Keeps the given dict itself, not a copy. The macro stores the new value before releasing the
  // old one, whose destruction may run Python code that reads this field.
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

// A null setter makes the attribute read-only. The generic __dict__ accessors find the dict
// through tp_dictoffset and create it on first use.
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

// One parameter of a definition.
struct ParameterSpec {
  std::string name;
  // Also true for a "**" entry that follows "*", so var_keyword has to be tested first.
  bool keyword_only;
  bool var_keyword;
  // Unset when the parameter is required. A default of None is a set object and thus remains
  // distinct from no default.
  py::object default_value;
  py::object annotation;
};

// Gives an unset object when the name is not listed; if a name is listed twice, the first entry
// wins.
py::object find_named(const std::vector<Named>& values, std::string_view name) {
  for (const Named& named : values) {
    if (named.name == name) return named.value;
  }
  return {};
}

// The parameters of a definition in order, each with its default and annotation; a default or
// annotation of a name the signature lacks is a fault of the definition.
std::vector<ParameterSpec> parameter_specs(const Definition& definition) {
  // `{"self", "*", "strict", "**kwargs"}` gives three specs: the bare "*" only switches the mode
  // for what follows. Stars are stripped from the last name, so its annotation is listed under
  // "kwargs".
  std::vector<ParameterSpec> specs;
  bool keyword_only = false;
  for (std::string_view entry : definition.signature) {
    if (entry == "*") {
      keyword_only = true;
      continue;
    }
    bool var_keyword = entry.starts_with("**");
    std::string_view name = var_keyword ? entry.substr(2) : entry;
    specs.push_back({std::string(name), keyword_only, var_keyword, find_named(definition.defaults, name),
                     find_named(definition.annotations, name)});
  }
  auto declared = [&](std::string_view name) {
    for (const ParameterSpec& spec : specs) {
      if (spec.name == name) return true;
    }
    return false;
  };
  // find_named looks from the signature to the lists and would silently pass over a misspelt
  // entry, so this pass looks the other way.
  for (const std::vector<Named>* listed : {&definition.defaults, &definition.annotations}) {
    for (const Named& named : *listed) {
      if (!declared(named.name)) {
        throw std::logic_error("native function " + definition.name + " has no parameter " +
                               std::string(named.name));
      }
    }
  }
  return specs;
}

// The interpreter interns the keyword names written in a call, so interned parameter names let
// find_keyword succeed on its identity pass.
py::str interned(const std::string& text) {
  return py::reinterpret_steal<py::str>(steal(PyUnicode_InternFromString(text.c_str())).release());
}

}  // namespace

// Works out the layout that binding relies on: slot_count_ is the positional and keyword-only
// counts plus one for "**". For `(self, name, condition=None, *, strict, **kwargs)` that is 3
// positional, of which 2 required, 1 keyword-only and 5 slots. A faulty definition throws
// std::logic_error here, before any function is made from it.
FunctionTemplate::FunctionTemplate(Definition definition, py::str module_name)
    : name_(definition.name),
      qualname_(definition.qualname.empty() ? definition.name : definition.qualname),
      doc_(definition.doc.empty() ? py::none() : py::object(py::str(definition.doc))),
      module_name_(std::move(module_name)),
      kwdefaults_(py::none()),
      positional_count_(0),
      keyword_only_count_(0),
      slot_count_(0),
      required_count_(0),
      var_keyword_(false),
      body_(definition.body),
      coroutine_body_(definition.coroutine_body) {
  py::list names;
  py::list defaults;
  py::dict kwdefaults;
  for (const ParameterSpec& parameter : parameter_specs(definition)) {
    // Appended for each parameter, "**" included, so that an index into the names is also the slot
    // number.
    names.append(interned(parameter.name));
    ++slot_count_;
    if (parameter.var_keyword) {
      if (parameter.default_value) throw std::logic_error("a default for **" + parameter.name);
      var_keyword_ = true;
    } else if (parameter.keyword_only) {
      ++keyword_only_count_;
      if (parameter.default_value) kwdefaults[interned(parameter.name)] = parameter.default_value;
    } else {
      ++positional_count_;
      if (parameter.default_value) {
        defaults.append(parameter.default_value);
      } else if (!defaults.empty()) {
        // Binding treats required_count_ as the boundary between required and optional slots,
        // which holds only if no required parameter follows an optional one.
        throw std::logic_error("required parameter after a default in " + definition.name);
      } else {
        ++required_count_;
      }
    }
    if (parameter.annotation) annotations_[interned(parameter.name)] = parameter.annotation;
  }
  if (definition.return_annotation) annotations_["return"] = definition.return_annotation;
  parameter_names_ = py::tuple(names);
  // None rather than an empty tuple is what Python shows as __defaults__ of a function without
  // defaults; kwdefaults_ likewise stays None.
  defaults_ = defaults.empty() ? py::none() : py::object(py::tuple(defaults));
  if (!kwdefaults.empty()) kwdefaults_ = kwdefaults;
}

PyObject* FunctionTemplate::code() const {
  if (!code_) {
    try {
      py::object empty = steal(reinterpret_cast<PyObject*>(
          PyCode_NewEmpty(kNativeFilename, name_.cast<std::string>().c_str(), kNativeLine)));
      int flags = kFunctionFlags | (coroutine_body_ ? CO_COROUTINE : 0) |
                  (var_keyword_ ? CO_VARKEYWORDS : 0);
      code_ = call_keywords(getattr(empty, names::replace), {},
                            {{names::co_argcount, py::int_(positional_count_)},
                             {names::co_posonlyargcount, py::int_(0)},
                             {names::co_kwonlyargcount, py::int_(keyword_only_count_)},
                             {names::co_nlocals, py::int_(slot_count_)},
                             {names::co_varnames, parameter_names_},
                             {names::co_flags, py::int_(flags)},
                             {names::co_qualname, qualname_}});
    } catch (...) {
      restore_current_exception();
      return nullptr;
    }
  }
  return code_.ptr();
}

// The function keeps a bare pointer to this template, which must outlive it. It takes its own
// reference to `globals` and takes over the one held by `captured`.
py::object FunctionTemplate::instantiate(py::handle globals, py::object captured) const {
  NativeFunction* self = PyObject_GC_New(NativeFunction, &function_type);
  if (self == nullptr) throw py::error_already_set();
  self->vectorcall = function_vectorcall;
  self->definition = this;
  // The allocation sets only the object header, so each remaining field needs a value, null
  // included, before the collector or the deallocator can read it.
  self->globals = Py_NewRef(globals.ptr());
  self->captured = captured ? captured.release().ptr() : nullptr;
  self->dict = nullptr;
  self->annotations = nullptr;
  self->weakrefs = nullptr;
  // Tracking comes last, since from here on a collection may traverse the object.
  PyObject_GC_Track(self);
  return steal(reinterpret_cast<PyObject*>(self));
}

void ready_function_type() {
  function_type.tp_name = "vorn_pipeline.function";
  function_type.tp_basicsize = sizeof(NativeFunction);
  // The method-descriptor flag lets the interpreter call `obj.method(...)` with `obj` as first
  // argument and no bound method in between; resolves_to depends on it too. Without the base-type
  // flag Python code cannot subclass the type, so comparing the exact type is enough to recognise
  // a native function.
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
  // Also supplies what is not set above, such as the tp_free for collected objects that
  // function_dealloc calls.
  if (PyType_Ready(&function_type) < 0) throw py::error_already_set();
}

bool resolves_to(py::handle object, const Name& name, Body body) {
  PyObject* found = nullptr;
  // Returns 1 only for a method found on the type and not shadowed by the instance, with `found`
  // still unbound. Otherwise it returns 0, with `found` holding the ordinary attribute or null
  // with an error set.
  int unbound = _PyObject_GetMethod(object.ptr(), name.ptr(), &found);
  if (found == nullptr) {
    // An object without the attribute runs no method of that name.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  // Owns the reference while the next line still inspects `found`, and releases it on return.
  py::object method = steal(found);
  // Compares the C++ body, not the function object, so functions instantiated separately from one
  // definition all match. An instance attribute fails the first test even if it holds that very
  // function.
  return unbound && Py_TYPE(found) == &function_type && as_function(found)->definition->body_ == body;
}

py::object Call::global(const Name& name) const {
  // Looks in the module's globals only and does not go on to builtins, so a builtin the module has
  // not bound itself raises NameError.
  PyObject* value = PyDict_GetItemWithError(function_->globals, name.ptr());
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw py::error_already_set();
  }
  // The dict only lends the value; a reference of its own keeps it alive if the global is rebound
  // during the call.
  return borrow(value);
}

}  // namespace vorn::rt
