// The drawing pattern that every object with nested steps follows: a base diagram of its own
// structure, then the diagrams its steps draw of themselves.
#pragma once

#include "names.hpp"
#include "runtime/python.hpp"
#include "utils/mermaid_names.hpp"

namespace vorn::utils {

// Mermaid text: the lines joined by single line feeds, with none after the last.
inline py::object join_lines(py::handle lines) {
  return rt::call_method(py::str("\n"), names::join, lines);
}

// The line of a node: its id, and its name as a quoted label when the id is not the name.
inline py::str node_line(py::handle name) {
  py::str text = rt::format(name);
  if (is_plain_id(text)) return text;
  return rt::concat(rt::concat(encoded_id('n', text), py::str("[")), rt::concat(quoted_label(text), py::str("]")));
}

// The line of one edge: "source --> target", each end by its node id.
inline py::str edge_line(py::handle source, py::handle target) {
  return rt::concat(rt::concat(node_id(source), py::str(" --> ")), node_id(target));
}

// The line of an edge labelled with a branch key: "source -- label --> target", the label
// quoted where it would not stand between the dashes as it is.
inline py::str labelled_edge_line(py::handle source, py::handle label, py::handle target) {
  py::str text = rt::format(label);
  py::str shown = is_plain_edge_label(text) ? text : quoted_label(text);
  py::str head = rt::concat(rt::concat(node_id(source), py::str(" -- ")), shown);
  return rt::concat(head, rt::concat(py::str(" --> "), node_id(target)));
}

// A line inside a block: four blanks, then the text.
inline py::str indented(py::handle text) {
  static const rt::Name indentation("    ");
  return rt::concat(indentation, text);
}

// The line of a box that shows its name: id["name"].
inline py::str box_line(py::handle name) {
  py::str text = rt::format(name);
  return rt::concat(rt::concat(node_id(text), py::str("[")), rt::concat(quoted_label(text), py::str("]")));
}

// The line that opens the block of `name`: "subgraph " and the block's id, which is the node id
// of the name, so that edges drawn to that node attach to the block. A block that holds a node
// of its own name cannot be that node too, so it takes an id of its own; a block whose id is not
// its name shows the name as a label.
inline py::str block_line(py::handle name, bool holds_own_name) {
  py::str text = rt::format(name);
  if (!holds_own_name && is_plain_id(text)) return rt::message("subgraph ", text);
  py::str id = encoded_id(holds_own_name ? 'c' : 'n', text);
  return rt::concat(rt::message("subgraph ", id), rt::concat(rt::concat(py::str("["), quoted_label(text)), py::str("]")));
}

// The lines of the block of a step: the header line of a diagram when one is given, the opening
// line, indented lines, and "end". The opening line is made last, once the names drawn inside the
// block are known.
class Block {
 public:
  explicit Block(py::handle name, py::handle header = py::handle()) : name_(rt::format(name)) {
    if (header) lines_.append(header);
    opening_ = lines_.size();
    lines_.append(rt::none());
  }

  void node(py::handle name) { add_inside(rt::format(name), node_line); }
  void box(py::handle name) { add_inside(rt::format(name), box_line); }
  void edge(py::handle source, py::handle target) { lines_.append(indented(edge_line(source, target))); }
  void labelled_edge(py::handle source, py::handle label, py::handle target) {
    lines_.append(indented(labelled_edge_line(source, label, target)));
  }

  py::object text() {
    lines_[opening_] = block_line(name_, holds_own_name_);
    lines_.append(py::str("end"));
    return join_lines(lines_);
  }

 private:
  void add_inside(const py::str& name, py::str (*line)(py::handle)) {
    lines_.append(indented(line(name)));
    holds_own_name_ = holds_own_name_ || PyUnicode_Compare(name.ptr(), name_.ptr()) == 0;
  }

  py::str name_;
  size_t opening_;
  py::list lines_;
  bool holds_own_name_ = false;
};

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
