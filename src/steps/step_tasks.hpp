// How the concurrent steps hand their work to the host's event loop: through the `asyncio` their
// module imported, read when they run, as Python code reads it.
#pragma once

#include "names.hpp"
#include "runtime/function.hpp"

namespace vorn::steps {

// `asyncio.gather(*awaitables)`: the awaitable of their results, a list in the order given.
// `awaitables` is handed over and gone when the call returns, so that awaiting the result
// leaves no reference in the caller's frame but the one to what the caller awaits.
inline py::object gather(const rt::Call& call, py::object awaitables) {
  py::object arguments = rt::steal(PySequence_Tuple(awaitables.ptr()));
  py::object gather = rt::getattr(call.global(names::asyncio), names::gather);
  return rt::steal(PyObject_Call(gather.ptr(), arguments.ptr(), nullptr));
}

}  // namespace vorn::steps
