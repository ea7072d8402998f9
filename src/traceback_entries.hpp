// The synthetic traceback entries that stand for the module's Python frames: one site per
// function, one entry per failure at the failing line, and the exception in flight moved
// aside while an entry is made.
#pragma once

#include "module_globals.hpp"

// ---- the exception in flight, moved aside -----------------------------------------------

// Takes the exception out of the error indicator; `restore` puts it back, and one that is
// never restored is released with the scope.
struct ParkedError {
    OwnedRef type, value, traceback;
    ParkedError() noexcept {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        type = OwnedRef::steal(t);
        value = OwnedRef::steal(v);
        traceback = OwnedRef::steal(tb);
    }
    void restore() noexcept { PyErr_Restore(type.release(), value.release(), traceback.release()); }
    // Makes `value` an instance of `type`, as an except clause sees it (normalising may replace
    // all three; a failure to normalise leaves its own error in flight).
    void normalize() noexcept {
        PyObject* t = type.release();
        PyObject* v = value.release();
        PyObject* tb = traceback.release();
        PyErr_NormalizeException(&t, &v, &tb);
        type = OwnedRef::steal(t);
        value = OwnedRef::steal(v);
        traceback = OwnedRef::steal(tb);
    }
    // A second hold on the same three objects, for putting them back after a call that needs
    // the error in flight.
    ParkedError copy() const noexcept {
        return ParkedError(type.get(), value.get(), traceback.get());
    }

  private:
    ParkedError(PyObject* t, PyObject* v, PyObject* tb) noexcept
        : type(OwnedRef::from_borrowed(t)),
          value(OwnedRef::from_borrowed(v)),
          traceback(OwnedRef::from_borrowed(tb)) {}
};

// Puts one entry "function_name" in "quorvalentiscade/base.py" at `line` in front of the
// traceback of the exception in flight. Losing the entry (no memory) never loses the error.
// Out of line, so that no flattened body takes it in; it is on the common path of a caught
// failure (connect() with from_uri raising), so it is not cold either.
[[gnu::noinline]] void add_traceback_entry(const char* function_name, int line) noexcept;

// The reporting identity of one function: every failure that leaves it adds one entry.
class TracebackSite {
  public:
    constexpr explicit TracebackSite(const char* function_name) noexcept : name_(function_name) {}
    PyObject* fail(int line) const noexcept {
        add_traceback_entry(name_, line);
        return nullptr;
    }
    int fail_status(int line) const noexcept {
        add_traceback_entry(name_, line);
        return -1;
    }
    const char* name() const noexcept { return name_; }

  private:
    const char* name_;
};
