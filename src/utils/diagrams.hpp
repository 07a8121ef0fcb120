// The drawing pattern that every object with nested steps follows: a base diagram of its own
// structure, then the diagrams its steps draw of themselves.
#pragma once

#include "runtime/function.hpp"

namespace vorn::utils {

// Mermaid text: the lines joined by single line feeds, with none after the last.
inline py::object join_lines(py::handle lines) {
  static const rt::Name join_("join");
  return rt::call_method(py::str("\n"), join_, lines);
}

// The line of one edge: "source --> target", each end in its text form.
inline py::str edge_line(py::handle source, py::handle target) {
  return rt::concat(rt::concat(rt::format(source), py::str(" --> ")), rt::format(target));
}

// The line of an edge labelled with a branch key: "source -- label --> target".
inline py::str labelled_edge_line(py::handle source, py::handle label, py::handle target) {
  py::str labelled = rt::concat(rt::concat(rt::format(source), py::str(" -- ")), rt::format(label));
  return rt::concat(rt::concat(labelled, py::str(" --> ")), rt::format(target));
}

// A line inside a block: four blanks, then the text.
inline py::str indented(py::handle text) {
  static const rt::Name indentation("    ");
  return rt::concat(indentation, text);
}

// The diagrams the module's `extract_step_diagrams` collects from `steps`, joined by line
// feeds; "" when no step draws one.
inline py::object joined_step_diagrams(const rt::Call& call, py::handle steps) {
  static const rt::Name extract_step_diagrams_("extract_step_diagrams");
  py::object diagrams = rt::call(call.global(extract_step_diagrams_), steps);
  if (!rt::truthy(diagrams)) return rt::empty_text();
  return join_lines(diagrams);
}

// `combine_mermaid_diagrams(base, self._get_step_diagrams())`, the step diagrams asked of the
// instance so that a subclass's replacement takes effect.
inline py::object with_step_diagrams(const rt::Call& call, py::handle base) {
  static const rt::Name get_step_diagrams_("_get_step_diagrams");
  static const rt::Name combine_mermaid_diagrams_("combine_mermaid_diagrams");
  py::object steps = rt::call_method(call.self(), get_step_diagrams_);
  return rt::call(call.global(combine_mermaid_diagrams_), base, steps);
}

// `combine_mermaid_diagrams(self._get_base_diagram(), self._get_step_diagrams())`.
inline py::object base_then_step_diagrams(const rt::Call& call) {
  static const rt::Name get_base_diagram_("_get_base_diagram");
  return with_step_diagrams(call, rt::call_method(call.self(), get_base_diagram_));
}

}  // namespace vorn::utils
