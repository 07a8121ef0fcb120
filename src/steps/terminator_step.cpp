/*
 * Defines the Python class TerminatorStep, which closes a path through the graph. While the graph
 * is built, add_to_graph places the step's node, links it to END and hands back no endpoints; when
 * the graph runs, execute contributes nothing to the state.
 */
#include "annotations.hpp"
#include "modules.hpp"
#include "names.hpp"
#include "runtime/coroutine.hpp"
#include "steps/step_graph.hpp"
#include "steps/step_module.hpp"

namespace vorn::steps {
namespace {

constexpr rt::Signature add_to_graph_args{"self", "graph", "previous_endpoints"};
// With previous endpoints ["a", "b"] and a step named "stop", the edges added are a to stop, b to
// stop and stop to END, in that order.
py::object add_to_graph(const rt::Call& call) {
  py::object name = add_step_node(call.self(), call[add_to_graph_args["graph"]], call[add_to_graph_args["previous_endpoints"]]);
  // The source is the name that add_step_node returned, so the node exists before its outgoing
  // edge is added.
  rt::call_method(call[add_to_graph_args["graph"]], names::add_edge, name, call.global(names::END));
  // A step added after this one with the empty list gets no incoming edge from it.
  return py::list();
}

// The co_return makes this a coroutine like the other steps' execute, so the node has an action
// that can be awaited; None stands for no update.
rt::Task execute(rt::Call) { co_return rt::none(); }

}  // namespace

// No constructor is registered, so the class inherits the one of BasePipelineStep.
void load_terminator_step(rt::Module& module) {
  module.set_doc("A step that connects previous steps to the END node.");
  module.import_from("typing", {"Any"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  // END is needed whenever add_to_graph runs, while StateGraph serves only as an annotation below.
  module.import_from("langgraph.graph", {"END", "StateGraph"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});

  py::object endpoints_type = endpoints_annotation();
  py::object state_type = state_annotation();
  module.define_class("TerminatorStep", {module.get("BasePipelineStep")},
                      "A step that ends a branch or the whole pipeline.\n\n"
                      "Its node leads to the END node and it hands no endpoints on, so nothing "
                      "that follows it is joined to it.")
      .method({.name = "add_to_graph",
               .signature = add_to_graph_args,
               .annotations = {{"graph", module.get("StateGraph")},
                               {"previous_endpoints", endpoints_type}},
               .body = add_to_graph,
               .doc = "Adds the step's node, joined from every previous endpoint and leading to END.",
               .return_annotation = endpoints_type})
      .method({.name = "execute",
               .signature = state_and_config,
               .annotations = {{"state", state_type},
                               {"config", module.get("RunnableConfig")}},
               .coroutine_body = execute,
               .doc = "Does nothing: the run ends through the edge to END.",
               .return_annotation = py::none()})
      .build();
}

}  // namespace vorn::steps
