#include "annotations.hpp"
#include "modules.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "steps/step_results.hpp"

namespace vorn::steps {
namespace {

const rt::Name init_("__init__");
const rt::Name name_("name");
const rt::Name component_("component");
const rt::Name output_state_("output_state");
const rt::Name input_state_map_("input_state_map");
const rt::Name runtime_config_map_("runtime_config_map");
const rt::Name fixed_args_("fixed_args");
const rt::Name run_profile_("run_profile");
const rt::Name arg_usages_("arg_usages");
const rt::Name required_("required");
const rt::Name method_signatures_("method_signatures");
const rt::Name parameters_("parameters");
const rt::Name default_("default");
const rt::Name run_("run");
const rt::Name event_emitter_("event_emitter");
const rt::Name validate_mapped_inputs_("_validate_mapped_inputs");
const rt::Name prepare_mapped_inputs_("_prepare_mapped_inputs");
const rt::Name validate_input_("_validate_input");
const rt::Name prepare_inputs_("_prepare_inputs");
const rt::Name get_required_arguments_("_get_required_arguments");
const rt::Name BasePipelineStep_("BasePipelineStep");
const rt::Name HasInputsMixin_("HasInputsMixin");

py::object init(const rt::Call& call) {
  py::handle self = call.self();
  rt::call_method(call.global(BasePipelineStep_), init_, self, call[1]);
  rt::call_method(call.global(HasInputsMixin_), init_, self, call[3], call[5], call[6]);
  rt::setattr(self, component_, call[2]);
  rt::setattr(self, output_state_, call[4].is_none() ? rt::none() : output_keys(call[4]));
  return rt::none();
}

// Visits every parameter whose recorded default is None, in any of the run profile's method
// signatures, then every argument the profile lists as required; a name may come more than once.
template <class Visit>
void for_each_required_argument(py::handle self, Visit&& visit) {
  py::object component = rt::getattr(self, component_);
  py::object signatures = rt::getattr(rt::getattr(component, run_profile_), method_signatures_);
  rt::for_each_item(signatures, [&](py::handle, py::handle signature) {
    rt::for_each_item(rt::getattr(signature, parameters_), [&](py::handle name, py::handle parameter) {
      if (rt::getattr(parameter, default_).is_none()) visit(name);
    });
  });
  py::object usages = rt::getattr(rt::getattr(component, run_profile_), arg_usages_);
  for (py::handle name : rt::getattr(usages, required_)) visit(name);
}

py::object get_required_arguments(const rt::Call& call) {
  py::object required = rt::steal(PySet_New(nullptr));
  for_each_required_argument(call.self(), [&](py::handle name) {
    if (PySet_Add(required.ptr(), name.ptr()) < 0) throw py::error_already_set();
  });
  return required;
}

py::object validate_input(const rt::Call& call) {
  py::handle self = call.self();
  rt::call_method(self, validate_mapped_inputs_, call[1], call[2]);
  py::object sources[] = {rt::getattr(self, input_state_map_), rt::getattr(self, runtime_config_map_),
                          rt::getattr(self, fixed_args_)};
  py::list missing;
  auto check = [&](py::handle argument) {
    for (const py::object& source : sources) {
      if (rt::contains(source, argument)) return;
    }
    if (!rt::contains(missing, argument)) missing.append(argument);
  };
  // While the step's own `_get_required_arguments` is in place, the profile is checked as it is
  // walked: the set that the method would build costs more than the rest of the test.
  if (rt::resolves_to(self, get_required_arguments_, get_required_arguments)) {
    for_each_required_argument(self, check);
  } else {
    for (py::handle argument : rt::call_method(self, get_required_arguments_)) check(argument);
  }
  if (!missing.empty()) {
    rt::raise(PyExc_KeyError, rt::concat(py::str("Missing required arguments: "), rt::printed_list(missing)));
  }
  return rt::none();
}

py::object prepare_inputs(const rt::Call& call) {
  py::object inputs = rt::call_method(call.self(), prepare_mapped_inputs_, call[1], call[2]);
  py::object emitter = event_emitter_entry(call[1], call[2]);
  if (emitter) rt::setitem(inputs, event_emitter_, emitter);
  return inputs;
}

// The inputs as a dict of keyword arguments, as `**inputs` unpacks a mapping of another type.
py::object keyword_arguments(py::object inputs) {
  if (PyDict_Check(inputs.ptr())) return inputs;
  py::dict keywords;
  if (PyDict_Merge(keywords.ptr(), inputs.ptr(), 1) < 0) throw py::error_already_set();
  return keywords;
}

rt::Task execute(rt::Call call) {
  py::handle self = call.self();
  rt::call_method(self, validate_input_, call[1], call[2]);
  py::object inputs = rt::call_method(self, prepare_inputs_, call[1], call[2]);
  py::object result;
  try {
    py::object component = rt::getattr(self, component_);
    result = co_await rt::call_method_with_keywords(component, run_, keyword_arguments(std::move(inputs)));
  } catch (const py::error_already_set& error) {
    rt::rethrow_wrapped(error, rt::message("Error executing component ", rt::getattr(self, name_)));
  }
  co_return output_update(rt::getattr(self, output_state_), result);
}

}  // namespace

void load_component_step(rt::Module& module) {
  module.import_from("typing", {"Any"});
  module.import_from("vorn_core.schema", {"Component"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.utils.has_inputs_mixin", {"HasInputsMixin"});

  py::object str = str_annotation();
  py::object state_type = state_annotation(module);
  py::object optional_key_map = rt::union_of(key_map_annotation(), py::none());
  rt::Parameter state{"state", {}, state_type};
  rt::Parameter config{"config", {}, module.get("RunnableConfig")};
  module.define_class("ComponentStep", {module.get("BasePipelineStep"), module.get("HasInputsMixin")},
                      "A pipeline step that runs a component.\n\n"
                      "The component's keyword inputs come from the state, the run configuration's "
                      "\"configurable\" mapping and fixed arguments, with the run's event emitter added "
                      "when the state or the configuration holds one; its result is stored under the "
                      "step's output state keys.")
      .method({.name = "__init__",
               .parameters = {{"name", {}, str},
                              {"component", {}, module.get("Component")},
                              {"input_state_map", {}, key_map_annotation()},
                              {"output_state", py::none(),
                               rt::union_of(rt::union_of(str, endpoints_annotation()), py::none())},
                              {"runtime_config_map", py::none(), optional_key_map},
                              {"fixed_args", py::none(), rt::union_of(state_type, py::none())}},
               .body = init,
               .doc = "Initializes the step with its component, its input maps and the state keys that "
                      "receive the component's result: none for no update, one key for the whole "
                      "result, or a list of keys paired with the result's items.",
               .return_annotation = py::none()})
      .method({.name = "_validate_input",
               .parameters = {state, config},
               .body = validate_input,
               .doc = "Raises KeyError when a mapped key is missing or a required argument of the "
                      "component is named by no input map.",
               .return_annotation = py::none()})
      .method({.name = "_prepare_inputs",
               .parameters = {state, config},
               .body = prepare_inputs,
               .doc = "Returns the component's keyword inputs, with the run's event emitter when the "
                      "state or the configuration holds one, the configuration's winning.",
               .return_annotation = state_type})
      .method({.name = "_get_required_arguments",
               .body = get_required_arguments,
               .doc = "Returns the names of the arguments the component's run requires.",
               .return_annotation = rt::subscript(rt::builtin_type(PySet_Type), str)})
      .method({.name = "execute",
               .parameters = {state, config},
               .coroutine_body = execute,
               .doc = "Runs the component with the step's inputs and returns its result mapped to the "
                      "output state keys, or None when the step has none.",
               .return_annotation = rt::union_of(state_type, py::none())})
      .build();
}

}  // namespace vorn::steps
