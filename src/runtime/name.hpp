// The interned string type of every name the extension looks up.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace vorn::rt {

// An interned string for attribute, key and global lookups. Created once when the extension
// loads and never released: static destructors may run after the interpreter has torn down
// its string table.
class Name {
 public:
  explicit Name(const char* text) : ptr_(PyUnicode_InternFromString(text)) {}
  PyObject* ptr() const { return ptr_; }
  operator py::handle() const { return ptr_; }

 private:
  PyObject* ptr_;
};

}  // namespace vorn::rt
