#include "annotations.hpp"
#include "modules.hpp"
#include "names.hpp"

namespace vorn::utils {
namespace {

constexpr rt::Signature extract_step_diagrams_args{"steps"};
py::object extract_step_diagrams(const rt::Call& call) {
  py::list diagrams;
  py::str line_feed("\n");
  for (py::handle step : call[extract_step_diagrams_args["steps"]]) {
    py::object diagram = rt::call_method(step, names::get_mermaid_diagram);
    if (!rt::truthy(diagram)) continue;
    if (rt::truthy(rt::call_method(diagram, names::startswith, call.global(names::MERMAID_HEADER)))) {
      py::list lines = rt::call_method(diagram, names::split, line_feed);
      for (size_t i = 1; i < lines.size(); ++i) diagrams.append(lines[i]);
    } else {
      diagrams.append(diagram);
    }
  }
  return diagrams;
}

constexpr rt::Signature combine_mermaid_diagrams_args{"base_diagram", "step_diagrams"};
py::object combine_mermaid_diagrams(const rt::Call& call) {
  if (!rt::truthy(call[combine_mermaid_diagrams_args["step_diagrams"]])) return rt::borrow(call[combine_mermaid_diagrams_args["base_diagram"]].ptr());
  return rt::concat(rt::concat(rt::format(call[combine_mermaid_diagrams_args["base_diagram"]]), py::str("\n")), rt::format(call[combine_mermaid_diagrams_args["step_diagrams"]]));
}

}  // namespace

void load_mermaid(rt::Module& module) {
  module.set_doc("Utility functions for generating Mermaid diagrams.");
  // The names are defined before the step base module is asked for: when this module is the
  // first of the library to be imported, that import loads the steps package, whose step
  // modules take these names from this module while it is still loading. Defining them first
  // makes that order load, with the same module contents as every other order.
  module.set("MERMAID_HEADER", py::str("graph TD;"));
  py::object str = str_annotation();
  module.def({.name = "extract_step_diagrams",
              .signature = extract_step_diagrams_args,
              .body = extract_step_diagrams,
              .doc = "Collects the non-empty Mermaid diagrams of the steps, without the header line "
                     "of those that begin with it.",
              .return_annotation = rt::subscript(rt::builtin_type(PyList_Type), str)});
  module.def({.name = "combine_mermaid_diagrams",
              .signature = combine_mermaid_diagrams_args,
              .annotations = {{"base_diagram", str},
                              {"step_diagrams", str}},
              .body = combine_mermaid_diagrams,
              .doc = "Appends the joined step diagrams to the base diagram, on a line of their own.",
              .return_annotation = str});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  py::object annotations = module.get("extract_step_diagrams").attr("__annotations__");
  annotations["steps"] = rt::subscript(rt::builtin_type(PyList_Type), module.get("BasePipelineStep"));
}

}  // namespace vorn::utils
