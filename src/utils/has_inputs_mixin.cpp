/*
 * Builds the map of named inputs a step runs with, out of the graph state, the run configuration
 * and fixed values, and reports mapped keys that are absent. The three maps stored by `init` are
 * the shared state; the other operations read them from the instance on each call, so `init` has
 * to run first. Checking and preparing are separate paths: preparing inputs never runs the checks,
 * so a caller that wants missing keys reported up front has to ask for that. The loader at the end
 * binds these functions to a Python class as its methods.
 */
#include "annotations.hpp"
#include "modules.hpp"
#include "names.hpp"
#include "runtime/errors.hpp"

namespace vorn::utils {
namespace {

// A map handed in is kept as that very object, so later changes the caller makes to it reach
// the step; an empty or missing one becomes a map of the step's own, never shared.
py::object given_or_empty(py::handle map) {
  return rt::truthy(map) ? rt::borrow(map.ptr()) : py::dict();
}

// The keys named as values of `map` that the mapping `holder()` gives does not hold, once for
// every input that names one; None when nothing is missing, which spares a list on every run.
// `holder` is asked anew for each key: the configuration's "configurable" entry is looked up
// afresh each time, as the keys are tested.
template <class Holder>
py::object missing_keys(py::handle map, Holder&& holder) {
  py::object missing = rt::none();
  // Leaving here means `holder` is never called for an empty map, so a configuration without a
  // "configurable" entry passes when no input is mapped to it.
  if (!rt::truthy(map)) return missing;
  rt::for_each_value(map, [&](py::handle key) {
    // Presence alone counts: a key held with the value None is not missing.
    if (rt::contains(holder(), key)) return;
    // With the map {"q": "query", "r": "query", "d": "docs"} and a state holding only "docs", the
    // list is made at "q" and ends as ["query", "query"].
    if (missing.is_none()) missing = py::list();
    // A failed append leaves a Python error set; throwing carries that error on instead of leaving
    // it pending behind a normal result. The list takes its own reference to the key, so the
    // borrowed handle is enough.
    if (PyList_Append(missing.ptr(), key.ptr()) < 0) throw py::error_already_set();
  });
  return missing;
}

// The state is its own holder. The lambda refers to the local `state`, which holds because
// `missing_keys` calls it only before returning.
py::object missing_state_keys(py::handle self, py::handle state) {
  return missing_keys(rt::getattr(self, names::input_state_map), [&] { return py::handle(state); });
}

// A configuration that lacks "configurable" fails in the lookup itself, rather than giving a list
// of missing keys, as soon as one input is mapped to it.
py::object missing_config_keys(py::handle self, py::handle config) {
  return missing_keys(rt::getattr(self, names::runtime_config_map),
                      [&] { return rt::getitem(config, names::configurable); });
}

// Tests for None, not for emptiness, so it must be given the direct result of `missing_keys`; a
// list that went through `as_list` would raise even when empty.
void raise_if_missing(const char* text, py::handle missing) {
  if (!missing.is_none()) rt::raise(PyExc_KeyError, rt::concat(py::str(text), rt::printed_list(missing)));
}

py::object as_list(py::object missing) { return missing.is_none() ? py::list() : missing; }

constexpr rt::Signature init_args{"self", "input_state_map", "runtime_config_map", "fixed_args"};
py::object init(const rt::Call& call) {
  py::handle self = call.self();
  rt::setattr(self, names::input_state_map, given_or_empty(call[init_args["input_state_map"]]));
  rt::setattr(self, names::runtime_config_map, given_or_empty(call[init_args["runtime_config_map"]]));
  rt::setattr(self, names::fixed_args, given_or_empty(call[init_args["fixed_args"]]));
  // Python raises TypeError when an `__init__` returns anything but None.
  return rt::none();
}

constexpr rt::Signature validate_mapped_inputs_args{"self", "state", "config"};
py::object validate_mapped_inputs(const rt::Call& call) {
  // Raising here ends the call before the configuration is looked at, so one error names state
  // keys or configuration keys, never both; `check_available_inputs` gives both at once.
  raise_if_missing("Missing required keys in state: ", missing_state_keys(call.self(), call[validate_mapped_inputs_args["state"]]));
  raise_if_missing("Missing required keys in config: ", missing_config_keys(call.self(), call[validate_mapped_inputs_args["config"]]));
  return rt::none();
}

constexpr rt::Signature check_available_inputs_args{"self", "state", "config"};
py::object check_available_inputs(const rt::Call& call) {
  py::object missing_state = as_list(missing_state_keys(call.self(), call[check_available_inputs_args["state"]]));
  py::object missing_config = as_list(missing_config_keys(call.self(), call[check_available_inputs_args["config"]]));
  // Both places hold a list in every case: ([], []) when nothing is missing, (["query"], []) when
  // only the state key "query" is.
  return py::make_tuple(missing_state, missing_config);
}

// Fills a new dict on each call, which lets `merged_inputs` write into the result. The map
// {"question": "query"} and the state {"query": "hi"} give {"question": "hi"}. There is no test
// for None as in `missing_keys`; `init` stores an empty map instead.
py::dict state_inputs(py::handle self, py::handle state) {
  py::dict inputs;
  rt::for_each_item(rt::getattr(self, names::input_state_map), [&](py::handle name, py::handle key) {
    rt::setitem(inputs, name, rt::getitem(state, key));
  });
  return inputs;
}

py::dict safe_state_inputs(py::handle self, py::handle state) {
  py::dict inputs;
  rt::for_each_item(rt::getattr(self, names::input_state_map), [&](py::handle name, py::handle key) {
    // A key that is present with the value None still yields an input. The map {"a": "x", "b":
    // "y"} with the state {"x": None} gives {"a": None}, and "b" is absent unless a later source
    // supplies it.
    if (rt::contains(state, key)) rt::setitem(inputs, name, rt::getitem(state, key));
  });
  return inputs;
}

// Writes into the caller's map and replaces entries of the same name. An absent configuration key
// is written as None, so it also replaces a value the state gave under that name. With no mapped
// inputs the configuration is not touched.
void put_runtime_inputs(py::handle self, py::handle config, py::handle inputs) {
  rt::for_each_item(rt::getattr(self, names::runtime_config_map), [&](py::handle name, py::handle key) {
    rt::setitem(inputs, name, rt::get_or_none(rt::getitem(config, names::configurable), key));
  });
}

constexpr rt::Signature get_state_inputs_args{"self", "state"};
py::object get_state_inputs(const rt::Call& call) { return state_inputs(call.self(), call[get_state_inputs_args["state"]]); }

constexpr rt::Signature get_safe_state_inputs_args{"self", "state"};
py::object get_safe_state_inputs(const rt::Call& call) { return safe_state_inputs(call.self(), call[get_safe_state_inputs_args["state"]]); }

constexpr rt::Signature get_runtime_inputs_args{"self", "config"};
py::object get_runtime_inputs(const rt::Call& call) {
  py::dict inputs;
  // Sharing this helper with the direct path in `merged_inputs` keeps the two paths giving equal
  // results.
  put_runtime_inputs(call.self(), call[get_runtime_inputs_args["config"]], inputs);
  return inputs;
}

using StateInputs = py::dict (*)(py::handle self, py::handle state);

// The parameters of both input-preparing operations.
constexpr rt::Signature prepare_inputs_args{"self", "state", "config"};

// The state inputs of the operation `name`, called through the instance so that a step's
// override is used, with the configuration inputs and then the fixed arguments merged over them
// in place. While neither input operation is overridden, the map is the mixin's own and nobody
// else sees it, so the configuration inputs go straight into it; that saves a map and a merge
// on every run and leaves the result as it was.
py::object merged_inputs(const rt::Call& call, const rt::Name& name, rt::Body body, StateInputs own) {
  py::handle self = call.self();
  py::handle state = call[prepare_inputs_args["state"]];
  py::handle config = call[prepare_inputs_args["config"]];
  py::object inputs;
  // `body` must be the Python-callable form of `own`: the test is made on `body` but `own` is what
  // runs, so a mismatched pair would change the result without an error. Overriding just one of
  // the two operations sends both through the instance.
  if (rt::resolves_to(self, name, body) && rt::resolves_to(self, names::_get_runtime_inputs, get_runtime_inputs)) {
    inputs = own(self, state);
    put_runtime_inputs(self, config, inputs);
  } else {
    // The object an override returns is the one updated below and handed back, so an override that
    // returns a map it keeps will find the merged entries in it.
    inputs = rt::call_method(self, name, state);
    rt::update(inputs, rt::call_method(self, names::_get_runtime_inputs, config));
  }
  // Coming last lets fixed arguments win. If the state gives "k" as 1, the configuration 2 and the
  // fixed arguments 3, "k" goes from 1 to 2 to 3.
  rt::update(inputs, rt::getattr(self, names::fixed_args));
  return inputs;
}

// A mapped key the state lacks makes this fail in the state's lookup, before any configuration
// input is read.
py::object prepare_mapped_inputs(const rt::Call& call) {
  return merged_inputs(call, names::_get_state_inputs, get_state_inputs, state_inputs);
}

// Only the state half differs from `prepare_mapped_inputs`; a missing configuration key becomes
// None in both.
py::object prepare_safe_inputs(const rt::Call& call) {
  return merged_inputs(call, names::_get_safe_state_inputs, get_safe_state_inputs, safe_state_inputs);
}

}  // namespace

// The method names registered here have to agree with those `merged_inputs` looks up on the
// instance, and their bodies with the functions it compares against, or its direct path no longer
// applies.
void load_has_inputs_mixin(rt::Module& module) {
  module.set_doc("Mixins for pipeline steps.");
  module.import_from("typing", {"Any"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});

  py::object state_type = state_annotation();
  // Relies on the import above having put the name into the module.
  py::object config_type = module.get("RunnableConfig");
  py::object key_map_type = rt::union_of(key_map_annotation(), py::none());
  py::object keys_type = rt::subscript(rt::builtin_type(PyList_Type), str_annotation());
  // Mirrors the pair `check_available_inputs` returns: state keys first, configuration keys
  // second.
  py::object missing_type = rt::subscript(rt::builtin_type(PyTuple_Type), py::make_tuple(keys_type, keys_type));
  module.define_class("HasInputsMixin", {},
                      "Gives a step its inputs from the state, the run configuration and fixed arguments.\n\n"
                      "`input_state_map` maps input names to state keys, `runtime_config_map` maps input "
                      "names to keys of the configuration's \"configurable\" mapping, and `fixed_args` maps "
                      "input names to values. Merged inputs take the state inputs, then the configuration "
                      "inputs, then the fixed arguments, the later source winning.")
      .method({.name = "__init__",
               .signature = init_args,
               .defaults = {{"input_state_map", py::none()},
                            {"runtime_config_map", py::none()},
                            {"fixed_args", py::none()}},
               .annotations = {{"input_state_map", key_map_type},
                               {"runtime_config_map", key_map_type},
                               {"fixed_args", rt::union_of(state_type, py::none())}},
               .body = init,
               .doc = "Keeps the three input maps, each as given when it is non-empty and as a new empty "
                      "map otherwise.",
               .return_annotation = py::none()})
      .method({.name = "_validate_mapped_inputs",
               .signature = validate_mapped_inputs_args,
               .annotations = {{"state", state_type},
                               {"config", config_type}},
               .body = validate_mapped_inputs,
               .doc = "Raises KeyError when the state or the configuration lacks a mapped key; the state "
                      "is tested first.",
               .return_annotation = py::none()})
      .method({.name = "_check_available_inputs",
               .signature = check_available_inputs_args,
               .annotations = {{"state", state_type},
                               {"config", config_type}},
               .body = check_available_inputs,
               .doc = "Returns the mapped state keys and the mapped configuration keys that are missing.",
               .return_annotation = missing_type})
      .method({.name = "_get_state_inputs",
               .signature = get_state_inputs_args,
               .annotations = {{"state", state_type}},
               .body = get_state_inputs,
               .doc = "Returns the inputs taken from the state; a missing key fails the state's lookup.",
               .return_annotation = state_type})
      .method({.name = "_get_safe_state_inputs",
               .signature = get_safe_state_inputs_args,
               .annotations = {{"state", state_type}},
               .body = get_safe_state_inputs,
               .doc = "Returns the inputs taken from the state, leaving out those whose key it lacks.",
               .return_annotation = state_type})
      .method({.name = "_get_runtime_inputs",
               .signature = get_runtime_inputs_args,
               .annotations = {{"config", config_type}},
               .body = get_runtime_inputs,
               .doc = "Returns the inputs taken from the configuration's \"configurable\" mapping, None "
                      "where it lacks the key.",
               .return_annotation = state_type})
      .method({.name = "_prepare_mapped_inputs",
               .signature = prepare_inputs_args,
               .annotations = {{"state", state_type},
                               {"config", config_type}},
               .body = prepare_mapped_inputs,
               .doc = "Returns the state inputs with the configuration inputs and the fixed arguments "
                      "merged over them.",
               .return_annotation = state_type})
      .method({.name = "_prepare_safe_inputs",
               .signature = prepare_inputs_args,
               .annotations = {{"state", state_type},
                               {"config", config_type}},
               .body = prepare_safe_inputs,
               .doc = "Returns the state inputs present in the state with the configuration inputs and "
                      "the fixed arguments merged over them.",
               .return_annotation = state_type})
      .build();
}

}  // namespace vorn::utils
