#include "modules.hpp"

namespace vorn::steps {

void load_func(rt::Module& module) {
  module.import_from("random", {});
  module.import_from("string", {});
  module.import_from("vorn_core.event.messenger", {"Messenger"});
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
  module.import_from("vorn_pipeline.steps.subgraph_step", {});
  module.import_from("vorn_pipeline.steps.terminator_step", {"TerminatorStep"});
}

}  // namespace vorn::steps
