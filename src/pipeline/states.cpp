#include "modules.hpp"

namespace vorn::pipeline {

void load_states(rt::Module& module) {
  module.import_from("typing", {"Any", "TypedDict"});
  module.import_from("vorn_core.event.event_emitter", {"EventEmitter"});
}

}  // namespace vorn::pipeline
