// OwnedRef, the one owning handle for Python references, and the small cast helpers the
// type tables need. This is the one place outside the types' own slots that touches
// reference counts directly.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

class OwnedRef {
  public:
    OwnedRef() noexcept = default;
    static OwnedRef steal(PyObject* p) noexcept { return OwnedRef(p); }  // adopt a new ref
    static OwnedRef from_borrowed(PyObject* p) noexcept {
        Py_XINCREF(p);
        return OwnedRef(p);
    }
    OwnedRef(OwnedRef&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& o) noexcept {
        OwnedRef previous(std::exchange(ptr_, std::exchange(o.ptr_, nullptr)));
        return *this;  // `previous` dies last: its release may run Python code
    }
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    ~OwnedRef() { Py_XDECREF(ptr_); }

    PyObject* get() const noexcept { return ptr_; }  // borrowed view
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    void reset() noexcept { OwnedRef previous(std::exchange(ptr_, nullptr)); }

  private:
    explicit OwnedRef(PyObject* p) noexcept : ptr_(p) {}
    PyObject* ptr_ = nullptr;
};

// A new reference to one of the interpreter's singletons (None, True, False).
inline OwnedRef new_ref(PyObject* singleton) noexcept { return OwnedRef::from_borrowed(singleton); }

// C++ won't make void* from a function pointer unasked (slot tables take void*).
template <class Fn>
void* slot_fn(Fn* fn) noexcept {
    return reinterpret_cast<void*>(fn);
}
