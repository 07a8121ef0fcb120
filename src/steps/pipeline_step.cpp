#include "modules.hpp"

namespace vorn::steps {

void load_pipeline_step(rt::Module& module) {
  module.import_from("abc", {"ABC", "abstractmethod"});
  module.import_from("typing", {"Any"});
  module.import_from("vorn_datastore.cache_data_store.cache_data_store", {"BaseCacheDataStore"});
  module.import_from("vorn_datastore.cache_data_store.utils", {"generate_key_from_func"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("langgraph.graph", {"StateGraph"});
}

}  // namespace vorn::steps
