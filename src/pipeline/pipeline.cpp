#include "annotations.hpp"
#include "modules.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "utils/diagrams.hpp"

namespace vorn::pipeline {
namespace {

const rt::Name steps_("steps");
const rt::Name state_type_("state_type");
const rt::Name _state_type_("_state_type");
const rt::Name _graph_("_graph");
const rt::Name _app_("_app");
const rt::Name graph_("graph");
const rt::Name recursion_limit_("recursion_limit");
const rt::Name name_("name");
const rt::Name invoke_("invoke");
const rt::Name _original_invoke_("_original_invoke");
const rt::Name _validate_state_type_("_validate_state_type");
const rt::Name build_graph_("build_graph");
const rt::Name add_to_graph_("add_to_graph");
const rt::Name add_edge_("add_edge");
const rt::Name compile_("compile");
const rt::Name ainvoke_("ainvoke");
const rt::Name get_graph_("get_graph");
const rt::Name cache_("cache");
const rt::Name key_func_("key_func");
const rt::Name get_("get");
const rt::Name startswith_("startswith");
const rt::Name nodes_("nodes");
const rt::Name edges_("edges");
const rt::Name data_("data");
const rt::Name items_("items");
const rt::Name source_("source");
const rt::Name target_("target");
const rt::Name splitlines_("splitlines");
const rt::Name add_("add");
const rt::Name __lshift___("__lshift__");
const rt::Name __annotations___("__annotations__");
const rt::Name configurable_("configurable");
const rt::Name debug_state_("debug_state");
const rt::Name values_("values");
const rt::Name debug_("debug");
const rt::Name state_logs_("__state_logs__");
const rt::Name Pipeline_("Pipeline");
const rt::Name RAGState_("RAGState");
const rt::Name BasePipelineStep_("BasePipelineStep");
const rt::Name TerminatorStep_("TerminatorStep");
const rt::Name BaseCacheDataStore_("BaseCacheDataStore");
const rt::Name StateGraph_("StateGraph");
const rt::Name CompiledStateGraph_("CompiledStateGraph");
const rt::Name START_("START");
const rt::Name END_("END");
const rt::Name MERMAID_HEADER_("MERMAID_HEADER");
const rt::Name INDENTATION_("INDENTATION");
const rt::Name deepcopy_("deepcopy");
const rt::Name is_typeddict_("is_typeddict");
const rt::Name steps_func_module_("vorn_pipeline.steps._func");
const rt::Name subgraph_("subgraph");
const rt::Name generate_graph_mermaid_("_generate_graph_mermaid");

bool is_none(py::handle value) { return value.ptr() == Py_None; }

// `left != right` and `left == right` as Python evaluates them: each through its own comparison,
// with no shortcut for identical objects.
bool compare(py::handle left, py::handle right, int operation) {
  return rt::truthy(rt::steal(PyObject_RichCompare(left.ptr(), right.ptr(), operation)));
}

bool differ(py::handle left, py::handle right) { return compare(left, right, Py_NE); }

bool equal(py::handle left, py::handle right) { return compare(left, right, Py_EQ); }

// A new list of the items of `steps`, followed by `extra` when it is given.
py::list steps_list(py::handle steps, py::handle extra = {}) {
  py::list result;
  for (py::handle step : steps) result.append(step);
  if (extra) result.append(extra);
  return result;
}

// Pipeline(steps, state_type=..., recursion_limit=..., name=...), leaving out unset settings so
// that the constructor's defaults apply.
py::object new_pipeline(const rt::Call& call, py::handle steps, py::handle state_type,
                        py::handle recursion_limit = {}, py::handle name = {}) {
  py::dict options;
  options[state_type_] = state_type;
  if (recursion_limit) options[recursion_limit_] = recursion_limit;
  if (name) options[name_] = name;
  return call.global(Pipeline_)(steps, **options);
}

// --- construction and state type -------------------------------------------------------------

py::object init(const rt::Call& call) {
  py::handle self = call.self();
  py::handle steps = call[1];
  py::handle cache_store = call[5];
  if (!rt::truthy(steps)) rt::raise(PyExc_ValueError, "Pipeline must have at least one step.");
  rt::setattr(self, steps_, steps);
  rt::setattr(self, _state_type_, rt::call_method(self, _validate_state_type_, call[2]));
  rt::setattr(self, _graph_, py::none());
  rt::setattr(self, recursion_limit_, call[3]);
  rt::setattr(self, _app_, py::none());
  rt::setattr(self, name_, call[4]);
  if (rt::isinstance(cache_store, call.global(BaseCacheDataStore_))) {
    rt::setattr(self, _original_invoke_, rt::getattr(self, invoke_));
    py::dict options;
    options[key_func_] = call[6];
    options[name_] = py::str("pipeline_invoke");
    py::object decorator = rt::call_with_keywords(rt::getattr(cache_store, cache_), options);
    rt::setattr(self, invoke_, rt::call(decorator, rt::getattr(self, _original_invoke_)));
  }
  return rt::none();
}

py::object validate_state_type(const rt::Call& call) {
  py::handle state_type = call[0];
  if (is_none(state_type)) return call.global(RAGState_);
  if (!rt::truthy(rt::call(call.global(is_typeddict_), state_type))) {
    rt::raise(PyExc_ValueError, "State type must be a TypedDict.");
  }
  return rt::borrow(state_type.ptr());
}

py::object get_state_type(const rt::Call& call) { return rt::getattr(call.self(), _state_type_); }

py::object set_state_type(const rt::Call& call) {
  py::handle self = call.self();
  py::object validated = rt::call_method(self, _validate_state_type_, call[1]);
  if (!differ(rt::getattr(self, _state_type_), validated)) return rt::none();
  rt::setattr(self, _state_type_, validated);
  if (!is_none(rt::getattr(self, _graph_))) rt::call_method(self, build_graph_);
  return rt::none();
}

// --- graph building --------------------------------------------------------------------------

py::object get_graph(const rt::Call& call) {
  py::handle self = call.self();
  if (is_none(rt::getattr(self, _graph_))) rt::call_method(self, build_graph_);
  return rt::getattr(self, _graph_);
}

void add_steps_to_new_graph(const rt::Call& call) {
  py::handle self = call.self();
  py::object graph = rt::call(call.global(StateGraph_), rt::getattr(self, state_type_));
  rt::setattr(self, _graph_, graph);
  py::list start;
  start.append(call.global(START_));
  py::object endpoints = start;
  bool stopped = false;
  for (py::handle step : rt::getattr(self, steps_)) {
    endpoints = rt::call_method(step, add_to_graph_, graph, endpoints);
    if (rt::isinstance(step, call.global(TerminatorStep_))) {
      stopped = true;
      break;
    }
  }
  if (!stopped) {
    py::object end = call.global(END_);
    for (py::handle endpoint : endpoints) rt::call_method(graph, add_edge_, endpoint, end);
  }
  rt::setattr(self, _app_, rt::call_method(graph, compile_));
}

// A failed build leaves no graph behind, so that the next need of one builds again and fails
// again, instead of compiling and running the part that was built. The compiled graph of an
// earlier build stays, as the build did not get to replace it.
void forget_graph(py::handle self) { rt::setattr(self, _graph_, py::none()); }

py::object build_graph(const rt::Call& call) {
  try {
    add_steps_to_new_graph(call);
  } catch (py::error_already_set& error) {
    forget_graph(call.self());
    rt::rethrow_wrapped(error, py::str("Error building pipeline graph."));
  }
  return rt::none();
}

// --- invocation ------------------------------------------------------------------------------

void screen_reserved_keys(py::handle config) {
  if (!rt::truthy(config)) return;
  py::str reserved("langraph_");
  for (py::handle key : config) {
    if (rt::truthy(rt::call_method(key, startswith_, reserved))) {
      rt::raise(PyExc_ValueError,
                rt::message("User-defined config should not have 'langraph_' prefix: ", key));
    }
  }
}

bool holds_compiled_graph(py::handle self) { return !is_none(rt::getattr(self, _app_)); }

// Reading `graph` builds a pipeline that holds no graph, and every build compiles; only a graph
// held without its compilation is compiled here, so that no run compiles twice.
void ensure_compiled(py::handle self) {
  if (holds_compiled_graph(self)) return;
  py::object graph = rt::getattr(self, graph_);
  if (holds_compiled_graph(self)) return;
  rt::setattr(self, _app_, rt::call_method(graph, compile_));
}

bool debug_mode(py::handle config) {
  if (!rt::truthy(config)) return false;
  return rt::call_method(config, get_, debug_state_).ptr() == Py_True;
}

// Unpacks an event into exactly two parts, as `mode, payload = event` does.
std::pair<py::object, py::object> split_event(py::handle event) {
  py::object parts = rt::steal(PySequence_Tuple(event.ptr()));
  Py_ssize_t size = PyTuple_GET_SIZE(parts.ptr());
  if (size != 2) {
    if (size > 2) rt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    rt::raise(PyExc_ValueError,
              py::str("not enough values to unpack (expected 2, got {})").format(size));
  }
  return {rt::borrow(PyTuple_GET_ITEM(parts.ptr(), 0)), rt::borrow(PyTuple_GET_ITEM(parts.ptr(), 1))};
}

py::list events_of_mode(py::handle events, const rt::Name& mode) {
  py::list selected;
  for (py::handle event : events) {
    if (equal(rt::getitem(event, py::int_(0)), mode)) selected.append(event);
  }
  return selected;
}

py::object final_state(py::handle events, bool debug) {
  py::list values = events_of_mode(events, values_);
  py::object state = split_event(rt::steal(PySequence_GetItem(values.ptr(), -1))).second;
  if (debug) {
    py::list logs;
    for (py::handle event : events_of_mode(events, debug_)) logs.append(split_event(event).second);
    rt::setitem(state, state_logs_, logs);
  }
  return state;
}

// The compiled graph's run on `state`, for invoke to await.
py::object start_run(py::handle self, py::handle state, py::handle config, bool debug) {
  py::dict run_config;
  run_config[configurable_] = rt::truthy(config) ? rt::borrow(config.ptr()) : py::dict();
  run_config[recursion_limit_] = rt::getattr(self, recursion_limit_);
  py::list modes;
  modes.append(py::handle(values_));
  if (debug) modes.append(py::handle(debug_));
  py::object run = rt::getattr(rt::getattr(self, _app_), ainvoke_);
  return run(state, py::arg("config") = run_config, py::arg("stream_mode") = modes);
}

rt::Task invoke(rt::Call call) {
  py::handle self = call.self();
  py::handle config = call[2];
  screen_reserved_keys(config);
  ensure_compiled(self);
  try {
    bool debug = debug_mode(config);
    py::object events = co_await start_run(self, call[1], config, debug);
    co_return final_state(events, debug);
  } catch (py::error_already_set& error) {
    rt::rethrow_wrapped(error, rt::message("Error executing pipeline: ", py::str(error.value())));
  }
}

// --- diagram ---------------------------------------------------------------------------------

void append_nested_block(const rt::Call& call, py::list& lines, py::handle node_id,
                         py::handle nested, py::handle visited, py::handle max_depth) {
  py::object text = rt::call_method(
      call.self(), generate_graph_mermaid_, rt::call_method(nested, get_graph_),
      visited, rt::steal(PyNumber_Subtract(max_depth.ptr(), py::int_(1).ptr())), py::bool_(false));
  // A block that Mermaid accepts opens with "subgraph" and the node's id, so that the edges
  // drawn to and from the node attach to the block.
  lines.append(rt::message("subgraph ", node_id));
  py::object indentation = call.global(INDENTATION_);
  for (py::handle line : rt::call_method(text, splitlines_)) lines.append(rt::concat(indentation, line));
  lines.append(py::str("end"));
}

py::object generate_graph_mermaid(const rt::Call& call) {
  py::handle graph = call[1];
  py::object visited = is_none(call[2]) ? py::object(py::set()) : rt::borrow(call[2].ptr());
  py::handle max_depth = call[3];
  if (rt::truthy(rt::steal(PyObject_RichCompare(max_depth.ptr(), py::int_(0).ptr(), Py_LE)))) {
    return rt::empty_text();
  }
  py::list lines;
  if (rt::truthy(call[4])) lines.append(call.global(MERMAID_HEADER_));
  py::object compiled_type = call.global(CompiledStateGraph_);
  py::object nodes = rt::getattr(graph, nodes_);
  for (py::handle item : rt::call_method(nodes, items_)) {
    py::object node_id = rt::getitem(item, py::int_(0));
    py::object data = rt::getattr(rt::getitem(item, py::int_(1)), data_);
    if (!rt::isinstance(data, compiled_type)) {
      lines.append(rt::format(node_id));
      continue;
    }
    if (rt::contains(visited, node_id)) continue;
    rt::call_method(visited, add_, node_id);
    append_nested_block(call, lines, node_id, data, visited, max_depth);
  }
  for (py::handle edge : rt::getattr(graph, edges_)) {
    lines.append(utils::edge_line(rt::getattr(edge, source_), rt::getattr(edge, target_)));
  }
  return utils::join_lines(lines);
}

py::object get_base_diagram(const rt::Call& call) {
  py::object compiled = rt::call_method(rt::getattr(call.self(), graph_), compile_);
  return rt::call_method(call.self(), generate_graph_mermaid_,
                         rt::call_method(compiled, get_graph_));
}

py::object get_step_diagrams(const rt::Call& call) {
  return utils::joined_step_diagrams(call, rt::getattr(call.self(), steps_));
}

// --- composition -----------------------------------------------------------------------------

py::object pipeline_or(const rt::Call& call) {
  py::handle self = call.self();
  py::handle other = call[1];
  py::object state_type = rt::getattr(self, state_type_);
  if (rt::isinstance(other, call.global(Pipeline_))) {
    if (differ(state_type, rt::getattr(other, state_type_))) {
      rt::raise(PyExc_ValueError, "Cannot combine pipelines with different state types.");
    }
    py::list steps = steps_list(rt::getattr(self, steps_));
    for (py::handle step : rt::getattr(other, steps_)) steps.append(step);
    return new_pipeline(call, steps, state_type);
  }
  if (rt::isinstance(other, call.global(BasePipelineStep_))) {
    return new_pipeline(call, steps_list(rt::getattr(self, steps_), other), state_type);
  }
  return rt::none();
}

// Every state key that both typed dicts annotate, mapped to itself.
py::dict shared_keys(py::handle host_type, py::handle nested_type) {
  py::dict shared;
  py::object host_keys = rt::getattr(host_type, __annotations___);
  for (py::handle key : py::set(rt::getattr(nested_type, __annotations___))) {
    if (rt::contains(host_keys, key)) shared[key] = key;
  }
  return shared;
}

py::object pipeline_lshift(const rt::Call& call) {
  py::handle self = call.self();
  py::handle other = call[1];
  py::object host_steps = rt::getattr(self, steps_);
  if (rt::isinstance(other, call.global(BasePipelineStep_))) {
    return new_pipeline(call, steps_list(host_steps, other), rt::getattr(self, state_type_),
                        rt::getattr(self, recursion_limit_), rt::getattr(self, name_));
  }
  py::object subgraph = rt::import_name(steps_func_module_, subgraph_);
  py::object nested_type = rt::getattr(other, state_type_);
  py::object state_type = rt::getattr(self, state_type_);
  py::dict input_map = shared_keys(state_type, nested_type);
  py::object output_map = rt::call(call.global(deepcopy_), input_map);
  py::object step = subgraph(other, py::arg("input_state_map") = input_map,
                             py::arg("output_state_map") = output_map,
                             py::arg("name") = rt::getattr(other, name_));
  return new_pipeline(call, steps_list(host_steps, step), state_type,
                      rt::getattr(self, recursion_limit_), rt::getattr(self, name_));
}

py::object pipeline_rshift(const rt::Call& call) {
  py::handle self = call.self();
  py::handle other = call[1];
  if (rt::isinstance(other, call.global(BasePipelineStep_))) {
    py::list steps;
    steps.append(other);
    py::object host = new_pipeline(call, steps, rt::getattr(self, state_type_),
                                   rt::getattr(self, recursion_limit_));
    return rt::call_method(host, __lshift___, self);
  }
  return rt::call_method(other, __lshift___, self);
}

}  // namespace

void load_pipeline(rt::Module& module) {
  module.import_from("copy", {"deepcopy"});
  module.import_from("typing", {"Any", "is_typeddict"});
  module.import_from("vorn_datastore.cache_data_store.cache_data_store", {"BaseCacheDataStore"});
  module.import_from("langgraph.graph", {"END", "START", "StateGraph"});
  module.import_from("langgraph.graph.state", {"CompiledStateGraph"});
  module.import_from("vorn_pipeline.pipeline.states", {"RAGState"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.steps.terminator_step", {"TerminatorStep"});
  module.import_from("vorn_pipeline.utils.mermaid",
                     {"MERMAID_HEADER", "combine_mermaid_diagrams", "extract_step_diagrams"});
  module.set("INDENTATION", py::str("    "));

  py::object str = str_annotation();
  py::object none = py::none();
  py::object state = state_annotation(module);
  py::object type_or_none = rt::union_of(rt::builtin_type(PyType_Type), none);
  py::object operand = py::str("'Pipeline' | BasePipelineStep");
  py::object result = py::str("'Pipeline'");
  module
      .define_class("Pipeline", {},
                    "A sequence of steps over one shared state, run as a LangGraph state graph.\n\n"
                    "The graph is built on first need and compiled once per build; every run "
                    "reuses the compiled graph.")
      .method({.name = "__init__",
               .parameters = {{"steps", {}, rt::subscript(rt::builtin_type(PyList_Type), module.get("BasePipelineStep"))},
                              {"state_type", module.get("RAGState"), type_or_none},
                              {"recursion_limit", py::int_(30), rt::builtin_type(PyLong_Type)},
                              {"name", none, rt::union_of(str, none)},
                              {"cache_store", none, rt::union_of(module.get("BaseCacheDataStore"), none)},
                              {"cache_key_func", none}},
               .body = init,
               .doc = "Initializes the pipeline with its steps, state type and run settings.",
               .return_annotation = none})
      .property("state_type",
                {.body = get_state_type, .doc = "The state type of the pipeline.", .return_annotation = rt::builtin_type(PyType_Type)},
                {.parameters = {{"new_state_type", {}, type_or_none}},
                 .body = set_state_type,
                 .doc = "Sets a new state type; a graph that exists is rebuilt and recompiled at "
                        "once, which can be expensive for complex pipelines, so set the state "
                        "type before the graph is first built."})
      .property("graph", {.body = get_graph,
                          .doc = "The uncompiled state graph, built on first access.",
                          .return_annotation = module.get("StateGraph")})
      .static_method({.name = "_validate_state_type",
                      .parameters = {{"state_type", {}, type_or_none}},
                      .body = validate_state_type,
                      .doc = "Returns the TypedDict type to use: RAGState for None.",
                      .return_annotation = rt::builtin_type(PyType_Type)})
      .method({.name = "_generate_graph_mermaid",
               .parameters = {{"graph"}, {"visited", none}, {"max_depth", py::int_(10), rt::builtin_type(PyLong_Type)},
                              {"is_root", py::bool_(true), rt::builtin_type(PyBool_Type)}},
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
               .body = utils::base_then_step_diagrams,
               .doc = "Returns the Mermaid diagram of the pipeline and of its steps.",
               .return_annotation = str})
      .method({.name = "build_graph",
               .body = build_graph,
               .doc = "Builds the state graph from the steps and compiles it.",
               .return_annotation = none})
      .method({.name = "invoke",
               .parameters = {{"initial_state", {}, state}, {"config", none, rt::union_of(state, none)}},
               .coroutine_body = invoke,
               .doc = "Runs the pipeline asynchronously with the given initial state and configuration.",
               .return_annotation = state})
      .method({.name = "__or__",
               .parameters = {{"other", {}, operand}},
               .body = pipeline_or,
               .doc = "Combines the current pipeline with another pipeline or step using the '|' operator.",
               .return_annotation = result})
      .method({.name = "__lshift__",
               .parameters = {{"other", {}, operand}},
               .body = pipeline_lshift,
               .doc = "Includes another pipeline or step using the '<<' operator.",
               .return_annotation = result})
      .method({.name = "__rshift__",
               .parameters = {{"other", {}, operand}},
               .body = pipeline_rshift,
               .doc = "Includes this pipeline as a subgraph in another context using the '>>' operator.",
               .return_annotation = result})
      .build();
}

}  // namespace vorn::pipeline
