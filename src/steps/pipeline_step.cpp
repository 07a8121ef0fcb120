#include "annotations.hpp"
#include "modules.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "steps/step_graph.hpp"

namespace vorn::steps {
namespace {

const rt::Name name_("name");
const rt::Name execute_("execute");
const rt::Name original_execute_("_original_execute");
const rt::Name step_cache_key_func_("_step_cache_key_func");
const rt::Name cache_("cache");
const rt::Name key_func_("key_func");
const rt::Name metadata_("metadata");
const rt::Name startswith_("startswith");
const rt::Name BaseCacheDataStore_("BaseCacheDataStore");
const rt::Name generate_key_from_func_("generate_key_from_func");
const rt::Name LANGGRAPH_CONFIG_PREFIX_("LANGGRAPH_CONFIG_PREFIX");
const rt::Name BasePipelineStep_("BasePipelineStep");
const rt::Name Pipeline_("Pipeline");
const rt::Name pipeline_module_("vorn_pipeline.pipeline.pipeline");
const rt::Name steps_("steps");
const rt::Name state_type_("state_type");

py::str cache_name(py::handle step) { return rt::message("step_", rt::getattr(step, name_)); }

py::object init(const rt::Call& call) {
  py::handle self = call.self();
  py::handle cache_store = call[2];
  py::handle cache_key_func = call[3];
  rt::setattr(self, name_, call[1]);
  if (!rt::isinstance(cache_store, call.global(BaseCacheDataStore_))) return rt::none();
  rt::setattr(self, original_execute_, rt::getattr(self, execute_));
  py::object key_func =
      rt::truthy(cache_key_func) ? rt::borrow(cache_key_func.ptr()) : rt::getattr(self, step_cache_key_func_);
  py::object cache = rt::getattr(cache_store, cache_);
  py::dict options;
  options[key_func_] = key_func;
  options[name_] = cache_name(self);
  py::object decorator = rt::call_with_keywords(cache, options);
  rt::setattr(self, execute_, rt::call(decorator, rt::getattr(self, original_execute_)));
  return rt::none();
}

py::object add_to_graph(const rt::Call& call) {
  py::list endpoints;
  endpoints.append(add_step_node(call.self(), call[1], call[2]));
  return endpoints;
}

rt::Task execute(rt::Call) {
  rt::raise(PyExc_NotImplementedError, py::tuple());
  co_return rt::none();
}

py::object get_mermaid_diagram(const rt::Call&) { return rt::empty_text(); }

py::object step_cache_key_func(const rt::Call& call) {
  py::object metadata = rt::getitem(call[2], metadata_);
  py::dict user_config;
  for (py::handle key : metadata) {
    py::object prefix = call.global(LANGGRAPH_CONFIG_PREFIX_);
    if (!rt::truthy(rt::call_method(key, startswith_, prefix))) {
      user_config[key] = rt::getitem(metadata, key);
    }
  }
  return rt::call(call.global(generate_key_from_func_), cache_name(call.self()), call[1], user_config);
}

// The step operators reach the pipeline class only when they run: this module loads before it.
py::object pipeline_class() { return rt::import_name(pipeline_module_, Pipeline_); }

bool is_step(const rt::Call& call, py::handle value) {
  return rt::isinstance(value, call.global(BasePipelineStep_));
}

py::list steps_of(py::handle first, py::handle rest) {
  py::list steps;
  steps.append(first);
  for (py::handle step : rest) steps.append(step);
  return steps;
}

// A one-step pipeline over the state type of `other`, the operand treated as a pipeline.
py::object single_step_pipeline(py::handle pipeline, py::handle step, py::handle other) {
  return pipeline(steps_of(step, py::list()), py::arg("state_type") = rt::getattr(other, state_type_));
}

py::object step_or(const rt::Call& call) {
  py::object pipeline = pipeline_class();
  py::handle other = call[1];
  if (is_step(call, other)) return pipeline(steps_of(call.self(), py::make_tuple(other)));
  if (rt::isinstance(other, pipeline)) return pipeline(steps_of(call.self(), rt::getattr(other, steps_)));
  return rt::none();
}

py::object step_lshift(const rt::Call& call) {
  py::object pipeline = pipeline_class();
  py::handle other = call[1];
  if (is_step(call, other)) return rt::steal(PyNumber_Or(call.self().ptr(), other.ptr()));
  py::object host = single_step_pipeline(pipeline, call.self(), other);
  return rt::steal(PyNumber_Lshift(host.ptr(), other.ptr()));
}

py::object step_rshift(const rt::Call& call) {
  py::object pipeline = pipeline_class();
  py::handle other = call[1];
  if (is_step(call, other)) return rt::steal(PyNumber_Or(other.ptr(), call.self().ptr()));
  py::object nested = single_step_pipeline(pipeline, call.self(), other);
  return rt::steal(PyNumber_Lshift(other.ptr(), nested.ptr()));
}

}  // namespace

void load_pipeline_step(rt::Module& module) {
  module.import_from("abc", {"ABC", "abstractmethod"});
  module.import_from("typing", {"Any"});
  module.import_from("vorn_datastore.cache_data_store.cache_data_store", {"BaseCacheDataStore"});
  module.import_from("vorn_datastore.cache_data_store.utils", {"generate_key_from_func"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("langgraph.graph", {"StateGraph"});
  module.set("LANGGRAPH_CONFIG_PREFIX", py::str("langgraph_"));

  py::object str = str_annotation();
  py::object state_type = state_annotation(module);
  py::object config_type = module.get("RunnableConfig");
  py::object update_type = rt::union_of(state_type, py::none());
  py::object endpoints_type = endpoints_annotation();
  module.define_class("BasePipelineStep", {module.get("ABC")},
                      "The base class for all pipeline steps.\n\n"
                      "A step has a name, which is also the name of its node in the state graph, "
                      "adds itself to a graph, and does its work in the coroutine `execute`, "
                      "which returns a partial update of the state or None.")
      .method({.name = "__init__",
               .parameters = {{"name", {}, str},
                              {"cache_store", py::none(), rt::union_of(module.get("BaseCacheDataStore"), py::none())},
                              {"cache_key_func", py::none()}},
               .body = init,
               .doc = "Initializes the step, caching `execute` through `cache_store` when one is given.",
               .return_annotation = py::none()})
      .method({.name = "add_to_graph",
               .parameters = {{"graph", {}, module.get("StateGraph")}, {"previous_endpoints", {}, endpoints_type}},
               .body = add_to_graph,
               .doc = "Adds the step's node to the graph, joined from every previous endpoint, and "
                      "returns the step's exit endpoints.",
               .return_annotation = endpoints_type})
      .abstract_method({.name = "execute",
                        .parameters = {{"state", {}, state_type}, {"config", {}, config_type}},
                        .coroutine_body = execute,
                        .doc = "Executes the step and returns a partial state update, or None.",
                        .return_annotation = update_type})
      .method({.name = "get_mermaid_diagram",
               .body = get_mermaid_diagram,
               .doc = "Returns the step's Mermaid diagram text; empty for a step without structure.",
               .return_annotation = str})
      .method({.name = "_step_cache_key_func",
               .parameters = {{"state", {}, state_type}, {"config", {}, config_type}},
               .body = step_cache_key_func,
               .doc = "Makes the default cache key from the step name, the state and the run "
                      "metadata that is not the engine's own.",
               .return_annotation = str})
      .method({.name = "__or__",
               .parameters = {{"other", {}, py::str("'BasePipelineStep' | Pipeline")}},
               .body = step_or,
               .doc = "Combines this step with another step or pipeline.",
               .return_annotation = py::str("Pipeline")})
      .method({.name = "__lshift__",
               .parameters = {{"other", {}, py::str("'BasePipelineStep' | 'Pipeline'")}},
               .body = step_lshift,
               .doc = "Combines this step with another step or pipeline using the '<<' operator.",
               .return_annotation = py::str("'Pipeline'")})
      .method({.name = "__rshift__",
               .parameters = {{"other", {}, py::str("'BasePipelineStep' | 'Pipeline'")}},
               .body = step_rshift,
               .doc = "Combines this step with another step or pipeline using the '>>' operator.",
               .return_annotation = py::str("'Pipeline'")})
      .build();
}

}  // namespace vorn::steps
