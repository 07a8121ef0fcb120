// Raising, wrapping and reporting Python errors from C++.
#pragma once

#include "runtime/python.hpp"

#include <cstdint>

namespace vorn::rt {

// Raises `type(message)` as a C++ exception that the native call boundary hands back to Python.
[[noreturn]] void raise(PyObject* type, py::handle message);
[[noreturn]] void raise(PyObject* type, const char* message);

// Whether `error` would be caught by `except Exception`.
inline bool is_ordinary(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

// Makes a caught error the exception being handled for as long as the scope lives, as the
// `except` clause that caught it would: an error raised meanwhile, by native code or by the
// Python code it calls, takes it as its __context__, and sys.exc_info() shows it. A C++ catch
// block sets none of this, so every handler that does more than rethrow opens one first. What was
// handled before comes back when the scope ends, however it ends.
//
// The scope works on the exception state that is innermost when it begins, the thread's or a
// native coroutine's own, and gives back exactly what that state held: the host's
// PyErr_GetHandledException reads the innermost exception handled anywhere, and putting that back
// would copy an outer handler's exception into a state that had none. A scope of a coroutine body
// thus stays with the coroutine while it waits.
class Handling {
 public:
  explicit Handling(const py::error_already_set& error);
  ~Handling();
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  _PyErr_StackItem* state_;
  PyObject* previous_;
};

// Raises RuntimeError(message) with `error` as its cause and context, as `raise ... from error`.
[[noreturn]] void raise_wrapping(const py::error_already_set& error, py::handle message);

// The error handling of `except Exception as error: raise RuntimeError(message()) from error`:
// errors of the Exception family come back wrapped, with the message made while the error is
// being handled; everything else (cancellation, interrupts, exit requests, GeneratorExit) is
// rethrown untouched, and no message made for it, as the clause does not run.
template <class Message>
[[noreturn]] void rethrow_wrapped(const py::error_already_set& error, Message&& message) {
  if (!is_ordinary(error)) throw error;
  Handling handling(error);
  raise_wrapping(error, message());
}

// The host's printed form of a list, as repr() gives it: "['a', 'b']".
py::str printed_list(py::handle list);

// Where native code stands in the source, as far as Python is told: the file name and first line
// of every native function's __code__, and the place of a warning attributed to a native function.
// A name in angle brackets is one that linecache never tries to read.
inline constexpr const char* kNativeFilename = "<native>";
inline constexpr int kNativeLine = 1;

// Issues `message` through `warn_function` (the module's `warn` global: the host's warnings.warn or
// a replacement) where a Python implementation calling it with `python_stacklevel` would point.
//
// The host's warnings count Python frames only, and native code has none. Where the Python
// implementation's stacklevel lands on a Python frame (the code that called the library), one
// level less reaches it: the host's warn is called with `python_stacklevel - 1`. Where it lands
// on a function of the library, which would be a Python frame of that implementation,
// `library_frame` gives the globals of that function's module, and the warning is issued as the
// host's warn issues one from a frame of that module: category UserWarning (or the message's own
// class), the module's `__name__`, its `__warningregistry__` (made when missing) and the place
// kNativeFilename, kNativeLine, so that the host's filters by module and the module's registry
// decide as they would for the Python implementation.
//
// A replacement of the host's warn (a patched module global) is always called as
// `warn_function(message, stacklevel=python_stacklevel - 1)`: it decides for itself where its
// warning points.
void warn(py::handle warn_function, py::handle message, int python_stacklevel, py::handle library_frame = {});

// The native function that is calling out, for as long as the scope lives, as a Python frame of
// the same function would stand below its callee: code reached from it with no Python frame
// entered in between, that warns with stacklevel 2 about its caller (a constructor's warning, for
// the builder that called the class), attributes the warning to this function's module (see
// warn). A native function opens one over a call whose callee may warn about its caller; an open
// scope whose Python frame is no longer the current one (the callee is a Python method, or what
// it calls) names no caller, since that Python frame is the caller. Only in plain function bodies,
// never across a co_await: scopes nest on the thread's stack.
class NativeCaller {
 public:
  explicit NativeCaller(py::handle globals);
  ~NativeCaller();
  NativeCaller(const NativeCaller&) = delete;
  NativeCaller& operator=(const NativeCaller&) = delete;

  // The module globals of the native function that called the code running now, when the
  // innermost open scope began in the Python frame that is current now; unset when a Python
  // frame is the caller.
  static py::handle direct();

 private:
  PyObject* globals_;
  const void* frame_;
  NativeCaller* outer_;
};

// Whether the current thread's C stack is within a safe margin of its end. The interpreter
// counts levels, not bytes, and a native level takes C stack where a Python-to-Python call takes
// none: with the limit raised, or on a thread with a small stack, the stack would run out before
// the count does. The bound is found once per thread; the check is then a load and a compare.
namespace detail {
// The lowest address a check lets native code reach on this thread; 0 until its first check.
// Initial-exec TLS reads as one load from the thread pointer, where the default model of a shared
// object calls __tls_get_addr on every check.
[[gnu::tls_model("initial-exec")]] inline thread_local std::uintptr_t stack_floor = 0;
std::uintptr_t find_stack_floor() noexcept;
}  // namespace detail

inline bool stack_exhausted() noexcept {
  std::uintptr_t floor = detail::stack_floor;
  if (floor == 0) floor = detail::stack_floor = detail::find_stack_floor();
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor;
}

// One level of the host's recursion limit, taken for as long as the guard lives. Native code
// that can recur through Python calls holds one per call, as a Python frame holds one, so that
// nesting too deep ends in the host's RecursionError ("maximum recursion depth exceeded") rather
// than in an overflow of the C stack, and the level is given back however the call ends. Near the
// end of the C stack it raises the same error, whatever the count.
class RecursionGuard {
 public:
  // The host's own counter, taken as the interpreter's inline check takes it: through
  // Py_EnterRecursiveCall every native call would pay two calls into the interpreter's library.
  // At the limit that function decides, so the error and the headroom for handling it are the
  // host's.
  RecursionGuard() : thread_(_PyThreadState_UncheckedGet()) {
    if (thread_->recursion_remaining-- > 0 && !stack_exhausted()) return;
    ++thread_->recursion_remaining;
    if (!take_level_at_limit()) thread_ = nullptr;
  }
  ~RecursionGuard() {
    if (thread_) ++thread_->recursion_remaining;
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;

  // False, with the RecursionError set, when the limit was reached and no level was taken.
  explicit operator bool() const { return thread_ != nullptr; }

 private:
  static bool take_level_at_limit();

  PyThreadState* thread_;
};

// Sets the Python error indicator from the C++ exception being handled. Called in catch blocks
// of the native call boundary only.
void restore_current_exception() noexcept;

}  // namespace vorn::rt
