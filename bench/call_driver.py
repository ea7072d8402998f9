"""Runs one scenario of bench_calls.py N times, for counting instructions from outside.

    python bench/call_driver.py module|twin SCENARIO N
"""
import contextlib
import io
import sys

import bench_calls

impl = bench_calls.module if sys.argv[1] == "module" else bench_calls.twin
impl.SQLDatabase = bench_calls.FastDatabase
impl.create_sql_agent = bench_calls.fast_create_sql_agent
with contextlib.redirect_stdout(io.StringIO()):
    calls = bench_calls.scenarios(impl)
call = calls[sys.argv[2]]
for _ in range(int(sys.argv[3])):
    call()
