// Per-site caches for the instance attribute reads and writes of the class bodies, and for the
// one method call they make on an object of the caller's (agent.run). The generic
// PyObject_GetAttr / PyObject_SetAttr path stays beside them and answers whenever a guard fails.
#pragma once

#include "runtime.hpp"

// Where one attribute lives in the instances of one class: the slot of the shared keys that
// the instance's own values array is indexed by, as the interpreter's own specialisation
// finds it. It remembers the location, never the value: every read takes the value from the
// instance afresh.
//
// Invalidation: the entry holds only while the class keeps the version tag it had when the
// entry was made (any change to the class or its bases, such as a new property, __setattr__
// or __getattribute__, gives it a new tag), still shares the same keys object, and the
// instance still keeps its attributes in its values array (not in a dict of its own: vars(obj),
// obj.__dict__ = ..., a __class__ assignment). Anything else goes the generic way. On an
// interpreter whose instance layout is not compiled in, every access is generic.
class InstanceAttributeSite {
  public:
    constexpr InstanceAttributeSite() noexcept = default;
    InstanceAttributeSite(const InstanceAttributeSite&) = delete;
    InstanceAttributeSite& operator=(const InstanceAttributeSite&) = delete;

    // obj.name, as PyObject_GetAttr answers it.
    OwnedRef get(PyObject* obj, Name name) noexcept;
    // The value at the remembered location, borrowed, when every guard holds and the
    // instance has the attribute; else null, and get() answers.
    PyObject* peek(PyObject* obj) const noexcept {
        PyObject** value_slot = slot(obj, false);
        return value_slot ? *value_slot : nullptr;
    }
    // obj.name = value, as PyObject_SetAttr does it; false with the error set.
    bool set(PyObject* obj, Name name, PyObject* value) noexcept;

  private:
    bool fill(PyTypeObject* type, PyObject* name, bool for_store) noexcept;
    PyObject** slot(PyObject* obj, bool for_store) const noexcept;
    void store(PyObject** value_slot, PyObject* value) const noexcept;
    [[gnu::noinline]] OwnedRef get_missed(PyObject* obj, Name name) noexcept;
    [[gnu::noinline]] bool set_missed(PyObject* obj, Name name, PyObject* value) noexcept;

    unsigned int version_ = 0;          // the class's version tag; 0: remembers nothing
    unsigned int refused_version_ = 0;  // a class version that can never take the cache
    const void* keys_ = nullptr;        // the class's shared keys then; compared, never read
    Py_ssize_t index_ = 0;
};

// obj.name(arg) where the class's lookup finds a function: the call goes to the function
// with obj in front, as the interpreter's method call does, without the generic lookup.
// It remembers what the class's lookup found (borrowed from the class's dict), which the
// version tag vouches for.
//
// Invalidation: the class's version tag, as above, and proof at each call that the instance
// cannot shadow the name: it has no dict at all, or its dict (a plain one at tp_dictoffset)
// lacks the name, or, in a compiled-in layout, its values array still uses the keys the
// entry saw, with as many names as then, none of them equal to `name`.
class MethodSite {
  public:
    constexpr MethodSite() noexcept = default;
    MethodSite(const MethodSite&) = delete;
    MethodSite& operator=(const MethodSite&) = delete;

    // obj may be borrowed: the call keeps it alive, as the interpreter's stack does.
    OwnedRef call(PyObject* obj, Name name, PyObject* arg) noexcept;

  private:
    [[gnu::noinline]] bool fill(PyTypeObject* type, PyObject* name) noexcept;
    bool values_unshadowed(PyObject* obj, PyTypeObject* type) const noexcept;
    bool dict_unshadowed(PyObject* obj, PyTypeObject* type, Name name) const noexcept;
    [[gnu::noinline, gnu::flatten]] OwnedRef call_held(PyObject* obj, Name name,
                                                       PyObject* arg) noexcept;

    unsigned int version_ = 0;
    unsigned int refused_version_ = 0;  // a class version whose lookup finds no function
    PyObject* function_ = nullptr;      // borrowed from the class, valid while version_ holds
    // The interpreter's own entry of a Python function when function_ is exactly one, else
    // null; the call goes through it while it is still the function's entry.
    vectorcallfunc interpreter_entry_ = nullptr;
    const void* keys_ = nullptr;  // null: the instances keep no values array
    Py_ssize_t key_count_ = 0;
};
