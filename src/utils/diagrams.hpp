// The drawing pattern that every object with nested steps follows: a base diagram of its own
// structure, then the diagrams its steps draw of themselves.
#pragma once

#include "names.hpp"
#include "runtime/python.hpp"
#include "utils/mermaid_names.hpp"

namespace vorn::utils {

// The pieces of Mermaid text that every diagram line is made of, made once.
namespace mermaid_text {
inline const rt::Name arrow{" --> "};
inline const rt::Name dashes{" -- "};
inline const rt::Name open_label{"["};
inline const rt::Name close_label{"]"};
inline const rt::Name subgraph{"subgraph "};
inline const rt::Name end{"end"};
inline const rt::Name indentation{"    "};
inline const rt::Name line_feed{"\n"};
}  // namespace mermaid_text

// Mermaid text: the lines joined by single line feeds, with none after the last.
inline py::object join_lines(py::handle lines) {
  return rt::call_method(mermaid_text::line_feed, names::join, lines);
}

// "id[label]": a node, or the title of a block, shown with its name as a quoted label.
inline py::str with_label(py::handle id, py::handle text) {
  return rt::concat(rt::concat(id, mermaid_text::open_label), rt::concat(quoted_label(text), mermaid_text::close_label));
}

// A node of a diagram: its id, and the line that draws it.
struct Node {
  py::str id;
  py::str line;
};

// The node that draws `name`: the id alone when it is the name itself, else the id with the name
// as a label.
inline Node node_of(py::handle name) {
  py::str text = rt::format(name);
  if (is_plain_id(text)) return {text, text};
  py::str id = encoded_id('n', text);
  return {id, with_label(id, text)};
}

// The node of a box that shows its name as a label whatever its id: id["name"].
inline Node box_of(py::handle name) {
  py::str text = rt::format(name);
  py::str id = node_id(text);
  return {id, with_label(id, text)};
}

inline py::str node_line(py::handle name) { return node_of(name).line; }

// The line of one edge between two ids: "source --> target".
inline py::str arrow(py::handle source_id, py::handle target_id) {
  return rt::concat(rt::concat(source_id, mermaid_text::arrow), target_id);
}

// The line of one edge between two named nodes.
inline py::str edge_line(py::handle source, py::handle target) { return arrow(node_id(source), node_id(target)); }

// The line of an edge labelled with a branch key: "source -- label --> target", the label
// quoted where it would not stand between the dashes as it is.
inline py::str labelled_arrow(py::handle source_id, py::handle label, py::handle target_id) {
  py::str text = rt::format(label);
  py::str shown = is_plain_edge_label(text) ? text : quoted_label(text);
  py::str head = rt::concat(rt::concat(source_id, mermaid_text::dashes), shown);
  return rt::concat(head, rt::concat(mermaid_text::arrow, target_id));
}

// A line inside a block: four blanks, then the text.
inline py::str indented(py::handle line) { return rt::concat(mermaid_text::indentation, line); }

// The line that opens the block of `name`: "subgraph " and the block's id, which is the node id
// of the name, so that edges drawn to that node attach to the block. A block that holds a node
// of its own name cannot be that node too, so it takes an id of its own; a block whose id is not
// its name shows the name as a label.
inline py::str block_line(py::handle name, bool holds_own_name) {
  py::str shown = rt::format(name);
  if (!holds_own_name && is_plain_id(shown)) return rt::concat(mermaid_text::subgraph, shown);
  return rt::concat(mermaid_text::subgraph, with_label(encoded_id(holds_own_name ? 'c' : 'n', shown), shown));
}

// The lines of the block of a step: the header line of a diagram when one is given, the opening
// line, indented lines, and "end". The opening line is made last, once the names drawn inside the
// block are known. Nodes are added by name and give their ids, which the edges take.
class Block {
 public:
  explicit Block(py::handle name, py::handle header = py::handle()) : name_(rt::format(name)) {
    if (header) lines_.append(header);
    opening_ = lines_.size();
    lines_.append(rt::none());
  }

  py::str node(py::handle name) { return add_inside(name, node_of); }
  py::str box(py::handle name) { return add_inside(name, box_of); }
  void edge(py::handle source_id, py::handle target_id) { lines_.append(indented(arrow(source_id, target_id))); }
  void labelled_edge(py::handle source_id, py::handle label, py::handle target_id) {
    lines_.append(indented(labelled_arrow(source_id, label, target_id)));
  }

  py::object text() {
    lines_[opening_] = block_line(name_, holds_own_name_);
    lines_.append(py::handle(mermaid_text::end));
    return join_lines(lines_);
  }

 private:
  py::str add_inside(py::handle name, Node (*draw)(py::handle)) {
    py::str text = rt::format(name);
    Node node = draw(text);
    lines_.append(indented(node.line));
    holds_own_name_ = holds_own_name_ || PyUnicode_Compare(text.ptr(), name_.ptr()) == 0;
    return node.id;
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
