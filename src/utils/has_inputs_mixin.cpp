#include "modules.hpp"

namespace vorn::utils {

void load_has_inputs_mixin(rt::Module& module) {
  module.import_from("typing", {"Any"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.define_class("HasInputsMixin", {}, "Gives a step its inputs from the state, the run configuration and fixed arguments.")
      .build();
}

}  // namespace vorn::utils
