// Module-global reads, attribute reads, calls, exception matching and the emulated
// try/except.
#include "runtime.hpp"

#include <cstring>

// ---- module-global lookup ------------------------------------------------------------------

OwnedRef lookup_builtin(PyObject* name) noexcept {
    OwnedRef value = get_attribute(module_globals().builtins.get(), name);
    if (value) return value;
    clear_attribute_error();
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, message::name_not_defined, name);
    return {};
}

OwnedRef get_module_global(Name name, GlobalLookupCache& cache) noexcept {
    PyObject* dict = module_globals().module_dict.get();
    PyObject* key = interned(name);
    // An equal version means the borrowed value (or its absence) is still what a full lookup
    // would find.
    uint64_t version = namespace_version(dict);
    if (version != 0 && version == cache.version) {
        if (cache.value) return OwnedRef::from_borrowed(cache.value);
        return lookup_builtin(key);
    }
    // The version is the one read before the search: a key comparison that changes the dict
    // leaves the cache behind, not ahead.
    PyObject* found = _PyDict_GetItem_KnownHash(dict, key, name_hash(name));
    cache.version = version;
    cache.value = found;
    if (found) return OwnedRef::from_borrowed(found);
    if (PyErr_Occurred()) return {};
    return lookup_builtin(key);  // builtins are never cached
}

OwnedRef get_attribute(PyObject* obj, PyObject* name) noexcept {
    getattrofunc getattro = Py_TYPE(obj)->tp_getattro;
    if (getattro) return OwnedRef::steal(getattro(obj, name));
    return OwnedRef::steal(PyObject_GetAttr(obj, name));
}

// ---- exception matching --------------------------------------------------------------------

static bool is_exception_class(PyObject* obj) noexcept {
    return PyType_Check(obj) &&
           PyType_FastSubclass(reinterpret_cast<PyTypeObject*>(obj), Py_TPFLAGS_BASE_EXC_SUBCLASS);
}

static bool class_derives_from(PyTypeObject* type, PyObject* handler) noexcept {
    PyObject* mro = type->tp_mro;
    if (mro) {
        Py_ssize_t n = PyTuple_GET_SIZE(mro);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyTuple_GET_ITEM(mro, i) == handler) return true;
        return false;
    }
    // A class whose resolution order is not set yet: walk its chain of bases.
    for (PyTypeObject* t = type; t; t = t->tp_base)
        if (reinterpret_cast<PyObject*>(t) == handler) return true;
    return handler == reinterpret_cast<PyObject*>(&PyBaseObject_Type);
}

static bool given_matches(PyObject* type, PyObject* handler) noexcept {
    if (type == handler) return true;
    if (PyTuple_Check(handler)) {
        Py_ssize_t n = PyTuple_GET_SIZE(handler);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (given_matches(type, PyTuple_GET_ITEM(handler, i))) return true;
        return false;
    }
    if (is_exception_class(type) && is_exception_class(handler))
        return class_derives_from(reinterpret_cast<PyTypeObject*>(type), handler);
    return PyErr_GivenExceptionMatches(type, handler) != 0;
}

bool exception_matches(PyObject* handler) noexcept {
    PyObject* type = PyErr_Occurred();  // borrowed from the thread's error indicator
    if (type == handler) return true;
    if (!type) return false;
    return given_matches(type, handler);
}

void clear_attribute_error() noexcept {
    if (exception_matches(PyExc_AttributeError)) PyErr_Clear();
}

// ---- calls ---------------------------------------------------------------------------------

// The interpreter's "NULL result without error" rule, applied to a call we made ourselves.
static OwnedRef checked_result(PyObject* result) noexcept {
    if (!result && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, message::null_result);
    return OwnedRef::steal(result);
}

OwnedRef call_with_tuple(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept {
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (!call) return OwnedRef::steal(PyObject_Call(callable, args, kwargs));
    RecursionGuard guard(message::while_calling);
    if (!guard.entered()) return {};
    return checked_result(call(callable, args, kwargs));
}

// PyVectorcall_Function, read in place: from 3.12 that is a call into the interpreter.
static vectorcallfunc vectorcall_entry(PyObject* callable) noexcept {
    PyTypeObject* type = Py_TYPE(callable);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL)) return nullptr;
    vectorcallfunc entry;
    std::memcpy(&entry, reinterpret_cast<char*>(callable) + type->tp_vectorcall_offset,
                sizeof entry);
    return entry;
}

// `slots[0]` is scratch room in front of the arguments, so that a bound method can put its
// object there instead of copying the arguments (PY_VECTORCALL_ARGUMENTS_OFFSET).
static OwnedRef call_entry_unguarded(vectorcallfunc entry, PyObject* callable, PyObject** slots,
                                     size_t nargs) noexcept {
    return checked_result(
        entry(callable, slots + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

static OwnedRef call_entry(vectorcallfunc entry, PyObject* callable, PyObject** slots,
                           size_t nargs) noexcept {
    RecursionGuard guard(message::while_calling);
    if (!guard.entered()) return {};
    return call_entry_unguarded(entry, callable, slots, nargs);
}

static OwnedRef call_vector(PyObject* callable, PyObject** slots, size_t nargs) noexcept {
    vectorcallfunc entry = vectorcall_entry(callable);
    if (entry) return call_entry(entry, callable, slots, nargs);
    // No fast entry: the same call through an argument tuple.
    OwnedRef args = OwnedRef::steal(PyTuple_New(Py_ssize_t(nargs)));
    if (!args) return {};
    for (size_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(args.get(), i, OwnedRef::from_borrowed(slots[i + 1]).release());
    return call_with_tuple(callable, args.get(), nullptr);
}

OwnedRef call_through(vectorcallfunc entry, PyObject* callable, PyObject* a, PyObject* b) noexcept {
    PyObject* slots[] = {nullptr, a, b};
    if constexpr (kFunctionEntryChecksRecursion)
        return call_entry_unguarded(entry, callable, slots, 2);
    else
        return call_entry(entry, callable, slots, 2);
}

OwnedRef call_with_arguments(PyObject* callable) noexcept {
    PyObject* slots[] = {nullptr};
    return call_vector(callable, slots, 0);
}

OwnedRef call_with_arguments(PyObject* callable, PyObject* a) noexcept {
    PyObject* slots[] = {nullptr, a};
    return call_vector(callable, slots, 1);
}

OwnedRef call_with_arguments(PyObject* callable, PyObject* a, PyObject* b) noexcept {
    PyObject* slots[] = {nullptr, a, b};
    return call_vector(callable, slots, 2);
}

OwnedRef call_with_arguments(PyObject* callable, PyObject* a, PyObject* b, PyObject* c) noexcept {
    PyObject* slots[] = {nullptr, a, b, c};
    return call_vector(callable, slots, 3);
}

// `args` holds obj, then the arguments.
static OwnedRef call_method_vector(Name name, PyObject** args, size_t nargs) noexcept {
    RecursionGuard guard(message::while_calling);
    if (!guard.entered()) return {};
    return checked_result(PyObject_VectorcallMethod(
        interned(name), args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

OwnedRef call_method(PyObject* obj, Name name) noexcept {
    PyObject* args[] = {obj};
    return call_method_vector(name, args, 1);
}

OwnedRef call_method(PyObject* obj, Name name, PyObject* arg) noexcept {
    PyObject* args[] = {obj, arg};
    return call_method_vector(name, args, 2);
}

// ---- imports -------------------------------------------------------------------------------

OwnedRef import_module(PyObject* name, PyObject* from_list) noexcept {
    OwnedRef locals = OwnedRef::steal(PyDict_New());
    if (!locals) return {};
    return OwnedRef::steal(PyImport_ImportModuleLevelObject(
        name, module_globals().module_dict.get(), locals.get(), from_list, 0));
}

// ---- try/except ----------------------------------------------------------------------------

OwnedRef GuardedBlock::catch_at(const TracebackSite& site, int failing_line,
                                int except_line) noexcept {
    // The entry goes on whether or not the exception is caught: either way it left the
    // block at this line. Whatever the block's callees did to the handled exception, the
    // one saved on entry comes back.
    failed_ = true;
    site.fail(failing_line);
    if (!exception_matches(PyExc_Exception)) return {};

    ParkedError caught;
    caught.normalize();
    if (PyErr_Occurred()) return OwnedRef::steal(site.fail(except_line));
    PyObject* value = caught.value.get();
    if (caught.traceback && PyException_SetTraceback(value, caught.traceback.get()) < 0)
        return OwnedRef::steal(site.fail(except_line));
    set_handled_exception(value);  // takes its own reference
    return std::move(caught.value);
}

PyObject* context_variable(OwnedRef& slot, const char* name) noexcept {
    if (!slot) slot = OwnedRef::steal(PyContextVar_New(name, nullptr));
    return slot.get();
}

OwnedRef context_value(PyObject* variable) noexcept {
    PyObject* value = nullptr;
    if (PyContextVar_Get(variable, nullptr, &value) < 0) return {};
    return OwnedRef::steal(value);
}
