// The body of the module: the load-time constants, the imports of source lines 1 to 13 and
// the creation of the classes. Called by module exec.
#pragma once

// Each returns 0, or -1 with the error set and the "init quorvalentiscade" entry added.
int make_constants() noexcept;
int run_load_time_imports() noexcept;
int create_classes() noexcept;
