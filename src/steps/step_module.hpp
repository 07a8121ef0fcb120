// What every step module spells the same way: the signature of a method over the state and the
// run's configuration, the initialisation of a step's bases, and the wrapping of an ordinary
// error of a step's work in a message that names the step.
#pragma once

#include "names.hpp"
#include "runtime/errors.hpp"
#include "runtime/function.hpp"

namespace vorn::steps {

// `(self, state, config)`: execute and every other method a step runs on the state.
constexpr rt::Signature state_and_config{"self", "state", "config"};

// `BasePipelineStep.__init__(self, name)`, with the class the calling module's globals hold at
// the call, so that a patch of the name there takes effect.
inline void init_pipeline_step(const rt::Call& call, py::handle self, py::handle name) {
  rt::call_method(call.global(names::BasePipelineStep), names::dunder_init, self, name);
}

// `HasInputsMixin.__init__(self, input_state_map, runtime_config_map, fixed_args)`, read as
// init_pipeline_step reads its class.
inline void init_has_inputs(const rt::Call& call, py::handle self, py::handle input_state_map,
                            py::handle runtime_config_map, py::handle fixed_args) {
  rt::call_method(call.global(names::HasInputsMixin), names::dunder_init, self, input_state_map, runtime_config_map,
                  fixed_args);
}

// Both bases of a step that takes inputs, in the order of its bases.
inline void init_step_bases(const rt::Call& call, py::handle self, py::handle name, py::handle input_state_map,
                            py::handle runtime_config_map, py::handle fixed_args) {
  init_pipeline_step(call, self, name);
  init_has_inputs(call, self, input_state_map, runtime_config_map, fixed_args);
}

// `except Exception as error: raise RuntimeError(f"{text}{step.name}") from error`, how a step
// reports an ordinary error of its work; cancellation and interrupts pass untouched. A body
// that awaits calls it from its own catch block, as no helper can await for it.
[[noreturn]] inline void rethrow_step_error(const py::error_already_set& error, const char* text, py::handle step) {
  rt::rethrow_wrapped(error, [&] { return rt::message(text, rt::getattr(step, names::name)); });
}

// `work()`, with an ordinary error wrapped as rethrow_step_error wraps it.
template <class Work>
auto run_wrapping_errors(const char* text, py::handle step, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const py::error_already_set& error) {
    rethrow_step_error(error, text, step);
  }
}

}  // namespace vorn::steps
