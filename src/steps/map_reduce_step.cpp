#include <algorithm>
#include <functional>
#include <vector>

#include "annotations.hpp"
#include "modules.hpp"
#include "names.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "steps/step_module.hpp"
#include "steps/step_results.hpp"
#include "steps/step_tasks.hpp"

namespace vorn::steps {
namespace {

constexpr rt::Signature init_args{"self",      "name",        "input_state_map",    "output_state",
                                  "map_func",  "reduce_func", "runtime_config_map", "fixed_args"};
constexpr rt::Signature reducer_args{"results"};
constexpr rt::Signature item_args{"self", "input_item"};

py::object init(const rt::Call& call) {
  py::handle self = call.self();
  init_step_bases(call, self, call[init_args["name"]], call[init_args["input_state_map"]],
                  call[init_args["runtime_config_map"]], call[init_args["fixed_args"]]);
  rt::setattr(self, names::map_func, call[init_args["map_func"]]);
  rt::setattr(self, names::reduce_func, call[init_args["reduce_func"]]);
  rt::setattr(self, names::output_state, call[init_args["output_state"]]);
  return rt::none();
}

py::object identity_reducer(const rt::Call& call) { return rt::borrow(call[reducer_args["results"]].ptr()); }

// One merged input: its name, its value, and whether the items take its elements one by one.
struct Input {
  py::object name;
  py::object value;
  bool split;
};

bool is_list_input(py::handle value) {
  return rt::isinstance(value, rt::builtin_type(PyList_Type)) ||
         rt::isinstance(value, rt::builtin_type(PyTuple_Type));
}

// `value[index]`; an exact list or tuple is read in place while the index is inside it.
py::object element(py::handle value, Py_ssize_t index) {
  PyObject* sequence = value.ptr();
  if (PyTuple_CheckExact(sequence) && index < PyTuple_GET_SIZE(sequence)) {
    return rt::borrow(PyTuple_GET_ITEM(sequence, index));
  }
  if (PyList_CheckExact(sequence) && index < PyList_GET_SIZE(sequence)) {
    return rt::borrow(PyList_GET_ITEM(sequence, index));
  }
  py::object position = rt::steal(PyLong_FromSsize_t(index));
  return rt::getitem(value, position);
}

// The one length all split inputs share; raises the value error that lists every length when
// they differ.
Py_ssize_t common_length(const std::vector<Input>& inputs) {
  std::vector<Py_ssize_t> lengths;
  for (const Input& input : inputs) {
    if (!input.split) continue;
    Py_ssize_t length = PyObject_Length(input.value.ptr());
    if (length < 0) throw py::error_already_set();
    lengths.push_back(length);
  }
  if (std::adjacent_find(lengths.begin(), lengths.end(), std::not_equal_to<>()) != lengths.end()) {
    py::list printed;
    for (Py_ssize_t length : lengths) printed.append(py::int_(length));
    rt::raise(PyExc_ValueError, rt::concat(py::str("All iterable inputs must have the same length. Found lengths: "),
                                           rt::printed_list(printed)));
  }
  return lengths.front();
}

// Every item map starts as a copy of one map of all inputs in their order, whose split entries
// hold None until the item's elements replace them: copying a small dict costs a fraction of
// filling a new one, and replacing an entry keeps its place. The placeholders keep the copies
// out of the collector's sight unless a value needs it, as a map filled anew would be.
py::object prepare_items(const rt::Call& call) {
  py::object merged = rt::call_method(call.self(), names::_prepare_mapped_inputs, call[state_and_config["state"]],
                                      call[state_and_config["config"]]);
  std::vector<Input> inputs;
  bool any_split = false;
  rt::for_each_item(merged, [&](py::handle name, py::handle value) {
    bool split = is_list_input(value);
    any_split = any_split || split;
    inputs.push_back({rt::borrow(name.ptr()), rt::borrow(value.ptr()), split});
  });
  if (!any_split) {
    py::list single;
    single.append(merged);
    return single;
  }
  Py_ssize_t length = common_length(inputs);
  py::dict shape;
  for (const Input& input : inputs) rt::setitem(shape, input.name, input.split ? rt::none() : input.value);
  py::object items = rt::steal(PyList_New(length));
  for (Py_ssize_t index = 0; index < length; ++index) {
    py::object item = rt::steal(PyDict_Copy(shape.ptr()));
    for (const Input& input : inputs) {
      if (!input.split) continue;
      if (PyDict_SetItem(item.ptr(), input.name.ptr(), element(input.value, index).ptr()) < 0) {
        throw py::error_already_set();
      }
    }
    PyList_SET_ITEM(items.ptr(), index, item.release().ptr());
  }
  return items;
}

// What `_apply_map` awaits: the component's run on the item's entries, or the map function's call
// on the item, awaited when it gives a coroutine.
rt::PythonAwait map_run(const rt::Call& call) {
  py::handle item = call[item_args["input_item"]];
  py::object map_func = rt::getattr(call.self(), names::map_func);
  if (rt::isinstance(map_func, call.global(names::Component))) {
    return rt::PythonAwait(rt::call_method_with_keywords(map_func, names::run, item));
  }
  return rt::call_and_await(map_func, item);
}

rt::Task apply_map(rt::Call call) { co_return co_await map_run(call); }

// One `_apply_map` coroutine per item map, all made before any of them runs, in the tuple that
// `gather` takes.
py::object map_calls(py::handle self, py::handle items) {
  py::object sequence = rt::steal(PySequence_Tuple(items.ptr()));
  Py_ssize_t count = PyTuple_GET_SIZE(sequence.ptr());
  py::object calls = rt::steal(PyTuple_New(count));
  for (Py_ssize_t index = 0; index < count; ++index) {
    py::handle item = PyTuple_GET_ITEM(sequence.ptr(), index);
    PyTuple_SET_ITEM(calls.ptr(), index, rt::call_method(self, names::_apply_map, item).release().ptr());
  }
  return calls;
}

py::object item_maps(const rt::Call& call) {
  return rt::call_method(call.self(), names::_prepare_mapped_inputs_for_each_item, call[state_and_config["state"]],
                         call[state_and_config["config"]]);
}

// The reducer's call on the results, awaited when it gives a coroutine; the results go with it.
rt::PythonAwait reduction(py::handle self, py::handle results) {
  return rt::call_and_await(rt::getattr(self, names::reduce_func), results);
}

// Each await's inputs are made in a statement of their own, so that none of them is left in the
// frame while it waits.
rt::Task execute(rt::Call call) {
  py::handle self = call.self();
  try {
    py::object gathering = gather(call, map_calls(self, item_maps(call)));
    rt::PythonAwait reducing = reduction(self, co_await std::move(gathering));
    py::object reduced = co_await std::move(reducing);
    py::dict update;
    rt::setitem(update, rt::getattr(self, names::output_state), reduced);
    co_return update;
  } catch (const py::error_already_set& error) {
    rethrow_step_error(error, "Error executing MapReduceStep ", self);
  }
}

}  // namespace

void load_map_reduce_step(rt::Module& module) {
  module.set_doc("A pipeline step that maps a function over list inputs and reduces the results.");
  module.import_module("asyncio");
  module.import_from("typing", {"Any", "Callable"});
  module.import_from("vorn_core.schema", {"Component"});
  module.import_from("langchain_core.runnables", {"RunnableConfig"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.utils.has_inputs_mixin", {"HasInputsMixin"});

  py::object none = py::none();
  py::object any = module.get("Any");
  py::object str = str_annotation();
  py::object state = state_annotation();
  py::object callable = module.get("Callable");
  py::object list_of_any = rt::subscript(rt::builtin_type(PyList_Type), any);
  py::object map_type = rt::union_of(module.get("Component"),
                                     rt::subscript(callable, py::make_tuple(py::make_tuple(state), any)));
  py::object reduce_type = rt::subscript(callable, py::make_tuple(py::make_tuple(list_of_any), any));
  // A default made once, as a lambda in the class body is, and shared by every step.
  // A default made once, as a lambda in the class body is, and shared by every step.
  py::object identity = module.function({.name = "<lambda>",
                                         .qualname = "MapReduceStep.<lambda>",
                                         .signature = reducer_args,
                                         .body = identity_reducer});
  std::vector<rt::Named> state_and_config_annotations{{"state", state}, {"config", module.get("RunnableConfig")}};
  module
      .define_class("MapReduceStep", {module.get("BasePipelineStep"), module.get("HasInputsMixin")},
                    "A step that maps a function or component over list inputs and reduces the results.\n\n"
                    "Inputs whose values are lists or tuples are split element by element into item "
                    "maps, every other input is repeated in each item map; the map calls run "
                    "concurrently, and the list of their results, in item order, is reduced to the "
                    "value stored under the output state key.")
      .method({.name = "__init__",
               .signature = init_args,
               .defaults = {{"reduce_func", identity}, {"runtime_config_map", none}, {"fixed_args", none}},
               .annotations = {{"name", str},
                               {"input_state_map", key_map_annotation()},
                               {"output_state", str},
                               {"map_func", map_type},
                               {"reduce_func", reduce_type},
                               {"runtime_config_map", rt::union_of(key_map_annotation(), none)},
                               {"fixed_args", rt::union_of(state, none)}},
               .body = init,
               .doc = "Initializes the step with its input maps, output key, map function and reducer.",
               .return_annotation = none})
      .method({.name = "execute",
               .signature = state_and_config,
               .annotations = state_and_config_annotations,
               .coroutine_body = execute,
               .doc = "Maps over the item maps concurrently and returns the reduced result under the "
                      "output state key.",
               .return_annotation = state})
      .method({.name = "_apply_map",
               .signature = item_args,
               .annotations = {{"input_item", state}},
               .coroutine_body = apply_map,
               .doc = "Runs the map function or component on one item map and returns its result.",
               .return_annotation = any})
      .method({.name = "_prepare_mapped_inputs_for_each_item",
               .signature = state_and_config,
               .annotations = state_and_config_annotations,
               .body = prepare_items,
               .doc = "Returns one item map per element of the list inputs, which must all have the "
                      "same length.",
               .return_annotation = rt::subscript(rt::builtin_type(PyList_Type), state)})
      .build();
}

}  // namespace vorn::steps
