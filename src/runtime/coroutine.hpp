// Native coroutines: C++20 coroutine bodies driven through Python's awaitable protocol.
//
// Calling a native coroutine function creates a coroutine object and runs nothing. The object
// has __await__, send, throw and close, and the am_send slot, so asyncio accepts it wherever it
// accepts a coroutine. Inside the body, `co_await` on a Python object awaits it as `await` does
// in Python: the object's iterator is driven once at once (an awaitable that completes without
// suspending costs no round trip through the event loop), and whatever it yields is handed up to
// whoever drives this coroutine until it returns. Errors come back into the body as
// py::error_already_set at the co_await, so the body handles them with ordinary try/catch.
//
// The cycle collector sees what the coroutine object holds (the function, the call's arguments,
// the awaited iterator and what passes through it) and nothing that the C++ frame holds. A body
// therefore keeps no Python reference of its own across a co_await: it awaits a call whose
// arguments are handles, or a local moved in (`co_await std::move(running)`), and makes other
// objects in a helper that has returned by then, or after the co_await. What it must keep while
// it suspends, such as results collected across several awaits, it keeps in an `rt::Held`, which
// the coroutine's traverse visits.
#pragma once

#include <cassert>
#include <coroutine>
#include <new>
#include <optional>

#include "runtime/function.hpp"

namespace vorn::rt {

class Promise;
class Held;

// The return type of every coroutine body: `Task body(Call call) { ...; co_return value; }`.
// It owns the body's frame until the coroutine object takes it (`release`), so a body called
// and dropped frees its frame; being the one owner, it moves and is never copied.
class Task {
 public:
  using promise_type = Promise;
  explicit Task(std::coroutine_handle<Promise> handle) : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(other.release()) {}
  ~Task() {
    if (handle_) handle_.destroy();
  }
  std::coroutine_handle<Promise> release() { return std::exchange(handle_, {}); }

 private:
  std::coroutine_handle<Promise> handle_;
};

// The awaiter behind `co_await python_object`.
class PythonAwait {
 public:
  explicit PythonAwait(py::object awaitable) : awaitable_(std::move(awaitable)) {}
  // Resumes the body at once with `value`, awaiting nothing.
  static PythonAwait ready(py::object value) {
    PythonAwait await{py::object()};
    await.value_ = std::move(value);
    return await;
  }
  bool await_ready() const noexcept { return !awaitable_; }
  bool await_suspend(std::coroutine_handle<Promise> handle);
  py::object await_resume();

 private:
  py::object awaitable_;
  py::object value_;
  std::optional<py::error_already_set> error_;
  Promise* suspended_in_ = nullptr;
};

class Promise {
 public:
  // Frames come from the interpreter's small-object allocator, as a Python coroutine's frame
  // does, rather than from malloc: every frame is made and destroyed with the GIL held.
  static void* operator new(std::size_t size) {
    void* memory = PyObject_Malloc(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
  }
  static void operator delete(void* memory) noexcept { PyObject_Free(memory); }

  // Made with the frame's copy of the body's call, which from then on knows its coroutine, so
  // that the body can hold references where the coroutine's traverse finds them.
  explicit Promise(Call& call) { call.promise_ = this; }

  Task get_return_object() { return Task(std::coroutine_handle<Promise>::from_promise(*this)); }
  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void return_value(py::object value) { result = std::move(value); }
  void unhandled_exception() noexcept;
  PythonAwait await_transform(py::object awaitable) { return PythonAwait(std::move(awaitable)); }
  PythonAwait await_transform(PythonAwait await) { return await; }

  // The iterator of the awaitable the body is suspended on, and what it last yielded.
  py::object awaiting;
  py::object yielded;
  // What the awaited iterator finished with, for the body to receive at its co_await.
  py::object delivered;
  std::optional<py::error_already_set> delivered_error;
  // How the body ended.
  py::object result;
  std::optional<py::error_already_set> error;

  // Visits what the body's live Held locals refer to.
  int visit_held(visitproc visit, void* arg) const;

 private:
  friend class Held;
  Held* held_ = nullptr;  // the innermost live Held of the body; each links to the one before
};

// A reference a body keeps across co_await, for the cycle collector to see: the coroutine's
// traverse visits it for as long as the local lives, and its clear drops it with the frame.
//
//   rt::Held results(call, py::list());
//
// Locals of a frame end in the reverse order of their making, so the live ones form a stack.
class Held {
 public:
  Held(const Call& call, py::object object)
      : object_(std::move(object)), promise_(promise_of(call)), below_(promise_.held_) {
    promise_.held_ = this;
  }
  ~Held() { promise_.held_ = below_; }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  py::handle get() const { return object_; }

 private:
  friend class Promise;
  // Only a coroutine body's call has a promise to keep the reference where traverse finds it.
  static Promise& promise_of(const Call& call) {
    assert(call.promise() != nullptr && "rt::Held stands in a coroutine body");
    return *call.promise();
  }

  py::object object_;
  Promise& promise_;
  Held* below_;
};

// What `make(item)` gives for the next item of `iterator`, or an empty object once it has none:
// for a loop that awaits one call per item, where the call, not the body, keeps the item.
//
//   while (py::object running = rt::make_from_next(pending.get(), make_run)) co_await std::move(running);
template <class Make>
py::object make_from_next(py::handle iterator, Make&& make) {
  PyObject* item = PyIter_Next(iterator.ptr());
  if (item == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return {};
  }
  return make(py::handle(steal(item)));
}

// `co_await rt::await_if_coroutine(value)`: `value` awaited when `asyncio.iscoroutine` accepts
// it, and otherwise `value` itself, so that an awaitable that is not a coroutine (a future) comes
// back unawaited. For the callables a caller may give as a plain or a coroutine function.
PythonAwait await_if_coroutine(py::object value);

// `co_await rt::call_and_await(callable, args...)`: the call's result, awaited when it is a
// coroutine (see await_if_coroutine).
template <class... Args>
PythonAwait call_and_await(py::handle callable, const Args&... args) {
  return await_if_coroutine(call(callable, args...));
}

// Creates the coroutine object for one call of a native coroutine function. `arguments` are
// borrowed; the coroutine keeps its own references for as long as its body may run.
PyObject* make_coroutine(NativeFunction* function, PyObject* const* arguments);

// Makes the coroutine type ready; called once when the extension loads.
void ready_coroutine_type();

}  // namespace vorn::rt
