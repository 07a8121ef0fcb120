/*
 * Builds the Python class ParallelStep, whose `squash` attribute decides both how the step joins
 * the graph and who runs its branches. Squashed, the step is one node: execute checks the inputs,
 * makes one deep copy, starts a coroutine per branch on that copy, gathers them and merges their
 * updates. Expanded, the graph engine runs the branch steps as nodes and execute returns at once.
 * The bodies reach each other through Python method calls on the step, so an override in a
 * subclass takes effect. The branches of the squashed form share mutable state, the copy, into
 * which list branches write between their steps.
 */
#include "annotations.hpp"
#include "modules.hpp"
#include "names.hpp"
#include "runtime/coroutine.hpp"
#include "steps/step_graph.hpp"
#include "steps/step_module.hpp"
#include "steps/step_results.hpp"
#include "steps/step_tasks.hpp"
#include "utils/diagrams.hpp"

namespace vorn::steps {
namespace {

// The order of the names is the order of positional arguments. The bodies look their arguments up
// by these names, so a rename here must be made in the lookups too.
constexpr rt::Signature init_args{"self", "name", "branches", "input_states", "squash", "runtime_config_map", "fixed_args"};
constexpr rt::Signature graph_args{"self", "graph", "previous_endpoints"};
constexpr rt::Signature branch_args{"self", "graph", "branch"};
constexpr rt::Signature sequence_args{"self", "steps", "state", "config"};
constexpr rt::Signature self_only{"self"};
// The merger is a plain function, not a method, so it has no self; its one argument is accepted
// and ignored.
constexpr rt::Signature merger_args{"_"};

// The merger node's action, made anew by every expanded build.
rt::LocalFunction merger_action;

// A list, or an instance of a list subclass, is a chain of steps. Anything else, a tuple included,
// is handled as a single step.
bool is_sequential(py::handle branch) { return PyList_Check(branch.ptr()); }

// A step named "fan" gets the merger "fan_merger". The graph build and the diagram both take the
// name from here, so that they agree on it.
py::str merger_name(py::handle self) { return rt::concat(rt::format(rt::getattr(self, names::name)), py::str("_merger")); }

// The two bases are initialised before the step's own attributes are set. Input states ["a", "b",
// "a"] become the map {"a": "a", "b": "b"}: branches see the keys under their own names. None and
// an empty list both give an empty map, which shared_copy takes to mean the whole state.
py::object init(const rt::Call& call) {
  py::handle self = call.self();
  py::handle input_states = call[init_args["input_states"]];
  init_pipeline_step(call, self, call[init_args["name"]]);
  py::object input_state_map = input_states.is_none() ? py::dict() : identity_map(input_states);
  init_has_inputs(call, self, input_state_map, call[init_args["runtime_config_map"]], call[init_args["fixed_args"]]);
  rt::setattr(self, names::branches, call[init_args["branches"]]);
  rt::setattr(self, names::squash, call[init_args["squash"]]);
  return rt::none();
}

// The attribute is read at each build, not fixed at construction. execute and get_mermaid_diagram
// read the same attribute, and the forms must agree: a step built squashed but run with a falsy
// `squash` would do no work.
py::object add_to_graph(const rt::Call& call) {
  bool squash = rt::truthy(rt::getattr(call.self(), names::squash));
  return rt::call_method(call.self(), squash ? names::_add_to_graph_squashed : names::_add_to_graph_expanded,
                         call[graph_args["graph"]], call[graph_args["previous_endpoints"]]);
}

// add_step_node gives back a bare name, while the next step iterates over its endpoints, so the
// name is put in a list; a bare text would be walked letter by letter.
py::object add_to_graph_squashed(const rt::Call& call) {
  return rt::list_of(add_step_node(call.self(), call[graph_args["graph"]], call[graph_args["previous_endpoints"]]));
}

// Returns no update, so the merger leaves the state as the branches made it. It exists only as the
// point where they meet.
py::object merger(const rt::Call&) { return rt::none(); }

// With the name "p", previous endpoints [START] and branches [a, [b, c]], the nodes a, b and c are
// added with the edge b to c, then p_merger. After that come the edges START to a and START to b,
// and last a to p_merger and c to p_merger. The result is ["p_merger"].
py::object add_to_graph_expanded(const rt::Call& call) {
  py::handle self = call.self();
  py::handle graph = call[graph_args["graph"]];
  py::list exits;
  for (py::handle branch : rt::getattr(self, names::branches)) {
    // Both kinds of branch start without endpoints, so no edge into a branch is drawn here. The
    // loop over the previous endpoints draws them below; passing the endpoints here as well would
    // draw them twice.
    py::object branch_exits = is_sequential(branch) ? rt::call_method(self, names::_process_sequential_branch, graph, branch)
                                                    : add_or_join_step(branch, graph, py::list());
    for (py::handle exit : branch_exits) exits.append(exit);
  }
  py::str merger = merger_name(self);
  // Deferred, the merger waits until every branch has run out, whatever their lengths, and
  // runs once; as a plain node the engine would run it, and the step after it, each time a
  // branch exit finished, the first time before the longer branches were done.
  rt::call_keywords(rt::getattr(graph, names::add_node), {merger, merger_action.make(call)},
                    {{names::defer, py::bool_(true)}});
  // Every previous endpoint leads to every entry point: two endpoints and three non-empty branches
  // make six edges. This comes after the branches have been added, so the entry steps have already
  // joined the graph.
  for (py::handle endpoint : call[graph_args["previous_endpoints"]]) {
    for (py::handle entry : rt::call_method(self, names::_get_branch_entry_points)) {
      rt::call_method(graph, names::add_edge, endpoint, entry);
    }
  }
  for (py::handle exit : exits) rt::call_method(graph, names::add_edge, exit, merger);
  // The merger is the only exit, so whatever follows the step is joined from it and not from the
  // separate branch ends.
  return rt::list_of(merger);
}

// The walk goes on past a terminator: the steps after it join the graph with no endpoints.
py::object process_sequential_branch(const rt::Call& call) {
  // The first step gets no incoming edge here, as its caller joins it by its entry point. Each
  // later step is joined from the exits of the one before. An empty branch returns an empty list
  // and so adds no edge to the merger.
  py::object endpoints = py::list();
  py::handle graph = call[branch_args["graph"]];
  for (py::handle step : call[branch_args["branch"]]) endpoints = add_or_join_step(step, graph, endpoints);
  return endpoints;
}

// For the branches [a, [b, c], []] the result is the names of a and b. An empty list has no first
// step and is left out, just as it yields no exits.
py::object get_branch_entry_points(const rt::Call& call) {
  py::list entries;
  for (py::handle branch : rt::getattr(call.self(), names::branches)) {
    if (!is_sequential(branch)) {
      entries.append(rt::getattr(branch, names::name));
    } else if (PyList_GET_SIZE(branch.ptr()) > 0) {
      // The size test above makes index 0 valid, which PyList_GET_ITEM does not check itself. The
      // item comes as a borrowed reference, so rt::borrow holds it while the attribute lookup may
      // run Python code.
      entries.append(rt::getattr(rt::borrow(PyList_GET_ITEM(branch.ptr(), 0)), names::name));
    }
  }
  return entries;
}

// The one deep copy all branches share: of the mapped inputs when the step names input states,
// else of the whole state.
py::object shared_copy(const rt::Call& call) {
  py::handle self = call.self();
  py::handle state = call[state_and_config["state"]];
  // Looked up in the module's globals at each run, so that a patched `deepcopy` there is the one
  // used.
  py::object deepcopy = call.global(names::deepcopy);
  // The copy keeps the writes of the branches out of the state that the step was given; their
  // results leave only through the returned update.
  if (!rt::truthy(rt::getattr(self, names::input_state_map))) return rt::call(deepcopy, state);
  return rt::call(deepcopy, rt::call_method(self, names::_prepare_mapped_inputs, state, call[state_and_config["config"]]));
}

// Every branch receives the same copy object, not one each. A list branch writes its updates into
// it as it goes, while the update of a single-step branch is only returned, so other branches do
// not see it through this code.
py::object branch_coroutines(py::handle self, py::handle copy, py::handle config) {
  py::list coroutines;
  for (py::handle branch : rt::getattr(self, names::branches)) {
    coroutines.append(is_sequential(branch) ? rt::call_method(self, names::_run_sequential_steps, branch, copy, config)
                                            : rt::call_method(branch, names::execute, copy, config));
  }
  return coroutines;
}

// The branch updates in branch order, so that the later branch wins a key that several write;
// None for no update at all.
py::object merged_updates(py::handle results) {
  // The results {"a": 1, "b": 2}, None and {"b": 3} merge to {"a": 1, "b": 3}. Branch order
  // decides, not which branch finished first, because gather lists its results in the order of the
  // coroutines.
  py::dict merged;
  for (py::handle result : results) {
    if (!result.is_none()) rt::update(merged, result);
  }
  return rt::truthy(merged) ? py::object(merged) : rt::none();
}

rt::Task execute(rt::Call call) {
  py::handle self = call.self();
  py::handle config = call[state_and_config["config"]];
  // In the expanded form the branch steps run as nodes of their own, so running them here too
  // would repeat their work. The return comes before any validation or copying.
  if (!rt::truthy(rt::getattr(self, names::squash))) co_return rt::none();
  // Called only for the error it may raise; its result is dropped. It comes before the deep copy,
  // so that bad inputs fail before that cost and before any branch starts.
  run_wrapping_errors("Error filtering state in ParallelStep ", self, [&] {
    return rt::call_method(self, names::_validate_mapped_inputs, call[state_and_config["state"]], config);
  });
  py::object coroutines = branch_coroutines(self, shared_copy(call), config);
  try {
    // asyncio.gather raises the first error of a branch as soon as it occurs, without cancelling
    // the others, and then nothing is merged. The coroutine list is moved in so that this frame
    // keeps no reference to it.
    py::object gathering = gather(call, std::move(coroutines));
    py::object results = co_await std::move(gathering);
    co_return merged_updates(results);
  } catch (const py::error_already_set& error) {
    rethrow_step_error(error, "Error executing parallel branches in ", self);
  }
}

// Each truthy update goes into the shared state before the next step runs, so that later steps
// of the branch, and any other branch reading after it, see it. The updates so far and the steps
// still to run live across the awaits of the steps, so they are Held.
rt::Task run_sequential_steps(rt::Call call) {
  py::handle state = call[sequence_args["state"]];
  py::handle config = call[sequence_args["config"]];
  rt::Held accumulated(call, py::dict());
  rt::Held pending(call, rt::steal(PyObject_GetIter(call[sequence_args["steps"]].ptr())));
  // Captures by reference, which holds because the lambda is used only within this coroutine's own
  // frame. The state is the shared copy itself, so each step reads what the earlier ones wrote.
  auto run_step = [&](py::handle step) { return rt::call_method(step, names::execute, state, config); };
  // A step is started only when the loop comes round again, after the previous result has been
  // applied. Starting them all up front would let later steps miss earlier updates.
  while (py::object running = rt::make_from_next(pending.get(), run_step)) {
    py::object result = co_await std::move(running);
    // None and an empty update both count as nothing to apply, and the chain goes on.
    if (!rt::truthy(result)) continue;
    rt::call_method(state, names::update, result);
    rt::update(accumulated.get(), result);
  }
  // Steps returning {"a": 1}, None and {"a": 2, "b": 3} give {"a": 2, "b": 3}: the later step
  // wins. Without any update the result is None, which merged_updates skips.
  co_return rt::truthy(accumulated.get()) ? rt::borrow(accumulated.get().ptr()) : rt::none();
}

// A chain of boxes whose last box leads to the merger box; an edge leaves only a named box.
void draw_sequence(utils::Block& block, py::handle branch, py::handle merger) {
  // Steps a, b and c give the edges a to b, b to c and c to the merger. An empty branch draws
  // nothing, since `previous` stays None and the last edge is left out too.
  py::object previous = rt::none();
  py::str previous_id;
  for (py::handle step : branch) {
    py::object name = rt::getattr(step, names::name);
    py::str id = block.box(name);
    if (rt::truthy(previous)) block.edge(previous_id, id);
    previous = name;
    previous_id = id;
  }
  if (rt::truthy(previous)) block.edge(previous_id, merger);
}

py::object get_base_diagram(const rt::Call& call) {
  py::handle self = call.self();
  utils::Block block(rt::getattr(self, names::name));
  // The merger box is drawn first because every branch needs its id for the closing edge. It
  // belongs to the drawing alone: this block is shown for the squashed form, whose graph has no
  // merger node.
  py::str merger = block.box(merger_name(self));
  py::object step_type = call.global(names::BasePipelineStep);
  for (py::handle branch : rt::getattr(self, names::branches)) {
    if (is_sequential(branch)) {
      // Tested before the step type, as a list is no step; a branch that is neither adds nothing
      // to the drawing.
      draw_sequence(block, branch, merger);
    } else if (rt::isinstance(branch, step_type)) {
      block.edge(block.box(rt::getattr(branch, names::name)), merger);
    }
  }
  return block.text();
}

// Flattens the branches one level, so [a, [b, c]] becomes a, b, c, and each step's own diagram is
// collected in branch order.
py::object get_step_diagrams(const rt::Call& call) {
  py::list steps;
  for (py::handle branch : rt::getattr(call.self(), names::branches)) {
    if (!is_sequential(branch)) {
      steps.append(branch);
      continue;
    }
    for (py::handle step : branch) steps.append(step);
  }
  return utils::joined_step_diagrams(call.global(names::extract_step_diagrams), steps);
}

// The expanded form's branch steps and merger are nodes of the graph itself, which the
// pipeline's diagram already draws: only their own diagrams remain to pass on.
py::object get_mermaid_diagram(const rt::Call& call) {
  bool squash = rt::truthy(rt::getattr(call.self(), names::squash));
  py::object base = squash ? rt::call_method(call.self(), names::_get_base_diagram) : py::object(rt::empty_text());
  return utils::with_step_diagrams(call.self(), call.global(names::combine_mermaid_diagrams), base);
}

}  // namespace

// The imports put into the module the names that the bodies read later through call.global, such
// as `asyncio` and `deepcopy`. Dropping one of those would show only when the body that needs it
// runs. The names used for bases and annotations must be there before the class is defined.
void load_parallel_step(rt::Module& module) {
  module.set_doc("A pipeline step that runs its branches in parallel.");
  module.import_module("asyncio");
  module.import_from("copy", {"deepcopy"});
  module.import_from("typing", {"Any"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("langgraph.graph", {"StateGraph"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.utils.has_inputs_mixin", {"HasInputsMixin"});
  module.import_from("vorn_pipeline.utils.mermaid", {"combine_mermaid_diagrams", "extract_step_diagrams"});

  // Defined once at load, and it must be before any expanded build calls make on it. The qualified
  // name is the one Python gives to a lambda written inside that method.
  merger_action.define(module, {.name = "<lambda>",
                                .qualname = "ParallelStep._add_to_graph_expanded.<locals>.<lambda>",
                                .signature = merger_args,
                                .body = merger});

  py::object none = py::none();
  py::object str = str_annotation();
  py::object state = state_annotation();
  py::object step = module.get("BasePipelineStep");
  py::object list_type = rt::builtin_type(PyList_Type);
  py::object endpoints = endpoints_annotation();
  py::object steps = rt::subscript(list_type, step);
  std::vector<rt::Named> graph_annotations{{"graph", module.get("StateGraph")}, {"previous_endpoints", endpoints}};
  std::vector<rt::Named> state_and_config_annotations{{"state", state}, {"config", module.get("RunnableConfig")}};
  // The names registered here are those by which the bodies call each other,
  // `_run_sequential_steps` for example, so a rename must reach both places. The two bases are the
  // ones init initialises, in the same order.
  module
      .define_class("ParallelStep", {step, module.get("HasInputsMixin")},
                    "A step that runs several branches side by side over one state.\n\n"
                    "A branch is a step, or a list of steps run one after another. Squashed (the "
                    "default), the step is one graph node that runs every branch concurrently on one "
                    "deep copy of the state and merges their updates in branch order; expanded, the "
                    "branch steps become graph nodes of their own, joined by a merger node.")
      .method({.name = "__init__",
               .signature = init_args,
               .defaults = {{"input_states", none},
                            {"squash", py::bool_(true)},
                            {"runtime_config_map", none},
                            {"fixed_args", none}},
               .annotations = {{"name", str},
                               {"branches", rt::subscript(list_type, rt::union_of(step, steps))},
                               {"input_states", rt::union_of(endpoints, none)},
                               {"squash", rt::builtin_type(PyBool_Type)},
                               {"runtime_config_map", rt::union_of(key_map_annotation(), none)},
                               {"fixed_args", rt::union_of(state, none)}},
               .body = init,
               .doc = "Initializes the step with its branches, the state keys handed to them, its form "
                      "and its further input maps.",
               .return_annotation = none})
      .method({.name = "add_to_graph",
               .signature = graph_args,
               .annotations = graph_annotations,
               .body = add_to_graph,
               .doc = "Adds the step in the form its squash attribute selects and returns its exits.",
               .return_annotation = endpoints})
      .method({.name = "execute",
               .signature = state_and_config,
               .annotations = state_and_config_annotations,
               .coroutine_body = execute,
               .doc = "Runs every branch concurrently on one copy of the state and returns their merged "
                      "updates; does nothing in the expanded form.",
               .return_annotation = rt::union_of(state, none)})
      .method({.name = "_add_to_graph_squashed",
               .signature = graph_args,
               .annotations = graph_annotations,
               .body = add_to_graph_squashed,
               .doc = "Adds the step as one node whose action is its execute.",
               .return_annotation = endpoints})
      .method({.name = "_add_to_graph_expanded",
               .signature = graph_args,
               .annotations = graph_annotations,
               .body = add_to_graph_expanded,
               .doc = "Adds the branch steps as nodes, joined from the previous endpoints and into one "
                      "merger node.",
               .return_annotation = endpoints})
      .method({.name = "_process_sequential_branch",
               .signature = branch_args,
               .annotations = {{"graph", module.get("StateGraph")}, {"branch", steps}},
               .body = process_sequential_branch,
               .doc = "Adds the steps of a sequential branch one after another and returns its exits.",
               .return_annotation = endpoints})
      .method({.name = "_get_branch_entry_points",
               .signature = self_only,
               .body = get_branch_entry_points,
               .doc = "Returns the name of the first step of every branch that has one.",
               .return_annotation = endpoints})
      .method({.name = "_run_sequential_steps",
               .signature = sequence_args,
               .annotations = {{"steps", steps}, {"state", state}, {"config", module.get("RunnableConfig")}},
               .coroutine_body = run_sequential_steps,
               .doc = "Runs the steps one after another, applying each update to the state before the "
                      "next step, and returns their accumulated updates.",
               .return_annotation = rt::union_of(state, none)})
      .method({.name = "_get_base_diagram",
               .signature = self_only,
               .body = get_base_diagram,
               .doc = "Draws the branches and the merger box as one subgraph block.",
               .return_annotation = str})
      .method({.name = "_get_step_diagrams",
               .signature = self_only,
               .body = get_step_diagrams,
               .doc = "Collects the diagrams that the branch steps draw of themselves.",
               .return_annotation = str})
      .method({.name = "get_mermaid_diagram",
               .signature = self_only,
               .body = get_mermaid_diagram,
               .doc = "Returns the step's block, in the squashed form, followed by the branch steps' "
                      "diagrams.",
               .return_annotation = str})
      .build();
}

}  // namespace vorn::steps
