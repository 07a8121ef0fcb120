#include "modules.hpp"

namespace vorn::pipeline {

void load_pipeline(rt::Module& module) {
  module.import_from("copy", {"deepcopy"});
  module.import_from("typing", {"Any"});
  module.import_from("vorn_datastore.cache_data_store.cache_data_store", {"BaseCacheDataStore"});
  module.import_from("langgraph.graph", {"END", "START", "StateGraph"});
  module.import_from("langgraph.graph.state", {"CompiledStateGraph"});
  module.import_from("vorn_pipeline.pipeline.states", {"RAGState"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.steps.terminator_step", {"TerminatorStep"});
  module.import_from("vorn_pipeline.utils.mermaid",
                     {"MERMAID_HEADER", "combine_mermaid_diagrams", "extract_step_diagrams"});
}

}  // namespace vorn::pipeline
