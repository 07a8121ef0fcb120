#include "modules.hpp"

namespace vorn::utils {

void load_has_inputs_mixin(rt::Module& module) {
  module.import_from("typing", {"Any"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
}

}  // namespace vorn::utils
