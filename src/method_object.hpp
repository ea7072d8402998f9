// The callable type of the module's methods: binding to instances, the attribute table, GC,
// and the one argument binder that both call entries use.
#pragma once

#include "runtime.hpp"

struct MethodObject;

// Binding facts of one method. Parameters after the required ones take their default when
// omitted; `defaults` says which: None, True, or the one value the method object stores.
enum class DefaultKind : unsigned char { required, none_object, true_object, stored_default };
constexpr int kMaxParameters = 5;

// The body of a method, run after binding with every parameter's value (borrowed).
using MethodBody = PyObject* (*)(MethodObject* fn, PyObject* const* values) noexcept;

struct MethodSignature {
    Name name;               // "connect", as the binding messages name it
    const Name* parameters;  // `maximum` of them; the array may go on with other locals
    int required;
    int maximum;
    const DefaultKind* defaults;  // one per parameter
    int def_line;
    const TracebackSite* site;  // the method's own: binding failures are its entries
    MethodBody body;
};

// Builds the pair (positional-defaults tuple, keyword-defaults dict or None) on first read of
// `__defaults__` or `__kwdefaults__`.
using DefaultsBuilder = PyObject* (*)(MethodObject* fn) noexcept;

bool method_object_type_ready() noexcept;

// A new method object for `signature`, registered with the GC; null with MemoryError set.
OwnedRef create_method_object(const MethodSignature* signature, PyObject* module_name,
                              PyObject* qualname, PyObject* globals, PyObject* code) noexcept;

// What class creation attaches after creating the object.
void method_object_set_defaults_tuple(PyObject* fn, PyObject* defaults) noexcept;
void method_object_set_stored_default(PyObject* fn, OwnedRef value,
                                      DefaultsBuilder builder) noexcept;

PyObject* method_object_stored_default(MethodObject* fn) noexcept;  // borrowed from fn
