/*
 * Registers ComponentStep, a Python class whose methods are the C++ functions here. Construction
 * stores the component, the input maps and the output keys on the instance, and later calls read
 * them back from there. A run goes through execute: it validates, prepares the keyword inputs,
 * awaits the component's run and maps the result to the output keys. The helper methods are called
 * through self by their Python names, so that a subclass's override takes effect; the walk over
 * the run profile bypasses its Python method while nothing replaces it.
 */
#include "annotations.hpp"
#include "modules.hpp"
#include "names.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "steps/step_module.hpp"
#include "steps/step_results.hpp"

namespace vorn::steps {
namespace {

// The lookups in init and the defaults and annotations given in load_component_step go by these
// names, so a parameter has to be renamed in all of these places together.
constexpr rt::Signature init_args{"self",         "name",
                                  "component",    "input_state_map",
                                  "output_state", "runtime_config_map",
                                  "fixed_args"};

py::object init(const rt::Call& call) {
  py::handle self = call.self();
  py::handle output_state = call[init_args["output_state"]];
  init_step_bases(call, self, call[init_args["name"]], call[init_args["input_state_map"]],
                  call[init_args["runtime_config_map"]], call[init_args["fixed_args"]]);
  rt::setattr(self, names::component, call[init_args["component"]]);
  // None is kept as None and means that the step updates nothing. Other values go through
  // output_keys once, here, so that execute can pass the stored form straight to output_update.
  rt::setattr(self, names::output_state, output_state.is_none() ? rt::none() : output_keys(output_state));
  return rt::none();
}

// Visits every parameter whose recorded default is None, in any of the run profile's method
// signatures, then every argument the profile lists as required; a name may come more than once.
template <class Visit>
void for_each_required_argument(py::handle self, Visit&& visit) {
  // The component is read from the instance on each walk, so a component assigned after
  // construction is the one whose profile counts.
  py::object component = rt::getattr(self, names::component);
  py::object signatures = rt::getattr(rt::getattr(component, names::run_profile), names::method_signatures);
  rt::for_each_item(signatures, [&](py::handle, py::handle signature) {
    rt::for_each_item(rt::getattr(signature, names::parameters), [&](py::handle name, py::handle parameter) {
      // The test is for the None object and not for Python truth: a recorded default of 0 or False
      // does not make a parameter required, while a recorded None does.
      if (rt::getattr(parameter, names::default_).is_none()) visit(name);
    });
  });
  py::object usages = rt::getattr(rt::getattr(component, names::run_profile), names::arg_usages);
  for (py::handle name : rt::getattr(usages, names::required)) visit(name);
}

py::object get_required_arguments(const rt::Call& call) {
  // A set absorbs the repeats that the walk may give, such as a parameter with a None default that
  // the profile also lists as required.
  py::object required = rt::steal(PySet_New(nullptr));
  for_each_required_argument(call.self(), [&](py::handle name) {
    // PySet_Add reports failure, for instance on an unhashable name, by -1 with the Python error
    // set; going on without the throw would leave that error pending.
    if (PySet_Add(required.ptr(), name.ptr()) < 0) throw py::error_already_set();
  });
  return required;
}

py::object validate_input(const rt::Call& call) {
  py::handle self = call.self();
  py::handle state = call[state_and_config["state"]];
  py::handle config = call[state_and_config["config"]];
  // The mapped keys are checked first, so when both checks would fail the caller sees this one's
  // exception and not the list of missing arguments.
  rt::call_method(self, names::_validate_mapped_inputs, state, config);
  // An argument counts as supplied when one of these three contains its name; the value behind it
  // is not looked at. With query in the input map and top_k in the fixed arguments, a component
  // requiring query, top_k and lang lacks lang alone.
  py::object sources[] = {rt::getattr(self, names::input_state_map), rt::getattr(self, names::runtime_config_map),
                          rt::getattr(self, names::fixed_args)};
  py::list missing;
  auto check = [&](py::handle argument) {
    for (const py::object& source : sources) {
      if (rt::contains(source, argument)) return;
    }
    // The search before the append keeps a name that the walk visits twice from being reported
    // twice, and leaves the names in the order they were first met.
    if (!rt::contains(missing, argument)) missing.append(argument);
  };
  // While the step's own `_get_required_arguments` is in place, the profile is checked as it is
  // walked: the set that the method would build costs more than the rest of the test.
  if (rt::resolves_to(self, names::_get_required_arguments, get_required_arguments)) {
    for_each_required_argument(self, check);
  } else {
    // A replaced method decides alone what is required. Its result is just iterated, so it need
    // not be a set.
    for (py::handle argument : rt::call_method(self, names::_get_required_arguments)) check(argument);
  }
  // The error is raised after the whole walk, so that one KeyError names the missing arguments
  // together.
  if (!missing.empty()) {
    rt::raise(PyExc_KeyError, rt::concat(py::str("Missing required arguments: "), rt::printed_list(missing)));
  }
  return rt::none();
}

py::object prepare_inputs(const rt::Call& call) {
  py::handle state = call[state_and_config["state"]];
  py::handle config = call[state_and_config["config"]];
  py::object inputs = rt::call_method(call.self(), names::_prepare_mapped_inputs, state, config);
  py::object emitter = event_emitter_entry(state, config);
  // The emitter goes in after the mapping and so replaces a mapped input of the same name. The
  // condition tests for an empty handle, not for Python truth: an emitter entry that holds None is
  // still passed on.
  if (emitter) rt::setitem(inputs, names::event_emitter, emitter);
  return inputs;
}

// The component's run on the inputs, for execute to await; the inputs go with the call, so that the
// frame keeps none of them while it waits.
py::object start_run(py::handle self, py::object inputs) {
  return rt::call_method_with_keywords(rt::getattr(self, names::component), names::run, inputs);
}

// The call is taken by value so that the coroutine frame owns it: self, state and config are
// borrowed handles, and self is used again after the await.
rt::Task execute(rt::Call call) {
  py::handle self = call.self();
  py::handle state = call[state_and_config["state"]];
  py::handle config = call[state_and_config["config"]];
  // Validation and preparation stand before the try, so their exceptions, such as the KeyError for
  // missing arguments, reach the caller without the component's error message around them.
  rt::call_method(self, names::_validate_input, state, config);
  py::object inputs = rt::call_method(self, names::_prepare_inputs, state, config);
  // Declared outside the try because the output mapping runs after it: an error raised while
  // mapping the result is not reported as a failure of the component.
  py::object result;
  try {
    py::object running = start_run(self, std::move(inputs));
    result = co_await std::move(running);
  } catch (const py::error_already_set& error) {
    rethrow_step_error(error, "Error executing component ", self);
  }
  co_return output_update(rt::getattr(self, names::output_state), result);
}

}  // namespace

// The imports have to come before the class definition, which fetches its bases and annotation
// types from the module by name.
void load_component_step(rt::Module& module) {
  module.set_doc("A pipeline step that executes a component on the input state and returns the output.");
  module.import_from("typing", {"Any"});
  module.import_from("vorn_core.schema", {"Component"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.utils.has_inputs_mixin", {"HasInputsMixin"});

  py::object str = str_annotation();
  py::object state_type = state_annotation();
  py::object optional_key_map = rt::union_of(key_map_annotation(), py::none());
  // Three methods share this list; its names have to match the parameters of state_and_config.
  std::vector<rt::Named> state_and_config_annotations{{"state", state_type},
                                                      {"config", module.get("RunnableConfig")}};
  module.define_class("ComponentStep", {module.get("BasePipelineStep"), module.get("HasInputsMixin")},
                      "A pipeline step that runs a component.\n\n"
                      "The component's keyword inputs come from the state, the run configuration's "
                      "\"configurable\" mapping and fixed arguments, with the run's event emitter added "
                      "when the state or the configuration holds one; its result is stored under the "
                      "step's output state keys.")
      .method({.name = "__init__",
               .signature = init_args,
               .defaults = {{"output_state", py::none()},
                            {"runtime_config_map", py::none()},
                            {"fixed_args", py::none()}},
               .annotations = {{"name", str},
                               {"component", module.get("Component")},
                               {"input_state_map", key_map_annotation()},
                               {"output_state", rt::union_of(rt::union_of(str, endpoints_annotation()), py::none())},
                               {"runtime_config_map", optional_key_map},
                               {"fixed_args", rt::union_of(state_type, py::none())}},
               .body = init,
               .doc = "Initializes the step with its component, its input maps and the state keys that "
                      "receive the component's result: none for no update, one key for the whole "
                      "result, or a list of keys paired with the result's items.",
               .return_annotation = py::none()})
      .method({.name = "_validate_input",
               .signature = state_and_config,
               .annotations = state_and_config_annotations,
               .body = validate_input,
               .doc = "Raises KeyError when a mapped key is missing or a required argument of the "
                      "component is named by no input map.",
               .return_annotation = py::none()})
      .method({.name = "_prepare_inputs",
               .signature = state_and_config,
               .annotations = state_and_config_annotations,
               .body = prepare_inputs,
               .doc = "Returns the component's keyword inputs, with the run's event emitter when the "
                      "state or the configuration holds one, the configuration's winning.",
               .return_annotation = state_type})
      .method({.name = "_get_required_arguments",
               .body = get_required_arguments,
               .doc = "Returns the names of the arguments the component's run requires.",
               .return_annotation = rt::subscript(rt::builtin_type(PySet_Type), str)})
      .method({.name = "execute",
               .signature = state_and_config,
               .annotations = state_and_config_annotations,
               .coroutine_body = execute,
               .doc = "Runs the component with the step's inputs and returns its result mapped to the "
                      "output state keys, or None when the step has none.",
               .return_annotation = rt::union_of(state_type, py::none())})
      .build();
}

}  // namespace vorn::steps
