// The secrets that language models hold, found by the names of their fields and settings, and
// a text with them masked. AgentRunner uses it before it prints anything that may echo its
// models' settings.
#pragma once

#include "runtime.hpp"

// The secrets that the `count` objects of `models` hold, and with them every LangChain
// runnable or serialisable object they keep in a field (pydantic's extra fields included),
// alone or inside lists, tuples and dicts up to eight containers deep, up to eight links away;
// each object is inspected once, and each container read once. A secret is
// - the non-empty str value, or the revealed value of a secret object (one with
//   get_secret_value(), such as pydantic's SecretStr), of an instance field whose name says
//   it is a secret or that the class's LangChain declaration (lc_secrets, any mapping) names,
//   and every str inside such a field's containers;
// - the same of the value of a dict entry whose key names a credential (authorization,
//   cookie, or a name holding key, token, secret, password, passwd, auth, credential or
//   signature, in any case), except in LangChain's composition classes, whose keys name data;
// - in any str the search reads, the password of a URL's userinfo and the value of each of its
//   query parameters whose name holds one of those words;
// and also the text a repr() of each shows between its quotes. A list of str, longest first.
// An Exception raised while an object is inspected is dropped, and that object yields no
// secret; the objects it keeps are still followed when its fields could be read. Null with
// the error set for any other error (an interrupt), or when the search's own lists cannot
// be made.
OwnedRef find_secrets(PyObject* const* models, int count) noexcept;

// `text` with every occurrence of each of `secrets` replaced by "**********", the longest
// secret first so that one containing another is masked whole.
OwnedRef mask_secrets(PyObject* text, PyObject* secrets) noexcept;
