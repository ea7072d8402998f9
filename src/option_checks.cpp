// The checks of a count and of a number of seconds, shared by the options that take one.
#include "option_checks.hpp"

#include <cmath>

bool read_count(PyObject* value, const char* not_int, const char* too_small,
                long long* count) noexcept {
    if (PyBool_Check(value) || !PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, not_int, Py_TYPE(value)->tp_name);
        return false;
    }
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (n == -1 && PyErr_Occurred()) return false;
    constexpr long long kLargest = 1LL << 62;
    if (overflow > 0 || n > kLargest) n = kLargest;
    if (overflow < 0 || n < 1) {
        PyErr_Format(PyExc_ValueError, too_small, value);
        return false;
    }
    *count = n;
    return true;
}

bool read_seconds(PyObject* value, const char* not_number, const char* not_positive,
                  double* seconds) noexcept {
    if (PyBool_Check(value) || !(PyLong_Check(value) || PyFloat_Check(value))) {
        PyErr_Format(PyExc_TypeError, not_number, Py_TYPE(value)->tp_name);
        return false;
    }
    double s = PyFloat_Check(value) ? PyFloat_AS_DOUBLE(value) : PyLong_AsDouble(value);
    if (s == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();  // an int too large for a double is no finite number of seconds
        s = INFINITY;
    }
    if (!(s > 0) || !std::isfinite(s)) {
        PyErr_Format(PyExc_ValueError, not_positive, value);
        return false;
    }
    *seconds = s;
    return true;
}
