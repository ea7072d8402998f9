// The secrets a language model holds, found by the names of its fields, and a text with them
// masked. AgentRunner uses it before it prints anything that may echo its models' settings.
#pragma once

#include "runtime.hpp"

// Adds to `secrets` (a list of str, kept longest first) every secret that `model` holds and
// every model it wraps: the non-empty str value, or the revealed value of a secret object
// (one with get_secret_value(), such as pydantic's SecretStr), of each instance field whose
// name says it is a secret, and also the text a repr() of that value shows between its
// quotes. An object without an instance dict holds none. False with the error set when
// reading a field or revealing a value raised.
bool collect_secrets(PyObject* model, PyObject* secrets) noexcept;

// `text` with every occurrence of each of `secrets` replaced by "**********", the longest
// secret first so that one containing another is masked whole.
OwnedRef mask_secrets(PyObject* text, PyObject* secrets) noexcept;
