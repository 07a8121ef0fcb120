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

py::object find_spec(const Call& call) {
  const ModuleEntry* entry = find_entry(call[1]);
  if (entry == nullptr) return none();
  static const Name module_spec_name("ModuleSpec");
  py::object module_spec = call.global(module_spec_name);
  return module_spec(call[1], call.self(), py::arg("is_package") = entry->is_package);
}

py::object create_module(const Call&) { return none(); }

py::object exec_module(const Call& call) {
  py::module_ module = py::reinterpret_borrow<py::module_>(call[1]);
  const ModuleEntry* entry = find_entry(module.attr("__name__"));
  if (entry == nullptr) raise(PyExc_ImportError, "not a module of vorn_pipeline");
  module.attr("__doc__") = py::str(entry->doc);
  Module body(module);
  entry->load(body);
  return none();
}

// The finder lives only in sys.meta_path: the root package exports no name.
py::object make_finder() {
  Module holder(py::reinterpret_steal<py::module_>(steal(PyModule_New("vorn_pipeline"))));
  holder.import_from("importlib.machinery", {"ModuleSpec"});
  py::object finder_class =
      holder
          .define_class("NativeModuleFinder", {},
                        "Finds and loads the modules that the vorn_pipeline extension holds.")
          .method({.name = "find_spec",
                   .parameters = {{"fullname"}, {"path", none()}, {"target", none()}},
                   .body = find_spec})
          .method({.name = "create_module", .parameters = {{"spec"}}, .body = create_module})
          .method({.name = "exec_module", .parameters = {{"module"}}, .body = exec_module})
          .build();
  return finder_class();
}

}  // namespace

void install_package(py::module_ root, std::span<const ModuleEntry> modules) {
  known_modules = modules;
  root.attr("__path__") = py::list();
  root.attr("__package__") = root.attr("__name__");
  py::object spec = py::getattr(root, "__spec__", py::none());
  if (!spec.is_none()) spec.attr("submodule_search_locations") = py::list();
  py::list meta_path = py::module_::import("sys").attr("meta_path");
  meta_path.insert(0, make_finder());
}

}  // namespace vorn::rt
