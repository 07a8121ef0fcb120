// What the steps that take inputs share: input maps over state keys, the run's event emitter,
// and turning a result into the partial state update their output keys ask for.
#pragma once

#include "names.hpp"
#include "runtime/python.hpp"

namespace vorn::steps {

// Every state key maps to itself, in the order of its first appearance.
inline py::dict identity_map(py::handle keys) {
  py::dict map;
  for (py::handle key : keys) rt::setitem(map, key, key);
  return map;
}

// The output keys a step keeps: a list as given, the very object, so that later changes its
// owner makes reach the step; any other value, a text or a tuple alike, as the one key of a
// new list.
inline py::object output_keys(py::handle output_state) {
  if (PyList_Check(output_state.ptr())) return rt::borrow(output_state.ptr());
  return rt::list_of(output_state);
}

inline bool is_list_or_tuple(py::handle value) {
  return PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr());
}

// The update that stores `result` under `output_state`: no update without keys (None); the
// whole result under a single key; otherwise the keys paired in order with the items of the
// result, as zip pairs them, so that surplus keys or items are dropped and no item is drawn
// beyond the last key. A result that cannot be iterated fails even against no keys at all.
inline py::object output_update(py::handle output_state, py::handle result) {
  if (output_state.is_none()) return rt::none();
  Py_ssize_t count = PyObject_Length(output_state.ptr());
  if (count < 0) throw py::error_already_set();
  py::dict update;
  if (count == 1) {
    rt::setitem(update, rt::steal(PySequence_GetItem(output_state.ptr(), 0)), result);
    return update;
  }
  if (PyList_CheckExact(output_state.ptr()) && is_list_or_tuple(result)) {
    // Read in place, as their iterators would read them, without making the iterators.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(output_state.ptr()) &&
                           i < PySequence_Fast_GET_SIZE(result.ptr());
         ++i) {
      py::object key = rt::borrow(PySequence_Fast_GET_ITEM(output_state.ptr(), i));
      py::object item = rt::borrow(PySequence_Fast_GET_ITEM(result.ptr(), i));
      rt::setitem(update, key, item);
    }
    return update;
  }
  py::object keys = rt::steal(PyObject_GetIter(output_state.ptr()));
  py::object items = rt::steal(PyObject_GetIter(result.ptr()));
  while (PyObject* key = PyIter_Next(keys.ptr())) {
    py::object held_key = rt::steal(key);
    PyObject* item = PyIter_Next(items.ptr());
    if (item == nullptr) break;
    rt::setitem(update, held_key, rt::steal(item));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return update;
}

// `merged.update(mapping)` as the `**mapping` of a dict display does it, with the same
// TypeError for a value that is no mapping.
inline void merge_mapping(py::handle merged, py::handle mapping) {
  if (PyDict_Update(merged.ptr(), mapping.ptr()) == 0) return;
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(mapping.ptr())->tp_name);
  }
  throw py::error_already_set();
}

// The value under "event_emitter" in `{**state, **config["configurable"]}`, so that the
// configuration's value wins; unset when neither holds the key. For two plain dicts, looking in
// the two places gives the same answer without copying the whole state on every run; anything
// else is merged for real, so that a state or a "configurable" value that is no mapping fails,
// and one with lookups of its own is read as the merge reads it.
inline py::object event_emitter_entry(py::handle state, py::handle config) {
  py::object overrides = rt::getitem(config, names::configurable);
  if (!PyDict_CheckExact(state.ptr()) || !PyDict_CheckExact(overrides.ptr())) {
    py::dict merged;
    merge_mapping(merged, state);
    merge_mapping(merged, overrides);
    return rt::contains(merged, names::event_emitter) ? rt::getitem(merged, names::event_emitter) : py::object();
  }
  if (rt::contains(overrides, names::event_emitter)) return rt::getitem(overrides, names::event_emitter);
  if (rt::contains(state, names::event_emitter)) return rt::getitem(state, names::event_emitter);
  return {};
}

}  // namespace vorn::steps
