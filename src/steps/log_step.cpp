#include "annotations.hpp"
#include "modules.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "steps/step_results.hpp"

namespace vorn::steps {
namespace {

const rt::Name init_("__init__");
const rt::Name name_("name");
const rt::Name messenger_("messenger");
const rt::Name emit_kwargs_("emit_kwargs");
const rt::Name is_template_("is_template");
const rt::Name variable_keys_("variable_keys");
const rt::Name state_variables_("state_variables");
const rt::Name event_emitter_("event_emitter");
const rt::Name run_("run");
const rt::Name get_event_emitter_("_get_event_emitter");
const rt::Name BasePipelineStep_("BasePipelineStep");
const rt::Name Messenger_("Messenger");
const rt::Name EventEmitter_("EventEmitter");

py::object init(const rt::Call& call) {
  py::handle self = call.self();
  rt::call_method(call.global(BasePipelineStep_), init_, self, call[1]);
  rt::setattr(self, messenger_, rt::call(call.global(Messenger_), call[2], call[3]));
  py::handle emit_kwargs = call[4];
  rt::setattr(self, emit_kwargs_, rt::truthy(emit_kwargs) ? rt::borrow(emit_kwargs.ptr()) : py::dict());
  return rt::none();
}

py::object get_event_emitter(const rt::Call& call) {
  py::object emitter = event_emitter_entry(call[1], call[2]);
  if (emitter && rt::isinstance(emitter, call.global(EventEmitter_))) return emitter;
  return rt::none();
}

// The state's values for the keys the message's placeholders name, None for a key it lacks.
py::dict state_variables(py::handle messenger, py::handle state) {
  py::dict variables;
  for (py::handle key : rt::getattr(messenger, variable_keys_)) {
    rt::setitem(variables, key, rt::get_or_none(state, key));
  }
  return variables;
}

// The keyword arguments of the messenger's run for this state; None when there is no emitter
// to log to.
py::object message_arguments(py::handle self, py::handle state, py::handle config) {
  py::object emitter = rt::call_method(self, get_event_emitter_, state, config);
  if (!rt::truthy(emitter)) return rt::none();
  py::object messenger = rt::getattr(self, messenger_);
  py::dict inputs;
  rt::setitem(inputs, event_emitter_, emitter);
  if (rt::truthy(rt::getattr(messenger, is_template_))) {
    rt::setitem(inputs, state_variables_, state_variables(messenger, state));
  }
  py::object emit_kwargs = rt::getattr(self, emit_kwargs_);
  if (rt::truthy(emit_kwargs)) rt::setitem(inputs, emit_kwargs_, emit_kwargs);
  return inputs;
}

py::object send_message(py::handle self, py::object inputs) {
  return rt::call_with_keywords(rt::getattr(rt::getattr(self, messenger_), run_), inputs);
}

rt::Task execute(rt::Call call) {
  py::handle self = call.self();
  py::object inputs = message_arguments(self, call[1], call[2]);
  if (inputs.is_none()) co_return rt::none();
  try {
    py::object running = send_message(self, std::move(inputs));
    co_await std::move(running);
  } catch (const py::error_already_set& error) {
    rt::rethrow_wrapped(error, rt::message("Error in log step ", rt::getattr(self, name_)));
  }
  co_return rt::none();
}

}  // namespace

void load_log_step(rt::Module& module) {
  module.import_from("typing", {"Any"});
  module.import_from("vorn_core.event", {"EventEmitter"});
  module.import_from("vorn_core.event.messenger", {"Messenger"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});

  py::object str = str_annotation();
  py::object state_type = state_annotation(module);
  rt::Parameter state{"state", {}, state_type};
  rt::Parameter config{"config", {}, module.get("RunnableConfig")};
  module.define_class("LogStep", {module.get("BasePipelineStep")},
                      "A specialized pipeline step for logging messages.\n\n"
                      "The message is emitted through the run's event emitter, found under "
                      "\"event_emitter\" in the state or in the run configuration's \"configurable\" "
                      "mapping; without one the step does nothing. The state is never changed.")
      .method({.name = "__init__",
               .parameters = {{"name", {}, str},
                              {"message", {}, str},
                              {"is_template", py::bool_(true), rt::builtin_type(PyBool_Type)},
                              {"emit_kwargs", py::none(), rt::union_of(state_type, py::none())}},
               .body = init,
               .doc = "Initializes the log step.\n\n"
                      "Args:\n"
                      "    name (str): The name of the step.\n"
                      "    message (str): The message to be logged, may contain placeholders enclosed in "
                      "curly braces.\n"
                      "    is_template (bool): Whether the message contains placeholders. Defaults to True.\n"
                      "    emit_kwargs (dict[str, Any] | None): Additional arguments to pass to the event "
                      "emitter.",
               .return_annotation = py::none()})
      .method({.name = "execute",
               .parameters = {state, config},
               .coroutine_body = execute,
               .doc = "Executes the log step by formatting and emitting the message.",
               .return_annotation = py::none()})
      .method({.name = "_get_event_emitter",
               .parameters = {state, config},
               .body = get_event_emitter,
               .doc = "Gets the event emitter from state or config if available.",
               .return_annotation = rt::union_of(module.get("EventEmitter"), py::none())})
      .build();
}

}  // namespace vorn::steps
