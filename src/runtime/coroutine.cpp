#include "runtime/coroutine.hpp"

#include <cstring>
#include <new>

#include "runtime/errors.hpp"

namespace vorn::rt {
namespace {

PyTypeObject coroutine_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

enum class State { created, suspended, running, finished };

// A variable-size object: the arguments, one per slot of the function's signature, follow the
// fixed part, so that a coroutine of any signature is one allocation.
struct NativeCoroutine {
  PyObject_VAR_HEAD
  std::coroutine_handle<Promise> frame;
  PyObject* function;
  Py_ssize_t argument_count;
  State state;
  PyObject* weakrefs;
  _PyErr_StackItem exception_state;  // what the body handles (rt::Handling), kept while it waits
  NativeCoroutine* handed_from;  // while a close or throw is handed on to it: the one above
  PyObject* arguments[1];
};

NativeCoroutine* as_coroutine(PyObject* object) {
  return reinterpret_cast<NativeCoroutine*>(object);
}

const FunctionTemplate& definition_of(NativeCoroutine* self) {
  return *reinterpret_cast<NativeFunction*>(self->function)->definition;
}

// Releases the C++ frame and with it every local the body still holds. A handler the frame was
// waiting in gives back what it replaced as it goes; the rest of the state goes with the frame.
void destroy_frame(NativeCoroutine* self) {
  if (self->frame) std::exchange(self->frame, {}).destroy();
  Py_CLEAR(self->exception_state.exc_value);
}

void release_arguments(NativeCoroutine* self) {
  for (Py_ssize_t i = 0; i < self->argument_count; ++i) Py_CLEAR(self->arguments[i]);
  self->argument_count = 0;
}

// Nothing of the coroutine runs again: what it holds for its body goes.
void finish(NativeCoroutine* self) {
  self->state = State::finished;
  destroy_frame(self);
  release_arguments(self);
}

// Ends the coroutine with `error`, raised by its body or thrown in before the body ran. Left as it
// is, a StopIteration would read as the coroutine's return to whoever drives it; the host turns it
// into a RuntimeError chained to it, whichever way it left the coroutine.
PySendResult end_with_error(NativeCoroutine* self, py::error_already_set error) {
  finish(self);
  error.restore();
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    _PyErr_FormatFromCause(PyExc_RuntimeError, "coroutine raised StopIteration");
  }
  return PYGEN_ERROR;
}

// The iterator that `await awaitable` drives, as the interpreter's GET_AWAITABLE finds it.
PyObject* awaitable_iterator(PyObject* awaitable) {
  PyTypeObject* type = Py_TYPE(awaitable);
  if (PyCoro_CheckExact(awaitable) || type == &coroutine_type) return Py_NewRef(awaitable);
  if (type->tp_as_async == nullptr || type->tp_as_async->am_await == nullptr) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 type->tp_name);
    return nullptr;
  }
  PyObject* iterator = type->tp_as_async->am_await(awaitable);
  if (iterator == nullptr) return nullptr;
  if (PyCoro_CheckExact(iterator) || Py_TYPE(iterator) == &coroutine_type) {
    Py_DECREF(iterator);
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    return nullptr;
  }
  if (!PyIter_Check(iterator)) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                 Py_TYPE(iterator)->tp_name);
    Py_DECREF(iterator);
    return nullptr;
  }
  return iterator;
}

// While the coroutine runs its body, or hands a send on to the iterator it awaits, its own
// exception state is the thread's innermost, as a Python coroutine's is: what the body handles
// stays with the coroutine while it waits, out of sight of whoever drives it, and is back when it
// resumes, while what the driver handles shows through when the body handles nothing.
class OwnExceptionState {
 public:
  explicit OwnExceptionState(NativeCoroutine* self)
      : thread_(PyThreadState_Get()), state_(&self->exception_state) {
    state_->previous_item = thread_->exc_info;
    thread_->exc_info = state_;
  }
  ~OwnExceptionState() {
    thread_->exc_info = std::exchange(state_->previous_item, nullptr);
  }
  OwnExceptionState(const OwnExceptionState&) = delete;
  OwnExceptionState& operator=(const OwnExceptionState&) = delete;

 private:
  PyThreadState* thread_;
  _PyErr_StackItem* state_;
};

// Marks the coroutine as running while a call is handed on to the iterator it awaits, as the
// host marks its own: a call back into the coroutine from there then fails with "coroutine
// already executing" instead of finishing the frame under the outer call.
class Forwarding {
 public:
  explicit Forwarding(NativeCoroutine* self) : self_(self) { self_->state = State::running; }
  ~Forwarding() { self_->state = State::suspended; }
  Forwarding(const Forwarding&) = delete;
  Forwarding& operator=(const Forwarding&) = delete;

 private:
  NativeCoroutine* self_;
};

// Runs the body until it suspends on an awaitable that yielded, or ends.
PySendResult resume_body(NativeCoroutine* self, PyObject** result) {
  Promise& promise = self->frame.promise();
  self->state = State::running;
  {
    OwnExceptionState own(self);
    self->frame.resume();
  }
  if (!self->frame.done()) {
    self->state = State::suspended;
    *result = promise.yielded.release().ptr();
    return PYGEN_NEXT;
  }
  if (promise.error) return end_with_error(self, std::move(*promise.error));
  *result = promise.result ? promise.result.release().ptr() : Py_NewRef(Py_None);
  finish(self);
  return PYGEN_RETURN;
}

// Hands what the awaited iterator finished with to the body and lets the body go on.
PySendResult deliver_and_resume(NativeCoroutine* self, PySendResult outcome, PyObject* value,
                                PyObject** result) {
  Promise& promise = self->frame.promise();
  promise.awaiting = py::object();
  if (outcome == PYGEN_RETURN) {
    promise.delivered = py::reinterpret_steal<py::object>(value);
  } else {
    promise.delivered_error.emplace();
  }
  return resume_body(self, result);
}

// A send takes a level of the host's recursion limit while it runs the body or hands on to what
// the coroutine awaits, as resuming a Python coroutine's frame does: coroutines awaiting each
// other hand each send on, on the C stack, as the host's do, one frame each.
PySendResult coroutine_send(PyObject* object, PyObject* value, PyObject** result) {
  NativeCoroutine* self = as_coroutine(object);
  switch (self->state) {
    case State::finished:
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return PYGEN_ERROR;
    case State::running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return PYGEN_ERROR;
    case State::created:
      if (value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      break;
    case State::suspended:
      break;
  }
  RecursionGuard level;
  if (!level) return PYGEN_ERROR;
  if (self->state == State::created) return resume_body(self, result);
  PyObject* out = nullptr;
  PySendResult outcome;
  {
    Forwarding forwarding(self);
    OwnExceptionState own(self);
    outcome = PyIter_Send(self->frame.promise().awaiting.ptr(), value, &out);
  }
  if (outcome == PYGEN_NEXT) {
    *result = out;
    return PYGEN_NEXT;
  }
  return deliver_and_resume(self, outcome, out, result);
}

// Python-level results of a step: a yielded value, or StopIteration carrying the return value.
PyObject* as_iteration_result(PySendResult outcome, PyObject* result) {
  if (outcome == PYGEN_RETURN) {
    _PyGen_SetStopIterationValue(result);
    Py_DECREF(result);
    return nullptr;
  }
  return outcome == PYGEN_NEXT ? result : nullptr;
}

PyObject* coroutine_send_method(PyObject* self, PyObject* value) {
  PyObject* result = nullptr;
  PySendResult outcome = coroutine_send(self, value, &result);  // sets result: call it first
  return as_iteration_result(outcome, result);
}

PyObject* coroutine_iternext(PyObject* self) {
  PyObject* result = nullptr;
  PySendResult outcome = coroutine_send(self, Py_None, &result);
  if (outcome == PYGEN_RETURN && result == Py_None) {
    Py_DECREF(result);
    return nullptr;  // plain exhaustion: StopIteration without a value
  }
  return as_iteration_result(outcome, result);
}

// 1 and the attribute, 0 when it is absent, -1 with an error set when the lookup failed.
int optional_attribute(PyObject* object, const char* name, PyObject** value) {
  *value = PyObject_GetAttrString(object, name);
  if (*value != nullptr) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

// What the host does with an exception thrown into a coroutine (or the GeneratorExit of a close):
// raised in a body that waits inside a handler, it takes the handled exception as its context.
void chain_to_handled(NativeCoroutine* self) {
  PyObject* handled = self->exception_state.exc_value;
  if (handled == nullptr || handled == Py_None) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Raised again while the coroutine's state is innermost, it is chained as the host chains it.
  OwnExceptionState own(self);
  PyErr_SetObject(type, value);
  Py_DECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

// Lets the body go on from its co_await with what the iterator it awaited finished with (a return
// value, or the error in the error indicator), or with the exception in the indicator thrown in:
// for a throw or a close. Only the body's run holds a level of the recursion limit, as only the
// frame's run does when the host resumes a coroutine to throw into it. Refused the level, or
// within the margin of the C stack's end, the coroutine ends with the RecursionError without
// running its body, its frame destroyed, as the host clears a frame it refuses to run.
PyObject* resume_for_throw(NativeCoroutine* self, PySendResult outcome, PyObject* value) {
  RecursionGuard level;
  if (!level) {
    Py_XDECREF(value);
    end_with_error(self, py::error_already_set());
    return nullptr;
  }
  if (outcome == PYGEN_ERROR) chain_to_handled(self);
  PyObject* result = nullptr;
  PySendResult resumed = deliver_and_resume(self, outcome, value, &result);
  return as_iteration_result(resumed, result);
}

// Lets the body go on with the exception in the error indicator, thrown in, raised at its
// co_await.
PyObject* resume_with_error(NativeCoroutine* self) { return resume_for_throw(self, PYGEN_ERROR, nullptr); }

// Raises the exception in the error indicator inside the body, at its suspension point.
PyObject* raise_in_body(NativeCoroutine* self) {
  switch (self->state) {
    case State::finished:
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return nullptr;
    case State::created:
      // Raised before the first step: the body never runs, and the exception leaves the
      // coroutine as one raised by the body would.
      end_with_error(self, py::error_already_set());
      return nullptr;
    case State::running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return nullptr;
    case State::suspended:
      break;
  }
  return resume_with_error(self);
}

PyObject* coroutine_throw(PyObject* object, PyObject* const* args, Py_ssize_t nargs);
PyObject* coroutine_close(PyObject* object, PyObject*);

// The C functions behind the close and throw methods of the host's coroutines and generators,
// which the host's `yield from` and `await` call directly for its own kinds: handed on to them
// so, a close or a throw takes no level of the recursion limit for a method call. Found when the
// type is readied; a method the host's table lacks is called as any other.
struct HostMethods {
  PyCFunction close = nullptr;
  _PyCFunctionFast throw_ = nullptr;
};
HostMethods host_coroutine_methods;
HostMethods host_generator_methods;

HostMethods find_host_methods(PyTypeObject* type) {
  HostMethods found;
  for (PyMethodDef* method = type->tp_methods; method != nullptr && method->ml_name != nullptr; ++method) {
    if (std::strcmp(method->ml_name, "close") == 0 && method->ml_flags == METH_NOARGS) {
      found.close = method->ml_meth;
    } else if (std::strcmp(method->ml_name, "throw") == 0 && method->ml_flags == METH_FASTCALL) {
      found.throw_ = reinterpret_cast<_PyCFunctionFast>(reinterpret_cast<void (*)()>(method->ml_meth));
    }
  }
  return found;
}

const HostMethods* host_methods_of(PyObject* iterator) {
  if (PyCoro_CheckExact(iterator)) return &host_coroutine_methods;
  if (PyGen_CheckExact(iterator)) return &host_generator_methods;
  return nullptr;
}

enum class HandOn { close, throw_ };

// Hands a close, or a throw of `args`, on to the awaited iterator, as `yield from` does: a native
// coroutine's or the host's own close or throw called directly, another iterator's method looked
// up and called. 1 with the outcome (NULL with an error set when it failed), 0 when the iterator
// has no such method, -1 with an error set when looking the method up failed.
//
// What is not a native coroutine may hand the call on into native coroutines again on the C stack
// (a Python coroutine awaiting one does), so within the margin of the stack's end the call fails
// with RecursionError before it is made, as the recursion guard fails a call there. A native
// coroutine handed on to here is never suspended, and hands nothing on (see hand_down).
int hand_on(PyObject* awaited, HandOn what, PyObject* const* args, Py_ssize_t nargs, PyObject** outcome) {
  if (Py_TYPE(awaited) == &coroutine_type) {
    *outcome = what == HandOn::close ? coroutine_close(awaited, nullptr) : coroutine_throw(awaited, args, nargs);
    return 1;
  }
  const HostMethods* host = host_methods_of(awaited);
  PyObject* method = nullptr;
  if (host == nullptr || (what == HandOn::close ? host->close == nullptr : host->throw_ == nullptr)) {
    int found = optional_attribute(awaited, what == HandOn::close ? "close" : "throw", &method);
    if (found <= 0) return found;
  }
  if (stack_exhausted()) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    *outcome = nullptr;
  } else if (method != nullptr) {
    *outcome = PyObject_Vectorcall(method, args, nargs, nullptr);
  } else if (what == HandOn::close) {
    *outcome = host->close(awaited, nullptr);
  } else {
    *outcome = host->throw_(awaited, args, nargs);
  }
  Py_XDECREF(method);
  return 1;
}

// Closes the awaited iterator; -1 with an error set when closing it failed, which the body
// then receives in place of GeneratorExit.
int close_awaited(NativeCoroutine* self) {
  PyObject* outcome = nullptr;
  int found;
  {
    Forwarding forwarding(self);
    found = hand_on(self->frame.promise().awaiting.ptr(), HandOn::close, nullptr, 0, &outcome);
  }
  if (found <= 0) return found;
  if (outcome == nullptr) return -1;
  Py_DECREF(outcome);
  return 0;
}

// Once the awaited iterator's throw is done: what it yielded goes up, and what it finished
// with, a return value or an error, comes back to the body at its co_await.
PyObject* after_awaited_throw(NativeCoroutine* self, PyObject* outcome) {
  if (outcome != nullptr) return outcome;
  PyObject* returned = nullptr;
  if (PyErr_ExceptionMatches(PyExc_StopIteration) && _PyGen_FetchStopIterationValue(&returned) == 0) {
    return resume_for_throw(self, PYGEN_RETURN, returned);
  }
  return resume_with_error(self);
}

// Puts throw's (type, value, traceback) in the error indicator as the exception to raise, or
// sets the host's TypeError for arguments that make none; false then.
bool set_thrown_exception(PyObject* const* args, Py_ssize_t nargs) {
  PyObject* type = args[0];
  PyObject* value = nargs > 1 ? args[1] : Py_None;
  PyObject* traceback = nargs > 2 && args[2] != Py_None ? args[2] : nullptr;
  if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return false;
  }
  if (PyExceptionInstance_Check(type)) {
    if (value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return false;
    }
    value = type;
    type = reinterpret_cast<PyObject*>(Py_TYPE(type));
    traceback = traceback ? Py_NewRef(traceback) : PyException_GetTraceback(value);
  } else if (PyExceptionClass_Check(type)) {
    Py_XINCREF(traceback);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    return false;
  }
  PyErr_Restore(Py_NewRef(type), Py_NewRef(value), traceback);
  return true;
}

// The thrown exception raised in the body at its suspension point, or refused as the state
// demands when the body is not suspended.
PyObject* throw_in_body(NativeCoroutine* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!set_thrown_exception(args, nargs)) return nullptr;
  return raise_in_body(self);
}

// A close or a throw goes down a chain of suspended native coroutines, each awaiting the next, in
// a loop, and comes back up it in another: the host hands them on between its own coroutines in
// C without a level of the recursion limit each, and a loop takes no C stack per coroutine either,
// so a chain of any length is closed on any stack, and freeing one is flat (each coroutine's
// body, inner ones first, has ended before the one awaiting it lets go of it).
//
// Goes down from `self` to the first coroutine that awaits no suspended native coroutine and
// returns it; each coroutine on the way is marked as running while it hands on, as the host
// marks its own, and the one it hands on to keeps the way back.
NativeCoroutine* hand_down(NativeCoroutine* self) {
  NativeCoroutine* level = self;
  for (;;) {
    PyObject* awaited = level->frame.promise().awaiting.ptr();
    if (Py_TYPE(awaited) != &coroutine_type) return level;
    NativeCoroutine* inner = as_coroutine(awaited);
    if (inner->state != State::suspended) return level;
    level->state = State::running;
    inner->handed_from = level;
    level = inner;
  }
}

// One step back up from `level`: the coroutine that handed on to it is done handing on. Each
// coroutine of the chain is kept alive by the one above it, which cannot let go of it while it
// runs.
NativeCoroutine* hand_back(NativeCoroutine* level) {
  NativeCoroutine* outer = std::exchange(level->handed_from, nullptr);
  outer->state = State::suspended;
  return outer;
}

// Closes a suspended coroutine's body once what it awaits is closed: GeneratorExit raised at its
// co_await, or the error that closing what it awaits failed with in its place.
PyObject* close_body(NativeCoroutine* self, bool awaited_failed) {
  if (!awaited_failed) PyErr_SetNone(PyExc_GeneratorExit);
  PyObject* yielded = resume_with_error(self);
  if (yielded != nullptr) {
    Py_DECREF(yielded);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

// The close of a suspended coroutine: the chain below it closed from the innermost coroutine up,
// each body receiving what closing the one it awaits ended with.
PyObject* close_suspended(NativeCoroutine* self) {
  NativeCoroutine* level = hand_down(self);
  PyObject* closed = close_body(level, close_awaited(level) < 0);
  while (level != self) {
    level = hand_back(level);
    bool failed = closed == nullptr;
    Py_XDECREF(closed);
    closed = close_body(level, failed);
  }
  return closed;
}

// The throw of a suspended coroutine, as the host's: handed on down the chain, and into the
// innermost coroutine's awaited iterator as it was given (GeneratorExit closes the iterator
// instead), raised in a body only where the iterator has no throw or has finished; what comes
// out of each coroutine goes to the one awaiting it.
PyObject* throw_suspended(NativeCoroutine* self, PyObject* const* args, Py_ssize_t nargs) {
  if (PyErr_GivenExceptionMatches(args[0], PyExc_GeneratorExit)) {
    if (close_awaited(self) < 0) return raise_in_body(self);
    return throw_in_body(self, args, nargs);
  }
  NativeCoroutine* level = hand_down(self);
  PyObject* outcome = nullptr;
  int found;
  {
    Forwarding forwarding(level);
    found = hand_on(level->frame.promise().awaiting.ptr(), HandOn::throw_, args, nargs, &outcome);
  }
  if (found > 0) {
    outcome = after_awaited_throw(level, outcome);
  } else if (found == 0) {
    outcome = throw_in_body(level, args, nargs);
  }
  while (level != self) {
    level = hand_back(level);
    outcome = after_awaited_throw(level, outcome);
  }
  return outcome;
}

PyObject* coroutine_throw(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  if (!_PyArg_CheckPositional("throw", nargs, 1, 3)) return nullptr;
  NativeCoroutine* self = as_coroutine(object);
  if (self->state != State::suspended) return throw_in_body(self, args, nargs);
  return throw_suspended(self, args, nargs);
}

PyObject* coroutine_close(PyObject* object, PyObject*) {
  NativeCoroutine* self = as_coroutine(object);
  switch (self->state) {
    case State::created:
    case State::finished:
      finish(self);
      Py_RETURN_NONE;
    case State::running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return nullptr;
    case State::suspended:
      break;
  }
  return close_suspended(self);
}

PyObject* coroutine_await(PyObject* self) { return Py_NewRef(self); }

PyObject* coroutine_await_method(PyObject* self, PyObject*) { return Py_NewRef(self); }

// A coroutine dropped half-way is closed, as Python closes its own; one never awaited warns.
void coroutine_finalize(PyObject* object) {
  NativeCoroutine* self = as_coroutine(object);
  if (self->state == State::finished) return;  // the common case: nothing to do or to save
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (self->state == State::created) {
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                         definition_of(self).qualname_.ptr()) < 0) {
      PyErr_WriteUnraisable(object);
    }
  } else if (self->state == State::suspended) {
    PyObject* closed = coroutine_close(object, nullptr);
    if (closed == nullptr) {
      PyErr_WriteUnraisable(object);
    } else {
      Py_DECREF(closed);
    }
  }
  PyErr_Restore(type, value, traceback);
}

int coroutine_traverse(PyObject* object, visitproc visit, void* arg) {
  NativeCoroutine* self = as_coroutine(object);
  Py_VISIT(self->function);
  for (Py_ssize_t i = 0; i < self->argument_count; ++i) Py_VISIT(self->arguments[i]);
  if (self->frame) {
    Promise& promise = self->frame.promise();
    Py_VISIT(promise.awaiting.ptr());
    Py_VISIT(promise.yielded.ptr());
    Py_VISIT(promise.delivered.ptr());
    Py_VISIT(self->exception_state.exc_value);
    return promise.visit_held(visit, arg);
  }
  return 0;
}

// Only reached for a coroutine in unreachable garbage, after finalization has closed it.
int coroutine_clear(PyObject* object) {
  NativeCoroutine* self = as_coroutine(object);
  if (self->state != State::running) {
    destroy_frame(self);
    release_arguments(self);
  }
  return 0;
}

void release_coroutine(NativeCoroutine* self) {
  PyObject* object = reinterpret_cast<PyObject*>(self);
  if (self->state != State::finished) {
    // The finalizer may resurrect the object, which must then be tracked again.
    PyObject_GC_Track(object);
    if (PyObject_CallFinalizerFromDealloc(object) < 0) return;  // resurrected
    PyObject_GC_UnTrack(object);
  }
  if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(object);
  destroy_frame(self);
  release_arguments(self);
  Py_CLEAR(self->function);
  Py_TYPE(object)->tp_free(object);
}

// Coroutines that hold each other (a chain of coroutines never started, each one's argument the
// next) are freed as the host frees deep containers: past a depth of nested deallocations, the
// trashcan puts a coroutine aside, untracked, and frees it once the outermost one is done, so
// that freeing a chain takes bounded C stack.
void coroutine_dealloc(PyObject* object) {
  PyObject_GC_UnTrack(object);
  Py_TRASHCAN_BEGIN(object, coroutine_dealloc)
  release_coroutine(as_coroutine(object));
  Py_TRASHCAN_END
}

PyObject* coroutine_repr(PyObject* object) {
  return PyUnicode_FromFormat("<coroutine object %U at %p>",
                              definition_of(as_coroutine(object)).qualname_.ptr(), object);
}

PyObject* get_name(PyObject* self, void*) {
  return Py_NewRef(definition_of(as_coroutine(self)).name_.ptr());
}
PyObject* get_qualname(PyObject* self, void*) {
  return Py_NewRef(definition_of(as_coroutine(self)).qualname_.ptr());
}
PyObject* get_running(PyObject* self, void*) {
  return PyBool_FromLong(as_coroutine(self)->state == State::running);
}
PyObject* get_suspended(PyObject* self, void*) {
  return PyBool_FromLong(as_coroutine(self)->state == State::suspended);
}
PyObject* get_await(PyObject* object, void*) {
  NativeCoroutine* self = as_coroutine(object);
  if (self->state != State::suspended) Py_RETURN_NONE;
  return Py_NewRef(self->frame.promise().awaiting.ptr());
}
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_code(PyObject* self, void*) {
  PyObject* code = definition_of(as_coroutine(self)).code();
  return code ? Py_NewRef(code) : nullptr;
}

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send_method, METH_O, "send(arg) -> send 'arg' into coroutine."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)),
     METH_FASTCALL, "throw(value) -> raise exception in coroutine."},
    {"close", coroutine_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__await__", coroutine_await_method, METH_NOARGS, "Return an iterator to be used in await."},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods coroutine_async = {coroutine_await, nullptr, nullptr, coroutine_send};

}  // namespace

bool PythonAwait::await_suspend(std::coroutine_handle<Promise> handle) {
  // As the host's await does, the awaitable gives way to its iterator: the awaiter lives in the
  // frame, where the cycle collector cannot see it, so it holds no reference past this point.
  PyObject* iterator = awaitable_iterator(py::object(std::move(awaitable_)).ptr());
  if (iterator == nullptr) {
    error_.emplace();
    return false;
  }
  PyObject* out = nullptr;
  PySendResult outcome = PyIter_Send(iterator, Py_None, &out);
  if (outcome == PYGEN_NEXT) {
    Promise& promise = handle.promise();
    promise.awaiting = py::reinterpret_steal<py::object>(iterator);
    promise.yielded = py::reinterpret_steal<py::object>(out);
    suspended_in_ = &promise;
    return true;
  }
  Py_DECREF(iterator);
  if (outcome == PYGEN_RETURN) {
    value_ = py::reinterpret_steal<py::object>(out);
  } else {
    error_.emplace();
  }
  return false;
}

py::object PythonAwait::await_resume() {
  if (suspended_in_ != nullptr) {
    if (suspended_in_->delivered_error) {
      py::error_already_set error = std::move(*suspended_in_->delivered_error);
      suspended_in_->delivered_error.reset();
      throw error;
    }
    return std::move(suspended_in_->delivered);
  }
  if (error_) throw std::move(*error_);
  return std::move(value_);
}

// Coroutine objects of the host and of this library are coroutines without asking; anything
// else is asked of `asyncio.iscoroutine` as the module has it at the time of the call.
bool is_coroutine(py::handle value) {
  if (PyCoro_CheckExact(value.ptr()) || Py_TYPE(value.ptr()) == &coroutine_type) return true;
  static PyObject* asyncio = nullptr;  // kept for the life of the process, as sys.modules keeps it
  if (asyncio == nullptr && (asyncio = PyImport_ImportModule("asyncio")) == nullptr) {
    throw py::error_already_set();
  }
  return truthy(call(getattr(asyncio, names::iscoroutine), value));
}

PythonAwait await_if_coroutine(py::object value) {
  if (is_coroutine(value)) return PythonAwait(std::move(value));
  return PythonAwait::ready(std::move(value));
}

int Promise::visit_held(visitproc visit, void* arg) const {
  for (const Held* held = held_; held != nullptr; held = held->below_) Py_VISIT(held->object_.ptr());
  return 0;
}

void Promise::unhandled_exception() noexcept {
  try {
    throw;
  } catch (py::error_already_set& caught) {
    error = std::move(caught);
  } catch (...) {
    restore_current_exception();
    error.emplace();
  }
}

PyObject* make_coroutine(NativeFunction* function, PyObject* const* arguments) {
  Py_ssize_t count = function->definition->slot_count_;
  NativeCoroutine* self = PyObject_GC_NewVar(NativeCoroutine, &coroutine_type, count);
  if (self == nullptr) return nullptr;
  new (&self->frame) std::coroutine_handle<Promise>();
  self->function = Py_NewRef(reinterpret_cast<PyObject*>(function));
  self->argument_count = count;
  for (Py_ssize_t i = 0; i < self->argument_count; ++i) self->arguments[i] = Py_NewRef(arguments[i]);
  self->state = State::created;
  self->weakrefs = nullptr;
  self->exception_state = {nullptr, nullptr};
  self->handed_from = nullptr;
  try {
    self->frame = function->definition->coroutine_body_(Call(function, self->arguments)).release();
  } catch (...) {
    restore_current_exception();
    self->state = State::finished;
    PyObject_GC_Track(self);
    Py_DECREF(self);
    return nullptr;
  }
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

void ready_coroutine_type() {
  coroutine_type.tp_name = "vorn_pipeline.coroutine";
  coroutine_type.tp_basicsize = offsetof(NativeCoroutine, arguments);
  coroutine_type.tp_itemsize = sizeof(PyObject*);
  coroutine_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  coroutine_type.tp_as_async = &coroutine_async;
  coroutine_type.tp_iter = PyObject_SelfIter;
  coroutine_type.tp_iternext = coroutine_iternext;
  coroutine_type.tp_finalize = coroutine_finalize;
  coroutine_type.tp_dealloc = coroutine_dealloc;
  coroutine_type.tp_traverse = coroutine_traverse;
  coroutine_type.tp_clear = coroutine_clear;
  coroutine_type.tp_repr = coroutine_repr;
  coroutine_type.tp_methods = coroutine_methods;
  coroutine_type.tp_getset = coroutine_getset;
  coroutine_type.tp_weaklistoffset = offsetof(NativeCoroutine, weakrefs);
  if (PyType_Ready(&coroutine_type) < 0) throw py::error_already_set();
  host_coroutine_methods = find_host_methods(&PyCoro_Type);
  host_generator_methods = find_host_methods(&PyGen_Type);
}

}  // namespace vorn::rt
