// The awaitable that arun() and aask() return: a coroutine-shaped object that runs a body of
// the runner's around one await, with the question's record (answers.hpp) in a context of its
// own, and stops the question's statements in their servers when its caller leaves the wait.
#pragma once

#include "runtime.hpp"

// What an awaitable method's body does around its one await; the runner writes both halves.
// Both get the question's record, set in the context they run in.
struct AwaitedBody {
    // The body up to its await, run at the first step with the method's values: what it waits
    // for, or, with *returned set, the body's result. Null with the error set and the method's
    // entry added.
    OwnedRef (*start)(PyObject* const* values, PyObject* record, bool* returned) noexcept;
    // The body's result from what the await gave; null with the error set, entry added.
    OwnedRef (*finish)(PyObject* awaited, PyObject* record) noexcept;
    const TracebackSite* site;
    int await_line;  // where a failure while waiting, or a caller leaving the wait, is reported
};

// A new awaitable that runs `body` for the method's `count` values when it is first sent to,
// as a coroutine runs its function's body. Each one runs its body in a context of its own,
// made at its first step from the one it is first sent in, holding a new question record:
// whatever the body starts there (tasks, executor calls of LangChain's) shares that record.
// A thrown cancellation (a task's cancel(), a wait_for that runs out) stops every statement
// the record holds in its server before it reaches the body. When the caller leaves the wait
// (close, or a thrown exception the body lets out), the statements still running are stopped
// before the exception reaches the caller, and no new one starts for the question; a
// cancellation the body handles, as it does a cancel scope's of its own, leaves the question
// running.
OwnedRef new_awaited_body(const AwaitedBody& body, PyObject* const* values,
                          Py_ssize_t count) noexcept;
