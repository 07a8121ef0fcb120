#include "modules.hpp"

namespace vorn::steps {

void load_guard_step(rt::Module& module) {
  module.import_from("vorn_pipeline.steps.conditional_step", {});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.steps.terminator_step", {"TerminatorStep"});
}

}  // namespace vorn::steps
