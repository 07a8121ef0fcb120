// How a step that occupies one node joins the graph being built.
#pragma once

#include "names.hpp"
#include "runtime/python.hpp"

namespace vorn::steps {

// Adds the node named after the step, whose action is the step's `execute` as found on the step
// (a cached step's wrapper included), and an edge from every previous endpoint to it. Returns
// the node's name.
inline py::object add_step_node(py::handle step, py::handle graph, py::handle previous_endpoints) {
  static const rt::Name name_("name");
  static const rt::Name execute_("execute");
  static const rt::Name add_node_("add_node");
  static const rt::Name add_edge_("add_edge");
  py::object name = rt::getattr(step, name_);
  rt::call_method(graph, add_node_, name, rt::getattr(step, execute_));
  for (py::handle endpoint : previous_endpoints) rt::call_method(graph, add_edge_, endpoint, name);
  return name;
}

// Whether a node of that name has been added to the graph so far, by any step.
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
  for (py::handle endpoint : endpoints) rt::call_method(graph, names::add_edge, endpoint, name);
  py::list exits;
  exits.append(name);
  return exits;
}

}  // namespace vorn::steps
