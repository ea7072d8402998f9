// The secrets that language models hold, found by the names of their fields, and a text with
// them masked. AgentRunner uses it before it prints anything that may echo its models' settings.
#pragma once

#include "runtime.hpp"

// The secrets that the `count` objects of `models` hold, and with them every LangChain
// runnable or serialisable object they keep in a field, alone or as an item of a list, tuple
// or dict, up to eight links away; each object is inspected once. A secret is the
// non-empty str value, or the revealed value of a secret object (one with get_secret_value(),
// such as pydantic's SecretStr), of an instance field whose name says it is a secret or that
// the class's LangChain declaration (lc_secrets) names, and also the text a repr() of that
// value shows between its quotes. A list of str, longest first.
// An Exception raised while an object is inspected is dropped, and that object yields no
// secret; the objects it keeps are still followed when its fields could be read. Null with
// the error set for any other error (an interrupt), or when the search's own lists cannot
// be made.
OwnedRef find_secrets(PyObject* const* models, int count) noexcept;

// `text` with every occurrence of each of `secrets` replaced by "**********", the longest
// secret first so that one containing another is masked whole.
OwnedRef mask_secrets(PyObject* text, PyObject* secrets) noexcept;
