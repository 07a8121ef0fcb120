#include "modules.hpp"

namespace vorn::steps {

void load_terminator_step(rt::Module& module) {
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("langgraph.graph", {"END", "StateGraph"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
}

}  // namespace vorn::steps
