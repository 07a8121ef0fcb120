/*
 * Registers a step whose coroutine finishes at once with None; its constructor, its graph node and
 * its empty diagram all come from BasePipelineStep, so execute is the one method defined here.
 */
#include "annotations.hpp"
#include "modules.hpp"
#include "runtime/coroutine.hpp"
#include "steps/step_module.hpp"

namespace vorn::steps {
namespace {

// The call goes unread, so neither state nor config matters. None stands for "no update" in the
// contract of BasePipelineStep, which is why no empty dict is built.
rt::Task execute(rt::Call) { co_return rt::none(); }

}  // namespace

void load_no_op_step(rt::Module& module) {
  module.set_doc("A step that does nothing.");
  module.import_from("typing", {"Any"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});

  module.define_class("NoOpStep", {module.get("BasePipelineStep")},
                      "A step that does nothing.\n\n"
                      "It adds one node to the graph and leaves the state unchanged, so the steps "
                      "behind it still run; it serves as the branch taken when a step is skipped.")
      .method({.name = "execute",
               .signature = state_and_config,
               .annotations = {{"state", state_annotation()},
                               {"config", module.get("RunnableConfig")}},
               .coroutine_body = execute,
               .doc = "Does nothing and returns None, so the state stays unchanged.",
               .return_annotation = py::none()})
      .build();
}

}  // namespace vorn::steps
