// What namespace.cpp needs to know of the two classes to create them: one row per method.
#pragma once

#include "method_object.hpp"

struct MethodRow {
    Name name;                          // key in the class namespace
    Name qualname;
    const MethodSignature* signature;
    int argcount;                       // code-object facts
    const Name* local_names;            // rows naming the same array share one tuple
    int local_count;
    Constant locals;                    // where make_constants keeps the tuple and the code
    Constant code;
    int first_line;
    // Defaults: either a tuple of None for every optional parameter (kept as `none_defaults`),
    // or one stored value computed at class creation and reported through `builder`.
    Constant none_defaults;             // Constant::count_ when there is none
    OwnedRef (*stored_default)() noexcept;  // null when there is none
    int stored_default_line;
    DefaultsBuilder builder;
};

struct ClassRow {
    Name name;
    int line;                           // the class statement
    const MethodRow* methods;
    int method_count;
};

struct TextTupleRow {                   // a one-element argument tuple made at load
    Constant id;
    Name text;
};

extern const ClassRow kModuleClasses[];
extern const int kModuleClassCount;
extern const TextTupleRow kArgumentTuples[];
extern const int kArgumentTupleCount;
