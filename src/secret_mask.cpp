// Which fields of a model hold secrets, and masking them in a text. The rule goes by field
// names only (ours, and the ones LangChain declares), never by what a value looks like, so an
// ordinary setting is never masked.
#include "secret_mask.hpp"

#include <cstring>

namespace {

// How many links from a model the search follows. LangChain stacks its wrappers a few deep
// (a retry around configurable fields around the model, inside a sequence, is three); past
// eight a structure is no longer a model's wrapping, and the walk would only cost.
constexpr int kModelDepth = 8;

// The last word of a field name says what it holds: "openai_api_key", "access_token",
// "client_secret", "db_password", "apiKey". Plurals name collections, "max_tokens" a count,
// "tiktoken_model_name" a name.
const char* const kSecretWords[] = {"key",      "apikey", "token",     "secret",
                                    "password", "passwd", "passphrase"};

bool is_upper(Py_UCS4 c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_lower(Py_UCS4 c) noexcept { return c >= 'a' && c <= 'z'; }

bool names_a_secret(PyObject* name) noexcept {
    if (!PyUnicode_Check(name) || !PyUnicode_IS_ASCII(name)) return false;
    const char* text = static_cast<const char*>(PyUnicode_DATA(name));
    Py_ssize_t end = PyUnicode_GET_LENGTH(name);
    Py_ssize_t start = end;
    // The last word runs back to an underscore, or to a capital that follows a small letter.
    while (start > 0 && text[start - 1] != '_') {
        --start;
        if (is_upper(Py_UCS4(text[start])) && start > 0 && is_lower(Py_UCS4(text[start - 1])))
            break;
    }
    Py_ssize_t length = end - start;
    for (const char* word : kSecretWords) {
        if (Py_ssize_t(std::strlen(word)) != length) continue;
        bool same = true;
        for (Py_ssize_t i = 0; i < length && same; ++i) {
            char c = text[start + i];
            if (is_upper(Py_UCS4(c))) c = char(c - 'A' + 'a');
            same = c == word[i];
        }
        if (same) return true;
    }
    return false;
}

// Equality of two names as str, which runs no code and cannot fail.
bool same_text(PyObject* a, PyObject* b) noexcept {
    return a == b || (PyUnicode_Check(a) && PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0);
}

// ---- LangChain's classes, known by where LangChain defines them ----------------------------

// The module imports nothing of LangChain to recognise its objects: Runnable and Serializable
// are found in the MRO of the objects' own classes, by name and defining module. Both are
// classes of Python code, so only heap types can be either, and a heap type's own dict is
// tp_dict on every supported version; reading __module__ from it runs no code.
enum Kind : unsigned { kRunnable = 1, kSerializable = 2 };

bool is_class(PyTypeObject* cls, Name name, Name module) noexcept {
    if (!same_text(reinterpret_cast<PyHeapTypeObject*>(cls)->ht_name, interned(name))) return false;
    PyObject* defined_in = PyDict_GetItemWithError(cls->tp_dict, interned(Name::dunder_module));
    return defined_in && same_text(defined_in, interned(module));  // a str key: no error
}

unsigned langchain_kinds(PyTypeObject* type) noexcept {
    PyObject* mro = type->tp_mro;  // borrowed from the class; no code runs while it is read
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || !mro) return 0;
    unsigned kinds = 0;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
        auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!PyType_HasFeature(cls, Py_TPFLAGS_HEAPTYPE)) continue;
        if (is_class(cls, Name::Runnable, Name::mod_runnables_base)) kinds |= kRunnable;
        if (is_class(cls, Name::Serializable, Name::mod_serializable)) kinds |= kSerializable;
    }
    return kinds;
}

// LangChain's composition classes, those of langchain_core.runnables (bindings, sequences,
// fallbacks, configurable alternatives, message history), hold no credential of their own:
// their fields named like keys name keys of the data that passes through them ("default_key",
// "exception_key", "input_messages_key"), so for them only a declaration counts.
bool is_composition(PyTypeObject* type) noexcept {
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return false;
    PyObject* module = PyDict_GetItemWithError(type->tp_dict, interned(Name::dunder_module));
    if (!module || !PyUnicode_Check(module)) return false;  // a str key: no error
    PyObject* package = interned(Name::mod_runnables);
    return PyUnicode_Tailmatch(module, package, 0, PY_SSIZE_T_MAX, -1) == 1;
}

// ---- the secrets of one object -------------------------------------------------------------

// Puts `secret` into the list at its place by length, longest first, unless it is there.
bool add_secret(PyObject* secrets, PyObject* secret) noexcept {
    Py_ssize_t length = PyUnicode_GET_LENGTH(secret);
    if (length == 0) return true;  // an empty secret reveals nothing, and would match anywhere
    Py_ssize_t place = 0, n = PyList_GET_SIZE(secrets);
    for (; place < n; ++place) {
        PyObject* known = PyList_GET_ITEM(secrets, place);
        Py_ssize_t known_length = PyUnicode_GET_LENGTH(known);
        if (known_length < length) break;
        if (known_length == length && same_text(known, secret)) return true;
    }
    return PyList_Insert(secrets, place, secret) == 0;
}

// The secret and, when a repr() escapes some of its characters, the text between the quotes
// of that repr, which is how a model's own repr shows it. The str's own repr, whatever a
// subclass says: it always has its quotes, and it runs no code of the caller's.
bool add_secret_forms(PyObject* secrets, PyObject* secret) noexcept {
    if (!add_secret(secrets, secret)) return false;
    OwnedRef shown = OwnedRef::steal(PyUnicode_Type.tp_repr(secret));
    if (!shown) return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(shown.get());
    OwnedRef inner = OwnedRef::steal(PyUnicode_Substring(shown.get(), 1, length - 1));
    if (!inner) return false;
    if (PyUnicode_Compare(inner.get(), secret) == 0) return true;
    return add_secret(secrets, inner.get());
}

// The value of a field named as a secret: a str itself, or what a secret object reveals.
bool add_field_secret(PyObject* secrets, PyObject* value) noexcept {
    if (PyUnicode_Check(value)) return add_secret_forms(secrets, value);
    if (value == Py_None) return true;
    OwnedRef reveal = get_attribute(value, Name::get_secret_value);
    if (!reveal) {
        clear_attribute_error();
        return !PyErr_Occurred();
    }
    OwnedRef revealed = call_with_tuple(reveal.get(), module_globals().empty_tuple.get(), nullptr);
    if (!revealed) return false;
    return !PyUnicode_Check(revealed.get()) || add_secret_forms(secrets, revealed.get());
}

// The field names that LangChain declares secret for the class of `model` (a Serializable):
// the keys of lc_secrets as each class of its MRO defines it. LangChain's own serialisation
// merges them the same way, so a subclass's declaration adds to its bases' instead of hiding
// them.
OwnedRef declared_secret_names(PyObject* model) noexcept {
    OwnedRef names = OwnedRef::steal(PyList_New(0));
    if (!names) return {};
    PyTypeObject* type = Py_TYPE(model);
    // Held: a property of the class may reassign the model's class or the class's bases.
    OwnedRef type_held = OwnedRef::from_borrowed(reinterpret_cast<PyObject*>(type));
    OwnedRef mro = OwnedRef::from_borrowed(type->tp_mro);
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro.get()); i < n; ++i) {
        auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
        if (!PyType_HasFeature(cls, Py_TPFLAGS_HEAPTYPE)) continue;
        OwnedRef defined = OwnedRef::from_borrowed(
            PyDict_GetItemWithError(cls->tp_dict, interned(Name::lc_secrets)));
        if (!defined) {
            if (PyErr_Occurred()) return {};
            continue;
        }
        descrgetfunc get = Py_TYPE(defined.get())->tp_descr_get;
        OwnedRef declared =
            get ? OwnedRef::steal(get(defined.get(), model, reinterpret_cast<PyObject*>(type)))
                : std::move(defined);
        if (!declared) return {};
        if (!PyDict_Check(declared.get())) continue;
        OwnedRef keys = OwnedRef::steal(PyDict_Keys(declared.get()));
        if (!keys) return {};
        for (Py_ssize_t k = 0, m = PyList_GET_SIZE(keys.get()); k < m; ++k) {
            PyObject* key = PyList_GET_ITEM(keys.get(), k);
            if (PyUnicode_Check(key) && PyList_Append(names.get(), key) < 0) return {};
        }
    }
    return names;
}

bool is_declared(PyObject* names, PyObject* field) noexcept {
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(names); i < n; ++i)
        if (same_text(PyList_GET_ITEM(names, i), field)) return true;
    return false;
}

// The instance fields of `model` as (name, value) pairs: a snapshot, since revealing a value
// runs Python code, which may change the dict. An object without an instance dict has none.
OwnedRef field_items(PyObject* model) noexcept {
    OwnedRef fields = get_attribute(model, Name::dunder_dict);
    if (!fields) {
        clear_attribute_error();
        if (PyErr_Occurred()) return {};
    }
    if (!fields || !PyDict_Check(fields.get())) return OwnedRef::steal(PyList_New(0));
    return OwnedRef::steal(PyDict_Items(fields.get()));
}

// The secrets that the fields in `items` hold, as a list of their own.
OwnedRef own_secrets(PyObject* model, PyObject* items) noexcept {
    OwnedRef found = OwnedRef::steal(PyList_New(0));
    if (!found) return {};
    OwnedRef declared = (langchain_kinds(Py_TYPE(model)) & kSerializable)
                            ? declared_secret_names(model)
                            : OwnedRef::steal(PyList_New(0));
    if (!declared) return {};
    bool by_name = !is_composition(Py_TYPE(model));
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items); i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items, i);
        PyObject* name = PyTuple_GET_ITEM(item, 0);
        if (((by_name && names_a_secret(name)) || is_declared(declared.get(), name)) &&
            !add_field_secret(found.get(), PyTuple_GET_ITEM(item, 1)))
            return {};
    }
    return found;
}

// ---- the search ----------------------------------------------------------------------------

// Breadth first, so that an object reached by several paths is inspected at its nearest
// depth. `seen` maps each object's address to the object: holding it keeps the address from
// being given to another object while the search runs.
struct Search {
    OwnedRef secrets, seen, next;
};

// Puts `model` on the next level unless it was met before.
bool enqueue(Search& s, PyObject* model) noexcept {
    OwnedRef address = OwnedRef::steal(PyLong_FromVoidPtr(model));
    if (!address) return false;
    int met = PyDict_Contains(s.seen.get(), address.get());
    if (met != 0) return met > 0;
    return PyDict_SetItem(s.seen.get(), address.get(), model) == 0 &&
           PyList_Append(s.next.get(), model) == 0;
}

// Queues each LangChain object of `values`, a list or tuple of the search's own.
bool follow_items(Search& s, PyObject* values) noexcept {
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(values); i < n; ++i) {
        PyObject* value = PySequence_Fast_GET_ITEM(values, i);
        if (langchain_kinds(Py_TYPE(value)) && !enqueue(s, value)) return false;
    }
    return true;
}

// Queues `value` when it is a LangChain object, and each item that is one when it is a list,
// tuple or dict. The items are copied out of the container's storage first, which runs no
// code of the container's: the allocations of the search may run a collection, and with it
// finalisers that could change a list or dict while it is read.
bool follow(Search& s, PyObject* value) noexcept {
    OwnedRef items;
    if (PyList_Check(value))
        items = OwnedRef::steal(PyList_GetSlice(value, 0, PY_SSIZE_T_MAX));
    else if (PyTuple_Check(value))  // an exact tuple of the same items, or the tuple itself
        items = OwnedRef::steal(PyTuple_GetSlice(value, 0, PY_SSIZE_T_MAX));
    else if (PyDict_Check(value))
        items = OwnedRef::steal(PyDict_Values(value));
    else
        return !langchain_kinds(Py_TYPE(value)) || enqueue(s, value);
    return items && follow_items(s, items.get());
}

// After an error of the model's: an Exception is dropped, anything else ends the search.
bool drop_exception() noexcept {
    if (!exception_matches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

// Adds the secrets of `model` and, unless the search is at its last level, queues the objects
// it keeps.
bool inspect(Search& s, PyObject* model, bool follows) noexcept {
    OwnedRef items = field_items(model);
    if (!items) return drop_exception();
    if (follows)
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), i);
            if (!names_a_secret(PyTuple_GET_ITEM(item, 0)) && !follow(s, PyTuple_GET_ITEM(item, 1)))
                return false;
        }
    OwnedRef found = own_secrets(model, items.get());
    if (!found) return drop_exception();
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(found.get()); i < n; ++i)
        if (!add_secret(s.secrets.get(), PyList_GET_ITEM(found.get(), i))) return false;
    return true;
}

}  // namespace

OwnedRef find_secrets(PyObject* const* models, int count) noexcept {
    Search s{OwnedRef::steal(PyList_New(0)), OwnedRef::steal(PyDict_New()),
             OwnedRef::steal(PyList_New(0))};
    if (!s.secrets || !s.seen || !s.next) return {};
    for (int i = 0; i < count; ++i)
        if (!enqueue(s, models[i])) return {};
    for (int depth = 0; depth <= kModelDepth && PyList_GET_SIZE(s.next.get()) > 0; ++depth) {
        OwnedRef level = std::move(s.next);
        s.next = OwnedRef::steal(PyList_New(0));
        if (!s.next) return {};
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(level.get()); i < n; ++i)
            if (!inspect(s, PyList_GET_ITEM(level.get(), i), depth < kModelDepth)) return {};
    }
    return std::move(s.secrets);
}

OwnedRef mask_secrets(PyObject* text, PyObject* secrets) noexcept {
    OwnedRef masked = OwnedRef::from_borrowed(text);
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(secrets); i < n; ++i) {
        masked = OwnedRef::steal(PyUnicode_Replace(masked.get(), PyList_GET_ITEM(secrets, i),
                                                   interned(Name::text_mask), -1));
        if (!masked) return {};
    }
    return masked;
}
