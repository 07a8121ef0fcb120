#include "annotations.hpp"
#include "modules.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "steps/step_results.hpp"

namespace vorn::steps {
namespace {

const rt::Name init_("__init__");
const rt::Name name_("name");
const rt::Name output_state_("output_state");
const rt::Name operation_("operation");
const rt::Name validate_mapped_inputs_("_validate_mapped_inputs");
const rt::Name prepare_mapped_inputs_("_prepare_mapped_inputs");
const rt::Name BasePipelineStep_("BasePipelineStep");
const rt::Name HasInputsMixin_("HasInputsMixin");

py::object init(const rt::Call& call) {
  py::handle self = call.self();
  rt::call_method(call.global(BasePipelineStep_), init_, self, call[1]);
  py::dict input_state_map = identity_map(call[2]);
  rt::call_method(call.global(HasInputsMixin_), init_, self, input_state_map, call[5], call[6]);
  rt::setattr(self, output_state_, output_keys(call[3]));
  rt::setattr(self, operation_, call[4]);
  return rt::none();
}

rt::Task execute(rt::Call call) {
  py::handle self = call.self();
  rt::call_method(self, validate_mapped_inputs_, call[1], call[2]);
  py::object inputs = rt::call_method(self, prepare_mapped_inputs_, call[1], call[2]);
  py::object result;
  try {
    result = rt::call(rt::getattr(self, operation_), inputs);
  } catch (const py::error_already_set& error) {
    rt::rethrow_wrapped(error, rt::message("Error executing operation in step ", rt::getattr(self, name_)));
  }
  co_return output_update(rt::getattr(self, output_state_), result);
}

}  // namespace

void load_state_operator_step(rt::Module& module) {
  module.import_from("typing", {"Any"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.utils.has_inputs_mixin", {"HasInputsMixin"});

  py::object str = str_annotation();
  py::object keys_type = endpoints_annotation();
  py::object state_type = state_annotation(module);
  module.define_class("StateOperatorStep", {module.get("BasePipelineStep"), module.get("HasInputsMixin")},
                      "A pipeline step that applies an operation to selected state values.\n\n"
                      "The operation receives one map of the named state values, the mapped values of "
                      "the run configuration's \"configurable\" mapping and the fixed arguments, and its "
                      "result is stored under the step's output state keys.")
      .method({.name = "__init__",
               .parameters = {{"name", {}, str},
                              {"input_states", {}, keys_type},
                              {"output_state", {}, rt::union_of(str, keys_type)},
                              {"operation", {}},
                              {"runtime_config_map", py::none(), rt::union_of(key_map_annotation(), py::none())},
                              {"fixed_args", py::none(), rt::union_of(state_type, py::none())}},
               .body = init,
               .doc = "Initializes the step with the state keys it reads, the keys that receive the "
                      "operation's result, the operation and its further input maps.",
               .return_annotation = py::none()})
      .method({.name = "execute",
               .parameters = {{"state", {}, state_type}, {"config", {}, module.get("RunnableConfig")}},
               .coroutine_body = execute,
               .doc = "Calls the operation with the step's inputs and returns its result mapped to the "
                      "output state keys.",
               .return_annotation = state_type})
      .build();
}

}  // namespace vorn::steps
