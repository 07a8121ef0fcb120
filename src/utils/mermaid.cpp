#include "modules.hpp"

namespace vorn::utils {

void load_mermaid(rt::Module& module) {
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
}

}  // namespace vorn::utils
