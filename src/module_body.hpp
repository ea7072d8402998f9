// The body of the module: the load-time constants and code objects, the imports of its first
// lines, and the two classes, made from the rows below. Module exec calls the three steps.
#pragma once

#include <cstddef>
#include <optional>

#include "method_object.hpp"

// The default a method evaluates once, when its class is made, and reports through
// __defaults__ / __kwdefaults__.
struct StoredDefault {
    OwnedRef (*evaluate)() noexcept;
    int line;                // where a failure of the evaluation is reported
    DefaultsBuilder report;  // builds the pair (__defaults__, __kwdefaults__) from it
};

// One method: what its signature says (name, parameters and argument count, def line) is
// taken from the signature; the row adds what only the class and the code object need.
struct MethodRow {
    const MethodSignature* signature;
    Name qualname;
    Name doc;         // its __doc__
    int local_count;  // the signature's parameter names continue with the other locals
    Constant locals;  // where the tuple of local names is kept; methods may share one
    Constant code;
    std::optional<Constant> none_defaults;  // a tuple of None, one per optional parameter
    const StoredDefault* stored_default;    // null when the method evaluates none
    bool awaitable;  // a call returns an awaitable, as an `async def` does; its code says so
};

struct ClassRow {
    Name name;
    Name doc;  // its __doc__
    int line;  // the class statement
    const MethodRow* methods;
    size_t method_count;
};

struct TextTupleRow {  // a one-element argument tuple made at load
    Constant id;
    Name text;
};

// The rows of the two classes, and the argument tuples their bodies print.
inline constexpr size_t kModuleClassCount = 2;
extern const ClassRow kModuleClasses[kModuleClassCount];
inline constexpr size_t kArgumentTupleCount = 2;
extern const TextTupleRow kArgumentTuples[kArgumentTupleCount];

// Each returns 0, or -1 with the error set and the "init quorvalentiscade" entry added.
int make_constants() noexcept;
int run_load_time_imports() noexcept;
int create_status_type() noexcept;
int create_classes() noexcept;
