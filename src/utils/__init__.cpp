#include "modules.hpp"

namespace vorn::utils {

void load_package(rt::Module& module) {
  (void)module;  // documentation only
}

}  // namespace vorn::utils
