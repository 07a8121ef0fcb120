#include "modules.hpp"

namespace vorn::pipeline {

void load_package(rt::Module& module) {
  module.import_from("vorn_pipeline.pipeline.pipeline", {});
  module.import_from("vorn_pipeline.pipeline.states", {"RAGState"});
  module.set("__all__", py::list());
}

}  // namespace vorn::pipeline
