// The connection URI: percent-encoding of the user and password, the refusals of a host or
// database name that would change what the URI opens, and the join in one allocation; beside
// it, the engine's connection arguments (TLS), which the URI cannot carry.
#include "connection_uri.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "module_globals.hpp"
#include "runtime.hpp"

// Bytes of a URI user or password that go in as they are; every other byte of the UTF-8
// form becomes %XX, which SQLAlchemy decodes back. Without it an '@' in a password would
// send the rest of the password to the server as the host name.
static constexpr bool is_unreserved(Py_UCS4 c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

namespace {

// Calls `f` with the str's storage seen as an array of its own character width, so that the
// loops over it are compiled once per width instead of asking the width at each character.
template <typename Text, typename F>
decltype(auto) with_characters(PyObject* text, F&& f) noexcept {
    Text* data = static_cast<Text*>(PyUnicode_DATA(text));
    using Byte = std::conditional_t<std::is_const_v<Text>, const Py_UCS1, Py_UCS1>;
    using Pair = std::conditional_t<std::is_const_v<Text>, const Py_UCS2, Py_UCS2>;
    using Quad = std::conditional_t<std::is_const_v<Text>, const Py_UCS4, Py_UCS4>;
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return f(reinterpret_cast<Byte*>(data));
        case PyUnicode_2BYTE_KIND:
            return f(reinterpret_cast<Pair*>(data));
        default:
            return f(reinterpret_cast<Quad*>(data));
    }
}

// The UTF-8 codec's own error for a text it cannot encode (a lone surrogate).
void utf8_encoding_error(PyObject* text) noexcept {
    OwnedRef refused = OwnedRef::steal(PyUnicode_AsUTF8String(text));
    if (refused) PyErr_SetString(PyExc_SystemError, message::surrogate_encoded);
}

// Characters of `from` into `to`, which is at least as wide (the join picked the width from
// the widest piece).
template <typename To, typename From>
To* copy_characters(To* to, const From* from, Py_ssize_t length) noexcept {
    if constexpr (sizeof(To) == sizeof(From)) {
        std::memcpy(to, from, size_t(length) * sizeof(To));
        return to + length;
    } else {
        for (Py_ssize_t i = 0; i < length; ++i) *to++ = static_cast<To>(from[i]);
        return to;
    }
}

// The percent-encoded UTF-8 bytes of `from`.
template <typename To, typename From>
To* copy_encoded(To* to, const From* from, Py_ssize_t length) noexcept {
    static const char kHex[] = "0123456789ABCDEF";
    auto escape = [&to](unsigned int byte) {
        *to++ = '%';
        *to++ = static_cast<To>(kHex[byte >> 4]);
        *to++ = static_cast<To>(kHex[byte & 15]);
    };
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = from[i];
        if (c < 0x80) {
            if (is_unreserved(c))
                *to++ = static_cast<To>(c);
            else
                escape(c);
        } else if (c < 0x800) {
            escape(0xC0 | (c >> 6));
            escape(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            escape(0xE0 | (c >> 12));
            escape(0x80 | ((c >> 6) & 0x3F));
            escape(0x80 | (c & 0x3F));
        } else {
            escape(0xF0 | (c >> 18));
            escape(0x80 | ((c >> 12) & 0x3F));
            escape(0x80 | ((c >> 6) & 0x3F));
            escape(0x80 | (c & 0x3F));
        }
    }
    return to;
}

// How many characters the percent-encoded UTF-8 form of `text` takes: -1 for a text that
// has no UTF-8 form (a lone surrogate). The bytes are made from the str's own storage as they
// are written, so nothing is allocated for them, and the str gains no UTF-8 copy
// (PyUnicode_AsUTF8AndSize would cache one inside it for its lifetime: a copy of the password,
// kept by the caller's object).
Py_ssize_t encoded_length(PyObject* text) noexcept {
    Py_ssize_t characters = PyUnicode_GET_LENGTH(text);
    return with_characters<const void>(text, [characters](const auto* from) {
        Py_ssize_t bytes = 0;
        for (Py_ssize_t i = 0; i < characters; ++i) {
            Py_UCS4 c = from[i];
            if (c < 0x80)
                bytes += is_unreserved(c) ? 1 : 3;
            else if (Py_UNICODE_IS_SURROGATE(c))
                return Py_ssize_t(-1);
            else
                bytes += 3 * (c < 0x800 ? 2 : c < 0x10000 ? 3 : 4);
        }
        return bytes;
    });
}

template <typename To, size_t N>
To* copy_literal(To* to, const char (&text)[N]) noexcept {
    for (size_t i = 0; i + 1 < N; ++i) *to++ = static_cast<To>(text[i]);
    return to;
}

template <typename To>
To* copy_text(To* to, PyObject* text, bool encode) noexcept {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    return with_characters<const void>(text, [to, length, encode](const auto* from) {
        return encode ? copy_encoded(to, from, length) : copy_characters(to, from, length);
    });
}

}  // namespace

// Whether `text` holds `a` or `b`, in one pass over its storage (a checked search call per
// character costs more than the scan of a host name).
static bool contains_either(PyObject* text, Py_UCS4 a, Py_UCS4 b) noexcept {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    return with_characters<const void>(text, [n, a, b](const auto* from) {
        for (Py_ssize_t i = 0; i < n; ++i)
            if (from[i] == a || from[i] == b) return true;
        return false;
    });
}

// One allocation for the whole text. A host with '/' or '?', or a database name with '?',
// would let the text change what the URI opens (a query part becomes driver connect
// arguments), so they are refused.
OwnedRef join_uri(PyObject* user, PyObject* password, PyObject* host, PyObject* name) noexcept {
    if (contains_either(host, '/', '?')) {
        PyErr_SetString(PyExc_ValueError, message::host_refused);
        return {};
    }
    if (contains_either(name, '?', '?')) {
        PyErr_SetString(PyExc_ValueError, message::database_name_refused);
        return {};
    }
    static const char kScheme[] = "mysql+pymysql://";
    Py_ssize_t user_length = encoded_length(user);
    if (user_length < 0) {
        utf8_encoding_error(user);
        return {};
    }
    Py_ssize_t password_length = encoded_length(password);
    if (password_length < 0) {
        utf8_encoding_error(password);
        return {};
    }
    // Each length is bounded by the memory its str occupies (an encoded character takes at
    // most 12 for 4 bytes of storage), so the sum cannot wrap; only a str's limit is checked.
    size_t total = sizeof(kScheme) - 1 + size_t(user_length) + 1 + size_t(password_length) + 1 +
                   size_t(PyUnicode_GET_LENGTH(host)) + 1 + size_t(PyUnicode_GET_LENGTH(name));
    if (total > size_t(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, message::uri_too_long);
        return {};
    }
    Py_UCS4 max_char =
        std::max({Py_UCS4(127), PyUnicode_MAX_CHAR_VALUE(host), PyUnicode_MAX_CHAR_VALUE(name)});
    OwnedRef uri = OwnedRef::steal(PyUnicode_New(Py_ssize_t(total), max_char));
    if (!uri) return {};
    with_characters<void>(uri.get(), [&](auto* to) {
        to = copy_literal(to, kScheme);
        to = copy_text(to, user, true);
        *to++ = ':';
        to = copy_text(to, password, true);
        *to++ = '@';
        to = copy_text(to, host, false);
        *to++ = '/';
        copy_text(to, name, false);
    });
    return uri;
}

// ---- the engine's connection arguments -----------------------------------------------------

static OwnedRef ssl_module() noexcept { return import_module(interned(Name::ssl), nullptr); }

int read_tls_option(PyObject* tls) noexcept {
    if (tls == Py_None || tls == Py_False) return 0;
    if (tls == Py_True) return 1;
    OwnedRef ssl = ssl_module();
    if (!ssl) return -1;
    OwnedRef context_class = get_attribute(ssl.get(), Name::SSLContext);
    if (!context_class) return -1;
    int is_context = PyObject_IsInstance(tls, context_class.get());
    if (is_context < 0) return -1;
    if (!is_context) {
        PyErr_Format(PyExc_TypeError, message::tls_not_option, Py_TYPE(tls)->tp_name);
        return -1;
    }
    return 1;
}

// ssl.create_default_context(): certificates verified against the system's trust store, and
// the server's name checked against its certificate.
static OwnedRef default_tls_context() noexcept {
    OwnedRef ssl = ssl_module();
    if (!ssl) return {};
    return call_method(ssl.get(), Name::create_default_context);
}

OwnedRef engine_connection_arguments(PyObject* tls) noexcept {
    OwnedRef arguments = OwnedRef::steal(PyDict_New());
    if (!arguments || tls == Py_None || tls == Py_False) return arguments;
    OwnedRef context = tls == Py_True ? default_tls_context() : OwnedRef::from_borrowed(tls);
    if (!context || PyDict_SetItem(arguments.get(), interned(Name::ssl), context.get()) < 0)
        return {};
    return arguments;
}
