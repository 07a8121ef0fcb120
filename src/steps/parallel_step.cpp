#include "modules.hpp"

namespace vorn::steps {

void load_parallel_step(rt::Module& module) {
  module.import_from("langchain_core.runnables", {});
  module.import_from("langgraph.graph", {});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.utils.has_inputs_mixin", {"HasInputsMixin"});
  module.import_from("vorn_pipeline.utils.mermaid", {"combine_mermaid_diagrams", "extract_step_diagrams"});
}

}  // namespace vorn::steps
