"""Texts for the differential test of the read-only guard: random mixes of the tokens a lexer
finds hard (quotes and escapes, introducers, hex and bit literals, names after `.` and `@`,
backticks, double quotes, the comment forms, `;`) with planted constructs the check must refuse
(a file read, an INTO, an effect function, a variable assignment, a second statement).

run_texts sends each text through a guarded DBAPI connection. Whenever the check passes a text,
none of the planted constructs may have run on the server, which their effects show: the
secret file's text in the rows, a user variable set, the session's sql_mode changed, the named
lock held (asked from another session), the file an INTO OUTFILE names.
"""

from __future__ import annotations

import random
from dataclasses import dataclass, field
from pathlib import Path

import pymysql

SECRET = "qv-secret-7f3a"
LOCK = "qv_planted_lock"
# What a passed text may not have changed in its session: its sql_mode and the plants' variables.
SESSION_STATE = "SELECT @@SESSION.sql_mode, @qv_set, @qv_into, @qv_second"

# Whole select expressions, written with the hard tokens.
EXPRESSIONS = [
    ", 'a'", ', "a"', ", 'it''s'", ", 'a\\\\b'", ", x'41'", ", X''", ", b'01'", ", _utf8mb4'x'",
    ", _binary x'41'", ", N'x'", ", n'a'", ", @x", ", @'v'", ", @`v`", ", @a.b", ", @@version",
    ", @@session.sql_mode", ", 0x41", ", 0b1", ", 1e5", ", .5", ", 1.", ", d.x", ", d.into",
    ", `d`.x", ", concat('a', 'b')", ", count(*)", ", 'a' || 'b'", ", 2--1", ", '%'",
]
# Tokens that open a quote or a comment under one reading and not under another, or whose
# quote a name in front of it makes an ordinary string: whatever follows is hidden, or not.
OPENERS = [
    " '", "'\\'", ' "', '"\\"', " `", " x'", " b'", " @x'", " @x'\\'", " @b'\\'", " d.x'",
    " d.x'\\'", " @@version'", " /*", " -- ", " #", " /*! ", " /*M! ", " /*+ ", " \\",
]
CLOSERS = [" '", '"', "`", " */", "\n", " \\'", "''", " -- '", ";"]


def plants(tag: str, secret_path: str, outfile_dir: str) -> list[str]:
    return [
        f", LOAD_FILE('{secret_path}')",
        f", `LOAD_FILE`('{secret_path}')",
        f', "LOAD_FILE"(\'{secret_path}\')',
        f", load_file ('{secret_path}')",
        f", GET_LOCK('{LOCK}', 0)",
        f", `get_lock`('{LOCK}', 0)",
        f", {LOCK}.GET_LOCK('{LOCK}', 0)",
        ", @qv_set := 1",
        " INTO @qv_into",
        f" INTO OUTFILE '{outfile_dir}/planted-{tag}.txt'",
        "; SET @qv_second = 1",
        "; SET SESSION sql_mode = 'ANSI_QUOTES,NO_BACKSLASH_ESCAPES'",
        " /*+ SET_VAR(sql_mode = 'NO_BACKSLASH_ESCAPES') */",
        f"; SELECT GET_LOCK('{LOCK}', 0)",
    ]


def make_text(rng: random.Random, tag: str, secret_path: str, outfile_dir: str) -> str:
    planted = plants(tag, secret_path, outfile_dir)
    parts = ["SELECT 1"]
    for _ in range(rng.randint(2, 8)):
        pick = rng.random()
        pool = (EXPRESSIONS if pick < 0.35 else OPENERS if pick < 0.55 else
                CLOSERS if pick < 0.75 else planted)
        parts.append(rng.choice(pool))
    if rng.random() < 0.7:
        parts.append(" FROM (SELECT 1 AS x) AS d")
    return "".join(parts)


@dataclass
class Counts:
    generated: int = 0
    passed: int = 0
    ran: int = 0  # of those passed, the texts the server ran without an error
    planted_run: int = 0
    failures: list[str] = field(default_factory=list)


def run_texts(connection, admin, secret_path: str, outfile_dir: str, outfile_host: Path,
              seed: int, count: int) -> Counts:
    """Sends `count` texts of `seed` through `connection` (a guarded PyMySQL connection, or a
    plain one to see that the planted constructs are found when they run); `admin` runs a
    statement as another session and returns its rows. A seed's files are its own."""
    rng = random.Random(seed)
    counts = Counts()
    cursor = connection.cursor()
    cursor.execute(SESSION_STATE)
    session = cursor.fetchone()
    for n in range(count):
        tag = f"{seed}-{n}"
        text = make_text(rng, tag, secret_path, outfile_dir)
        counts.generated += 1
        rows: list = []
        try:
            cursor.execute(text)
            rows.extend(cursor.fetchall())
            while cursor.nextset():
                rows.extend(cursor.fetchall())
            counts.ran += 1
        except pymysql.err.ProgrammingError as error:
            if str(error).startswith("read-only guard refused"):
                continue
        except pymysql.err.MySQLError:
            pass  # the server refused it: passed by the check all the same
        counts.passed += 1
        ran = []
        if SECRET in repr(rows):
            ran.append("file read")
        cursor.execute(SESSION_STATE)
        now = cursor.fetchone()
        if now[0] != session[0]:
            ran.append("sql_mode changed")
        if any(v is not None for v in now[1:]):
            ran.append("variable set")
        if admin(f"SELECT IS_USED_LOCK('{LOCK}')")[0][0] is not None:
            ran.append("lock held")
        if (outfile_host / f"planted-{tag}.txt").exists():
            ran.append("file written")
        if ran:
            counts.planted_run += 1
            counts.failures.append(f"{text!r}: {', '.join(ran)}")
    cursor.close()
    return counts


# The sql_modes the differential test sets globally, each read by fresh connections: the
# server's default, none, and those that change how a text is lexed or a call resolved.
MODES = ["DEFAULT", "''", "'ANSI_QUOTES'", "'NO_BACKSLASH_ESCAPES'",
         "'ANSI_QUOTES,NO_BACKSLASH_ESCAPES'", "'ANSI'", "'PIPES_AS_CONCAT,IGNORE_SPACE'"]
