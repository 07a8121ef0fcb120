/*
 * Fills the package module with its doc text, re-exports Pipeline and RAGState from their
 * submodules and lists both in __all__.
 */
#include "modules.hpp"

namespace vorn::pipeline {

void load_package(rt::Module& module) {
  module.set_doc("Modules concerning the pipeline orchestration of Gen AI applications.");
  module.import_from("vorn_pipeline.pipeline.pipeline", {"Pipeline"});
  module.import_from("vorn_pipeline.pipeline.states", {"RAGState"});
  py::list all;
  all.append("Pipeline");
  all.append("RAGState");
  module.set("__all__", all);
}

}  // namespace vorn::pipeline
