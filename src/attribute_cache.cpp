// The per-site attribute caches and the agent.run method cache: each reads the instance
// layout through instance_layouts.hpp, and the generic path answers whenever a guard fails or
// no layout is compiled in.
#include "attribute_cache.hpp"

#include "instance_layouts.hpp"

using instance_layout::KeysHead;
using instance_layout::Layout;
using instance_layout::shared_key_index;
using instance_layout::shared_keys_of;

// ---- instance attributes -------------------------------------------------------------------

// The entry is made only where the generic path would end up in the instance's own values:
// the class takes the generic attribute slots, and no class along the MRO has the name at all
// (so no descriptor, data or not, takes part). _PyType_Lookup also gives the class a version
// tag when it has none.
bool InstanceAttributeSite::fill(PyTypeObject* type, PyObject* name, bool for_store) noexcept {
    if (!Layout::kCompiled) return false;
    bool generic = for_store ? type->tp_setattro == PyObject_GenericSetAttr
                             : type->tp_getattro == PyObject_GenericGetAttr;
    if (!generic || !Layout::fits(type) || _PyType_Lookup(type, name)) {
        refused_version_ = valid_type_version(type);
        return false;
    }
    unsigned int version = valid_type_version(type);
    const KeysHead* keys = shared_keys_of(type);
    Py_ssize_t index = shared_key_index(keys, name);
    if (version == 0 || index < 0) return false;  // the name may join the keys later
    version_ = version;
    keys_ = keys;
    index_ = index;
    return true;
}

// The instance's slot for the remembered location when every guard holds, else null.
PyObject** InstanceAttributeSite::slot(PyObject* obj, bool for_store) const noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (!type_version_is(type, version_) || !Layout::fits(type) || shared_keys_of(type) != keys_)
        return nullptr;
    PyObject** values = for_store ? Layout::values_for_store(obj) : Layout::values(obj);
    if (!values || !Layout::holds(values, index_)) return nullptr;
    return values + index_;
}

// The hit stays a short leaf function; filling and the generic path live out of its way.
OwnedRef InstanceAttributeSite::get(PyObject* obj, Name name) noexcept {
    PyObject** value_slot = slot(obj, false);
    if (value_slot && *value_slot) return OwnedRef::from_borrowed(*value_slot);
    return get_missed(obj, name);
}

OwnedRef InstanceAttributeSite::get_missed(PyObject* obj, Name name) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    unsigned int version = valid_type_version(type);
    if (version != version_ && version != refused_version_ && fill(type, interned(name), false)) {
        PyObject** value_slot = slot(obj, false);
        if (value_slot && *value_slot) return OwnedRef::from_borrowed(*value_slot);
    }
    return get_attribute(obj, interned(name));
}

bool InstanceAttributeSite::set(PyObject* obj, Name name, PyObject* value) noexcept {
    PyObject** value_slot = slot(obj, true);
    if (!value_slot) return set_missed(obj, name, value);
    store(value_slot, value);
    return true;
}

bool InstanceAttributeSite::set_missed(PyObject* obj, Name name, PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    unsigned int version = valid_type_version(type);
    if (version != version_ && version != refused_version_ && fill(type, interned(name), true)) {
        if (PyObject** value_slot = slot(obj, true)) {
            store(value_slot, value);
            return true;
        }
    }
    return set_attribute(obj, name, value);
}

// The new value goes in first; the old one is released last, since that may run Python code.
// A slot that was empty joins the instance's insertion order, as a new attribute would.
void InstanceAttributeSite::store(PyObject** value_slot, PyObject* value) const noexcept {
    OwnedRef old =
        OwnedRef::steal(std::exchange(*value_slot, OwnedRef::from_borrowed(value).release()));
    if (!old) Layout::add_to_insertion_order(value_slot - index_, index_);
}

// ---- method calls --------------------------------------------------------------------------

bool MethodSite::fill(PyTypeObject* type, PyObject* name) noexcept {
    version_ = 0;
    PyObject* found = nullptr;
    if (type->tp_getattro == PyObject_GenericGetAttr)
        found = _PyType_Lookup(type, name);  // borrowed from the class's MRO
    unsigned int version = valid_type_version(type);
    if (!found || !(Py_TYPE(found)->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        refused_version_ = version;
        return false;
    }
    if (version == 0) return false;
    keys_ = nullptr;
    key_count_ = 0;
    if (Layout::fits(type)) {
        const KeysHead* keys = shared_keys_of(type);
        if (!keys || shared_key_index(keys, name) >= 0) return false;
        keys_ = keys;
        key_count_ = keys->nentries;
    }
    version_ = version;
    function_ = found;
    interpreter_entry_ =
        Py_IS_TYPE(found, &PyFunction_Type) ? interpreter_function_entry() : nullptr;
    return true;
}

// In a compiled-in layout: obj's values array proves that it has no `name` of its own.
bool MethodSite::values_unshadowed(PyObject* obj, PyTypeObject* type) const noexcept {
    const KeysHead* keys = shared_keys_of(type);
    return keys == keys_ && keys->nentries == key_count_ && Layout::values(obj);
}

// Otherwise obj's dict, if it has one, must lack `name`. The dict is held for the lookup,
// which may run a key's __eq__, and that code may replace the dict.
bool MethodSite::dict_unshadowed(PyObject* obj, PyTypeObject* type, Name name) const noexcept {
    Py_ssize_t offset = type->tp_dictoffset;
    if (offset == 0) return true;
    if (offset < 0) return false;
    OwnedRef dict = OwnedRef::from_borrowed(
        *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset));
    if (!dict) return true;
    if (!PyDict_CheckExact(dict.get())) return false;
    PyObject* own = _PyDict_GetItem_KnownHash(dict.get(), interned(name), name_hash(name));
    if (!own && PyErr_Occurred()) {
        PyErr_Clear();  // the generic lookup meets the failing key comparison again
        return false;
    }
    return !own;
}

// The usual call: the entry holds, obj's values array proves that it has no `name` of its
// own, and the function still has the interpreter's own entry, whose frame holds the function
// and obj for as long as it runs. Nothing here runs code, so nothing needs a hold.
OwnedRef MethodSite::call(PyObject* obj, Name name, PyObject* arg) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (type_version_is(type, version_) && keys_ && values_unshadowed(obj, type)) {
        PyObject* function = function_;
        vectorcallfunc entry = interpreter_entry_;
        if (entry && reinterpret_cast<PyFunctionObject*>(function)->vectorcall == entry)
            return call_through(entry, function, obj, arg);
    }
    return call_held(obj, name, arg);
}

// Every other call holds obj and the function while it runs: the function may leave the class,
// and obj its owner, meanwhile. As in the interpreter's own method lookup, the function found
// on the class is held before obj's dict is searched, and it is the one called: the search may
// run a key's __eq__, and that code may change the class.
OwnedRef MethodSite::call_held(PyObject* obj, Name name, PyObject* arg) noexcept {
    OwnedRef held_obj = OwnedRef::from_borrowed(obj);
    PyTypeObject* type = Py_TYPE(obj);
    unsigned int version = valid_type_version(type);
    if (version != version_ && (version == 0 || version != refused_version_))
        fill(type, interned(name));
    if (!type_version_is(type, version_)) return call_method(obj, name, arg);
    OwnedRef function = OwnedRef::from_borrowed(function_);
    if (!(keys_ ? values_unshadowed(obj, type) : dict_unshadowed(obj, type, name)))
        return call_method(obj, name, arg);
    return call_with_arguments(function.get(), obj, arg);
}
