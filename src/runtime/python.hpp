// Thin helpers over the CPython API and pybind11 handles that every module uses.
#pragma once

#include "runtime/name.hpp"

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn::rt {

// Takes ownership of a new reference returned by the C API, turning NULL into a C++ exception.
inline py::object steal(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

inline py::object borrow(PyObject* object) { return py::reinterpret_borrow<py::object>(object); }

inline py::object getattr(py::handle object, const Name& name) {
  return steal(PyObject_GetAttr(object.ptr(), name.ptr()));
}

// The attribute, or an unset object when the lookup raises AttributeError, as hasattr finds.
inline py::object getattr_if_present(py::handle object, const Name& name) {
  PyObject* value = nullptr;
  if (_PyObject_LookupAttr(object.ptr(), name.ptr(), &value) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

inline void setattr(py::handle object, const Name& name, py::handle value) {
  if (PyObject_SetAttr(object.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Calls `callable` with positional arguments through the vectorcall protocol, which avoids
// building an argument tuple.
template <class... Args>
py::object call(py::handle callable, const Args&... args) {
  PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
  return steal(PyObject_Vectorcall(callable.ptr(), argv + 1,
                                   sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// One keyword argument of a call written in C++.
struct Keyword {
  const Name& name;
  py::handle value;
};

// `callable(*positional, **keywords)` with the keywords spelt at the call site, through the
// vectorcall protocol: no argument tuple or keyword dict is built.
inline py::object call_keywords(py::handle callable, std::initializer_list<py::handle> positional,
                                std::initializer_list<Keyword> keywords) {
  constexpr std::size_t kOnStack = 16;
  if (positional.size() + keywords.size() > kOnStack) throw std::length_error("too many arguments");
  PyObject* argv[kOnStack + 1] = {nullptr};
  std::size_t count = 0;
  for (py::handle argument : positional) argv[++count] = argument.ptr();
  py::tuple names(keywords.size());
  Py_ssize_t index = 0;
  for (const Keyword& keyword : keywords) {
    PyTuple_SET_ITEM(names.ptr(), index++, Py_NewRef(keyword.name.ptr()));
    argv[++count] = keyword.value.ptr();
  }
  return steal(PyObject_Vectorcall(callable.ptr(), argv + 1, positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   keywords.size() ? names.ptr() : nullptr));
}

template <class... Args>
py::object call_method(py::handle object, const Name& name, const Args&... args) {
  PyObject* argv[] = {object.ptr(), py::handle(args).ptr()...};
  return steal(PyObject_VectorcallMethod(name.ptr(), argv,
                                         (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}

namespace detail {

// What the interpreter raises in place of the error of merging `**mapping` into the keywords of a
// call of `callable`: a missing attribute (keys(), as a rule) means no mapping, a KeyError of the
// merge itself a key given twice; the TypeError names the callee as the host names it. Any other
// error stays.
[[noreturn]] inline void raise_spread_error(py::handle callable, py::handle mapping) {
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    py::object callee = steal(_PyObject_FunctionStr(callable.ptr()));
    PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", callee.ptr(),
                 Py_TYPE(mapping.ptr())->tp_name);
  } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The merge raises its KeyError with the key in a tuple, not yet made an exception; one
    // raised by the mapping's own lookup has been made one already, and passes as it is.
    if (value == nullptr || !PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 1) {
      PyErr_Restore(type, value, traceback);
      throw py::error_already_set();
    }
    py::object key = borrow(PyTuple_GET_ITEM(value, 0));
    Py_DECREF(type);
    Py_DECREF(value);
    Py_XDECREF(traceback);
    py::object callee = steal(_PyObject_FunctionStr(callable.ptr()));
    PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", callee.ptr(), key.ptr());
  }
  throw py::error_already_set();
}

constexpr Py_ssize_t kKeywordsOnStack = 16;

// The entries of the dict `keywords` as the keyword arguments of a vectorcall, without the heap
// copy of the arguments that PyObject_VectorcallDict makes: `vectorcall(argv, kwnames)` gets
// `first` in argv[0] and the values after it. The values are held for the call, so the callee
// may change the dict. At most kKeywordsOnStack entries.
template <class Vectorcall>
py::object call_with_spread_keywords(PyObject* first, py::handle keywords, Vectorcall&& vectorcall) {
  py::tuple names(PyDict_GET_SIZE(keywords.ptr()));
  py::object values[kKeywordsOnStack];
  PyObject* argv[kKeywordsOnStack + 1] = {first};
  Py_ssize_t position = 0;
  Py_ssize_t index = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(keywords.ptr(), &position, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "keywords must be strings");
      throw py::error_already_set();
    }
    PyTuple_SET_ITEM(names.ptr(), index, Py_NewRef(key));
    values[index] = borrow(value);
    argv[++index] = value;
  }
  return steal(vectorcall(argv, index ? names.ptr() : nullptr));
}

}  // namespace detail

// Adds the entries of `**mapping` to `keywords`, the keyword arguments of a call of `callable`, as
// the interpreter adds them: a dict's as they are, any other mapping's through its keys() and [],
// and a value that is no mapping, or a key `keywords` holds already, refused with the host's
// TypeError.
inline void spread_keywords(py::handle keywords, py::handle callable, py::handle mapping) {
  if (_PyDict_MergeEx(keywords.ptr(), mapping.ptr(), 2) < 0) detail::raise_spread_error(callable, mapping);
}

// `callable(**keywords)`, for any mapping of keywords.
inline py::object call_with_keywords(py::handle callable, py::handle keywords) {
  if (!PyDict_CheckExact(keywords.ptr())) {
    py::dict spread;
    spread_keywords(spread, callable, keywords);
    return call_with_keywords(callable, spread);
  }
  if (PyDict_GET_SIZE(keywords.ptr()) > detail::kKeywordsOnStack) {
    return steal(PyObject_VectorcallDict(callable.ptr(), nullptr, 0, keywords.ptr()));
  }
  return detail::call_with_spread_keywords(nullptr, keywords, [&](PyObject** argv, PyObject* names) {
    return PyObject_Vectorcall(callable.ptr(), argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names);
  });
}

// `object.name(**keywords)`, for any mapping of keywords; for a dict, as a method call: without the
// bound method object that a call through call_with_keywords makes. Any other mapping is read once
// the method has been looked up, as the interpreter reads it.
inline py::object call_method_with_keywords(py::handle object, const Name& name, py::handle keywords) {
  if (!PyDict_CheckExact(keywords.ptr()) || PyDict_GET_SIZE(keywords.ptr()) > detail::kKeywordsOnStack) {
    return call_with_keywords(getattr(object, name), keywords);
  }
  return detail::call_with_spread_keywords(object.ptr(), keywords, [&](PyObject** argv, PyObject* names) {
    return PyObject_VectorcallMethod(name.ptr(), argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
  });
}

// `super(cls, instance)`, what `super()` gives inside a method defined in `cls`.
inline py::object super_of(py::handle cls, py::handle instance) {
  return call(reinterpret_cast<PyObject*>(&PySuper_Type), cls, instance);
}

inline bool truthy(py::handle object) {
  int result = PyObject_IsTrue(object.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

inline bool isinstance(py::handle object, py::handle type) {
  int result = PyObject_IsInstance(object.ptr(), type.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

inline bool contains(py::handle container, py::handle key) {
  int result = PySequence_Contains(container.ptr(), key.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

inline py::object getitem(py::handle container, py::handle key) {
  return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

inline void setitem(py::handle container, py::handle key, py::handle value) {
  if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The text a value takes under an empty format specification, as f"{value}" gives it.
inline py::str format(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  return py::reinterpret_steal<py::str>(steal(PyObject_Format(value.ptr(), nullptr)).release());
}

inline py::str concat(py::handle left, py::handle right) {
  return py::reinterpret_steal<py::str>(steal(PyUnicode_Concat(left.ptr(), right.ptr())).release());
}

// `text` followed by the formatted `value`, the shape of every message that ends in a name.
inline py::str message(const char* text, py::handle value) {
  return concat(py::str(text), format(value));
}

inline void append(py::handle list, py::handle item) {
  if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

// `[item]`: a new list holding the one item.
inline py::list list_of(py::handle item) {
  py::list list;
  append(list, item);
  return list;
}

inline py::object none() { return py::none(); }

inline py::str empty_text() {
  return py::reinterpret_borrow<py::str>(names::empty.ptr());
}

// `mapping.get(key)`: the value under `key`, or None when the mapping lacks it.
inline py::object get_or_none(py::handle mapping, py::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return borrow(value ? value : Py_None);
  }
  return call_method(mapping, names::get, key);
}

// `target.update(source)`.
inline void update(py::handle target, py::handle source) {
  if (PyDict_CheckExact(target.ptr()) && PyDict_CheckExact(source.ptr())) {
    if (PyDict_Update(target.ptr(), source.ptr()) < 0) throw py::error_already_set();
    return;
  }
  call_method(target, names::update, source);
}

// Calls `visit(key, value)` for every entry of `mapping`, in its order, as a loop over
// mapping.items() does. An exact dict is walked in place, without the view and pair objects;
// the entry is held while `visit` runs, and a change of the dict's size stops the walk with the
// error the host's own dict iteration raises.
template <class Visit>
void for_each_item(py::handle mapping, Visit&& visit) {
  PyObject* dict = mapping.ptr();
  if (PyDict_CheckExact(dict)) {
    Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
      py::object held_key = borrow(key);
      py::object held_value = borrow(value);
      visit(py::handle(held_key), py::handle(held_value));
      if (PyDict_GET_SIZE(dict) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        throw py::error_already_set();
      }
    }
    return;
  }
  for (py::handle item : call_method(mapping, names::items)) {
    py::object pair = steal(PySequence_Tuple(item.ptr()));
    if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
      PyErr_SetString(PyExc_ValueError, "expected a (key, value) pair from items()");
      throw py::error_already_set();
    }
    py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0);
    py::handle value = PyTuple_GET_ITEM(pair.ptr(), 1);
    visit(key, value);
  }
}

// Calls `visit(value)` for every value of `mapping`, in its order, as a loop over
// mapping.values() does; an exact dict is walked in place, as for_each_item walks it.
template <class Visit>
void for_each_value(py::handle mapping, Visit&& visit) {
  if (PyDict_CheckExact(mapping.ptr())) {
    for_each_item(mapping, [&](py::handle, py::handle value) { visit(value); });
    return;
  }
  for (py::handle value : call_method(mapping, names::values)) visit(value);
}

// `origin[arguments]`, for annotations such as dict[str, Any].
inline py::object subscript(py::handle origin, py::handle arguments) {
  return getitem(origin, arguments);
}

// `left | right`, for annotations such as str | None.
inline py::object union_of(py::handle left, py::handle right) {
  return steal(PyNumber_Or(left.ptr(), right.ptr()));
}

inline py::object builtin_type(PyTypeObject& type) { return borrow(reinterpret_cast<PyObject*>(&type)); }

}  // namespace vorn::rt
