#include "modules.hpp"

namespace vorn::steps {

void load_log_step(rt::Module& module) {
  module.import_from("typing", {"Any"});
  module.import_from("vorn_core.event", {"EventEmitter"});
  module.import_from("vorn_core.event.messenger", {"Messenger"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
}

}  // namespace vorn::steps
