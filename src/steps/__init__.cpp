#include "modules.hpp"

namespace vorn::steps {

void load_package(rt::Module& module) {
  module.import_from("vorn_pipeline.steps._func", {});
  module.set("__all__", py::list());
}

}  // namespace vorn::steps
