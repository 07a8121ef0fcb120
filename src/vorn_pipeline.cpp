// The extension's entry point: creates the root package and makes every module below it
// importable. Nothing else is loaded until it is imported.
#include "modules.hpp"
#include "runtime/errors.hpp"
#include "runtime/loader.hpp"
#include "runtime/module.hpp"

namespace vorn {
namespace {

constexpr rt::ModuleEntry kModules[] = {
    {"vorn_pipeline.pipeline", true, pipeline::load_package},
    {"vorn_pipeline.pipeline.pipeline", false, pipeline::load_pipeline},
    {"vorn_pipeline.pipeline.states", false, pipeline::load_states},
    {"vorn_pipeline.steps", true, steps::load_package},
    {"vorn_pipeline.steps._func", false, steps::load_func},
    {"vorn_pipeline.steps.pipeline_step", false, steps::load_pipeline_step},
    {"vorn_pipeline.steps.terminator_step", false, steps::load_terminator_step},
    {"vorn_pipeline.steps.component_step", false, steps::load_component_step},
    {"vorn_pipeline.steps.state_operator_step", false, steps::load_state_operator_step},
    {"vorn_pipeline.steps.log_step", false, steps::load_log_step},
    {"vorn_pipeline.steps.no_op_step", false, steps::load_no_op_step},
    {"vorn_pipeline.steps.conditional_step", false, steps::load_conditional_step},
    {"vorn_pipeline.steps.guard_step", false, steps::load_guard_step},
    {"vorn_pipeline.steps.parallel_step", false, steps::load_parallel_step},
    {"vorn_pipeline.steps.map_reduce_step", false, steps::load_map_reduce_step},
    {"vorn_pipeline.steps.subgraph_step", false, steps::load_subgraph_step},
    {"vorn_pipeline.utils", true, utils::load_package},
    {"vorn_pipeline.utils.mermaid", false, utils::load_mermaid},
    {"vorn_pipeline.utils.has_inputs_mixin", false, utils::load_has_inputs_mixin},
};

// Everything is in place before the import system can publish the root module: it is created
// complete, and nothing is left for an exec step.
PyObject* create_root(PyObject* spec, PyModuleDef*) {
  try {
    rt::ready_runtime();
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
