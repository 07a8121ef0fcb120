#include "annotations.hpp"
#include "modules.hpp"

namespace vorn::steps {
namespace {

const rt::Name random_("random");
const rt::Name string_("string");
const rt::Name choices_("choices");
const rt::Name ascii_lowercase_("ascii_lowercase");
const rt::Name digits_("digits");
const rt::Name join_("join");
const rt::Name class_("__class__");
const rt::Name dunder_name_("__name__");
const rt::Name name_("name");
const rt::Name message_("message");
const rt::Name is_template_("is_template");
const rt::Name emit_kwargs_("emit_kwargs");
const rt::Name _generate_name_("_generate_name");
const rt::Name ComponentStep_("ComponentStep");
const rt::Name LogStep_("LogStep");
const rt::Name StateOperatorStep_("StateOperatorStep");
const rt::Name TerminatorStep_("TerminatorStep");
const rt::Name NoOpStep_("NoOpStep");
const rt::Name SubgraphStep_("SubgraphStep");

struct Keyword {
  const rt::Name& name;
  py::handle value;
};

// `callable(*positional, **keywords)` through vectorcall, the shape of every constructor call
// that passes some arguments by keyword.
py::object call_with(py::handle callable, std::initializer_list<py::handle> positional,
                     std::initializer_list<Keyword> keywords) {
  std::vector<PyObject*> arguments{nullptr};
  for (py::handle argument : positional) arguments.push_back(argument.ptr());
  py::tuple names(keywords.size());
  Py_ssize_t index = 0;
  for (const Keyword& keyword : keywords) {
    PyTuple_SET_ITEM(names.ptr(), index++, Py_NewRef(keyword.name.ptr()));
    arguments.push_back(keyword.value.ptr());
  }
  return rt::steal(PyObject_Vectorcall(callable.ptr(), arguments.data() + 1,
                                       positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       keywords.size() ? names.ptr() : nullptr));
}

py::object generate_name(const rt::Call& call) {
  py::object string = call.global(string_);
  py::str alphabet = rt::concat(rt::getattr(string, ascii_lowercase_), rt::getattr(string, digits_));
  py::object choices = rt::getattr(call.global(random_), choices_);
  py::object suffix = rt::call_method(rt::empty_text(), join_, choices(alphabet, py::arg("k") = 6));
  return rt::concat(rt::concat(rt::format(call[0]), py::str("__")), suffix);
}

// The name the caller gave, or, when it is None, one generated from the prefix, which is only
// computed then: reading it may run the caller's code.
template <class Prefix>
py::object given_or_generated(const rt::Call& call, py::handle name, Prefix prefix) {
  if (!name.is_none()) return rt::borrow(name.ptr());
  return rt::call(call.global(_generate_name_), prefix());
}

auto fixed(const char* prefix) {
  return [prefix] { return py::str(prefix); };
}

// The `__name__` an object carries unless it is a lambda's, or an unset handle; an attribute
// missing in the way hasattr tests is no error.
py::object own_name(py::handle object) {
  PyObject* value = nullptr;
  if (_PyObject_LookupAttr(object.ptr(), dunder_name_.ptr(), &value) < 0) throw py::error_already_set();
  py::object name = py::reinterpret_steal<py::object>(value);
  if (name && name.equal(py::str("<lambda>"))) return {};
  return name;
}

py::object step(const rt::Call& call) {
  py::object name = given_or_generated(call, call[6], [&] {
    return rt::getattr(rt::getattr(call[0], class_), dunder_name_);
  });
  return rt::call(call.global(ComponentStep_), name, call[0], call[1], call[2], call[3], call[4]);
}

py::object log(const rt::Call& call) {
  py::object name = given_or_generated(call, call[3], fixed("Log"));
  return call_with(call.global(LogStep_), {},
                   {{name_, name}, {message_, call[0]}, {is_template_, call[1]}, {emit_kwargs_, call[2]}});
}

py::object transform(const rt::Call& call) {
  py::object name = given_or_generated(call, call[5], [&] {
    py::object operation_name = own_name(call[0]);
    return operation_name ? operation_name : py::str("Transform");
  });
  return rt::call(call.global(StateOperatorStep_), name, call[1], call[2], call[0], call[3], call[4]);
}

py::object terminate(const rt::Call& call) {
  return rt::call(call.global(TerminatorStep_), given_or_generated(call, call[0], fixed("Terminator")));
}

py::object no_op(const rt::Call& call) {
  return rt::call(call.global(NoOpStep_), given_or_generated(call, call[0], fixed("NoOp")));
}

py::object subgraph(const rt::Call& call) {
  py::object name = given_or_generated(call, call[5], fixed("Subgraph"));
  return rt::call(call.global(SubgraphStep_), name, call[0], call[1], call[2], call[3], call[4]);
}

// Parameter and documentation pieces that many builders share.
struct Shared {
  py::object none = py::none();
  py::object str = str_annotation();
  py::object name_type = rt::union_of(str, none);
  py::object optional_map = rt::union_of(key_map_annotation(), none);

  rt::Parameter name() const { return {"name", none, name_type}; }
  rt::Parameter runtime_config_map() const { return {"runtime_config_map", none, optional_map}; }
  rt::Parameter fixed_args() const { return {"fixed_args", none}; }
};

std::string name_doc(const char* prefix) {
  return std::string("    name: The step name; generated from the prefix ") + prefix + " when None.\n";
}

}  // namespace

void load_func(rt::Module& module) {
  module.import_module("random");
  module.import_module("string");
  module.import_from("vorn_core.schema", {"Component"});
  module.import_from("vorn_pipeline.steps.component_step", {"ComponentStep"});
  module.import_from("vorn_pipeline.steps.conditional_step", {});
  module.import_from("vorn_pipeline.steps.guard_step", {});
  module.import_from("vorn_pipeline.steps.log_step", {"LogStep"});
  module.import_from("vorn_pipeline.steps.map_reduce_step", {});
  module.import_from("vorn_pipeline.steps.no_op_step", {"NoOpStep"});
  module.import_from("vorn_pipeline.steps.parallel_step", {});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.steps.state_operator_step", {"StateOperatorStep"});
  module.import_from("vorn_pipeline.steps.subgraph_step", {"SubgraphStep"});
  module.import_from("vorn_pipeline.steps.terminator_step", {"TerminatorStep"});

  const Shared shared;
  py::object keys = endpoints_annotation();
  py::object output_keys = rt::union_of(shared.str, keys);
  py::object key_map = key_map_annotation();

  module.def({.name = "_generate_name",
              .parameters = {{"prefix", {}, shared.str}},
              .body = generate_name,
              .doc = "Generates a step name: the prefix, two underscores and six random lower-case "
                     "letters or digits.",
              .return_annotation = shared.str});
  module.def({.name = "step",
              .parameters = {{"component", {}, module.get("Component")},
                             {"input_state_map", {}, key_map},
                             {"output_state", shared.none, rt::union_of(output_keys, shared.none)},
                             shared.runtime_config_map(),
                             shared.fixed_args(),
                             {"emittable", py::bool_(true), rt::builtin_type(PyBool_Type)},
                             shared.name()},
              .body = step,
              .doc = "Creates a step that runs a component.\n\n"
                     "Args:\n"
                     "    component: The component to run.\n"
                     "    input_state_map: Maps the component's arguments to state keys.\n"
                     "    output_state: The state key or keys that receive the result.\n"
                     "    runtime_config_map: Maps arguments to configuration keys.\n"
                     "    fixed_args: Fixed argument values.\n"
                     "    emittable: Accepted for compatibility; it has no effect.\n"
                     "    name: The step name; generated from the component's class name when None.\n\n"
                     "Returns:\n"
                     "    ComponentStep: The component step.\n\n"
                     "Example:\n"
                     "    step(retriever, {\"query\": \"user_query\"}, \"chunks\")",
              .return_annotation = module.get("ComponentStep")});
  module.def({.name = "log",
              .parameters = {{"message", {}, shared.str},
                             {"is_template", py::bool_(true), rt::builtin_type(PyBool_Type)},
                             {"emit_kwargs", shared.none},
                             shared.name()},
              .body = log,
              .doc = "Creates a step that emits a log message through the run's event emitter.\n\n"
                     "Args:\n"
                     "    message: The message; placeholders in braces name state values.\n"
                     "    is_template: Whether the message is formatted with state values.\n"
                     "    emit_kwargs: Further arguments for the event emitter.\n" +
                     name_doc("\"Log\"") +
                     "\nReturns:\n"
                     "    LogStep: The log step.\n\n"
                     "Example:\n"
                     "    log(\"Answering: {user_query}\")",
              .return_annotation = module.get("LogStep")});
  module.def({.name = "transform",
              .parameters = {{"operation", {}},
                             {"input_states", {}, keys},
                             {"output_state", {}, output_keys},
                             shared.runtime_config_map(),
                             shared.fixed_args(),
                             shared.name()},
              .body = transform,
              .doc = "Creates a step that applies an operation to state values.\n\n"
                     "Args:\n"
                     "    operation: Called with the map of inputs; its result is stored.\n"
                     "    input_states: The state keys the operation reads.\n"
                     "    output_state: The state key or keys that receive the result.\n"
                     "    runtime_config_map: Maps inputs to configuration keys.\n"
                     "    fixed_args: Fixed input values.\n"
                     "    name: The step name; generated from the operation's name, or from "
                     "\"Transform\", when None.\n\n"
                     "Returns:\n"
                     "    StateOperatorStep: The state operation step.\n\n"
                     "Example:\n"
                     "    transform(lambda inputs: \" \".join(inputs[\"chunks\"]), [\"chunks\"], \"context\")",
              .return_annotation = module.get("StateOperatorStep")});
  module.def({.name = "terminate",
              .parameters = {shared.name()},
              .body = terminate,
              .doc = "Creates a step that ends the pipeline or the branch it stands in.\n\n"
                     "Args:\n" +
                     name_doc("\"Terminator\"") +
                     "\nReturns:\n"
                     "    TerminatorStep: The terminator step.",
              .return_annotation = module.get("TerminatorStep")});
  module.def({.name = "no_op",
              .parameters = {shared.name()},
              .body = no_op,
              .doc = "Creates a step that does nothing.\n\n"
                     "Args:\n" +
                     name_doc("\"NoOp\"") +
                     "\nReturns:\n"
                     "    NoOpStep: The no-op step.",
              .return_annotation = module.get("NoOpStep")});
  module.def({.name = "subgraph",
              .parameters = {{"subgraph", {}, py::str("Pipeline")},
                             {"input_state_map", {}, key_map},
                             {"output_state_map", {}, key_map},
                             shared.runtime_config_map(),
                             shared.fixed_args(),
                             shared.name()},
              .body = subgraph,
              .doc = "Creates a step that runs a whole pipeline nested in one node.\n\n"
                     "Args:\n"
                     "    subgraph: The pipeline to run.\n"
                     "    input_state_map: Maps keys of the nested initial state to parent state keys.\n"
                     "    output_state_map: Maps parent state keys to keys of the nested final state.\n"
                     "    runtime_config_map: Maps nested input keys to configuration keys.\n"
                     "    fixed_args: Fixed values of nested input keys.\n" +
                     name_doc("\"Subgraph\"") +
                     "\nReturns:\n"
                     "    SubgraphStep: The subgraph step.",
              .return_annotation = module.get("SubgraphStep")});
}

}  // namespace vorn::steps
