// How steps join the graph being built: one step as one node, a chain of steps one after
// another, and the edges between them.
//
// Endpoints are the names of the nodes from which the next step continues: the pipeline starts
// a chain from [START], a branch from []. Every function here calls the graph's own operations
// (add_node, add_edge, add_conditional_edges, `nodes`) by position, as the steps' Python
// equivalents do, so a graph double records them in the same order.
#pragma once

#include "names.hpp"
#include "runtime/python.hpp"

namespace vorn::steps {

// An edge from every endpoint, in order, to `target`.
inline void join_endpoints(py::handle graph, py::handle endpoints, py::handle target) {
  for (py::handle endpoint : endpoints) rt::call_method(graph, names::add_edge, endpoint, target);
}

// Adds the node named after the step, whose action is the step's `execute` as found on the step
// (a cached step's wrapper included), and an edge from every previous endpoint to it. Returns
// the node's name.
inline py::object add_step_node(py::handle step, py::handle graph, py::handle previous_endpoints) {
  py::object name = rt::getattr(step, names::name);
  rt::call_method(graph, names::add_node, name, rt::getattr(step, names::execute));
  join_endpoints(graph, previous_endpoints, name);
  return name;
}

// `graph.add_conditional_edges(source, routing_function, path_map)`: after `source` has run, the
// engine continues at the node that `path_map` gives for the key the routing function returns.
inline void add_conditional_edges(py::handle graph, py::handle source, py::handle routing_function,
                                  py::handle path_map) {
  rt::call_method(graph, names::add_conditional_edges, source, routing_function, path_map);
}

// Whether a node of that name has been added to the graph so far, by any step; `graph.nodes` is
// read anew for every test.
inline bool is_node(py::handle graph, py::handle name) {
  return rt::contains(rt::getattr(graph, names::nodes), name);
}

// How a step of a branch joins a graph that may hold its node already: a step whose name is a
// node is joined from `endpoints` and is its own exit, whatever object it is, so that a step
// shared by several branches runs as one node; any other step adds itself, joined from
// `endpoints`, and its exits are what it returns.
inline py::object add_or_join_step(py::handle step, py::handle graph, py::handle endpoints) {
  py::object name = rt::getattr(step, names::name);
  if (!is_node(graph, name)) return rt::call_method(step, names::add_to_graph, graph, endpoints);
  join_endpoints(graph, endpoints, name);
  return rt::list_of(name);
}

// How a chain treats what it meets.
struct ChainRules {
  // Branches take every step through add_or_join_step; the pipeline adds every step.
  bool join_existing_nodes = false;
  // When set, the chain stops after a step of this type has joined (TerminatorStep).
  py::handle stop_after_type{};
};

struct ChainEnd {
  py::object endpoints;  // the endpoints after the last step
  bool stopped;          // the chain stopped at a step of the stopping type
};

// Adds `steps` to the graph one after another, each given the endpoints that the step before it
// left, starting from `endpoints`.
inline ChainEnd add_chain(py::handle graph, py::handle steps, py::object endpoints, const ChainRules& rules) {
  for (py::handle step : steps) {
    endpoints = rules.join_existing_nodes ? add_or_join_step(step, graph, endpoints)
                                          : rt::call_method(step, names::add_to_graph, graph, endpoints);
    if (rules.stop_after_type && rt::isinstance(step, rules.stop_after_type)) return {std::move(endpoints), true};
  }
  return {std::move(endpoints), false};
}

}  // namespace vorn::steps
