/*
 * Builds the Python class SubgraphStep, which runs a nested pipeline as one step of a parent.
 * execute has start_subgraph prepare the inputs and call the nested `invoke`, awaits the result,
 * and lets output_update turn the final nested state into the parent's update. The diagram methods
 * read the nested pipeline's `steps` and draw them as a chain, followed by the diagrams of those
 * steps.
 */
#include "annotations.hpp"
#include "names.hpp"
#include "modules.hpp"
#include "runtime/coroutine.hpp"
#include "steps/step_module.hpp"
#include "utils/diagrams.hpp"

namespace vorn::steps {
namespace {

// Both state maps must be given; only the last two arguments have defaults, set where the method
// is registered.
constexpr rt::Signature init_args{"self", "name", "subgraph", "input_state_map", "output_state_map", "runtime_config_map", "fixed_args"};
py::object init(const rt::Call& call) {
  py::handle self = call.self();
  init_step_bases(call, self, call[init_args["name"]], call[init_args["input_state_map"]],
                  call[init_args["runtime_config_map"]], call[init_args["fixed_args"]]);
  // The nested pipeline is kept as an attribute and looked up again at each run and each drawing,
  // so replacing the attribute affects both.
  rt::setattr(self, names::subgraph, call[init_args["subgraph"]]);
  rt::setattr(self, names::output_state_map, call[init_args["output_state_map"]]);
  return rt::none();
}

// The map goes from parent key to nested key: {"answer": "result"} with the nested state
// {"result": 7} gives {"answer": 7}. An empty map gives an empty update, and nested keys that are
// not mapped stay behind.
py::dict output_update(py::handle output_state_map, py::handle result) {
  py::dict update;
  for (py::handle item : rt::call_method(output_state_map, names::items)) {
    // Item 0 is the parent key and item 1 the nested one. On a dict result, `get` yields None for
    // a missing key, so the parent key is still written, with None, rather than left out or
    // failing.
    update[rt::getitem(item, py::int_(0))] = rt::call_method(result, names::get, rt::getitem(item, py::int_(1)));
  }
  return update;
}

// The run of the subgraph on the step's inputs, for the step to await.
py::object start_subgraph(py::handle self, py::handle state, py::handle config) {
  py::object input = rt::call_method(self, names::_prepare_safe_inputs, state, config);
  py::object invoke = rt::getattr(rt::getattr(self, names::subgraph), names::invoke);
  // The nested run receives only the value under "configurable", not the whole configuration. A
  // configuration dict without that key raises KeyError here.
  return rt::call_keywords(invoke, {input}, {{names::config, rt::getitem(config, names::configurable)}});
}

rt::Task execute(rt::Call call) {
  py::handle self = call.self();
  // Preparing the inputs, starting the run, awaiting it and mapping its outputs all lie within the
  // try, so an ordinary error from any of them is reported with this step's name.
  try {
    py::object result =
        co_await start_subgraph(self, call[state_and_config["state"]], call[state_and_config["config"]]);
    co_return output_update(rt::getattr(self, names::output_state_map), result);
  } catch (const py::error_already_set& error) {
    rethrow_step_error(error, "Error executing subgraph in step ", self);
  }
}

// Every nested step gets its node first and the ids are kept in step order; the edges then link
// neighbours by those ids.
py::object get_base_diagram(const rt::Call& call) {
  py::handle self = call.self();
  utils::Block block(rt::getattr(self, names::name), py::str("graph TD;"));
  py::list ids;
  for (py::handle step : rt::getattr(rt::getattr(self, names::subgraph), names::steps)) {
    ids.append(block.node(rt::getattr(step, names::name)));
  }
  // Three steps give the edges 0 to 1 and 1 to 2; none or one gives no edge. Writing the test as i
  // + 1 < size matters, since size - 1 would wrap round to a huge unsigned number for an empty
  // list.
  for (size_t i = 0; i + 1 < ids.size(); ++i) block.edge(ids[i], ids[i + 1]);
  return block.text();
}

// The nested steps are passed on as the pipeline holds them, with no flattening, unlike the
// branches of a parallel step.
py::object get_step_diagrams(const rt::Call& call) {
  return utils::joined_step_diagrams(call.global(names::extract_step_diagrams), rt::getattr(rt::getattr(call.self(), names::subgraph), names::steps));
}

py::object get_mermaid_diagram(const rt::Call& call) {
  return utils::base_then_step_diagrams(call.self(), call.global(names::combine_mermaid_diagrams));
}

}  // namespace

// The imports come first: the class definition takes its bases and annotations from them, and the
// diagram bodies look up `extract_step_diagrams` and `combine_mermaid_diagrams` at each call.
void load_subgraph_step(rt::Module& module) {
  module.set_doc("A pipeline step that runs a whole pipeline nested in one node.");
  module.import_from("typing", {"Any"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.utils.has_inputs_mixin", {"HasInputsMixin"});
  module.import_from("vorn_pipeline.utils.mermaid", {"combine_mermaid_diagrams", "extract_step_diagrams"});

  py::object none = py::none();
  py::object str = str_annotation();
  py::object str_map = rt::subscript(rt::builtin_type(PyDict_Type), py::make_tuple(str, str));
  py::object state = state_annotation();
  // The `subgraph` argument is annotated with the text "Pipeline" instead of the class, so this
  // module needs no import of it.
  module
      .define_class("SubgraphStep", {module.get("BasePipelineStep"), module.get("HasInputsMixin")},
                    "A step that runs a whole pipeline nested in one node.\n\n"
                    "It maps parent state values, configuration values and fixed arguments into "
                    "the nested pipeline's initial state, runs the nested pipeline through its own "
                    "invoke, and maps keys of the nested final state back into the parent state.")
      .method({.name = "__init__",
               .signature = init_args,
               .defaults = {{"runtime_config_map", none},
                            {"fixed_args", none}},
               .annotations = {{"name", str},
                               {"subgraph", py::str("Pipeline")},
                               {"input_state_map", str_map},
                               {"output_state_map", str_map},
                               {"runtime_config_map", rt::union_of(str_map, none)},
                               {"fixed_args", rt::union_of(state, none)}},
               .body = init,
               .doc = "Initializes the step with the nested pipeline and its input and output maps.",
               .return_annotation = none})
      .method({.name = "execute",
               .signature = state_and_config,
               .annotations = {{"state", state},
                               {"config", module.get("RunnableConfig")}},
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
               .body = get_mermaid_diagram,
               .doc = "Returns the step's block followed by the nested steps' diagrams.",
               .return_annotation = str})
      .build();
}

}  // namespace vorn::steps
