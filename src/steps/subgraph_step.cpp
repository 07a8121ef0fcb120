#include "annotations.hpp"
#include "modules.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "utils/diagrams.hpp"

namespace vorn::steps {
namespace {

const rt::Name name_("name");
const rt::Name subgraph_("subgraph");
const rt::Name output_state_map_("output_state_map");
const rt::Name steps_("steps");
const rt::Name invoke_("invoke");
const rt::Name configurable_("configurable");
const rt::Name get_("get");
const rt::Name items_("items");
const rt::Name __init___("__init__");
const rt::Name _prepare_safe_inputs_("_prepare_safe_inputs");
const rt::Name BasePipelineStep_("BasePipelineStep");
const rt::Name HasInputsMixin_("HasInputsMixin");

py::object init(const rt::Call& call) {
  py::handle self = call.self();
  rt::call_method(call.global(BasePipelineStep_), __init___, self, call[1]);
  rt::call_method(call.global(HasInputsMixin_), __init___, self, call[3], call[5], call[6]);
  rt::setattr(self, subgraph_, call[2]);
  rt::setattr(self, output_state_map_, call[4]);
  return rt::none();
}

py::dict output_update(py::handle output_state_map, py::handle result) {
  py::dict update;
  for (py::handle item : rt::call_method(output_state_map, items_)) {
    update[rt::getitem(item, py::int_(0))] = rt::call_method(result, get_, rt::getitem(item, py::int_(1)));
  }
  return update;
}

// The run of the subgraph on the step's inputs, for the step to await.
py::object start_subgraph(py::handle self, py::handle state, py::handle config) {
  py::object input = rt::call_method(self, _prepare_safe_inputs_, state, config);
  py::object invoke = rt::getattr(rt::getattr(self, subgraph_), invoke_);
  return invoke(input, py::arg("config") = rt::getitem(config, configurable_));
}

rt::Task execute(rt::Call call) {
  py::handle self = call.self();
  try {
    py::object result = co_await start_subgraph(self, call[1], call[2]);
    co_return output_update(rt::getattr(self, output_state_map_), result);
  } catch (py::error_already_set& error) {
    rt::rethrow_wrapped(error, rt::message("Error executing subgraph in step ", rt::getattr(self, name_)));
  }
}

py::object get_base_diagram(const rt::Call& call) {
  py::handle self = call.self();
  py::list names;
  for (py::handle step : rt::getattr(rt::getattr(self, subgraph_), steps_)) {
    names.append(rt::format(rt::getattr(step, name_)));
  }
  py::str indentation("    ");
  py::list lines;
  lines.append("graph TD;");
  lines.append(rt::message("subgraph ", rt::getattr(self, name_)));
  for (py::handle name : names) lines.append(rt::concat(indentation, name));
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    lines.append(rt::concat(indentation, utils::edge_line(names[i], names[i + 1])));
  }
  lines.append("end");
  return utils::join_lines(lines);
}

py::object get_step_diagrams(const rt::Call& call) {
  return utils::joined_step_diagrams(call, rt::getattr(rt::getattr(call.self(), subgraph_), steps_));
}

}  // namespace

void load_subgraph_step(rt::Module& module) {
  module.import_from("typing", {"Any"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.utils.has_inputs_mixin", {"HasInputsMixin"});
  module.import_from("vorn_pipeline.utils.mermaid", {"combine_mermaid_diagrams", "extract_step_diagrams"});

  py::object none = py::none();
  py::object str = str_annotation();
  py::object str_map = rt::subscript(rt::builtin_type(PyDict_Type), py::make_tuple(str, str));
  py::object state = state_annotation(module);
  module
      .define_class("SubgraphStep", {module.get("BasePipelineStep"), module.get("HasInputsMixin")},
                    "A step that runs a whole pipeline nested in one node.\n\n"
                    "It maps parent state values, configuration values and fixed arguments into "
                    "the nested pipeline's initial state, runs the nested pipeline through its own "
                    "invoke, and maps keys of the nested final state back into the parent state.")
      .method({.name = "__init__",
               .parameters = {{"name", {}, str},
                              {"subgraph", {}, py::str("Pipeline")},
                              {"input_state_map", {}, str_map},
                              {"output_state_map", {}, str_map},
                              {"runtime_config_map", none, rt::union_of(str_map, none)},
                              {"fixed_args", none, rt::union_of(state, none)}},
               .body = init,
               .doc = "Initializes the step with the nested pipeline and its input and output maps.",
               .return_annotation = none})
      .method({.name = "execute",
               .parameters = {{"state", {}, state}, {"config", {}, module.get("RunnableConfig")}},
               .coroutine_body = execute,
               .doc = "Runs the nested pipeline and returns its mapped outputs as the state update.",
               .return_annotation = state})
      .method({.name = "_get_base_diagram",
               .body = get_base_diagram,
               .doc = "Draws the nested steps as one chain inside a subgraph block.",
               .return_annotation = str})
      .method({.name = "_get_step_diagrams",
               .body = get_step_diagrams,
               .doc = "Collects the diagrams that the nested steps draw of themselves.",
               .return_annotation = str})
      .method({.name = "get_mermaid_diagram",
               .body = utils::base_then_step_diagrams,
               .doc = "Returns the step's block followed by the nested steps' diagrams.",
               .return_annotation = str})
      .build();
}

}  // namespace vorn::steps
