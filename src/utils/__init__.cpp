/*
 * Gives the utils package its docstring and defines nothing else.
 */
#include "modules.hpp"

namespace vorn::utils {

void load_package(rt::Module& module) {
  module.set_doc("Utility functions for the VORN pipeline modules.");
  (void)module;  // documentation only
}

}  // namespace vorn::utils
