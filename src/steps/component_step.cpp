#include "modules.hpp"

namespace vorn::steps {

void load_component_step(rt::Module& module) {
  module.import_from("typing", {"Any"});
  module.import_from("vorn_core.schema", {"Component"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.utils.has_inputs_mixin", {"HasInputsMixin"});
}

}  // namespace vorn::steps
