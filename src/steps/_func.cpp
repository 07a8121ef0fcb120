#include "modules.hpp"

namespace vorn::steps {
namespace {

const rt::Name random_("random");
const rt::Name string_("string");
const rt::Name choices_("choices");
const rt::Name ascii_lowercase_("ascii_lowercase");
const rt::Name digits_("digits");
const rt::Name join_("join");
const rt::Name _generate_name_("_generate_name");
const rt::Name SubgraphStep_("SubgraphStep");

py::object generate_name(const rt::Call& call) {
  py::object string = call.global(string_);
  py::str alphabet = rt::concat(rt::getattr(string, ascii_lowercase_), rt::getattr(string, digits_));
  py::object choices = rt::getattr(call.global(random_), choices_);
  py::object suffix = rt::call_method(rt::empty_text(), join_, choices(alphabet, py::arg("k") = 6));
  return rt::concat(rt::concat(rt::format(call[0]), py::str("__")), suffix);
}

// The builder's name, or one generated from `prefix` when it is None.
py::object name_or_generated(const rt::Call& call, py::handle name, const char* prefix) {
  if (name.ptr() != Py_None) return rt::borrow(name.ptr());
  return rt::call(call.global(_generate_name_), py::str(prefix));
}

py::object subgraph(const rt::Call& call) {
  py::object name = name_or_generated(call, call[5], "Subgraph");
  return rt::call(call.global(SubgraphStep_), name, call[0], call[1], call[2], call[3], call[4]);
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

  py::object none = py::none();
  py::object str = rt::builtin_type(PyUnicode_Type);
  py::object name_type = rt::union_of(str, none);
  py::object str_map = rt::subscript(rt::builtin_type(PyDict_Type), py::make_tuple(str, str));
  module.def({.name = "_generate_name",
              .parameters = {{"prefix", {}, str}},
              .body = generate_name,
              .doc = "Generates a step name: the prefix, two underscores and six random lower-case "
                     "letters or digits.",
              .return_annotation = str});
  module.def({.name = "subgraph",
              .parameters = {{"subgraph", {}, py::str("Pipeline")},
                             {"input_state_map", {}, str_map},
                             {"output_state_map", {}, str_map},
                             {"runtime_config_map", none, rt::union_of(str_map, none)},
                             {"fixed_args", none},
                             {"name", none, name_type}},
              .body = subgraph,
              .doc = "Creates a step that runs a whole pipeline nested in one node.\n\n"
                     "Args:\n"
                     "    subgraph: The pipeline to run.\n"
                     "    input_state_map: Maps keys of the nested initial state to parent state keys.\n"
                     "    output_state_map: Maps parent state keys to keys of the nested final state.\n"
                     "    runtime_config_map: Maps nested input keys to configuration keys.\n"
                     "    fixed_args: Fixed values of nested input keys.\n"
                     "    name: The step name; generated with the prefix \"Subgraph\" when None.\n\n"
                     "Returns:\n"
                     "    SubgraphStep: The subgraph step.",
              .return_annotation = module.get("SubgraphStep")});
}

}  // namespace vorn::steps
