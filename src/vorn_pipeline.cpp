// The extension's entry point: creates the root package and makes every module below it
// importable. Nothing else is loaded until it is imported.
#include "modules.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/loader.hpp"

namespace vorn {
namespace {

constexpr rt::ModuleEntry kModules[] = {
    {"vorn_pipeline.pipeline", "Modules concerning the pipeline orchestration of Gen AI applications.",
     true, pipeline::load_package},
    {"vorn_pipeline.pipeline.pipeline",
     "Defines the pipeline, which is a sequence of steps that are executed in order.", false,
     pipeline::load_pipeline},
    {"vorn_pipeline.pipeline.states", "A collection of preset states for the pipeline.", false,
     pipeline::load_states},
    {"vorn_pipeline.steps", "Contains the base classes and implementations of pipeline steps.", true,
     steps::load_package},
    {"vorn_pipeline.steps._func", "Builder functions that construct pipeline steps concisely.",
     false, steps::load_func},
    {"vorn_pipeline.steps.pipeline_step", "The base class for all pipeline steps.", false,
     steps::load_pipeline_step},
    {"vorn_pipeline.steps.terminator_step", "A step that connects previous steps to the END node.",
     false, steps::load_terminator_step},
    {"vorn_pipeline.steps.component_step",
     "A pipeline step that executes a component on the input state and returns the output.", false,
     steps::load_component_step},
    {"vorn_pipeline.steps.state_operator_step",
     "A pipeline step that executes an operator or callable and updates the pipeline state.", false,
     steps::load_state_operator_step},
    {"vorn_pipeline.steps.log_step", "A pipeline step for logging messages.", false,
     steps::load_log_step},
    {"vorn_pipeline.steps.no_op_step", "A step that does nothing.", false, steps::load_no_op_step},
    {"vorn_pipeline.steps.conditional_step", "A pipeline step that routes the run to one of its branches.",
     false, steps::load_conditional_step},
    {"vorn_pipeline.steps.guard_step", "A pipeline step that stops the run when its conditions fail.",
     false, steps::load_guard_step},
    {"vorn_pipeline.steps.parallel_step", "A pipeline step that runs its branches in parallel.", false,
     steps::load_parallel_step},
    {"vorn_pipeline.steps.map_reduce_step",
     "A pipeline step that maps a function over list inputs and reduces the results.", false,
     steps::load_map_reduce_step},
    {"vorn_pipeline.steps.subgraph_step", "A pipeline step that runs a whole pipeline nested in one node.",
     false, steps::load_subgraph_step},
    {"vorn_pipeline.utils", "Utility functions for the VORN pipeline modules.", true,
     utils::load_package},
    {"vorn_pipeline.utils.mermaid", "Utility functions for generating Mermaid diagrams.", false,
     utils::load_mermaid},
    {"vorn_pipeline.utils.has_inputs_mixin", "Mixins for pipeline steps.", false,
     utils::load_has_inputs_mixin},
};

// Everything is in place before the import system can publish the root module: it is created
// complete, and nothing is left for an exec step.
PyObject* create_root(PyObject* spec, PyModuleDef*) {
  try {
    rt::ready_function_type();
    rt::ready_coroutine_type();
    return rt::create_package(spec, kModules).release().ptr();
  } catch (...) {
    rt::restore_current_exception();
    return nullptr;
  }
}

PyModuleDef_Slot root_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_root)},
    {0, nullptr},
};

PyModuleDef root_definition = {
    PyModuleDef_HEAD_INIT,
    "vorn_pipeline",
    "Handles the overall orchestration of the RAG pipelines.",
    0,
    nullptr,
    root_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vorn

extern "C" PYBIND11_EXPORT PyObject* PyInit_vorn_pipeline() {
  return PyModuleDef_Init(&vorn::root_definition);
}
