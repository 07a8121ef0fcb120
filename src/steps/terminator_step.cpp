#include "annotations.hpp"
#include "modules.hpp"
#include "runtime/coroutine.hpp"

namespace vorn::steps {
namespace {

const rt::Name name_("name");
const rt::Name execute_("execute");
const rt::Name add_node_("add_node");
const rt::Name add_edge_("add_edge");
const rt::Name END_("END");

py::object add_to_graph(const rt::Call& call) {
  py::handle self = call.self();
  py::handle graph = call[1];
  py::object name = rt::getattr(self, name_);
  rt::call_method(graph, add_node_, name, rt::getattr(self, execute_));
  for (py::handle endpoint : call[2]) rt::call_method(graph, add_edge_, endpoint, name);
  rt::call_method(graph, add_edge_, name, call.global(END_));
  return py::list();
}

rt::Task execute(rt::Call) { co_return rt::none(); }

}  // namespace

void load_terminator_step(rt::Module& module) {
  module.import_from("typing", {"Any"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("langgraph.graph", {"END", "StateGraph"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});

  py::object endpoints_type = endpoints_annotation();
  py::object state_type = state_annotation(module);
  module.define_class("TerminatorStep", {module.get("BasePipelineStep")},
                      "A step that ends a branch or the whole pipeline.\n\n"
                      "Its node leads to the END node and it hands no endpoints on, so nothing "
                      "that follows it is joined to it.")
      .method({.name = "add_to_graph",
               .parameters = {{"graph", {}, module.get("StateGraph")}, {"previous_endpoints", {}, endpoints_type}},
               .body = add_to_graph,
               .doc = "Adds the step's node, joined from every previous endpoint and leading to END.",
               .return_annotation = endpoints_type})
      .method({.name = "execute",
               .parameters = {{"state", {}, state_type}, {"config", {}, module.get("RunnableConfig")}},
               .coroutine_body = execute,
               .doc = "Does nothing: the run ends through the edge to END.",
               .return_annotation = py::none()})
      .build();
}

}  // namespace vorn::steps
