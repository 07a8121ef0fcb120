#include "runtime/errors.hpp"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

namespace vorn::rt {

namespace {

// What a native level may still take below the last check before the next one, the host's frames
// between them included, and what raising and unwinding the error then takes. Instrumented code
// pads every frame, so the sanitizer build keeps more.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uintptr_t kStackMargin = 256 * 1024;
#else
constexpr std::uintptr_t kStackMargin = 64 * 1024;
#endif

}  // namespace

std::uintptr_t detail::find_stack_floor() noexcept {
  pthread_attr_t attributes;
  void* lowest = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstack(&attributes, &lowest, &size);
    pthread_attr_destroy(&attributes);
  }
  // A stack of unknown bounds is left to the count alone; a stack smaller than twice the margin
  // keeps half of itself for the way back.
  if (lowest == nullptr) return 1;
  return reinterpret_cast<std::uintptr_t>(lowest) + std::min(kStackMargin, size / 2);
}

bool RecursionGuard::take_level_at_limit() {
  if (stack_exhausted()) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return false;
  }
  return Py_EnterRecursiveCall("") == 0;
}

void raise(PyObject* type, py::handle message) {
  PyErr_SetObject(type, message.ptr());
  throw py::error_already_set();
}

void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw py::error_already_set();
}

Handling::Handling(const py::error_already_set& error)
    : state_(PyThreadState_Get()->exc_info), previous_(state_->exc_value) {
  PyObject* value = error.value().ptr();
  // As the interpreter does when it enters a handler, the error takes the traceback it travelled with.
  PyException_SetTraceback(value, error.trace() ? error.trace().ptr() : Py_None);
  state_->exc_value = Py_NewRef(value);
}

Handling::~Handling() {
  PyObject* handled = std::exchange(state_->exc_value, previous_);
  Py_XDECREF(handled);
}

void raise_wrapping(const py::error_already_set& error, py::handle message) {
  py::object wrapper = steal(PyObject_CallOneArg(PyExc_RuntimeError, message.ptr()));
  PyObject* cause = error.value().ptr();
  // SetCause and SetContext steal one reference each; `raise ... from` sets both.
  Py_INCREF(cause);
  PyException_SetCause(wrapper.ptr(), cause);
  Py_INCREF(cause);
  PyException_SetContext(wrapper.ptr(), cause);
  PyErr_Restore(Py_NewRef(PyExc_RuntimeError), wrapper.release().ptr(), nullptr);
  throw py::error_already_set();
}

py::str printed_list(py::handle list) {
  return py::reinterpret_steal<py::str>(steal(PyObject_Repr(list.ptr())).release());
}

namespace {

// The Python frame that runs now (the one that called the running native code), or null before
// any: the frame the host's warn with stacklevel 1 takes. Only compared, never followed.
const void* current_python_frame() { return PyThreadState_Get()->cframe->current_frame; }

thread_local NativeCaller* innermost_caller = nullptr;

// The host's own warnings.warn, the function a module's `warn` global is when nothing replaced
// it; null when the host has no `_warnings` (its warnings module then is Python code of its own,
// called like a replacement). Found on first use and kept; the GIL orders the first uses, where
// a guarded static could wait for an import that waits for the GIL.
PyObject* host_warn() {
  static PyObject* found = nullptr;
  static bool looked = false;
  if (!looked) {
    PyObject* module = PyImport_ImportModule("_warnings");
    PyObject* function = module ? PyObject_GetAttr(module, names::warn.ptr()) : nullptr;
    Py_XDECREF(module);
    if (function == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_ImportError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw py::error_already_set();
      }
      PyErr_Clear();
    }
    if (!looked) {
      found = function;
      looked = true;
    } else {
      Py_XDECREF(function);
    }
  }
  return found;
}

// What the host's warn does for a warning whose stack level lands on a frame of the module with
// `globals` (setup_context, then warn_explicit, of the host's _warnings): the module is
// `__name__` when that is a text or None and "<string>" otherwise, and the registry is
// `__warningregistry__`, made when missing; the place is the native one.
void warn_from_module(py::handle globals, py::handle message) {
  PyObject* name = PyDict_GetItemWithError(globals.ptr(), names::dunder_name.ptr());
  if (name == nullptr && PyErr_Occurred()) throw py::error_already_set();
  py::object module = name != nullptr && (name == Py_None || PyUnicode_Check(name)) ? borrow(name)
                                                                                     : py::str("<string>");
  PyObject* found = PyDict_GetItemWithError(globals.ptr(), names::dunder_warningregistry.ptr());
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  py::object registry = found != nullptr ? borrow(found) : py::dict();
  if (found == nullptr && PyDict_SetItem(globals.ptr(), names::dunder_warningregistry.ptr(), registry.ptr()) < 0) {
    throw py::error_already_set();
  }
  py::object filename = steal(PyUnicode_FromString(kNativeFilename));
  if (PyErr_WarnExplicitObject(PyExc_UserWarning, message.ptr(), filename.ptr(), kNativeLine, module.ptr(),
                               registry.ptr()) < 0) {
    throw py::error_already_set();
  }
}

}  // namespace

void warn(py::handle warn_function, py::handle message, int python_stacklevel, py::handle library_frame) {
  if (library_frame && warn_function.ptr() == host_warn()) {
    warn_from_module(library_frame, message);
    return;
  }
  call_keywords(warn_function, {message}, {{names::stacklevel, py::int_(python_stacklevel - 1)}});
}

NativeCaller::NativeCaller(py::handle globals)
    : globals_(globals.ptr()), frame_(current_python_frame()), outer_(innermost_caller) {
  innermost_caller = this;
}

NativeCaller::~NativeCaller() {
  assert(innermost_caller == this);
  innermost_caller = outer_;
}

py::handle NativeCaller::direct() {
  NativeCaller* innermost = innermost_caller;
  if (innermost == nullptr || innermost->frame_ != current_python_frame()) return {};
  return innermost->globals_;
}

void restore_current_exception() noexcept {
  try {
    throw;
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (py::builtin_exception& error) {
    error.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_SystemError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception in vorn_pipeline");
  }
}

}  // namespace vorn::rt
