#include "modules.hpp"

namespace vorn::steps {
namespace {

struct Export {
  const char* module;
  const char* name;
};

// The step classes the package exports, in the order it takes and lists them.
constexpr Export kClasses[] = {
    {"vorn_pipeline.steps.component_step", "ComponentStep"},
    {"vorn_pipeline.steps.conditional_step", "ConditionalStep"},
    {"vorn_pipeline.steps.guard_step", "GuardStep"},
    {"vorn_pipeline.steps.log_step", "LogStep"},
    {"vorn_pipeline.steps.map_reduce_step", "MapReduceStep"},
    {"vorn_pipeline.steps.no_op_step", "NoOpStep"},
    {"vorn_pipeline.steps.parallel_step", "ParallelStep"},
    {"vorn_pipeline.steps.state_operator_step", "StateOperatorStep"},
    {"vorn_pipeline.steps.terminator_step", "TerminatorStep"},
};

// The builders the package exports, listed after the classes; `subgraph` stays in `_func`.
constexpr std::initializer_list<const char*> kBuilders = {
    "bundle", "guard", "if_else", "log", "map_reduce", "no_op", "parallel", "step", "switch",
    "terminate", "toggle", "transform"};

}  // namespace

void load_package(rt::Module& module) {
  module.set_doc("Contains the base classes and implementations of pipeline steps.");
  module.import_from("vorn_pipeline.steps._func", kBuilders);
  py::list exported;
  for (const Export& entry : kClasses) {
    module.import_from(entry.module, {entry.name});
    exported.append(py::str(entry.name));
  }
  for (const char* name : kBuilders) exported.append(py::str(name));
  module.set("__all__", exported);
}

}  // namespace vorn::steps
