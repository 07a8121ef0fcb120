/*
 * Defines the Python class StateOperatorStep, whose work is one call of a given operation on
 * values taken from the pipeline state. The constructor leaves the input maps with the
 * HasInputsMixin base and keeps the output keys and the operation as attributes on the instance.
 * At each run execute reads those attributes back, gathers the inputs through the step's own
 * methods, and pairs the result with the output keys as a partial state update.
 */
#include "annotations.hpp"
#include "modules.hpp"
#include "names.hpp"
#include "runtime/coroutine.hpp"
#include "steps/step_module.hpp"
#include "steps/step_results.hpp"

namespace vorn::steps {
namespace {

constexpr rt::Signature init_args{"self", "name", "input_states", "output_state", "operation", "runtime_config_map", "fixed_args"};
py::object init(const rt::Call& call) {
  py::handle self = call.self();
  init_pipeline_step(call, self, call[init_args["name"]]);
  // The mixin takes a map where the caller gives only keys, so ["a", "b", "a"] becomes {"a": "a",
  // "b": "b"}.
  py::dict input_state_map = identity_map(call[init_args["input_states"]]);
  init_has_inputs(call, self, input_state_map, call[init_args["runtime_config_map"]], call[init_args["fixed_args"]]);
  // A text "total" is kept as ["total"], so execute finds one key and stores the whole result
  // under it.
  rt::setattr(self, names::output_state, output_keys(call[init_args["output_state"]]));
  rt::setattr(self, names::operation, call[init_args["operation"]]);
  return rt::none();
}

rt::Task execute(rt::Call call) {
  py::handle self = call.self();
  py::handle state = call[state_and_config["state"]];
  py::handle config = call[state_and_config["config"]];
  // Checking and gathering stay outside the error wrapper, so their errors reach the caller as
  // raised, without the step's name.
  rt::call_method(self, names::_validate_mapped_inputs, state, config);
  py::object inputs = rt::call_method(self, names::_prepare_mapped_inputs, state, config);
  // The operation gets one positional argument, the input map, and its return value is used as it
  // comes: nothing here awaits it.
  py::object result = run_wrapping_errors("Error executing operation in step ", self,
                                          [&] { return rt::call(rt::getattr(self, names::operation), inputs); });
  // With keys ["a", "b"] a result (1, 2, 3) gives {"a": 1, "b": 2}; with ["a"] alone it gives
  // {"a": (1, 2, 3)}. An error in this pairing is not wrapped either.
  co_return output_update(rt::getattr(self, names::output_state), result);
}

}  // namespace

// The imports must come first: the class definition takes its bases from the module, and init
// looks the same names up there at each call.
void load_state_operator_step(rt::Module& module) {
  module.set_doc("A pipeline step that executes an operator or callable and updates the pipeline state.");
  module.import_from("typing", {"Any"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.utils.has_inputs_mixin", {"HasInputsMixin"});

  py::object str = str_annotation();
  py::object keys_type = endpoints_annotation();
  py::object state_type = state_annotation();
  module.define_class("StateOperatorStep", {module.get("BasePipelineStep"), module.get("HasInputsMixin")},
                      "A pipeline step that applies an operation to selected state values.\n\n"
                      "The operation receives one map of the named state values, the mapped values of "
                      "the run configuration's \"configurable\" mapping and the fixed arguments, and its "
                      "result is stored under the step's output state keys.")
      .method({.name = "__init__",
               .signature = init_args,
               .defaults = {{"runtime_config_map", py::none()},
                            {"fixed_args", py::none()}},
               .annotations = {{"name", str},
                               {"input_states", keys_type},
                               {"output_state", rt::union_of(str, keys_type)},
                               {"runtime_config_map", rt::union_of(key_map_annotation(), py::none())},
                               {"fixed_args", rt::union_of(state_type, py::none())}},
               .body = init,
               .doc = "Initializes the step with the state keys it reads, the keys that receive the "
                      "operation's result, the operation and its further input maps.",
               .return_annotation = py::none()})
      .method({.name = "execute",
               .signature = state_and_config,
               .annotations = {{"state", state_type},
                               {"config", module.get("RunnableConfig")}},
               .coroutine_body = execute,
               .doc = "Calls the operation with the step's inputs and returns its result mapped to the "
                      "output state keys.",
               .return_annotation = state_type})
      .build();
}

}  // namespace vorn::steps
