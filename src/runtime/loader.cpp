#include "runtime/loader.hpp"

#include <string_view>

#include "runtime/errors.hpp"

namespace vorn::rt {
namespace {

std::span<const ModuleEntry> known_modules;

const ModuleEntry* find_entry(py::handle name) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
  if (text == nullptr) throw py::error_already_set();
  std::string_view wanted(text, static_cast<size_t>(size));
  for (const ModuleEntry& entry : known_modules) {
    if (wanted == entry.name) return &entry;
  }
  return nullptr;
}

constexpr Signature find_spec_args{"self", "fullname", "path", "target"};
py::object find_spec(const Call& call) {
  py::handle fullname = call[find_spec_args["fullname"]];
  const ModuleEntry* entry = find_entry(fullname);
  if (entry == nullptr) return none();
  py::object module_spec = call.global(names::ModuleSpec);
  return call_keywords(module_spec, {fullname, call.self()}, {{names::is_package, py::bool_(entry->is_package)}});
}

constexpr Signature create_module_args{"self", "spec"};
py::object create_module(const Call&) { return none(); }

constexpr Signature exec_module_args{"self", "module"};
py::object exec_module(const Call& call) {
  py::module_ module = py::reinterpret_borrow<py::module_>(call[exec_module_args["module"]]);
  const ModuleEntry* entry = find_entry(module.attr("__name__"));
  if (entry == nullptr) raise(PyExc_ImportError, "not a module of vorn_pipeline");
  Module body(module);
  entry->load(body);
  return none();
}

// The finder lives only in sys.meta_path: the root package exports no name.
py::object make_finder() {
  Module holder(py::reinterpret_steal<py::module_>(steal(PyModule_New("vorn_pipeline")).release()));
  holder.import_from("importlib.machinery", {"ModuleSpec"});
  py::object finder_class =
      holder
          .define_class("NativeModuleFinder", {},
                        "Finds and loads the modules that the vorn_pipeline extension holds.")
          .method({.name = "find_spec",
                   .signature = find_spec_args,
                   .defaults = {{"path", none()},
                                {"target", none()}},
                   .body = find_spec})
          .method({.name = "create_module", .signature = create_module_args, .body = create_module})
          .method({.name = "exec_module", .signature = exec_module_args, .body = exec_module})
          .build();
  return finder_class();
}

// The root imported again, once it has left sys.modules, is a new module of the same package,
// and the finder an earlier import put in sys.meta_path serves it. The finder's class is made
// anew by every import of the root, so a finder of this extension is known by what it runs.
bool holds_finder(py::handle meta_path) {
  for (py::handle finder : meta_path) {
    if (resolves_to(finder, names::find_spec, find_spec)) return true;
  }
  return false;
}

}  // namespace

py::module_ create_package(py::handle spec, std::span<const ModuleEntry> modules) {
  known_modules = modules;
  // Another thread may import a module of the package as soon as the root is in sys.modules,
  // without waiting for the root's import to finish, so the finder is in place before the
  // root exists.
  py::list meta_path = py::module_::import("sys").attr("meta_path");
  if (!holds_finder(meta_path)) meta_path.insert(0, make_finder());
  py::module_ root = py::reinterpret_steal<py::module_>(
      steal(PyModule_NewObject(getattr(spec, names::name).ptr())).release());
  // The import system then gives the module its __path__ and __package__ from the spec, as it
  // does for a package of Python source.
  spec.attr("submodule_search_locations") = py::list();
  return root;
}

}  // namespace vorn::rt
