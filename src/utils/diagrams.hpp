// The drawing pattern that every object with nested steps follows: a base diagram of its own
// structure, then the diagrams its steps draw of themselves.
#pragma once

#include "names.hpp"
#include "runtime/python.hpp"

namespace vorn::utils {

// Mermaid text: the lines joined by single line feeds, with none after the last.
inline py::object join_lines(py::handle lines) {
  return rt::call_method(py::str("\n"), names::join, lines);
}

// The line of one edge: "source --> target", each end in its text form.
inline py::str edge_line(py::handle source, py::handle target) {
  return rt::concat(rt::concat(rt::format(source), py::str(" --> ")), rt::format(target));
}

// The line of an edge labelled with a branch key: "source -- label --> target".
inline py::str labelled_edge_line(py::handle source, py::handle label, py::handle target) {
  py::str head = rt::concat(rt::concat(rt::format(source), py::str(" -- ")), rt::format(label));
  return rt::concat(head, rt::concat(py::str(" --> "), rt::format(target)));
}

// A line inside a block: four blanks, then the text.
inline py::str indented(py::handle text) {
  static const rt::Name indentation("    ");
  return rt::concat(indentation, text);
}

// The line of a box that shows its name: name["name"].
inline py::str box_line(py::handle name) {
  py::str text = rt::format(name);
  return rt::concat(rt::concat(rt::concat(text, py::str("[\"")), text), py::str("\"]"));
}

// The diagrams that `extract_step_diagrams` (as the calling module has it) collects from
// `steps`, joined by line feeds; "" when no step draws one.
inline py::object joined_step_diagrams(py::handle extract_step_diagrams, py::handle steps) {
  py::object diagrams = rt::call(extract_step_diagrams, steps);
  if (!rt::truthy(diagrams)) return rt::empty_text();
  return join_lines(diagrams);
}

// `combine_mermaid_diagrams(base, self._get_step_diagrams())`, the step diagrams asked of the
// instance so that a subclass's replacement takes effect, with the combining function as the
// calling module has it.
inline py::object with_step_diagrams(py::handle self, py::handle combine_mermaid_diagrams, py::handle base) {
  py::object steps = rt::call_method(self, names::_get_step_diagrams);
  return rt::call(combine_mermaid_diagrams, base, steps);
}

// `combine_mermaid_diagrams(self._get_base_diagram(), self._get_step_diagrams())`.
inline py::object base_then_step_diagrams(py::handle self, py::handle combine_mermaid_diagrams) {
  return with_step_diagrams(self, combine_mermaid_diagrams, rt::call_method(self, names::_get_base_diagram));
}

}  // namespace vorn::utils
