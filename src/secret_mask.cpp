// Which fields of a model hold secrets, and masking them in a text. The rule goes by field
// names only, never by what a value looks like, so an ordinary setting is never masked.
#include "secret_mask.hpp"

#include <cstring>

namespace {

// Fields through which a model wraps another: a chain's or toolkit's `llm`, a binding's
// `bound`, the primary `runnable` and the `fallbacks` of a model with fallbacks. Deeper
// nesting than this is not a wrapper any more but a structure of its own.
constexpr int kWrapperDepth = 4;
const Name kWrapperFields[] = {Name::llm, Name::bound, Name::runnable, Name::fallbacks};

// The last word of a field name says what it holds: "openai_api_key", "access_token",
// "client_secret", "db_password", "apiKey". Plurals name collections, "max_tokens" a count,
// "tiktoken_model_name" a name.
const char* const kSecretWords[] = {"key", "apikey", "token", "secret", "password", "passwd",
                                    "passphrase"};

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

bool is_field(PyObject* key, Name name) noexcept {
    PyObject* wanted = interned(name);
    return key == wanted || (PyUnicode_Check(key) && PyUnicode_Compare(key, wanted) == 0);
}

bool is_wrapper_field(PyObject* key) noexcept {
    for (Name field : kWrapperFields)
        if (is_field(key, field)) return true;
    return false;
}

// Puts `secret` into the list at its place by length, longest first.
bool add_secret(PyObject* secrets, PyObject* secret) noexcept {
    Py_ssize_t length = PyUnicode_GET_LENGTH(secret);
    if (length == 0) return true;  // an empty secret reveals nothing, and would match anywhere
    Py_ssize_t at = 0, n = PyList_GET_SIZE(secrets);
    while (at < n && PyUnicode_GET_LENGTH(PyList_GET_ITEM(secrets, at)) >= length) ++at;
    return PyList_Insert(secrets, at, secret) == 0;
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

bool collect_from(PyObject* model, PyObject* secrets, int depth) noexcept;

bool collect_wrapped(PyObject* value, PyObject* secrets, int depth) noexcept {
    if (value == Py_None || PyUnicode_Check(value)) return true;
    if (!PyList_Check(value) && !PyTuple_Check(value)) return collect_from(value, secrets, depth);
    OwnedRef items = OwnedRef::steal(PySequence_Tuple(value));  // the fallbacks, as they are now
    if (!items) return false;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(items.get()); i < n; ++i)
        if (!collect_from(PyTuple_GET_ITEM(items.get(), i), secrets, depth)) return false;
    return true;
}

bool collect_from(PyObject* model, PyObject* secrets, int depth) noexcept {
    OwnedRef fields = get_attribute(model, Name::dunder_dict);
    if (!fields) {
        clear_attribute_error();
        return !PyErr_Occurred();
    }
    if (!PyDict_Check(fields.get())) return true;
    // A snapshot of the fields: revealing a value runs Python code, which may change the dict.
    OwnedRef items = OwnedRef::steal(PyDict_Items(fields.get()));
    if (!items) return false;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        PyObject* value = PyTuple_GET_ITEM(item, 1);
        if (names_a_secret(key)) {
            if (!add_field_secret(secrets, value)) return false;
        } else if (depth < kWrapperDepth && is_wrapper_field(key)) {
            if (!collect_wrapped(value, secrets, depth + 1)) return false;
        }
    }
    return true;
}

}  // namespace

bool collect_secrets(PyObject* model, PyObject* secrets) noexcept {
    return collect_from(model, secrets, 0);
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
