/*
 * Turns a list of steps into a LangGraph state graph, runs it, draws it as Mermaid text and
 * combines pipelines through Python operators. An instance holds the uncompiled builder in _graph
 * and its compilation in _app; build_graph sets both, and it is reached from the graph property,
 * from the state_type setter and, through that property, from invoke. A run passes from invoke
 * through ensure_compiled and start_run to final_state, which picks the result out of the returned
 * events. Drawings use compilations of their own and recurse through _generate_graph_mermaid. The
 * operators return new Pipeline objects and leave the step lists of their operands as they are.
 * The bodies look classes and helpers up in the module's globals, so load_pipeline has to fill
 * these first.
 */
#include "annotations.hpp"
#include "names.hpp"
#include "modules.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "steps/step_graph.hpp"
#include "utils/diagrams.hpp"

namespace vorn::pipeline {
namespace {

// Tests identity, so an object whose own == claims equality with None is not taken for it.
bool is_none(py::handle value) { return value.ptr() == Py_None; }

// `left != right` and `left == right` as Python evaluates them: each through its own comparison,
// with no shortcut for identical objects.
bool compare(py::handle left, py::handle right, int operation) {
  // A rich comparison may return an object that is not a bool, so its truth is a second step; both
  // steps can run Python code and raise.
  return rt::truthy(rt::steal(PyObject_RichCompare(left.ptr(), right.ptr(), operation)));
}

// Asks != itself instead of negating ==, as a type may define the two independently.
bool differ(py::handle left, py::handle right) { return compare(left, right, Py_NE); }

bool equal(py::handle left, py::handle right) { return compare(left, right, Py_EQ); }

// A new list of the items of `steps`, followed by `extra` when it is given.
py::list steps_list(py::handle steps, py::handle extra = {}) {
  // A fresh list, so appending to it does not change the steps of the pipeline it was read from.
  py::list result;
  for (py::handle step : steps) result.append(step);
  // An omitted handle is null and tests false; a handle to None is not null and would be appended.
  if (extra) result.append(extra);
  return result;
}

// Pipeline(steps, state_type=..., recursion_limit=..., name=...), leaving out unset settings so
// that the constructor's defaults apply.
py::object new_pipeline(const rt::Call& call, py::handle steps, py::handle state_type,
                        py::handle recursion_limit = {}, py::handle name = {}) {
  // The settings left out here fall back to the defaults declared in load_pipeline, such as 30 for
  // recursion_limit. The cache arguments are not among the options, so the new pipeline starts
  // with a plain invoke.
  py::dict options;
  options[names::state_type] = state_type;
  if (recursion_limit) options[names::recursion_limit] = recursion_limit;
  // Skipped only when the caller gave no name at all. A name of None, as an unnamed pipeline has,
  // is a real object and is passed on.
  if (name) options[names::name] = name;
  // The class comes from the module's globals and not from the operand's type, so combining
  // instances of a derived class gives a Pipeline.
  return call.global(names::Pipeline)(steps, **options);
}

// --- construction and state type -------------------------------------------------------------

constexpr rt::Signature init_args{"self", "steps", "state_type", "recursion_limit", "name", "cache_store", "cache_key_func"};
// Checks the steps before it sets any attribute. _graph and _app both start as None, which is what
// get_graph and ensure_compiled test to decide whether to build.
py::object init(const rt::Call& call) {
  py::handle self = call.self();
  py::handle steps = call[init_args["steps"]];
  py::handle cache_store = call[init_args["cache_store"]];
  // A truth test, so None is refused along with an empty list.
  if (!rt::truthy(steps)) rt::raise(PyExc_ValueError, "Pipeline must have at least one step.");
  // Stores the caller's own list. Steps added to it later are seen by the next build, but not by a
  // graph already built.
  rt::setattr(self, names::steps, steps);
  // Writes _state_type directly, because the state_type setter compares with the old _state_type
  // and reads _graph, and neither exists yet. The validator is called through self, so an override
  // in a derived class applies.
  rt::setattr(self, names::_state_type, rt::call_method(self, names::_validate_state_type, call[init_args["state_type"]]));
  rt::setattr(self, names::_graph, py::none());
  rt::setattr(self, names::recursion_limit, call[init_args["recursion_limit"]]);
  rt::setattr(self, names::_app, py::none());
  rt::setattr(self, names::name, call[init_args["name"]]);
  // The default None is no instance of the class, so without a cache store the class's invoke
  // stays in use.
  if (rt::isinstance(cache_store, call.global(names::BaseCacheDataStore))) {
    // Read before invoke is replaced below: at this point the lookup still gives the bound method
    // of the class, afterwards it would give the cached wrapper.
    rt::setattr(self, names::_original_invoke, rt::getattr(self, names::invoke));
    py::object decorator = rt::call_keywords(rt::getattr(cache_store, names::cache), {},
                                             {{names::key_func, call[init_args["cache_key_func"]]},
                                              {names::name, py::str("pipeline_invoke")}});
    // Set on the instance, where it shadows the class's method, so pipeline.invoke(...) goes
    // through the cache while other pipelines are unaffected.
    rt::setattr(self, names::invoke, rt::call(decorator, rt::getattr(self, names::_original_invoke)));
  }
  return rt::none();
}

// No "self" in the signature: the function is registered as a static method, though callers reach
// it through an instance.
constexpr rt::Signature validate_state_type_args{"state_type"};
py::object validate_state_type(const rt::Call& call) {
  py::handle state_type = call[validate_state_type_args["state_type"]];
  // None is settled before the TypedDict test, which it would fail.
  if (is_none(state_type)) return call.global(names::RAGState);
  // is_typeddict accepts classes made with TypedDict and not their plain relatives: dict itself
  // raises the error below.
  if (!rt::truthy(rt::call(call.global(names::is_typeddict), state_type))) {
    rt::raise(PyExc_ValueError, "State type must be a TypedDict.");
  }
  // The argument is a borrowed handle, so the result needs a reference of its own.
  return rt::borrow(state_type.ptr());
}

py::object get_state_type(const rt::Call& call) { return rt::getattr(call.self(), names::_state_type); }

constexpr rt::Signature set_state_type_args{"self", "new_state_type"};
py::object set_state_type(const rt::Call& call) {
  py::handle self = call.self();
  // Validation comes first, so a type that is refused leaves the pipeline unchanged.
  py::object validated = rt::call_method(self, names::_validate_state_type, call[set_state_type_args["new_state_type"]]);
  // An equal type ends here and spares a rebuild. Assigning None to a pipeline on RAGState does so
  // too, since the comparison is with the validated type.
  if (!differ(rt::getattr(self, names::_state_type), validated)) return rt::none();
  rt::setattr(self, names::_state_type, validated);
  // The new type has to be stored by now, as the build reads it back through state_type. With no
  // graph yet there is nothing to rebuild, and the first build will pick the type up.
  if (!is_none(rt::getattr(self, names::_graph))) rt::call_method(self, names::build_graph);
  return rt::none();
}

// --- graph building --------------------------------------------------------------------------

py::object get_graph(const rt::Call& call) {
  py::handle self = call.self();
  if (is_none(rt::getattr(self, names::_graph))) rt::call_method(self, names::build_graph);
  // Read again because build_graph returns None and leaves its result in the attribute. If the
  // build fails, its exception leaves this function first.
  return rt::getattr(self, names::_graph);
}

void add_steps_to_new_graph(const rt::Call& call) {
  py::handle self = call.self();
  py::object graph = rt::call(call.global(names::StateGraph), rt::getattr(self, names::state_type));
  // Stored before the steps are added, so an exception from here on leaves a partly built graph in
  // _graph, which build_graph's handler removes.
  rt::setattr(self, names::_graph, graph);
  // The chain starts from START as its single open endpoint. Each call returns the endpoints still
  // open at the end, or reports that a TerminatorStep stopped it.
  steps::ChainEnd end = steps::add_chain(graph, rt::getattr(self, names::steps), rt::list_of(call.global(names::START)),
                                         {.stop_after_type = call.global(names::TerminatorStep)});
  // After a terminator the chain has its own edge to END.
  if (!end.stopped) steps::join_endpoints(graph, end.endpoints, call.global(names::END));
  // Comes last because compiling needs the edges into END as well.
  rt::setattr(self, names::_app, rt::call_method(graph, names::compile));
}

// A failed build leaves no graph behind, so that the next need of one builds again and fails
// again, instead of compiling and running the part that was built. The compiled graph of an
// earlier build stays, as the build did not get to replace it.
void forget_graph(py::handle self) { rt::setattr(self, names::_graph, py::none()); }

py::object build_graph(const rt::Call& call) {
  try {
    add_steps_to_new_graph(call);
  } catch (py::error_already_set& error) {
    // Marks the error as the one being handled while this block runs, as a Python except clause
    // does.
    rt::Handling handling(error);
    // Has to precede the rethrow, which leaves the function.
    forget_graph(call.self());
    rt::rethrow_wrapped(error, [] { return py::str("Error building pipeline graph."); });
  }
  return rt::none();
}

// --- invocation ------------------------------------------------------------------------------

void screen_reserved_keys(py::handle config) {
  // None and an empty config have no keys to test.
  if (!rt::truthy(config)) return;
  py::str reserved("langraph_");
  for (py::handle key : config) {
    // Calls the key's own startswith, so keys are expected to be strings.
    if (rt::truthy(rt::call_method(key, names::startswith, reserved))) {
      rt::raise(PyExc_ValueError,
                rt::message("User-defined config should not have 'langraph_' prefix: ", key));
    }
  }
}

// Tells whether a run can start without building or compiling.
bool holds_compiled_graph(py::handle self) { return !is_none(rt::getattr(self, names::_app)); }

// Reading `graph` builds a pipeline that holds no graph, and every build compiles; only a graph
// held without its compilation is compiled here, so that no run compiles twice.
void ensure_compiled(py::handle self) {
  if (holds_compiled_graph(self)) return;
  py::object graph = rt::getattr(self, names::graph);
  // On a fresh pipeline both attributes are None: reading graph above builds and sets _app, and
  // this test returns. If _graph was set but _app was None, the read built nothing and control
  // goes on to compile.
  if (holds_compiled_graph(self)) return;
  rt::setattr(self, names::_app, rt::call_method(graph, names::compile));
}

bool debug_mode(py::handle config) {
  if (!rt::truthy(config)) return false;
  // Compares with the True object itself, so 1 or "yes" does not turn debugging on; a missing key
  // gives None and leaves it off.
  return rt::call_method(config, names::get, names::debug_state).ptr() == Py_True;
}

// Unpacks an event into exactly two parts, as `mode, payload = event` does.
std::pair<py::object, py::object> split_event(py::handle event) {
  // Accepts any iterable, as Python's unpacking does, and gives a tuple whose size can be checked.
  py::object parts = rt::steal(PySequence_Tuple(event.ptr()));
  Py_ssize_t size = PyTuple_GET_SIZE(parts.ptr());
  if (size != 2) {
    if (size > 2) rt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    rt::raise(PyExc_ValueError,
              py::str("not enough values to unpack (expected 2, got {})").format(size));
  }
  // The items are borrowed from the tuple, which goes away on return, so the pair takes references
  // of its own.
  return {rt::borrow(PyTuple_GET_ITEM(parts.ptr(), 0)), rt::borrow(PyTuple_GET_ITEM(parts.ptr(), 1))};
}

// Keeps the events in the order they came, which final_state relies on to find the last one.
// start_run asks for the modes as a list, so each event is expected to have its mode at index 0
// and its payload at index 1.
py::list events_of_mode(py::handle events, const rt::Name& mode) {
  py::list selected;
  for (py::handle event : events) {
    if (equal(rt::getitem(event, py::int_(0)), mode)) selected.append(event);
  }
  return selected;
}

// With the events (values, s0), (debug, d1), (values, s1) the result is s1; in debug mode s1 also
// gets the list [d1] under the state logs key.
py::object final_state(py::handle events, bool debug) {
  py::list values = events_of_mode(events, names::values);
  // Index -1 counts from the end, so this is the last state reported. With no values event the
  // lookup fails, and invoke wraps that error like one from the run.
  py::object state = split_event(rt::steal(PySequence_GetItem(values.ptr(), -1))).second;
  if (debug) {
    py::list logs;
    for (py::handle event : events_of_mode(events, names::debug)) logs.append(split_event(event).second);
    // Adds the logs to the state object itself, not to a copy.
    rt::setitem(state, names::dunder_state_logs, logs);
  }
  return state;
}

// The compiled graph's run on `state`, for invoke to await.
py::object start_run(py::handle self, py::handle state, py::handle config, bool debug) {
  py::dict run_config;
  // The whole user config becomes the value of "configurable", not the run config itself. None or
  // an empty config gives a new empty dict.
  run_config[names::configurable] = rt::truthy(config) ? rt::borrow(config.ptr()) : py::dict();
  // Read for each run, so a changed recursion_limit takes effect without a rebuild.
  run_config[names::recursion_limit] = rt::getattr(self, names::recursion_limit);
  py::list modes;
  modes.append(py::handle(names::values));
  // Requested only in debug mode, the one case in which final_state reads these events.
  if (debug) modes.append(py::handle(names::debug));
  py::object run = rt::getattr(rt::getattr(self, names::_app), names::ainvoke);
  // Calling ainvoke yields an awaitable; the work is done as invoke awaits it.
  return rt::call_keywords(run, {state}, {{names::config, run_config}, {names::stream_mode, modes}});
}

constexpr rt::Signature invoke_args{"self", "initial_state", "config"};
// Takes the call by value, because the one passed in is a temporary in make_coroutine and the body
// still uses it after suspending. The handles below borrow from the coroutine object's argument
// slots, which are released after the frame is destroyed.
rt::Task invoke(rt::Call call) {
  py::handle self = call.self();
  py::handle config = call[invoke_args["config"]];
  // This and the next call stay outside the try block, so a reserved key or a failed build reaches
  // the awaiting code with its own message, not as an execution error.
  screen_reserved_keys(config);
  ensure_compiled(self);
  try {
    bool debug = debug_mode(config);
    py::object events = co_await start_run(self, call[invoke_args["initial_state"]], config, debug);
    // Inside the try block too, so events of an unexpected shape are reported as execution errors.
    co_return final_state(events, debug);
  } catch (py::error_already_set& error) {
    rt::rethrow_wrapped(error, [&] { return rt::message("Error executing pipeline: ", py::str(error.value())); });
  }
}

// --- diagram ---------------------------------------------------------------------------------

// The node specs of `nodes` by name with each deferred one replaced by a copy that is not
// deferred; unset when no node is deferred.
py::object undeferred_nodes(const rt::Call& call, py::handle nodes) {
  py::dict result;
  bool any_deferred = false;
  // Copies the entries that are not deferred as well, since the result replaces the builder's
  // whole node map.
  rt::for_each_item(nodes, [&](py::handle name, py::handle spec) {
    bool deferred = rt::truthy(rt::getattr(spec, names::defer));
    any_deferred = any_deferred || deferred;
    // replace() creates a new spec with one field changed. Clearing the flag in place would alter
    // the spec that the builder for the runs still holds.
    rt::setitem(result, name,
                deferred ? rt::call_keywords(call.global(names::replace), {spec}, {{names::defer, py::bool_(false)}})
                         : rt::borrow(spec.ptr()));
  });
  // A null object, not None, so that callers can test the result directly.
  return any_deferred ? py::object(result) : py::object();
}

// The engine's drawable graph of `builder` with its deferred nodes undeferred; unset when it holds
// none.
//
// The engine draws by simulating a run, and gives a deferred node, which runs only once the rest
// of the run has ended, edges from the nodes that ran last instead of its own. Without deferral
// the nodes and edges are the same and are drawn as built, so the drawing comes from a shallow
// copy with undeferred node specs, compiled for it alone; the builder the runs use stays as it is.
py::object undeferred_drawing(const rt::Call& call, py::handle builder) {
  py::object nodes = undeferred_nodes(call, rt::getattr(builder, names::nodes));
  if (!nodes) return {};
  py::object undeferred = rt::call(call.global(names::copy), builder);
  // The shallow copy shares its attributes with the builder. Binding a new map to the copy leaves
  // the builder's own map alone, which changing the shared map would not.
  rt::setattr(undeferred, names::nodes, nodes);
  return rt::call_method(rt::call_method(undeferred, names::compile), names::get_graph);
}

// A nested compiled graph is drawn as its own get_graph() draws it, unless it has a builder that
// holds a deferred node: a graph of a derived class may have no builder, or a drawing of its own.
py::object nested_drawing(const rt::Call& call, py::handle compiled) {
  py::object builder = rt::getattr_if_present(compiled, names::builder);
  // Stays null without a builder or without a deferred node, and the next line then falls back to
  // the graph's own drawing.
  py::object drawing = builder ? undeferred_drawing(call, builder) : py::object();
  return drawing ? drawing : rt::call_method(compiled, names::get_graph);
}

void append_nested_block(const rt::Call& call, py::list& lines, py::handle node_id,
                         py::handle nested, py::handle visited, py::handle max_depth) {
  py::object graph = nested_drawing(call, nested);
  // Recurses with one level less, without the header, and with the same visited set, so that ids
  // met inside the block also count for the levels above it.
  py::object text = rt::call_method(
      call.self(), names::_generate_graph_mermaid, graph, visited,
      rt::steal(PyNumber_Subtract(max_depth.ptr(), py::int_(1).ptr())), py::bool_(false));
  // A block that Mermaid accepts opens with "subgraph" and the node's id, so that the edges
  // drawn to and from the node attach to the block.
  lines.append(utils::block_line(node_id, rt::contains(rt::getattr(graph, names::nodes), node_id)));
  // Each level indents the complete text it receives, so a line two blocks deep has gone through
  // this twice and starts with eight spaces.
  py::object indentation = call.global(names::INDENTATION);
  for (py::handle line : rt::call_method(text, names::splitlines)) lines.append(rt::concat(indentation, line));
  lines.append(py::handle(utils::mermaid_text::end));
}

constexpr rt::Signature generate_graph_mermaid_args{"self", "graph", "visited", "max_depth", "is_root"};
// Writes the nodes first, then the edges. A nested compiled graph goes through
// append_nested_block, which calls back here, so the two functions recurse together until
// max_depth is used up.
py::object generate_graph_mermaid(const rt::Call& call) {
  py::handle graph = call[generate_graph_mermaid_args["graph"]];
  // The default is None and a new set is made for each drawing, because a set as the default would
  // carry ids over from one drawing to the next. A set that is passed in is used itself, not
  // copied.
  py::object visited = is_none(call[generate_graph_mermaid_args["visited"]]) ? py::object(py::set()) : rt::borrow(call[generate_graph_mermaid_args["visited"]].ptr());
  py::handle max_depth = call[generate_graph_mermaid_args["max_depth"]];
  // With the default of 10 the root is drawn at 10 and the graphs inside it at 9. The level that
  // reaches 0 returns empty text, so its block has an opening and an end line with nothing between
  // them.
  if (rt::truthy(rt::steal(PyObject_RichCompare(max_depth.ptr(), py::int_(0).ptr(), Py_LE)))) {
    return rt::empty_text();
  }
  py::list lines;
  if (rt::truthy(call[generate_graph_mermaid_args["is_root"]])) lines.append(call.global(names::MERMAID_HEADER));
  py::object compiled_type = call.global(names::CompiledStateGraph);
  py::object nodes = rt::getattr(graph, names::nodes);
  for (py::handle item : rt::call_method(nodes, names::items)) {
    py::object node_id = rt::getitem(item, py::int_(0));
    py::object data = rt::getattr(rt::getitem(item, py::int_(1)), names::data);
    // A node counts as nested when its data is itself a compiled graph; other nodes become a
    // single line.
    if (!rt::isinstance(data, compiled_type)) {
      lines.append(utils::node_line(node_id));
      continue;
    }
    // The set holds node ids, not graphs, and covers the whole drawing: once an id has been drawn
    // as a block, a nested graph met again under that id adds no second block.
    if (rt::contains(visited, node_id)) continue;
    // Marked before descending, so a nested graph of the same id inside this block is passed over
    // instead of being entered again.
    rt::call_method(visited, names::add, node_id);
    append_nested_block(call, lines, node_id, data, visited, max_depth);
  }
  for (py::handle edge : rt::getattr(graph, names::edges)) {
    lines.append(utils::edge_line(rt::getattr(edge, names::source), rt::getattr(edge, names::target)));
  }
  return utils::join_lines(lines);
}

// The pipeline's graph compiled anew for the drawing, the held compilation left to the runs.
py::object get_base_diagram(const rt::Call& call) {
  // Reading the property builds the graph if there is none yet, so drawing can raise a build
  // error.
  py::object builder = rt::getattr(call.self(), names::graph);
  py::object drawing = undeferred_drawing(call, builder);
  if (!drawing) drawing = rt::call_method(rt::call_method(builder, names::compile), names::get_graph);
  // The other arguments keep their defaults: a new visited set, a depth of 10 and the header line.
  return rt::call_method(call.self(), names::_generate_graph_mermaid, drawing);
}

py::object get_step_diagrams(const rt::Call& call) {
  return utils::joined_step_diagrams(call.global(names::extract_step_diagrams), rt::getattr(call.self(), names::steps));
}

// --- composition -----------------------------------------------------------------------------

constexpr rt::Signature pipeline_or_args{"self", "other"};
// Joins the steps flat into one sequence, unlike <<, which wraps another pipeline as a single
// step. The recursion limit and name are not carried over, so the result has the defaults for
// both.
py::object pipeline_or(const rt::Call& call) {
  py::handle self = call.self();
  py::handle other = call[pipeline_or_args["other"]];
  py::object state_type = rt::getattr(self, names::state_type);
  if (rt::isinstance(other, call.global(names::Pipeline))) {
    // The joined steps will share one state, so the two types have to agree.
    if (differ(state_type, rt::getattr(other, names::state_type))) {
      rt::raise(PyExc_ValueError, "Cannot combine pipelines with different state types.");
    }
    py::list steps = steps_list(rt::getattr(self, names::steps));
    for (py::handle step : rt::getattr(other, names::steps)) steps.append(step);
    return new_pipeline(call, steps, state_type);
  }
  if (rt::isinstance(other, call.global(names::BasePipelineStep))) {
    return new_pipeline(call, steps_list(rt::getattr(self, names::steps), other), state_type);
  }
  return rt::none();
}

// Every state key that both typed dicts annotate, mapped to itself.
py::dict shared_keys(py::handle host_type, py::handle nested_type) {
  py::dict shared;
  py::object host_keys = rt::getattr(host_type, names::dunder_annotations);
  // A set built from the annotations dict holds its keys. For a host with question and context and
  // a nested type with context and score, the result is {context: context}.
  for (py::handle key : py::set(rt::getattr(nested_type, names::dunder_annotations))) {
    if (rt::contains(host_keys, key)) shared[key] = key;
  }
  return shared;
}

constexpr rt::Signature pipeline_lshift_args{"self", "other"};
// Appends a step as it is, or wraps another pipeline in a subgraph step. Either way the result
// keeps the state type, recursion limit and name of the left operand.
py::object pipeline_lshift(const rt::Call& call) {
  py::handle self = call.self();
  py::handle other = call[pipeline_lshift_args["other"]];
  py::object host_steps = rt::getattr(self, names::steps);
  if (rt::isinstance(other, call.global(names::BasePipelineStep))) {
    return new_pipeline(call, steps_list(host_steps, other), rt::getattr(self, names::state_type),
                        rt::getattr(self, names::recursion_limit), rt::getattr(self, names::name));
  }
  // Imported when the operator runs; load_pipeline does not ask for this name while the module
  // loads.
  py::object subgraph = rt::import_name(names::module_steps_func, names::subgraph);
  py::object nested_type = rt::getattr(other, names::state_type);
  py::object state_type = rt::getattr(self, names::state_type);
  // State types may differ here, unlike with |: just the keys that both types annotate are mapped
  // between host and nested pipeline.
  py::dict input_map = shared_keys(state_type, nested_type);
  // A separate dict, so that a later change to one map does not show in the other.
  py::object output_map = rt::call(call.global(names::deepcopy), input_map);
  py::object step = rt::call_keywords(subgraph, {other},
                                      {{names::input_state_map, input_map},
                                       {names::output_state_map, output_map},
                                       {names::name, rt::getattr(other, names::name)}});
  return new_pipeline(call, steps_list(host_steps, step), state_type,
                      rt::getattr(self, names::recursion_limit), rt::getattr(self, names::name));
}

constexpr rt::Signature pipeline_rshift_args{"self", "other"};
// For p >> step the result has the steps [step, subgraph of p], with p's state type and recursion
// limit. For p >> q it is q << p: q's steps followed by p as a subgraph, with q's settings.
py::object pipeline_rshift(const rt::Call& call) {
  py::handle self = call.self();
  py::handle other = call[pipeline_rshift_args["other"]];
  if (rt::isinstance(other, call.global(names::BasePipelineStep))) {
    // No name is given, so the host and the pipeline made from it are unnamed; the name of p goes
    // to its subgraph step instead.
    py::object host = new_pipeline(call, rt::list_of(other), rt::getattr(self, names::state_type),
                                   rt::getattr(self, names::recursion_limit));
    return rt::call_method(host, names::dunder_lshift, self);
  }
  return rt::call_method(other, names::dunder_lshift, self);
}

py::object get_mermaid_diagram(const rt::Call& call) {
  return utils::base_then_step_diagrams(call.self(), call.global(names::combine_mermaid_diagrams));
}

}  // namespace

// Runs as the module's body. The imports come first because the class definition below already
// fetches some of them as defaults and annotations, and the function bodies look up the rest by
// name when called.
void load_pipeline(rt::Module& module) {
  module.set_doc("Defines the pipeline, which is a sequence of steps that are executed in order.");
  module.import_from("copy", {"copy", "deepcopy"});
  module.import_from("dataclasses", {"replace"});
  module.import_from("typing", {"Any", "is_typeddict"});
  module.import_from("vorn_datastore.cache_data_store.cache_data_store", {"BaseCacheDataStore"});
  module.import_from("langgraph.graph", {"END", "START", "StateGraph"});
  module.import_from("langgraph.graph.state", {"CompiledStateGraph"});
  module.import_from("vorn_pipeline.pipeline.states", {"RAGState"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.steps.terminator_step", {"TerminatorStep"});
  module.import_from("vorn_pipeline.utils.mermaid",
                     {"MERMAID_HEADER", "combine_mermaid_diagrams", "extract_step_diagrams"});
  // Kept as a module global, which append_nested_block looks up for each block.
  module.set("INDENTATION", py::str("    "));

  py::object str = str_annotation();
  py::object none = py::none();
  py::object state = state_annotation();
  py::object type_or_none = rt::union_of(rt::builtin_type(PyType_Type), none);
  // A string, because the class Pipeline does not exist yet while its own annotations are being
  // made.
  py::object operand = py::str("'Pipeline' | BasePipelineStep");
  py::object result = py::str("'Pipeline'");
  // The defaults are created once, here, and shared by all calls, so they are values that the
  // bodies do not modify. invoke is registered with coroutine_body, so calling it gives a
  // coroutine and its checks run when that is awaited.
  module
      .define_class("Pipeline", {},
                    "A sequence of steps over one shared state, run as a LangGraph state graph.\n\n"
                    "The graph is built on first need and compiled once per build; every run "
                    "reuses the compiled graph.")
      .method({.name = "__init__",
               .signature = init_args,
               .defaults = {{"state_type", module.get("RAGState")},
                            {"recursion_limit", py::int_(30)},
                            {"name", none},
                            {"cache_store", none},
                            {"cache_key_func", none}},
               .annotations = {{"steps", rt::subscript(rt::builtin_type(PyList_Type), module.get("BasePipelineStep"))},
                               {"state_type", type_or_none},
                               {"recursion_limit", rt::builtin_type(PyLong_Type)},
                               {"name", rt::union_of(str, none)},
                               {"cache_store", rt::union_of(module.get("BaseCacheDataStore"), none)}},
               .body = init,
               .doc = "Initializes the pipeline with its steps, state type and run settings.",
               .return_annotation = none})
      .property("state_type",
                {.body = get_state_type, .doc = "The state type of the pipeline.", .return_annotation = rt::builtin_type(PyType_Type)},
                {.signature = set_state_type_args,
                 .annotations = {{"new_state_type", type_or_none}},
                 .body = set_state_type,
                 .doc = "Sets a new state type; a graph that exists is rebuilt and recompiled at "
                        "once, which can be expensive for complex pipelines, so set the state "
                        "type before the graph is first built."})
      .property("graph", {.body = get_graph,
                          .doc = "The uncompiled state graph, built on first access.",
                          .return_annotation = module.get("StateGraph")})
      .static_method({.name = "_validate_state_type",
                      .signature = validate_state_type_args,
                      .annotations = {{"state_type", type_or_none}},
                      .body = validate_state_type,
                      .doc = "Returns the TypedDict type to use: RAGState for None.",
                      .return_annotation = rt::builtin_type(PyType_Type)})
      .method({.name = "_generate_graph_mermaid",
               .signature = generate_graph_mermaid_args,
               .defaults = {{"visited", none},
                            {"max_depth", py::int_(10)},
                            {"is_root", py::bool_(true)}},
               .annotations = {{"max_depth", rt::builtin_type(PyLong_Type)},
                               {"is_root", rt::builtin_type(PyBool_Type)}},
               .body = generate_graph_mermaid,
               .doc = "Draws a drawable graph as Mermaid text, nested compiled graphs as blocks.",
               .return_annotation = str})
      .method({.name = "_get_base_diagram",
               .body = get_base_diagram,
               .doc = "Draws the pipeline's graph as Mermaid text.",
               .return_annotation = str})
      .method({.name = "_get_step_diagrams",
               .body = get_step_diagrams,
               .doc = "Collects the Mermaid diagrams that the pipeline's steps draw of themselves.",
               .return_annotation = str})
      .method({.name = "get_mermaid_diagram",
               .body = get_mermaid_diagram,
               .doc = "Returns the Mermaid diagram of the pipeline and of its steps.",
               .return_annotation = str})
      .method({.name = "build_graph",
               .body = build_graph,
               .doc = "Builds the state graph from the steps and compiles it.",
               .return_annotation = none})
      .method({.name = "invoke",
               .signature = invoke_args,
               .defaults = {{"config", none}},
               .annotations = {{"initial_state", state},
                               {"config", rt::union_of(state, none)}},
               .coroutine_body = invoke,
               .doc = "Runs the pipeline asynchronously with the given initial state and configuration.",
               .return_annotation = state})
      .method({.name = "__or__",
               .signature = pipeline_or_args,
               .annotations = {{"other", operand}},
               .body = pipeline_or,
               .doc = "Combines the current pipeline with another pipeline or step using the '|' operator.",
               .return_annotation = result})
      .method({.name = "__lshift__",
               .signature = pipeline_lshift_args,
               .annotations = {{"other", operand}},
               .body = pipeline_lshift,
               .doc = "Includes another pipeline or step using the '<<' operator.",
               .return_annotation = result})
      .method({.name = "__rshift__",
               .signature = pipeline_rshift_args,
               .annotations = {{"other", operand}},
               .body = pipeline_rshift,
               .doc = "Includes this pipeline as a subgraph in another context using the '>>' operator.",
               .return_annotation = result})
      .build();
}

}  // namespace vorn::pipeline
