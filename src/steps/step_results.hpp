// What the steps that take inputs share: the run's event emitter, and turning a result into the
// partial state update their output keys ask for.
#pragma once

#include "runtime/python.hpp"

namespace vorn::steps {

// The output keys a step keeps: a list as given, the very object, so that later changes its
// owner makes reach the step; any other value, a text or a tuple alike, as the one key of a
// new list.
inline py::object output_keys(py::handle output_state) {
  if (PyList_Check(output_state.ptr())) return rt::borrow(output_state.ptr());
  py::list keys;
  keys.append(output_state);
  return keys;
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

// The value under "event_emitter" in the state overlaid by the configuration's "configurable"
// mapping, so that the configuration's value wins; unset when neither holds the key. Looking
// in the two places saves copying the whole state into a merged map on every run.
inline py::object event_emitter_entry(py::handle state, py::handle config) {
  static const rt::Name configurable("configurable");
  static const rt::Name event_emitter("event_emitter");
  py::object overrides = rt::getitem(config, configurable);
  if (rt::contains(overrides, event_emitter)) return rt::getitem(overrides, event_emitter);
  if (rt::contains(state, event_emitter)) return rt::getitem(state, event_emitter);
  return {};
}

}  // namespace vorn::steps
