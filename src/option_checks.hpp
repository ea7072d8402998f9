// The checks of the options a caller passes by keyword: a count (max_rows, max_steps) and a
// number of seconds (statement_timeout, time_limit). Each raises the option's own TypeError or
// ValueError; what an option does is its owner's concern.
#pragma once

#include "runtime.hpp"

// `value` a positive int (bool is not a count here): its value in *count, held to 2**62 so
// that one more still fits. False with TypeError (`not_int`, given the type's name) or
// ValueError (`too_small`, given the value) set.
bool read_count(PyObject* value, const char* not_int, const char* too_small,
                long long* count) noexcept;

// `value` a positive finite int or float (bool is not a number here): its value in *seconds.
// False with TypeError (`not_number`, given the type's name) or ValueError (`not_positive`,
// given the value) set.
bool read_seconds(PyObject* value, const char* not_number, const char* not_positive,
                  double* seconds) noexcept;
