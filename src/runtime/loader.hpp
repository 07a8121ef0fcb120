// Makes the library's modules importable under their dotted names from the one extension.
//
// A meta-path finder, itself a class built by the runtime, answers for every dotted name of the
// table; the import system then creates the module, binds it in sys.modules and its parent
// package, and asks the finder to run the module's native body, on first import only, exactly
// as it runs a Python module's source.
#pragma once

#include <span>

#include "runtime/module.hpp"

namespace vorn::rt {

struct ModuleEntry {
  const char* name;  // the dotted name
  bool is_package;
  void (*load)(Module&);
};

// Puts the finder for `modules` at the front of sys.meta_path, then creates the root module for
// `spec`, the extension's module spec, made a package.
py::module_ create_package(py::handle spec, std::span<const ModuleEntry> modules);

}  // namespace vorn::rt
