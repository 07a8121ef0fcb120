/*
 * Builds a TypedDict class when the module loads and publishes it there as RAGState. Field types
 * are assembled from Python's builtin types and two imported names, then passed to TypedDict's
 * functional form, and the finished class gets its module name and docstring before it is stored.
 */
#include "modules.hpp"

namespace vorn::pipeline {
namespace {

// Adjacent literals join into one string. The attribute list is kept by hand, so a key changed in
// `fields` must be changed here too.
constexpr const char* kRagStateDoc =
    "The default state of a RAG pipeline.\n\n"
    "Attributes:\n"
    "    user_query (str): The query as the user gave it.\n"
    "    queries (list[str]): Queries generated for retrieval.\n"
    "    retrieval_params (dict[str, Any]): Parameters of the retrieval.\n"
    "    chunks (list): Chunks retrieved from the knowledge base.\n"
    "    history (str): History of the conversation or interaction.\n"
    "    context (str): Context information used to generate the response.\n"
    "    response_synthesis_bundle (dict[str, Any]): Data used to synthesise the final response.\n"
    "    response (str): The response generated for the user's query.\n"
    "    references (str | list[str]): References or sources used for the response.\n"
    "    event_emitter (EventEmitter): The event emitter through which steps report.\n\n"
    "An application may change or extend these keys to suit its needs: any other TypedDict, "
    "for instance one derived from RAGState with further keys, may serve as a pipeline's state.";

}  // namespace

void load_states(rt::Module& module) {
  module.set_doc("A collection of preset states for the pipeline.");
  // Must precede the `module.get` calls below, which read these names back from the module.
  module.import_from("typing", {"Any", "TypedDict"});
  module.import_from("vorn_core.event.event_emitter", {"EventEmitter"});

  py::object str = rt::builtin_type(PyUnicode_Type);
  py::object list = rt::builtin_type(PyList_Type);
  py::object dict = rt::builtin_type(PyDict_Type);
  py::object list_of_str = rt::subscript(list, str);
  // Two type parameters go in as one tuple key, as Python does for `dict[str, Any]`.
  py::object dict_of_any = rt::subscript(dict, py::make_tuple(str, module.get("Any")));
  py::dict fields;
  fields["user_query"] = str;
  fields["queries"] = list_of_str;
  fields["retrieval_params"] = dict_of_any;
  fields["chunks"] = list;
  fields["history"] = str;
  fields["context"] = str;
  fields["response_synthesis_bundle"] = dict_of_any;
  fields["response"] = str;
  fields["references"] = rt::union_of(str, list_of_str);
  fields["event_emitter"] = module.get("EventEmitter");
  // No `total` argument is passed, so type checkers treat every key as required; at run time an
  // instance is a plain dict and nothing is checked.
  py::object rag_state = rt::call(module.get("TypedDict"), py::str("RAGState"), fields);
  // The functional form takes `__module__` from the calling Python frame, which native code does
  // not supply, so it is set explicitly.
  rag_state.attr("__module__") = module.name();
  rag_state.attr("__doc__") = py::str(kRagStateDoc);
  module.set("RAGState", rag_state);
}

}  // namespace vorn::pipeline
