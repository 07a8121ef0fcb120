/*
 * Defines the base class that gives a step its name, its single graph node, optional caching of
 * its execute and the operators that combine it into pipelines. Caching is set up in the
 * constructor, which replaces execute on the object with a decorated version, so callers need not
 * know whether a step is cached. The operators either join steps into one flat pipeline or wrap
 * this step in a pipeline of its own and leave the nesting to the pipeline's operator. A subclass
 * has to supply execute; the other methods have working defaults.
 */
#include "annotations.hpp"
#include "modules.hpp"
#include "names.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "steps/step_graph.hpp"
#include "steps/step_module.hpp"

namespace vorn::steps {
namespace {

// A step named "load" gives "step_load". The store's decorator and the default key function both
// use it, which keeps steps with different names apart.
py::str cache_name(py::handle step) { return rt::message("step_", rt::getattr(step, names::name)); }

constexpr rt::Signature init_args{"self", "name", "cache_store", "cache_key_func"};
// The name is set first because cache_name reads it, and it is needed whether or not the step is
// cached.
py::object init(const rt::Call& call) {
  py::handle self = call.self();
  py::handle cache_store = call[init_args["cache_store"]];
  py::handle cache_key_func = call[init_args["cache_key_func"]];
  rt::setattr(self, names::name, call[init_args["name"]]);
  // Any value that is not a BaseCacheDataStore, None included, leaves execute uncached without an
  // error.
  if (!rt::isinstance(cache_store, call.global(names::BaseCacheDataStore))) return rt::none();
  // The lookup on the object finds the subclass's execute, already bound. It is taken before the
  // attribute is replaced below, so the decorator wraps the real work and the uncached coroutine
  // stays reachable under this name.
  rt::setattr(self, names::_original_execute, rt::getattr(self, names::execute));
  // A falsy key function falls back to the step's own method, looked up on the object, so a
  // subclass can override the default key.
  py::object key_func =
      rt::truthy(cache_key_func) ? rt::borrow(cache_key_func.ptr()) : rt::getattr(self, names::_step_cache_key_func);
  py::object cache = rt::getattr(cache_store, names::cache);
  // The store's cache is called with the key function and name and gives back a decorator; only
  // the next call applies it. Setting the result on the object hides the class's execute for this
  // step alone.
  py::object decorator = rt::call_keywords(cache, {}, {{names::key_func, key_func}, {names::name, cache_name(self)}});
  rt::setattr(self, names::execute, rt::call(decorator, rt::getattr(self, names::_original_execute)));
  return rt::none();
}

constexpr rt::Signature add_to_graph_args{"self", "graph", "previous_endpoints"};
// The node is the step's only exit, and it is returned in a list because the next step takes its
// previous endpoints as one.
py::object add_to_graph(const rt::Call& call) {
  return rt::list_of(add_step_node(call.self(), call[add_to_graph_args["graph"]], call[add_to_graph_args["previous_endpoints"]]));
}

// A subclass that calls up to this body gets NotImplementedError. The co_return makes the function
// a coroutine, so the error arises within the task like that of any other step.
rt::Task execute(rt::Call) {
  rt::raise(PyExc_NotImplementedError, py::tuple());
  co_return rt::none();
}

py::object get_mermaid_diagram(const rt::Call&) { return rt::empty_text(); }

// Keys with the engine's prefix are dropped because they describe the run's progress and could
// change the key for equal input. Metadata {"langgraph_step": 3, "user": "u1"} leaves {"user":
// "u1"}. The config must have a metadata entry, and its keys must be strings, as startswith is
// called on each.
py::object step_cache_key_func(const rt::Call& call) {
  py::object metadata = rt::getitem(call[state_and_config["config"]], names::metadata);
  py::dict user_config;
  for (py::handle key : metadata) {
    py::object prefix = call.global(names::LANGGRAPH_CONFIG_PREFIX);
    if (!rt::truthy(rt::call_method(key, names::startswith, prefix))) {
      user_config[key] = rt::getitem(metadata, key);
    }
  }
  // The whole state goes into the key, not just the entries the step reads.
  return rt::call(call.global(names::generate_key_from_func), cache_name(call.self()), call[state_and_config["state"]],
                  user_config);
}

// The step operators reach the pipeline class only when they run: this module loads before it.
py::object pipeline_class() { return rt::import_name(names::module_pipeline_pipeline, names::Pipeline); }

bool is_step(const rt::Call& call, py::handle value) {
  return rt::isinstance(value, call.global(names::BasePipelineStep));
}

// Always fills a new list, so combining a step with a pipeline does not alter that pipeline's own
// steps.
py::list steps_of(py::handle first, py::handle rest) {
  py::list steps;
  steps.append(first);
  for (py::handle step : rest) steps.append(step);
  return steps;
}

// A one-step pipeline over the state type of `other`, the operand treated as a pipeline.
py::object single_step_pipeline(py::handle pipeline, py::handle step, py::handle other) {
  // The state type is read from the other operand, which must therefore have a state_type
  // attribute.
  return rt::call_keywords(pipeline, {steps_of(step, py::list())},
                           {{names::state_type, rt::getattr(other, names::state_type)}});
}

constexpr rt::Signature step_or_args{"self", "other"};
// Joins flat, with this step first: a | b gives the steps [a, b], and a joined to a pipeline of
// [b, c] gives [a, b, c] rather than a nested pipeline.
py::object step_or(const rt::Call& call) {
  py::object pipeline = pipeline_class();
  py::handle other = call[step_or_args["other"]];
  if (is_step(call, other)) return pipeline(steps_of(call.self(), py::make_tuple(other)));
  if (rt::isinstance(other, pipeline)) return pipeline(steps_of(call.self(), rt::getattr(other, names::steps)));
  return rt::none();
}

constexpr rt::Signature step_lshift_args{"self", "other"};
// Between two steps this equals a | b. With a pipeline on the right, this step becomes the sole
// step of a host pipeline, and the pipeline's own << takes the operand in.
py::object step_lshift(const rt::Call& call) {
  py::object pipeline = pipeline_class();
  py::handle other = call[step_lshift_args["other"]];
  if (is_step(call, other)) return rt::steal(PyNumber_Or(call.self().ptr(), other.ptr()));
  py::object host = single_step_pipeline(pipeline, call.self(), other);
  return rt::steal(PyNumber_Lshift(host.ptr(), other.ptr()));
}

constexpr rt::Signature step_rshift_args{"self", "other"};
// The mirror image of step_lshift: the right operand leads. Between two steps, a >> b is b | a and
// gives the steps [b, a]; with a pipeline on the right, that pipeline is the host and this step,
// wrapped alone, is what it takes in.
py::object step_rshift(const rt::Call& call) {
  py::object pipeline = pipeline_class();
  py::handle other = call[step_rshift_args["other"]];
  if (is_step(call, other)) return rt::steal(PyNumber_Or(other.ptr(), call.self().ptr()));
  py::object nested = single_step_pipeline(pipeline, call.self(), other);
  return rt::steal(PyNumber_Lshift(other.ptr(), nested.ptr()));
}

}  // namespace

void load_pipeline_step(rt::Module& module) {
  module.set_doc("The base class for all pipeline steps.");
  module.import_from("abc", {"ABC", "abstractmethod"});
  module.import_from("typing", {"Any"});
  module.import_from("vorn_datastore.cache_data_store.cache_data_store", {"BaseCacheDataStore"});
  module.import_from("vorn_datastore.cache_data_store.utils", {"generate_key_from_func"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("langgraph.graph", {"StateGraph"});
  // step_cache_key_func reads this prefix from the module's globals for each metadata key, so it
  // has to stay defined under this name.
  module.set("LANGGRAPH_CONFIG_PREFIX", py::str("langgraph_"));

  py::object str = str_annotation();
  py::object state_type = state_annotation();
  py::object config_type = module.get("RunnableConfig");
  py::object update_type = rt::union_of(state_type, py::none());
  py::object endpoints_type = endpoints_annotation();
  // The operator annotations name Pipeline in strings because that class does not exist yet when
  // this module loads.
  module.define_class("BasePipelineStep", {module.get("ABC")},
                      "The base class for all pipeline steps.\n\n"
                      "A step has a name, which is also the name of its node in the state graph, "
                      "adds itself to a graph, and does its work in the coroutine `execute`, "
                      "which returns a partial update of the state or None.")
      .method({.name = "__init__",
               .signature = init_args,
               .defaults = {{"cache_store", py::none()},
                            {"cache_key_func", py::none()}},
               .annotations = {{"name", str},
                               {"cache_store", rt::union_of(module.get("BaseCacheDataStore"), py::none())}},
               .body = init,
               .doc = "Initializes the step, caching `execute` through `cache_store` when one is given.",
               .return_annotation = py::none()})
      .method({.name = "add_to_graph",
               .signature = add_to_graph_args,
               .annotations = {{"graph", module.get("StateGraph")},
                               {"previous_endpoints", endpoints_type}},
               .body = add_to_graph,
               .doc = "Adds the step's node to the graph, joined from every previous endpoint, and "
                      "returns the step's exit endpoints.",
               .return_annotation = endpoints_type})
      .abstract_method({.name = "execute",
                        .signature = state_and_config,
                        .annotations = {{"state", state_type},
                                        {"config", config_type}},
                        .coroutine_body = execute,
                        .doc = "Executes the step and returns a partial state update, or None.",
                        .return_annotation = update_type})
      .method({.name = "get_mermaid_diagram",
               .body = get_mermaid_diagram,
               .doc = "Returns the step's Mermaid diagram text; empty for a step without structure.",
               .return_annotation = str})
      .method({.name = "_step_cache_key_func",
               .signature = state_and_config,
               .annotations = {{"state", state_type},
                               {"config", config_type}},
               .body = step_cache_key_func,
               .doc = "Makes the default cache key from the step name, the state and the run "
                      "metadata that is not the engine's own.",
               .return_annotation = str})
      .method({.name = "__or__",
               .signature = step_or_args,
               .annotations = {{"other", py::str("'BasePipelineStep' | Pipeline")}},
               .body = step_or,
               .doc = "Combines this step with another step or pipeline.",
               .return_annotation = py::str("Pipeline")})
      .method({.name = "__lshift__",
               .signature = step_lshift_args,
               .annotations = {{"other", py::str("'BasePipelineStep' | 'Pipeline'")}},
               .body = step_lshift,
               .doc = "Combines this step with another step or pipeline using the '<<' operator.",
               .return_annotation = py::str("'Pipeline'")})
      .method({.name = "__rshift__",
               .signature = step_rshift_args,
               .annotations = {{"other", py::str("'BasePipelineStep' | 'Pipeline'")}},
               .body = step_rshift,
               .doc = "Combines this step with another step or pipeline using the '>>' operator.",
               .return_annotation = py::str("'Pipeline'")})
      .build();
}

}  // namespace vorn::steps
