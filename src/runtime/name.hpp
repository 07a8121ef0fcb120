// The interned string type of every name the extension looks up, and the names the runtime layer
// itself looks up.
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

// The runtime's own names, one entry per name in alphabetical order of the Python name. The
// modules' table (src/names.hpp) takes a name it shares with these from here, so each name is
// one object. Inline variables: interned once when the extension loads.
namespace names {

inline const Name co_argcount{"co_argcount"};
inline const Name co_flags{"co_flags"};
inline const Name co_kwonlyargcount{"co_kwonlyargcount"};
inline const Name co_nlocals{"co_nlocals"};
inline const Name co_posonlyargcount{"co_posonlyargcount"};
inline const Name co_qualname{"co_qualname"};
inline const Name co_varnames{"co_varnames"};
inline const Name empty{""};
inline const Name find_spec{"find_spec"};
inline const Name get{"get"};
inline const Name is_package{"is_package"};
inline const Name iscoroutine{"iscoroutine"};
inline const Name items{"items"};
inline const Name ModuleSpec{"ModuleSpec"};
inline const Name name{"name"};
inline const Name dunder_name{"__name__"};
inline const Name replace{"replace"};
inline const Name stacklevel{"stacklevel"};
inline const Name update{"update"};
inline const Name values{"values"};
inline const Name warn{"warn"};
inline const Name dunder_warningregistry{"__warningregistry__"};

}  // namespace names
}  // namespace vorn::rt
