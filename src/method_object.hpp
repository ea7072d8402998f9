// The callable type of the module's methods: binding to instances, the attribute table, GC,
// and the one argument binder that both call entries use.
#pragma once

#include "runtime.hpp"

struct MethodObject;

// Binding facts of one method. Parameters after the required ones take their default when
// omitted; `defaults` says which: None, True, False, or the one value the method object stores.
// The keyword-only parameters follow the positional ones and always have a default.
enum class DefaultKind : unsigned char {
    required,
    none_object,
    true_object,
    false_object,
    stored_default
};
constexpr int kMaxParameters = 9;  // positional and keyword-only together

// The body of a method, run after binding with every parameter's value (borrowed).
using MethodBody = PyObject* (*)(MethodObject* fn, PyObject* const* values) noexcept;

struct MethodSignature {
    Name name;  // "connect", as the binding messages name it
    // `maximum` positional ones, then `keyword_only` more; the array may go on with other locals
    const Name* parameters;
    int required;
    int maximum;  // of the positional parameters
    int keyword_only;
    const DefaultKind* defaults;  // one per parameter, keyword-only ones included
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
void method_object_set_kwdefaults_dict(PyObject* fn, PyObject* kwdefaults) noexcept;
void method_object_set_doc(PyObject* fn, PyObject* doc) noexcept;
// The value a parameter of `kind` takes when omitted (borrowed: a singleton, or held by fn).
PyObject* method_object_default_value(PyObject* fn, DefaultKind kind) noexcept;
void method_object_set_stored_default(PyObject* fn, OwnedRef value,
                                      DefaultsBuilder builder) noexcept;

PyObject* method_object_stored_default(MethodObject* fn) noexcept;  // borrowed from fn
