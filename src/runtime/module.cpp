#include "runtime/module.hpp"

#include <stdexcept>

#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"

namespace vorn::rt {
namespace {

// The metaclass a class statement would pick: the most derived metaclass of the bases.
py::object metaclass_of(const std::vector<py::object>& bases) {
  PyTypeObject* winner = &PyType_Type;
  for (const py::object& base : bases) {
    PyTypeObject* candidate = Py_TYPE(base.ptr());
    if (PyType_IsSubtype(candidate, winner)) {
      winner = candidate;
    } else if (!PyType_IsSubtype(winner, candidate)) {
      raise(PyExc_TypeError,
            "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
            "subclass of the metaclasses of all its bases");
    }
  }
  return borrow(reinterpret_cast<PyObject*>(winner));
}

// Only ClassBuilder gives a function the class cell that `class_cell` asks for.
void refuse_class_cell(const Definition& definition) {
  if (definition.class_cell) {
    throw std::logic_error(definition.name + " reads the class it is defined in but is defined outside a class");
  }
}

// What a class statement checks once the metaclass returns: the class cell holds the class
// made, so that the methods that read it start super() from that class.
void check_class_cell(py::handle cell, py::handle name, py::handle cls) {
  PyObject* held = PyCell_GET(cell.ptr());
  if (held == cls.ptr()) return;
  if (held == nullptr) {
    PyErr_Format(PyExc_RuntimeError,
                 "__class__ not set defining %.200R as %.200R. Was __classcell__ propagated to type.__new__?",
                 name.ptr(), cls.ptr());
  } else {
    PyErr_Format(PyExc_TypeError, "__class__ set to %.200R defining %.200R as %.200R", held, name.ptr(), cls.ptr());
  }
  throw py::error_already_set();
}

}  // namespace

py::object import_name(py::handle source, py::handle name) {
  py::object fromlist = py::make_tuple(name);
  py::object imported =
      steal(PyImport_ImportModuleLevelObject(source.ptr(), nullptr, nullptr, fromlist.ptr(), 0));
  PyObject* value = PyObject_GetAttr(imported.ptr(), name.ptr());
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::str message = py::str("cannot import name '{}' from '{}'").format(name, source);
    PyErr_SetImportError(message.ptr(), source.ptr(), nullptr);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

Module::Module(py::module_ module)
    : module_(module),
      globals_(py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()))),
      name_(py::reinterpret_borrow<py::str>(globals_["__name__"])) {}

void ready_runtime() {
  ready_function_type();
  ready_coroutine_type();
  // pybind11 makes its shared state on first use, at the latest when an error handle is let go.
  // Made then at the recursion limit, it fails, and pybind11's report of that failure recurses
  // until the C stack overflows; made now, an error at the limit is handled like any other.
  py::detail::get_internals();
}

void Module::import_from(const char* source, std::initializer_list<const char*> names) {
  py::str source_name(source);
  if (names.size() == 0) {
    steal(PyImport_ImportModuleLevelObject(source_name.ptr(), globals_.ptr(), nullptr, nullptr, 0));
    return;
  }
  for (const char* name : names) globals_[name] = import_name(source_name, py::str(name));
}

void Module::import_module(const char* name) {
  globals_[name] = steal(PyImport_ImportModule(name));
}

void Module::set_doc(const char* doc) { globals_["__doc__"] = py::str(doc); }

void Module::set(const char* name, py::handle value) { globals_[name] = value; }

py::object Module::get(const char* name) const { return globals_[name]; }

py::object Module::function(Definition definition, py::object captured) const {
  if (!captured) refuse_class_cell(definition);
  const FunctionTemplate* made = new FunctionTemplate(std::move(definition), name_);
  return made->instantiate(globals_, std::move(captured));
}

void LocalFunction::define(const Module& module, Definition definition) {
  refuse_class_cell(definition);
  // A module that runs again (imported anew after leaving sys.modules) defines the site anew;
  // functions made before keep the template they were made from.
  template_ = new FunctionTemplate(std::move(definition), module.name());
}

void Module::def(Definition definition) {
  std::string name = definition.name;
  set(name.c_str(), function(std::move(definition)));
}

ClassBuilder Module::define_class(const char* name, std::initializer_list<py::handle> bases,
                                  const char* doc) {
  std::vector<py::object> owned;
  for (py::handle base : bases) owned.push_back(py::reinterpret_borrow<py::object>(base));
  return ClassBuilder(*this, name, std::move(owned), doc);
}

ClassBuilder::ClassBuilder(const Module& module, const char* name, std::vector<py::object> bases,
                           const char* doc)
    : module_(module), name_(name), bases_(std::move(bases)) {
  namespace_["__module__"] = module.name();
  namespace_["__qualname__"] = py::str(name);
  namespace_["__doc__"] = doc ? py::object(py::str(doc)) : py::none();
}

py::object ClassBuilder::make_method(Definition definition) {
  if (definition.qualname.empty()) definition.qualname = name_ + "." + definition.name;
  if (!definition.class_cell) return module_.function(std::move(definition));
  return module_.function(std::move(definition), py::make_tuple(class_cell()));
}

// One empty cell for all methods of the class that read it, handed to the metaclass in the
// namespace, where a class statement puts the `__class__` cell of its methods.
py::handle ClassBuilder::class_cell() {
  if (!class_cell_) {
    class_cell_ = steal(PyCell_New(nullptr));
    namespace_["__classcell__"] = class_cell_;
  }
  return class_cell_;
}

namespace {

// The definition of a function that receives the instance first: its signature begins with
// "self", and one that has none takes `default_signature`.
Definition with_self(Definition definition, std::span<const std::string_view> default_signature) {
  if (definition.signature.empty()) definition.signature = default_signature;
  if (definition.signature.front() != "self") {
    throw std::logic_error("the signature of method " + definition.name + " does not begin with self");
  }
  return definition;
}

}  // namespace

ClassBuilder& ClassBuilder::method(Definition definition) {
  definition = with_self(std::move(definition), getter_args.entries());
  std::string name = definition.name;
  namespace_[name.c_str()] = make_method(std::move(definition));
  return *this;
}

ClassBuilder& ClassBuilder::abstract_method(Definition definition) {
  std::string name = definition.name;
  method(std::move(definition));
  py::object abstract = py::module_::import("abc").attr("abstractmethod");
  namespace_[name.c_str()] = abstract(namespace_[name.c_str()]);
  return *this;
}

ClassBuilder& ClassBuilder::static_method(Definition definition) {
  std::string name = definition.name;
  namespace_[name.c_str()] =
      steal(PyStaticMethod_New(make_method(std::move(definition)).ptr()));
  return *this;
}

ClassBuilder& ClassBuilder::property(const char* name, Definition getter, Definition setter) {
  getter.name = name;
  py::object fget = make_method(with_self(std::move(getter), getter_args.entries()));
  py::object fset = py::none();
  if (setter.body != nullptr) {
    setter.name = name;
    fset = make_method(with_self(std::move(setter), setter_args.entries()));
  }
  namespace_[name] = call(reinterpret_cast<PyObject*>(&PyProperty_Type), fget, fset);
  return *this;
}

ClassBuilder& ClassBuilder::attribute(const char* name, py::handle value) {
  namespace_[name] = value;
  return *this;
}

py::object ClassBuilder::build() {
  py::tuple bases(bases_.size());
  for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
  py::object cls = call(metaclass_of(bases_), py::str(name_), bases, namespace_);
  if (class_cell_) check_class_cell(class_cell_, py::str(name_), cls);
  module_.globals()[name_.c_str()] = cls;
  return cls;
}

}  // namespace vorn::rt
