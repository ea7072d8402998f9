// The instance layouts the attribute caches read directly, each compiled only for the one
// interpreter whose headers (Include/internal/pycore_dict.h, pycore_object.h) and tests
// confirm it, and the generic path that answers on any other and whenever a guard fails.
#include "attribute_cache.hpp"

#include <cstddef>
#include <cstdint>

namespace {

// The head of a dict keys object, identical from 3.11 to 3.13 (default builds); the hash
// indices follow it, then the entries. Only the shared keys of a class are ever read here.
struct KeysHead {
    Py_ssize_t refcnt;
    uint8_t log2_size;
    uint8_t log2_index_bytes;
    uint8_t kind;           // 2: split, the shared keys of a class
    uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;    // entries are only ever appended to shared keys
};
struct KeysEntry {
    PyObject* key;
    PyObject* value;
};
constexpr uint8_t kSplitKeys = 2;

const KeysHead* shared_keys_of(PyTypeObject* type) noexcept {
    return reinterpret_cast<const KeysHead*>(
        reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
}

// The slot of the key equal to `name` in the shared keys, or -1. The interpreter finds a key
// by equality, and the key there need not be the interned name: object.__setattr__ with a
// name built at run time, or on 3.13 an update of a materialised dict, puts in the str it was
// given. Shared keys hold exact str only, never removed, so comparing them runs no code.
Py_ssize_t shared_key_index(const KeysHead* keys, PyObject* name) noexcept {
    if (!keys || keys->kind != kSplitKeys) return -1;
    const char* indices = reinterpret_cast<const char*>(keys + 1);
    const KeysEntry* entries =
        reinterpret_cast<const KeysEntry*>(indices + (size_t(1) << keys->log2_index_bytes));
    Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    for (Py_ssize_t i = 0; i < keys->nentries; ++i) {
        PyObject* key = entries[i].key;
        if (key == name ||
            (PyUnicode_GET_LENGTH(key) == length && PyUnicode_Compare(key, name) == 0))
            return i;
    }
    return -1;
}

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000

// 3.11 and 3.12 keep the values array outside the object, behind a prefix: [-1] the size of
// the prefix, [-2] the number of names in insertion order, then the order itself, downward.
struct PrefixedValues {
    static constexpr bool kCompiled = true;
    static constexpr unsigned long kFlags =
        Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_VALID_VERSION_TAG;
    static bool fits(PyTypeObject* type) noexcept { return (type->tp_flags & kFlags) == kFlags; }
    static bool holds(PyObject**, Py_ssize_t) noexcept { return true; }
    static void add_to_insertion_order(PyObject** values, Py_ssize_t index) noexcept {
        uint8_t* size = reinterpret_cast<uint8_t*>(values) - 2;
        int count = *size + 1;
        size[-count] = uint8_t(index);
        *size = uint8_t(count);
    }
};

#endif

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000

// 3.11: a pointer to the values array sits four words before the object (the dict pointer
// three words before); a materialised dict sets it to null.
struct Layout : PrefixedValues {
    static PyObject** values(PyObject* obj) noexcept {
        return *(reinterpret_cast<PyObject***>(obj) - 4);
    }
    static PyObject** values_for_store(PyObject* obj) noexcept { return values(obj); }
};

#elif PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000

// 3.12: one word three before the object holds either the dict or the values pointer less
// one (so tagged with its low bit).
struct Layout : PrefixedValues {
    static PyObject** values(PyObject* obj) noexcept {
        char* word = *(reinterpret_cast<char**>(obj) - 3);
        if (!(reinterpret_cast<uintptr_t>(word) & 1)) return nullptr;
        return reinterpret_cast<PyObject**>(word + 1);
    }
    static PyObject** values_for_store(PyObject* obj) noexcept { return values(obj); }
};

#elif PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)

// 3.13: the values live inline, right after the object header, behind four bytes (capacity,
// names in insertion order, embedded, valid); the insertion order follows the last value.
// A materialised dict shares them while they stay valid, so a store also needs the dict
// pointer (three words before the object) to be empty: the dict would miss the change.
// The class no longer keeps Py_TPFLAGS_VALID_VERSION_TAG; a tag of 0 is the invalid one.
struct InlineValues {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
    PyObject* values[1];
};
struct Layout {
    static constexpr bool kCompiled = true;
    static constexpr unsigned long kFlags =
        Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_INLINE_VALUES;
    static bool fits(PyTypeObject* type) noexcept {
        return (type->tp_flags & kFlags) == kFlags && type->tp_basicsize == sizeof(PyObject);
    }
    static InlineValues* inline_values(PyObject* obj) noexcept {
        return reinterpret_cast<InlineValues*>(obj + 1);
    }
    static PyObject** values(PyObject* obj) noexcept {
        InlineValues* v = inline_values(obj);
        return v->valid ? v->values : nullptr;
    }
    static PyObject** values_for_store(PyObject* obj) noexcept {
        if (*(reinterpret_cast<PyObject**>(obj) - 3)) return nullptr;
        return values(obj);
    }
    static InlineValues* head(PyObject** values) noexcept {
        return reinterpret_cast<InlineValues*>(reinterpret_cast<char*>(values) -
                                               offsetof(InlineValues, values));
    }
    static bool holds(PyObject** values, Py_ssize_t index) noexcept {
        return index < head(values)->capacity;
    }
    static void add_to_insertion_order(PyObject** values, Py_ssize_t index) noexcept {
        InlineValues* v = head(values);
        reinterpret_cast<uint8_t*>(values + v->capacity)[v->size] = uint8_t(index);
        ++v->size;
    }
};

#else

// Any other interpreter: no layout is known, every access is generic.
struct Layout {
    static constexpr bool kCompiled = false;
    static bool fits(PyTypeObject*) noexcept { return false; }
    static PyObject** values(PyObject*) noexcept { return nullptr; }
    static PyObject** values_for_store(PyObject*) noexcept { return nullptr; }
    static bool holds(PyObject**, Py_ssize_t) noexcept { return false; }
    static void add_to_insertion_order(PyObject**, Py_ssize_t) noexcept {}
};

#endif

// The class's version tag as a cache key: never 0 for a class that is current.
unsigned int version_of(PyTypeObject* type) noexcept { return type->tp_version_tag; }

}  // namespace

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
        refused_version_ = version_of(type);
        return false;
    }
    unsigned int version = version_of(type);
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
    if (version_ == 0 || version_of(type) != version_ || !Layout::fits(type) ||
        shared_keys_of(type) != keys_)
        return nullptr;
    PyObject** values = for_store ? Layout::values_for_store(obj) : Layout::values(obj);
    if (!values || !Layout::holds(values, index_)) return nullptr;
    return values + index_;
}

// The hit stays a short leaf function; filling and the generic path live out of its way.
OwnedRef InstanceAttributeSite::get(PyObject* obj, Name name) noexcept {
    PyObject** at = slot(obj, false);
    if (at && *at) return OwnedRef::from_borrowed(*at);
    return get_missed(obj, name);
}

OwnedRef InstanceAttributeSite::get_missed(PyObject* obj, Name name) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    unsigned int version = version_of(type);
    if (version != version_ && version != refused_version_ && fill(type, interned(name), false)) {
        PyObject** at = slot(obj, false);
        if (at && *at) return OwnedRef::from_borrowed(*at);
    }
    return get_attribute(obj, interned(name));
}

bool InstanceAttributeSite::set(PyObject* obj, Name name, PyObject* value) noexcept {
    PyObject** at = slot(obj, true);
    if (!at) return set_missed(obj, name, value);
    store(at, value);
    return true;
}

bool InstanceAttributeSite::set_missed(PyObject* obj, Name name, PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    unsigned int version = version_of(type);
    if (version != version_ && version != refused_version_ && fill(type, interned(name), true)) {
        if (PyObject** at = slot(obj, true)) {
            store(at, value);
            return true;
        }
    }
    return set_attribute(obj, name, value);
}

// The new value goes in first; the old one is released last, since that may run Python code.
// A slot that was empty joins the instance's insertion order, as a new attribute would.
void InstanceAttributeSite::store(PyObject** at, PyObject* value) const noexcept {
    OwnedRef old = OwnedRef::steal(std::exchange(*at, OwnedRef::from_borrowed(value).release()));
    if (!old) Layout::add_to_insertion_order(at - index_, index_);
}

// ---- method calls --------------------------------------------------------------------------

bool MethodSite::fill(PyTypeObject* type, PyObject* name) noexcept {
    version_ = 0;
    PyObject* found = nullptr;
    if (type->tp_getattro == PyObject_GenericGetAttr)
        found = _PyType_Lookup(type, name);  // borrowed from the class's MRO
    unsigned int version = version_of(type);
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
    if (version_ != 0 && version_of(type) == version_ && keys_ && values_unshadowed(obj, type)) {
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
    unsigned int version = version_of(type);
    if (version != version_ && (version == 0 || version != refused_version_))
        fill(type, interned(name));
    if (version_ == 0 || version_of(type) != version_) return call_method(obj, name, arg);
    OwnedRef function = OwnedRef::from_borrowed(function_);
    if (!(keys_ ? values_unshadowed(obj, type) : dict_unshadowed(obj, type, name)))
        return call_method(obj, name, arg);
    return call_with_arguments(function.get(), obj, arg);
}
