// How a step that occupies one node joins the graph being built.
#pragma once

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

}  // namespace vorn::steps
