// The body of every module of the package, one per source file under pipeline/, steps/ and utils/.
#pragma once

#include "runtime/module.hpp"

namespace vorn {

namespace pipeline {
void load_package(rt::Module& module);
void load_pipeline(rt::Module& module);
void load_states(rt::Module& module);
}  // namespace pipeline

namespace steps {
void load_package(rt::Module& module);
void load_func(rt::Module& module);
void load_pipeline_step(rt::Module& module);
void load_terminator_step(rt::Module& module);
void load_component_step(rt::Module& module);
void load_state_operator_step(rt::Module& module);
void load_log_step(rt::Module& module);
void load_no_op_step(rt::Module& module);
void load_conditional_step(rt::Module& module);
void load_guard_step(rt::Module& module);
void load_parallel_step(rt::Module& module);
void load_map_reduce_step(rt::Module& module);
void load_subgraph_step(rt::Module& module);
}  // namespace steps

namespace utils {
void load_package(rt::Module& module);
void load_mermaid(rt::Module& module);
void load_has_inputs_mixin(rt::Module& module);
}  // namespace utils

}  // namespace vorn
