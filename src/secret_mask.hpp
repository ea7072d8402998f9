// The secrets that language models hold, found by the names of their fields and settings, and
// a text with them masked. AgentRunner uses it before it prints anything that may echo its
// models' settings.
#pragma once

#include "runtime.hpp"

// What a search finds, each a list of str, longest first: the texts of secrets, masked
// wherever they stand, and the texts of the numbers among them, masked only where they stand
// alone, not inside a longer number or word (an app id of 7 is no part of 127.0.0.1 or 0.7).
struct Secrets {
    OwnedRef texts, numbers;
};

// The secrets that the `count` objects of `models` hold, and with them every LangChain
// runnable or serialisable object they keep in a field (pydantic's extra fields included),
// alone or inside lists, tuples, dicts and sets up to eight containers deep, up to eight links
// away; each object is inspected once, and each container read once. A secret is
// - the value of an instance field whose name says it is a secret or that the class's
//   LangChain declaration (lc_secrets, any mapping) names, whatever its shape: a str; bytes
//   (as a bytes literal shows them and as text); the revealed value of a secret object (one
//   with get_secret_value(), such as pydantic's SecretStr); an int's or a float's text, among
//   the numbers; the text of any other value's repr, except None and a bool; and every such
//   value inside the field's containers;
// - the same of the value of a dict entry whose key names a credential (authorization,
//   cookie, or a name holding key, token, secret, password, passwd, auth, credential or
//   signature, in any case), except in LangChain's composition classes, whose keys name data;
//   a number only under a key whose last word names a secret, as a field's name does;
// - in any str or bytes the search reads, the password of a URL's userinfo and the value of
//   each of its query parameters whose name holds one of those words, the URL read both as its
//   clients' parsers read it and as a URL inside a longer text;
// and also the text a repr() of each shows between its quotes. An Exception other than a
// MemoryError or a RecursionError raised while an object is inspected is dropped, and that
// object yields no secret; the objects it keeps are still followed when its fields could be
// read. Null lists with the error set for any other error (an interrupt; a MemoryError or a
// RecursionError, whether the model's code raised it or the search's own work met it): the
// search did not finish, and nothing it was to mask may be shown.
Secrets find_secrets(PyObject* const* models, int count) noexcept;

// Whether the search found any secret.
bool has_secrets(const Secrets& secrets) noexcept;

// `text` with every occurrence of each of the secrets' texts replaced by "**********", the
// longest first so that one containing another is masked whole, and then each occurrence of a
// number's text that stands alone.
OwnedRef mask_secrets(PyObject* text, const Secrets& secrets) noexcept;
