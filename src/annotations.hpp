// Annotation objects that several modules give their functions, built the way a Python module
// evaluates them when its definitions run.
#pragma once

#include "names.hpp"
#include "runtime/module.hpp"

namespace vorn {

// dict[str, Any]
inline py::object state_annotation() {
  py::object any = rt::import_name(py::str("typing"), names::Any);
  return rt::subscript(rt::builtin_type(PyDict_Type), py::make_tuple(rt::builtin_type(PyUnicode_Type), any));
}

// dict[str, str], the type of a map from input names to state or configuration keys.
inline py::object key_map_annotation() {
  return rt::subscript(rt::builtin_type(PyDict_Type),
                       py::make_tuple(rt::builtin_type(PyUnicode_Type), rt::builtin_type(PyUnicode_Type)));
}

// list[str]
inline py::object endpoints_annotation() {
  return rt::subscript(rt::builtin_type(PyList_Type), rt::builtin_type(PyUnicode_Type));
}

inline py::object str_annotation() { return rt::builtin_type(PyUnicode_Type); }

}  // namespace vorn
