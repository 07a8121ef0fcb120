/*
 * Builds the Python class of a pipeline step that picks one of several branches at run time,
 * together with the functions behind its methods. While the graph is wired, add_to_graph adds the
 * step's node and its branches and joins them by conditional edges. During a run, execute awaits
 * select_path, which prepares the inputs, runs the conditions one after another and aggregates
 * their results into a branch key. That key is kept in `_selected_route` on the step, where the
 * routing function reads it. load_conditional_step has to bind the module's names before the other
 * functions can look them up.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include "annotations.hpp"
#include "modules.hpp"
#include "names.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "steps/step_graph.hpp"
#include "steps/step_module.hpp"
#include "steps/step_results.hpp"
#include "utils/diagrams.hpp"

namespace vorn::steps {
namespace {

// The bodies find their arguments by these names, as in `init_args["name"]`, so renaming one here
// means renaming it in the body, in the annotations and in the callers that pass keywords.
constexpr rt::Signature init_args{"self", "name", "branches", "condition", "input_state_map", "output_state",
                                  "condition_aggregator", "runtime_config_map", "fixed_args"};
constexpr rt::Signature condition_args{"condition"};
constexpr rt::Signature aggregate_args{"results"};
constexpr rt::Signature route_args{"state"};
// Not an argument: the graph calls the routing function with the state alone, and the step comes
// in as a capture that add_to_graph supplies.
constexpr rt::Signature route_captures{"step"};
constexpr rt::Signature graph_args{"self", "graph", "previous_endpoints"};
constexpr rt::Signature branch_graph_args{"self", "graph", "branch"};
constexpr rt::Signature branch_args{"self", "branch"};
constexpr rt::Signature endpoints_args{"self", "branch_endpoints"};
constexpr rt::Signature name_args{"self", "name"};
constexpr rt::Signature state_args{"self", "state"};
constexpr rt::Signature execute_condition_args{"cond", "inputs"};

// The routing function that every `add_to_graph` makes anew.
rt::LocalFunction routing_function;

// Subclasses of list count, other sequences do not: a tuple of steps or of conditions is taken as
// one single item.
bool is_list(py::handle value) { return PyList_Check(value.ptr()); }

// The texts joined with nothing between them.
py::str text_of(std::initializer_list<py::handle> parts) {
  py::list texts;
  for (py::handle part : parts) texts.append(part);
  // The join accepts str objects and raises TypeError for others, so callers pass other values
  // through rt::format first.
  return rt::steal(PyUnicode_Join(rt::empty_text().ptr(), texts.ptr()));
}

// --- construction --------------------------------------------------------------------------------

py::object init(const rt::Call& call) {
  py::handle self = call.self();
  py::handle name = call[init_args["name"]];
  init_step_bases(call, self, name, call[init_args["input_state_map"]], call[init_args["runtime_config_map"]],
                  call[init_args["fixed_args"]]);
  rt::setattr(self, names::branches, call[init_args["branches"]]);
  // Called through the instance, so a subclass can replace the check. A TypeError from it leaves
  // the constructor before the remaining attributes are set.
  rt::setattr(self, names::condition, rt::call_method(self, names::_initialize_condition, call[init_args["condition"]]));
  rt::setattr(self, names::output_state, call[init_args["output_state"]]);
  rt::setattr(self, names::condition_aggregator, call[init_args["condition_aggregator"]]);
  // None means that no route has been selected yet; the routing function then answers with the
  // default branch.
  rt::setattr(self, names::_selected_route, py::none());
  py::object default_branch = call.global(names::DEFAULT_BRANCH);
  // A missing default branch gives a warning and no error, since a step whose conditions return
  // known keys never needs it. The step is complete by now: all its attributes are set before the
  // warning goes out.
  if (!rt::contains(rt::getattr(self, names::branches), default_branch)) {
    py::str message = text_of({py::str("No default branch ("), rt::format(default_branch),
                               py::str(") defined in ConditionalStep '"), rt::format(name),
                               py::str("'. This may lead to runtime errors if conditions return unexpected values.")});
    // Stack level 2 names the caller of __init__: the Python frame that called the class or this
    // method (user code, a subclass's __init__ calling super().__init__), or the library function
    // that called it with no Python frame between (a builder, a subclass's native __init__).
    rt::warn(call.global(names::warn), message, 2, rt::NativeCaller::direct());
  }
  return rt::none();
}

// Brings the `condition` argument into the two forms that conditions_to_run expects: None, or a
// list. A single condition `f` becomes `[f]`. A list is checked and kept as the same object, so
// later changes that the caller makes to it reach the step without passing this check.
py::object initialize_condition(const rt::Call& call) {
  py::handle condition = call[condition_args["condition"]];
  // None is not turned into an empty list, because the two differ later: without conditions the
  // values of the mapped inputs serve as results, while an empty list yields no results at all.
  if (condition.is_none()) return rt::none();
  py::object conditions = is_list(condition) ? rt::borrow(condition.ptr()) : py::object(rt::list_of(condition));
  // `typing.Callable` without parameters works in an isinstance test and accepts whatever can be
  // called. The signature of a condition is not looked at here.
  py::tuple accepted = py::make_tuple(call.global(names::Component), call.global(names::Callable));
  for (py::handle item : conditions) {
    if (!rt::isinstance(item, accepted)) {
      rt::raise(PyExc_TypeError, "All conditions must be either Component or Callable");
    }
  }
  return conditions;
}

// ";".join(str(result) for result in results)
py::object aggregate(const rt::Call& call) {
  // Non-text results take part through str(): `[True, 3]` gives "True;3", and a single True gives
  // "True". The branches therefore have to be stored under these texts, not under the bool or the
  // number.
  py::list texts;
  for (py::handle result : call[aggregate_args["results"]]) texts.append(rt::steal(PyObject_Str(result.ptr())));
  return rt::steal(PyUnicode_Join(py::str(";").ptr(), texts.ptr()));
}

// --- graph wiring --------------------------------------------------------------------------------

py::object route(const rt::Call& call) {
  // The attribute is read when the graph asks for the route, not when the edges are made, so it
  // gives the choice of the latest execute. A None there falls back to the default branch.
  py::object selected = rt::getattr(call.captured(route_captures["step"]), names::_selected_route);
  if (rt::truthy(selected)) return selected;
  return call.global(names::DEFAULT_BRANCH);
}

// Wires the step in a fixed order: its own node, then the branches, then the conditional edges
// whose targets are the branches' first steps. Returns the names that the following step has to be
// connected to.
py::object add_to_graph(const rt::Call& call) {
  py::handle self = call.self();
  py::handle graph = call[graph_args["graph"]];
  py::object name = add_step_node(self, graph, call[graph_args["previous_endpoints"]]);
  // `path_map` leads from a branch key to the name of the branch's first step, `exit_map` from the
  // same key to the names at which the branch ends. With `{"a": [s1, s2]}` and plain steps, "a"
  // leads to the name of s1 in the first and to the exits of the chain, at s2, in the second.
  py::dict path_map;
  py::dict exit_map;
  // A branch that stands under several keys (a guard's failure list is its default too) joins
  // the graph once and every key leads to its exits: added again, a step that is no node of its
  // own name (an expanded parallel step) would add its merger a second time.
  std::vector<std::pair<py::object, py::object>> added;
  rt::for_each_item(rt::getattr(self, names::branches), [&](py::handle key, py::handle branch) {
    py::object entry = rt::call_method(self, names::_get_branch_entry_point, branch);
    // An empty branch has no entry point, so its key goes into neither map and nothing is added to
    // the graph for it.
    if (!rt::truthy(entry)) return;
    rt::setitem(path_map, key, entry);
    // Branches are compared by identity, not equality: two separate lists with the same steps are
    // two branches here. The vector holds its own references, so an object it remembers stays
    // alive, and its address cannot be reused while the walk goes on.
    auto seen = std::find_if(added.begin(), added.end(), [&](const auto& pair) { return pair.first.is(branch); });
    if (seen == added.end()) {
      // The branch joins the graph while the arguments are evaluated, before the pair is stored.
      // If adding it fails, nothing is remembered and the error ends the wiring. `seen` is
      // assigned anew because growing the vector invalidates older iterators.
      seen = added.emplace(added.end(), rt::borrow(branch.ptr()),
                           rt::call_method(self, names::_add_branch_to_graph, graph, branch));
    }
    rt::setitem(exit_map, key, seen->second);
  });
  // A new routing function is made on each call and holds this step as its capture, so several
  // conditional steps in one graph read their own selected routes.
  add_conditional_edges(graph, name, routing_function.make(call, self), path_map);
  return rt::call_method(self, names::_get_active_endpoints, exit_map);
}

// The steps of a list branch join one after another, until a terminator ends the walk.
py::object add_list_branch(const rt::Call& call, py::handle graph, py::handle branch) {
  // The list of previous endpoints is empty: what leads into the first step is the conditional
  // edge that add_to_graph draws afterwards, not a plain edge.
  return add_chain(graph, branch, py::list(),
                   {.join_existing_nodes = true, .stop_after_type = call.global(names::TerminatorStep)})
      .endpoints;
}

// Returns the exits of the branch, which add_to_graph stores in `exit_map`. Both kinds of branch
// start without previous endpoints, as the conditional edges lead into them.
py::object add_branch_to_graph(const rt::Call& call) {
  py::handle graph = call[branch_graph_args["graph"]];
  py::handle branch = call[branch_graph_args["branch"]];
  if (is_list(branch)) return add_list_branch(call, graph, branch);
  // A step added here leaves by the exits it gives, which are not its own node when it branches
  // again (a nested conditional step ends at its branches' exits, an expanded parallel step at
  // its merger).
  return add_or_join_step(branch, graph, py::list());
}

// Gives the target of the conditional edge for one branch. add_to_graph takes None, the answer for
// an empty list, as the sign to skip the branch.
py::object get_branch_entry_point(const rt::Call& call) {
  py::handle branch = call[branch_args["branch"]];
  if (!is_list(branch)) return rt::getattr(branch, names::name);
  if (PyList_GET_SIZE(branch.ptr()) == 0) return rt::none();
  return rt::getattr(rt::steal(PySequence_GetItem(branch.ptr(), 0)), names::name);
}

// A single step is its own last step. A list needs at least one step, as index -1 of an empty one
// raises IndexError.
py::object last_step(py::handle branch) {
  if (!is_list(branch)) return rt::borrow(branch.ptr());
  return rt::getitem(branch, py::int_(-1));
}

// The exits of a nested conditional step: the last step of each of its branches that does not
// end the run.
void append_nested_exits(py::handle nested, py::handle terminator, py::list& active) {
  // The names are gathered in a list of their own first, so an error on the way leaves `active` as
  // it was.
  py::list exits;
  rt::for_each_item(rt::getattr(nested, names::branches), [&](py::handle, py::handle branch) {
    py::object last = last_step(branch);
    if (!rt::isinstance(last, terminator)) exits.append(rt::getattr(last, names::name));
  });
  for (py::handle exit : exits) active.append(exit);
}

// Reduces the exits of the branches to the names from which the pipeline goes on. Each name is
// resolved to a step to see its type: a terminator is dropped, a conditional step is replaced by
// the exits of its branches, and other names stay.
py::object get_active_endpoints(const rt::Call& call) {
  py::handle self = call.self();
  py::object conditional = call.global(names::ConditionalStep);
  py::object terminator = call.global(names::TerminatorStep);
  py::list active;
  rt::for_each_item(call[endpoints_args["branch_endpoints"]], [&](py::handle, py::handle endpoints) {
    for (py::handle endpoint : endpoints) {
      // A name that belongs to no top-level branch step, such as the merger of an expanded
      // parallel step, resolves to None. None is an instance of neither class, so the name is kept
      // below.
      py::object step = rt::call_method(self, names::_get_step_by_name, endpoint);
      if (rt::isinstance(step, conditional)) {
        append_nested_exits(step, terminator, active);
      } else if (!rt::isinstance(step, terminator)) {
        // The endpoint's name goes in, not the step, because the graph connects nodes by name.
        active.append(endpoint);
      }
    }
  });
  // The set removes duplicates, such as an exit shared by two keys: `{"a": ["x"], "b": ["x"]}`
  // ends as `["x"]`. It gives no fixed order, so callers must not rely on one.
  return rt::steal(PySequence_List(rt::steal(PySet_New(active.ptr())).ptr()));
}

// Compares with Python's `==`. The call has three outcomes, and -1 means that the comparison
// raised: the pending Python exception has to be thrown on instead of being read as true.
bool named(py::handle step, py::handle name) {
  int equal = PyObject_RichCompareBool(rt::getattr(step, names::name).ptr(), name.ptr(), Py_EQ);
  if (equal < 0) throw py::error_already_set();
  return equal != 0;
}

// Walks the branches in the order of the mapping and stops at the first match, so of two steps
// with one name the earlier is returned. Steps inside a nested conditional step are not searched.
py::object get_step_by_name(const rt::Call& call) {
  py::handle name = call[name_args["name"]];
  py::object base = call.global(names::BasePipelineStep);
  for (py::handle branch : rt::call_method(rt::getattr(call.self(), names::branches), names::values)) {
    if (is_list(branch)) {
      // Steps in a list are compared by name without a type test, unlike a branch that stands
      // alone, which has to be a BasePipelineStep.
      for (py::handle step : branch) {
        if (named(step, name)) return rt::borrow(step.ptr());
      }
    } else if (rt::isinstance(branch, base) && named(branch, name)) {
      return rt::borrow(branch.ptr());
    }
  }
  return rt::none();
}

// --- route selection -----------------------------------------------------------------------------

py::object get_state_inputs(const rt::Call& call) {
  py::handle self = call.self();
  py::handle state = call[state_args["state"]];
  // Without a map the result is the very state object, not a copy, so whoever changes it changes
  // the state.
  if (!rt::truthy(rt::getattr(self, names::input_state_map))) return rt::borrow(state.ptr());
  // The super call starts from the class that defines this method, not from the type of `self`.
  // For a subclass instance, starting from its own type would lead back to this method and recurse
  // without end. The class cell requested in the method's definition provides that class.
  return rt::call_method(rt::super_of(call.defining_class(), self), names::_get_state_inputs, state);
}

// config.get("configurable", {})
py::object configurable_of(py::handle config) {
  // The direct lookup is limited to exact dicts, since a subclass may bring its own `get`; other
  // mappings go through that method below.
  if (PyDict_CheckExact(config.ptr())) {
    // The returned pointer is borrowed, and null stands for both a missing key and a failed
    // lookup, hence the check of PyErr_Occurred. A key that is present with the value None gives
    // None, not the empty dict.
    PyObject* value = PyDict_GetItemWithError(config.ptr(), names::configurable.ptr());
    if (value != nullptr) return rt::borrow(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::dict();
  }
  return rt::call_method(config, names::get, names::configurable, py::dict());
}

// (state | configurable).get("event_emitter"): between two dicts the union need not be built.
py::object event_emitter_of(py::handle state, py::handle configurable) {
  if (PyDict_CheckExact(state.ptr()) && PyDict_CheckExact(configurable.ptr())) {
    // The configurable values come first because the right operand wins in `state | configurable`.
    // Presence decides, not the value: with an emitter in the state and None in the configurable
    // values the result is None, as it would be from the union.
    for (py::handle source : {configurable, state}) {
      PyObject* value = PyDict_GetItemWithError(source.ptr(), names::event_emitter.ptr());
      if (value != nullptr) return rt::borrow(value);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    return rt::none();
  }
  return rt::get_or_none(rt::steal(PyNumber_Or(state.ptr(), configurable.ptr())), names::event_emitter);
}

// Removes the emitter from the mapping in place and accepts that it may be absent.
void discard_event_emitter(py::handle inputs) {
  if (PyDict_CheckExact(inputs.ptr())) {
    int present = PyDict_Contains(inputs.ptr(), names::event_emitter.ptr());
    // The key is tested before it is deleted because PyDict_DelItem raises KeyError for a missing
    // key. A negative result from either call means a pending Python exception, which is thrown
    // on.
    if (present < 0 || (present && PyDict_DelItem(inputs.ptr(), names::event_emitter.ptr()) < 0)) {
      throw py::error_already_set();
    }
    return;
  }
  rt::call_method(inputs, names::pop, names::event_emitter, py::none());
}

// {**first, **second, **third}
py::dict merged_map(std::initializer_list<py::handle> sources) {
  // Later sources replace equal keys of earlier ones, and the sources themselves stay unchanged
  // because the result is a new dict.
  py::dict merged;
  for (py::handle source : sources) merge_mapping(merged, source);
  return merged;
}

// Prepares both views of the inputs, since the kind of a condition is looked at later, in
// condition_run: `merged` for callables and `mapped` for components. All conditions of one
// selection share the resulting record.
py::object prepare_input_data(const rt::Call& call) {
  py::handle self = call.self();
  py::handle state = call[state_and_config["state"]];
  py::handle config = call[state_and_config["config"]];
  py::object emitter = event_emitter_of(state, configurable_of(config));
  py::object mapped = rt::call_method(self, names::_prepare_mapped_inputs, state, config);
  // condition_run hands the emitter to a component as a keyword of its own. Left among the mapped
  // inputs, it would be the same keyword given twice, which a Python call refuses.
  discard_event_emitter(mapped);
  // The order sets the precedence: fixed arguments win over configuration values, and these over
  // the state. With `k` as 1 in the state, 2 in the configuration and 3 in the fixed arguments, a
  // condition sees 3.
  py::dict merged = merged_map({state, configurable_of(config), rt::getattr(self, names::fixed_args)});
  return rt::call_keywords(call.global(names::ConditionInputs), {},
                           {{names::merged, merged}, {names::mapped, mapped}, {names::event_emitter, emitter}});
}

py::str invalid_condition_message(py::handle condition) {
  // Py_TYPE gives a borrowed pointer, so the wrapper takes a reference of its own before it may
  // release one.
  py::object type = rt::borrow(reinterpret_cast<PyObject*>(Py_TYPE(condition.ptr())));
  return text_of({py::str("Invalid condition type: "), rt::format(type), py::str(". Expected Component or Callable.")});
}

// What `_execute_condition` awaits for `condition`: the component's run on the mapped inputs, the
// coroutine function's call on the merged ones, or a plain function's call in a worker thread.
py::object condition_run(const rt::Call& call, py::handle condition, py::handle inputs) {
  if (rt::isinstance(condition, call.global(names::Component))) {
    // `condition.run(**inputs.mapped, event_emitter=inputs.event_emitter)`
    py::object run = rt::getattr(condition, names::run);
    // The keywords are collected in two spreads, the mapped inputs first and the emitter second.
    // The emitter is passed even when it is None, so a component's `run` has to accept
    // `event_emitter`.
    py::dict keywords;
    rt::spread_keywords(keywords, run, rt::getattr(inputs, names::mapped));
    py::dict emitter;
    rt::setitem(emitter, names::event_emitter, rt::getattr(inputs, names::event_emitter));
    rt::spread_keywords(keywords, run, emitter);
    return rt::call_with_keywords(run, keywords);
  }
  // Components have been handled above, so what is left must be callable. The test is repeated at
  // run time because a condition can get here without _initialize_condition, through a direct call
  // of the static method or a later change to the list.
  if (!PyCallable_Check(condition.ptr())) rt::raise(PyExc_TypeError, invalid_condition_message(condition));
  py::object merged = rt::getattr(inputs, names::merged);
  py::object iscoroutinefunction = rt::getattr(call.global(names::inspect), names::iscoroutinefunction);
  // The test looks at the condition itself, not at what it returns. Calling a coroutine function
  // runs none of its body yet; it gives the coroutine that execute_condition awaits on the event
  // loop.
  if (rt::truthy(rt::call(iscoroutinefunction, condition))) return rt::call(condition, merged);
  // A plain function may block, which on the event loop would hold up all other tasks there. It
  // therefore runs in another thread, and state that it shares with the loop needs the usual care.
  return rt::call_method(call.global(names::asyncio), names::to_thread, condition, merged);
}

// The call is taken by value so that it lives in the coroutine's frame: a reference to the
// caller's object could dangle after the first suspension. The same holds for select_path and
// execute.
rt::Task execute_condition(rt::Call call) {
  co_return co_await condition_run(call, call[execute_condition_args["cond"]], call[execute_condition_args["inputs"]]);
}

py::str not_a_branch_message(py::handle route) {
  return text_of({py::str("Condition returned '"), rt::format(route),
                  py::str("' which is not a valid branch. Using default branch.")});
}

// The text shows the exception's message without its type: `ValueError("bad")` gives "Error in
// condition evaluation: bad. Returning default route."
py::str failed_selection_message(const py::error_already_set& error) {
  return text_of({py::str("Error in condition evaluation: "), rt::format(error.value()),
                  py::str(". Returning default route.")});
}

// An iterator over the step's conditions. A step without conditions has none to run, and takes
// the values of its mapped inputs, put into `results`, as their results.
py::object conditions_to_run(const rt::Call& call, py::handle results) {
  py::handle self = call.self();
  py::object conditions = rt::getattr(self, names::condition);
  // With no conditions the mapped values take the place of results, in mapping order. Inputs
  // `{"a": 1, "b": "x"}` give the results `[1, "x"]`, which the default aggregator turns into the
  // key "1;x".
  if (conditions.is_none()) {
    py::object mapped = rt::call_method(self, names::_prepare_mapped_inputs, call[state_and_config["state"]],
                                        call[state_and_config["config"]]);
    py::object values = rt::call_method(mapped, names::values);
    // Inserts the values at the front of the list, which select_path passes in empty. The slice
    // call accepts any iterable, so the view from `values` need not be made a list first.
    if (PyList_SetSlice(results.ptr(), 0, 0, values.ptr()) < 0) throw py::error_already_set();
    // The empty tuple gives an iterator that ends at once, so the loop in select_path needs no
    // special case and goes straight on to the aggregation.
    conditions = py::tuple();
  }
  return rt::steal(PyObject_GetIter(conditions.ptr()));
}

// The inputs, the conditions still to run and the results so far live across the awaits of
// the conditions, so they are Held where the cycle collector sees them.
//
// Its warnings come from a helper in the Python implementation, whose stack level 2 is the frame
// of this method, a function of this module (whichever class inherits it, a guard step's too):
// they are attributed to this module, whoever awaits the selection.
rt::Task select_path(rt::Call call) {
  py::handle self = call.self();
  py::handle state = call[state_and_config["state"]];
  py::handle config = call[state_and_config["config"]];
  // Declared outside the try block so that the error outlives the handler, where it is moved in.
  std::optional<py::error_already_set> failure;
  try {
    // Validation stands inside the try block, so inputs that fail it lead to the warning and the
    // default route like a failing condition does.
    rt::call_method(self, names::_validate_mapped_inputs, state, config);
    // Prepared once for the whole selection: the conditions get the same `merged` dict one after
    // another, so a change that one makes to it is seen by the next.
    rt::Held inputs(call, rt::call_method(self, names::_prepare_input_data, state, config));
    rt::Held results(call, py::list());
    rt::Held pending(call, conditions_to_run(call, results.get()));
    // Called through the instance, so a subclass's `_execute_condition` is used.
    auto run_condition = [&](py::handle condition) {
      return rt::call_method(self, names::_execute_condition, condition, inputs.get());
    };
    // A condition starts after the previous one has been awaited, which keeps the results in the
    // order of the conditions. The loop ends when the iterator is exhausted and a null object
    // comes back. An error in one condition leaves the loop, and the ones after it do not run.
    while (py::object running = rt::make_from_next(pending.get(), run_condition)) {
      rt::append(results.get(), co_await std::move(running));
    }
    // The aggregator is an attribute of the instance, not a method, so it receives the results
    // alone. Two results True and "b" give the default aggregator's key "True;b".
    py::object route = rt::call(rt::getattr(self, names::condition_aggregator), results.get());
    // A key outside the branches would have no edge to follow, so it is replaced by the default
    // before it is stored. An unhashable value from a custom aggregator makes this lookup raise
    // for a dict, and that also ends in the default route.
    if (!rt::contains(rt::getattr(self, names::branches), route)) {
      rt::warn(call.global(names::warn), not_a_branch_message(route), 2, call.globals());
      route = call.global(names::DEFAULT_BRANCH);
    }
    // Stored as well as returned: the routing function has no access to the return value and reads
    // the attribute.
    rt::setattr(self, names::_selected_route, route);
    co_return route;
  } catch (py::error_already_set& error) {
    // Errors that rt::is_ordinary refuses pass through without a warning and without a new
    // selected route.
    if (!rt::is_ordinary(error)) throw;
    failure.emplace(std::move(error));
  }
  // The except clause's work goes on past the catch block, with the failure still the exception
  // being handled.
  rt::Handling handling(*failure);
  rt::warn(call.global(names::warn), failed_selection_message(*failure), 2, call.globals());
  py::object route = call.global(names::DEFAULT_BRANCH);
  // Replaces whatever route was stored before, so a failed selection cannot send the run into the
  // branch of an earlier one.
  rt::setattr(self, names::_selected_route, route);
  co_return route;
}

rt::Task execute(rt::Call call) {
  py::handle self = call.self();
  // The step object is reused between runs. Clearing the route first keeps an old choice from
  // surviving when select_path raises.
  rt::setattr(self, names::_selected_route, py::none());
  py::object route = co_await rt::call_method(self, names::select_path, call[state_and_config["state"]],
                                              call[state_and_config["config"]]);
  // select_path here has stored the route already, but a subclass may replace it with one that
  // merely returns a key; this line makes the routing function see that key too.
  rt::setattr(self, names::_selected_route, route);
  py::object output_state = rt::getattr(self, names::output_state);
  // Without an output key there is no state update to make. The route still takes effect, as the
  // edges follow the attribute and not the state.
  if (!rt::truthy(output_state)) co_return rt::none();
  py::dict update;
  // With the output key "next" and the route "a" the update is `{"next": "a"}`.
  rt::setitem(update, output_state, rt::getattr(self, names::_selected_route));
  co_return update;
}

// --- diagram -------------------------------------------------------------------------------------

py::object get_all_steps(const rt::Call& call) {
  // A branch stored under two keys contributes its steps twice, as nothing is filtered here. A
  // nested conditional step is listed as one step, without the steps of its own branches.
  py::list steps;
  rt::for_each_item(rt::getattr(call.self(), names::branches), [&](py::handle, py::handle branch) {
    if (!is_list(branch)) {
      steps.append(branch);
      return;
    }
    for (py::handle step : branch) steps.append(step);
  });
  return steps;
}

// Draws one labelled edge from the condition node to the start of each branch that has steps, and
// plain edges along a list branch. For `{"a": [s1, s2]}` that is an edge labelled "a" into s1 and
// a plain one from s1 to s2.
py::object get_base_diagram(const rt::Call& call) {
  py::handle self = call.self();
  py::object name = rt::getattr(self, names::name);
  utils::Block block(name, call.global(names::MERMAID_HEADER));
  // The suffix keeps the condition node apart from the block, which bears the step's own name.
  py::str condition = block.node(rt::concat(rt::format(name), py::str("_condition")));
  // Each branch step's node, then the edge that leads into it; gives the node's id.
  auto add_step = [&](py::handle step, auto&& draw_edge_into) {
    // The node comes before the edge because the edge needs the id that the node call gives back.
    py::str id = block.node(rt::getattr(step, names::name));
    draw_edge_into(id);
    return id;
  };
  rt::for_each_item(rt::getattr(self, names::branches), [&](py::handle key, py::handle branch) {
    auto from_condition = [&](py::handle target) { block.labelled_edge(condition, key, target); };
    if (!is_list(branch)) {
      add_step(branch, from_condition);
      return;
    }
    // An empty list has no first step to point at, so its key does not show in the diagram, just
    // as add_to_graph leaves it out of the graph.
    if (PyList_GET_SIZE(branch.ptr()) == 0) return;
    py::str previous = add_step(rt::steal(PySequence_GetItem(branch.ptr(), 0)), from_condition);
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(branch.ptr()); ++i) {
      // The lambda holds `previous` by reference and runs inside add_step, before the assignment.
      // The edge therefore starts at the preceding step, and `previous` moves on to the new node
      // afterwards.
      previous = add_step(rt::steal(PySequence_GetItem(branch.ptr(), i)), [&](py::handle target) { block.edge(previous, target); });
    }
  });
  return block.text();
}

py::object get_step_diagrams(const rt::Call& call) {
  // The steps come from the `get_all_steps` method of the instance, so a subclass that replaces it
  // also changes which diagrams are joined.
  return utils::joined_step_diagrams(call.global(names::extract_step_diagrams), rt::call_method(call.self(), names::get_all_steps));
}

// --- the module ----------------------------------------------------------------------------------

py::object define_condition_inputs(rt::Module& module, py::handle state_type) {
  // The names must match the keywords that prepare_input_data passes and the attributes that
  // condition_run reads. Their order here becomes the order of the generated constructor's
  // parameters.
  py::dict fields;
  fields["merged"] = state_type;
  fields["mapped"] = state_type;
  fields["event_emitter"] = rt::union_of(module.get("EventEmitter"), py::none());
  py::object record = module.define_class("ConditionInputs", {},
                                          "The inputs of one evaluation of a conditional step's conditions.\n\n"
                                          "`merged` holds the state, the configuration values and the fixed "
                                          "arguments, for callable conditions; `mapped` only the mapped inputs, "
                                          "for components; `event_emitter` the run's emitter, or None.")
                          .attribute("__annotations__", fields)
                          .build();
  // `dataclass` derives the fields from `__annotations__`, so these have to be on the class before
  // it is applied. The result is bound under the name by which prepare_input_data looks the record
  // up.
  py::object data_class = rt::call(module.get("dataclass"), record);
  module.set("ConditionInputs", data_class);
  return data_class;
}

py::object get_mermaid_diagram(const rt::Call& call) {
  return utils::base_then_step_diagrams(call.self(), call.global(names::combine_mermaid_diagrams));
}

}  // namespace

// Order matters in here: the imports bind the names that the later `module.get` calls and the
// method bodies look up, and the type annotations have to exist before the class that uses them.
// An import dropped because nothing here mentions it can still be needed by a body, as `asyncio`,
// `inspect` and `warn` are.
void load_conditional_step(rt::Module& module) {
  module.set_doc("A pipeline step that routes the run to one of its branches.");
  module.import_module("asyncio");
  module.import_module("inspect");
  module.import_from("dataclasses", {"dataclass"});
  module.import_from("typing", {"Any", "Callable"});
  module.import_from("warnings", {"warn"});
  module.import_from("vorn_core.event.event_emitter", {"EventEmitter"});
  module.import_from("vorn_core.schema", {"Component"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("langgraph.graph", {"StateGraph"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.steps.terminator_step", {"TerminatorStep"});
  module.import_from("vorn_pipeline.utils.has_inputs_mixin", {"HasInputsMixin"});
  module.import_from("vorn_pipeline.utils.mermaid",
                     {"MERMAID_HEADER", "combine_mermaid_diagrams", "extract_step_diagrams"});

  py::object none = py::none();
  py::object str = str_annotation();
  py::object any = module.get("Any");
  py::object callable = module.get("Callable");
  py::object state_type = state_annotation();
  py::object config_type = module.get("RunnableConfig");
  py::object step_type = module.get("BasePipelineStep");
  // The annotation for one condition: a component, or a callable that takes the state and returns
  // text. It describes the intended use; at run time _initialize_condition accepts any callable,
  // and the default aggregator turns any result into text.
  py::object condition_type =
      rt::union_of(module.get("Component"), rt::subscript(callable, py::make_tuple(rt::list_of(state_type), str)));
  module.set("ConditionType", condition_type);
  // The reserved branch key. The method bodies fetch it by its global name, so the constructor's
  // check, the selection and the routing function agree on one value.
  module.set("DEFAULT_BRANCH", py::str("__default__"));
  py::object condition_inputs = define_condition_inputs(module, state_type);

  py::object list_type = rt::builtin_type(PyList_Type);
  py::object conditions_type = rt::union_of(rt::union_of(condition_type, rt::subscript(list_type, condition_type)), none);
  py::object branch_type = rt::union_of(step_type, rt::subscript(list_type, step_type));
  py::object optional_key_map = rt::union_of(key_map_annotation(), none);
  py::object endpoints_type = endpoints_annotation();
  py::object graph_type = module.get("StateGraph");
  py::object aggregator_type = rt::subscript(callable, py::make_tuple(rt::list_of(rt::subscript(list_type, any)), str));
  // One function object serves as the default for all steps. The constructor stores it on the
  // instance, where Python binds no `self` to it, which is why its signature has `results` alone.
  py::object default_aggregator = module.function(
      {.name = "<lambda>", .qualname = "ConditionalStep.<lambda>", .signature = aggregate_args, .body = aggregate});
  // Defined once here, before a graph can be wired; add_to_graph then makes a function from it for
  // the step at hand.
  routing_function.define(module, {.name = "<lambda>",
                                   .qualname = "ConditionalStep.add_to_graph.<locals>.<lambda>",
                                   .signature = route_args,
                                   .body = route});
  std::vector<rt::Named> state_and_config_annotations{{"state", state_type}, {"config", config_type}};
  std::vector<rt::Named> graph_annotations{{"graph", graph_type}, {"previous_endpoints", endpoints_type}};
  // The class must be reachable under this global name, because get_active_endpoints looks
  // "ConditionalStep" up to recognise nested steps. `_initialize_condition` and
  // `_execute_condition` are static methods, so the calls made through the instance pass no
  // `self`.
  module.define_class(
      "ConditionalStep", {step_type, module.get("HasInputsMixin")},
      "A pipeline step that routes the run into one of its branches.\n\n"
      "Its conditions are evaluated over the state, the run configuration and fixed arguments, "
      "their results aggregated into a branch key, and the run continues in the branch stored "
      "under that key, or in the default branch when no branch has it or the evaluation fails.")
      .method({.name = "__init__",
               .signature = init_args,
               .defaults = {{"condition", none},
                            {"input_state_map", none},
                            {"output_state", none},
                            {"condition_aggregator", default_aggregator},
                            {"runtime_config_map", none},
                            {"fixed_args", none}},
               .annotations = {{"name", str},
                               {"branches", rt::subscript(rt::builtin_type(PyDict_Type), py::make_tuple(str, branch_type))},
                               {"condition", conditions_type},
                               {"input_state_map", optional_key_map},
                               {"output_state", rt::union_of(str, none)},
                               {"condition_aggregator", aggregator_type},
                               {"runtime_config_map", optional_key_map},
                               {"fixed_args", rt::union_of(state_type, none)}},
               .body = init,
               .doc = "Initializes the step with its branches, conditions, input maps and aggregator; "
                      "warns when the branches have no default branch."})
      .static_method({.name = "_initialize_condition",
                      .signature = condition_args,
                      .annotations = {{"condition", conditions_type}},
                      .body = initialize_condition,
                      .doc = "Returns the conditions as a list, or None; raises TypeError for a condition "
                             "that is neither a Component nor callable.",
                      .return_annotation = rt::union_of(rt::subscript(list_type, condition_type), none)})
      .method({.name = "add_to_graph",
               .signature = graph_args,
               .annotations = graph_annotations,
               .body = add_to_graph,
               .doc = "Adds the routing node, the branches and the conditional edges between them, and "
                      "returns the exits of the branches that do not end the run.",
               .return_annotation = endpoints_type})
      .method({.name = "_add_branch_to_graph",
               .signature = branch_graph_args,
               .annotations = {{"graph", graph_type}, {"branch", branch_type}},
               .body = add_branch_to_graph,
               .doc = "Adds the steps of one branch that are not nodes yet and returns the branch's exits.",
               .return_annotation = endpoints_type})
      .method({.name = "_get_branch_entry_point",
               .signature = branch_args,
               .annotations = {{"branch", branch_type}},
               .body = get_branch_entry_point,
               .doc = "Returns the name of the branch's first step, or None for an empty branch.",
               .return_annotation = rt::union_of(str, none)})
      .method({.name = "_get_active_endpoints",
               .signature = endpoints_args,
               .annotations = {{"branch_endpoints",
                                rt::subscript(rt::builtin_type(PyDict_Type), py::make_tuple(str, endpoints_type))}},
               .body = get_active_endpoints,
               .doc = "Returns the distinct exits of the branches, a nested conditional step standing "
                      "for the last steps of its own branches and terminators left out.",
               .return_annotation = endpoints_type})
      .method({.name = "_get_step_by_name",
               .signature = name_args,
               .annotations = {{"name", str}},
               .body = get_step_by_name,
               .doc = "Returns the first top-level branch step of that name, or None.",
               .return_annotation = rt::union_of(step_type, none)})
      .method({.name = "_get_state_inputs",
               .signature = state_args,
               .annotations = {{"state", state_type}},
               .body = get_state_inputs,
               .doc = "Returns the mapped state inputs, or the state itself when no state input is mapped.",
               .return_annotation = state_type,
               .class_cell = true})
      .method({.name = "_prepare_input_data",
               .signature = state_and_config,
               .annotations = state_and_config_annotations,
               .body = prepare_input_data,
               .doc = "Returns the merged inputs, the mapped inputs and the event emitter of one evaluation.",
               .return_annotation = condition_inputs})
      .static_method({.name = "_execute_condition",
                      .signature = execute_condition_args,
                      .annotations = {{"cond", condition_type}, {"inputs", condition_inputs}},
                      .coroutine_body = execute_condition,
                      .doc = "Evaluates one condition: a component with the mapped inputs, a coroutine "
                             "function on the event loop, any other callable in a worker thread.",
                      .return_annotation = any})
      .method({.name = "select_path",
               .signature = state_and_config,
               .annotations = state_and_config_annotations,
               .coroutine_body = select_path,
               .doc = "Evaluates the conditions, stores the selected route and returns it; every failure "
                      "becomes a warning and the default route.",
               .return_annotation = str})
      .method({.name = "get_all_steps",
               .body = get_all_steps,
               .doc = "Returns the steps of all branches, top level only, in branch order.",
               .return_annotation = rt::subscript(list_type, step_type)})
      .method({.name = "execute",
               .signature = state_and_config,
               .annotations = state_and_config_annotations,
               .coroutine_body = execute,
               .doc = "Selects the route; returns it under the output state key, or None without one.",
               .return_annotation = rt::union_of(state_type, none)})
      .method({.name = "_get_base_diagram",
               .body = get_base_diagram,
               .doc = "Draws the condition node and the branches inside a subgraph block.",
               .return_annotation = str})
      .method({.name = "_get_step_diagrams",
               .body = get_step_diagrams,
               .doc = "Collects the diagrams that the branch steps draw of themselves.",
               .return_annotation = str})
      .method({.name = "get_mermaid_diagram",
               .body = get_mermaid_diagram,
               .doc = "Returns the step's block followed by the branch steps' diagrams.",
               .return_annotation = str})
      .build();
}

}  // namespace vorn::steps
