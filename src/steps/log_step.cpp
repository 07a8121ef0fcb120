/*
 * Defines a pipeline step that sends one message through an event emitter, and registers it as a
 * Python class. The constructor stores a messenger and the extra emit arguments on the instance.
 * On each run, the step looks for an emitter in the state or configuration, gathers the
 * messenger's keyword arguments and awaits its run method. Finding no emitter ends the run early
 * without an error. The instance attributes are the only link between construction and execution,
 * so a subclass has to keep them set.
 */
#include "annotations.hpp"
#include "names.hpp"
#include "modules.hpp"
#include "runtime/coroutine.hpp"
#include "steps/step_module.hpp"
#include "steps/step_results.hpp"

namespace vorn::steps {
namespace {

constexpr rt::Signature init_args{"self", "name", "message", "is_template", "emit_kwargs"};
// The messenger is built once here and reused by each run; only the values for its placeholders
// are gathered anew.
py::object init(const rt::Call& call) {
  py::handle self = call.self();
  init_pipeline_step(call, self, call[init_args["name"]]);
  rt::setattr(self, names::messenger, rt::call(call.global(names::Messenger), call[init_args["message"]], call[init_args["is_template"]]));
  py::handle emit_kwargs = call[init_args["emit_kwargs"]];
  // None and an empty mapping both become a fresh dict, so the attribute is never None. A
  // non-empty mapping is stored as the same object, so later changes the caller makes to it show
  // up in following runs.
  rt::setattr(self, names::emit_kwargs, rt::truthy(emit_kwargs) ? rt::borrow(emit_kwargs.ptr()) : py::dict());
  return rt::none();
}

py::object get_event_emitter(const rt::Call& call) {
  py::object emitter = event_emitter_entry(call[state_and_config["state"]], call[state_and_config["config"]]);
  // The lookup can yield a null object, so that is tested before the type check. An entry of
  // another type counts as no emitter, and the step then stays silent instead of failing.
  if (emitter && rt::isinstance(emitter, call.global(names::EventEmitter))) return emitter;
  return rt::none();
}

// The state's values for the keys the message's placeholders name, None for a key it lacks.
py::dict state_variables(py::handle messenger, py::handle state) {
  py::dict variables;
  for (py::handle key : rt::getattr(messenger, names::variable_keys)) {
    // A missing key still gets an entry: with keys "user" and "count" and a state of {"user":
    // "u1"}, the result is {"user": "u1", "count": None}.
    rt::setitem(variables, key, rt::get_or_none(state, key));
  }
  return variables;
}

// The keyword arguments of the messenger's run for this state; None when there is no emitter
// to log to.
py::object message_arguments(py::handle self, py::handle state, py::handle config) {
  // Goes through the Python method, so an override in a subclass decides which emitter is used.
  // The test below is for truthiness, so an emitter that evaluates as false is treated like None.
  py::object emitter = rt::call_method(self, names::_get_event_emitter, state, config);
  if (!rt::truthy(emitter)) return rt::none();
  py::object messenger = rt::getattr(self, names::messenger);
  py::dict inputs;
  rt::setitem(inputs, names::event_emitter, emitter);
  // A plain message gets no variables argument at all, and its placeholder keys are never read
  // from the state.
  if (rt::truthy(rt::getattr(messenger, names::is_template))) {
    rt::setitem(inputs, names::state_variables, state_variables(messenger, state));
  }
  py::object emit_kwargs = rt::getattr(self, names::emit_kwargs);
  // Empty extras are left out of the call, so the messenger's own default applies.
  if (rt::truthy(emit_kwargs)) rt::setitem(inputs, names::emit_kwargs, emit_kwargs);
  return inputs;
}

// Calling the run method only yields something to await; the caller has to await it for the work
// to complete.
py::object send_message(py::handle self, py::object inputs) {
  return rt::call_with_keywords(rt::getattr(rt::getattr(self, names::messenger), names::run), inputs);
}

// The call is taken by value so that the coroutine frame owns it: self is a borrowed handle into
// it and is still needed after the suspension, when an error is reported.
rt::Task execute(rt::Call call) {
  py::handle self = call.self();
  // This stands outside the try block, so errors from finding the emitter or reading the state
  // propagate without the log step prefix.
  py::object inputs = message_arguments(self, call[state_and_config["state"]], call[state_and_config["config"]]);
  if (inputs.is_none()) co_return rt::none();
  try {
    // Starting the messenger is inside the try block along with the await, so an error raised by
    // the call itself is reported in the same way as one raised while it runs.
    py::object running = send_message(self, std::move(inputs));
    // The awaited result is dropped; the step itself returns None.
    co_await std::move(running);
  } catch (const py::error_already_set& error) {
    rethrow_step_error(error, "Error in log step ", self);
  }
  co_return rt::none();
}

}  // namespace

void load_log_step(rt::Module& module) {
  module.set_doc("A pipeline step for logging messages.");
  module.import_from("typing", {"Any"});
  module.import_from("vorn_core.event", {"EventEmitter"});
  module.import_from("vorn_core.event.messenger", {"Messenger"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});

  // Both annotation objects are made once and shared by the method declarations below.
  py::object str = str_annotation();
  py::object state_type = state_annotation();
  // The class is built after the imports because its base and several annotations are read from
  // the module. The execute method is registered with a coroutine body, unlike the other two,
  // since its C++ function returns a task to be awaited rather than a finished object.
  module.define_class("LogStep", {module.get("BasePipelineStep")},
                      "A specialized pipeline step for logging messages.\n\n"
                      "The message is emitted through the run's event emitter, found under "
                      "\"event_emitter\" in the state or in the run configuration's \"configurable\" "
                      "mapping; without one the step does nothing. The state is never changed.")
      .method({.name = "__init__",
               .signature = init_args,
               .defaults = {{"is_template", py::bool_(true)},
                            {"emit_kwargs", py::none()}},
               .annotations = {{"name", str},
                               {"message", str},
                               {"is_template", rt::builtin_type(PyBool_Type)},
                               {"emit_kwargs", rt::union_of(state_type, py::none())}},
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
               .signature = state_and_config,
               .annotations = {{"state", state_type},
                               {"config", module.get("RunnableConfig")}},
               .coroutine_body = execute,
               .doc = "Executes the log step by formatting and emitting the message.",
               .return_annotation = py::none()})
      .method({.name = "_get_event_emitter",
               .signature = state_and_config,
               .annotations = {{"state", state_type},
                               {"config", module.get("RunnableConfig")}},
               .body = get_event_emitter,
               .doc = "Gets the event emitter from state or config if available.",
               .return_annotation = rt::union_of(module.get("EventEmitter"), py::none())})
      .build();
}

}  // namespace vorn::steps
