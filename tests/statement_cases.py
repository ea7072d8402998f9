"""Statement texts for the read-only guard's statement check, with the check's verdict on each.

Each row is (statement text, allowed, kind): whether a guarded handle sends the text as one read,
and the kind the check names for it (the read's first keyword, or what made it refused). The rows
are grouped by what they exercise; CASES holds them all.

The rows are read under the server's default sql_mode (backslashes escape, "..." is a string);
MODE_CASES holds rows whose verdict depends on the session's sql_mode. Every allowed row is valid
SQL that runs, under the server's default sql_mode, on MariaDB 10.11
and MySQL 9.7 (or on the servers RUNS_ON names for it), in a database that holds

    CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(40))

(any rows); qualified names use information_schema, which every server has. A row whose text
holds the driver's placeholders runs with PARAMETERS[text] as its parameters; the other allowed
rows are sent without parameters, so the driver leaves a `%` in them as it is. Refused rows are never sent, so
they need not be valid: they only need to be refused.
"""

QUOTES = [
    ("SELECT 'DELETE FROM t'", True, "SELECT"),
    ('SELECT "DROP TABLE t"', True, "SELECT"),
    ("SELECT 'it''s'", True, "SELECT"),
    ('SELECT "say ""hi"""', True, "SELECT"),
    ("SELECT 'a;b', \"c;d\"", True, "SELECT"),
    ("SELECT '-- not a comment', '# nor this', '/* nor this */'", True, "SELECT"),
    ("SELECT 'a' 'b'", True, "SELECT"),
    ("SELECT N'x', _utf8mb4'y', X'41', x'', b'101'", True, "SELECT"),
    ("SELECT 'héllo', 'ü;'", True, "SELECT"),
    ("SELECT 'x'; DELETE FROM t", False, "several statements"),
    ("SELECT ''; DROP TABLE t; ''", False, "several statements"),
    # a hex literal ends at its next quote: no backslash escape inside it
    (r"SELECT x'\'; DELETE FROM t; -- '", False, "unclassified statement"),
    ("SELECT x'41'; DELETE FROM t", False, "several statements"),
    ("SELECT 'unterminated", False, "unclassified statement"),
    ('SELECT "unterminated', False, "unclassified statement"),
    ("SELECT 'it''s", False, "unclassified statement"),
    ("SELECT x'41", False, "unclassified statement"),
]

# A backslash escapes the next character under the default sql_mode, as these rows are read.
ESCAPES = [
    (r"SELECT 'a\\b'", True, "SELECT"),
    (r"SELECT 'tab\there', 'line\n', '\_'", True, "SELECT"),
    (r"SELECT '\\'", True, "SELECT"),
    (r"SELECT '\\' ' ; DELETE FROM t -- '", True, "SELECT"),
    # by default a quote, then `, 1`; without escapes two strings side by side: a read either way
    (r"SELECT '\'' , 1 -- '", True, "SELECT"),
    (r"SELECT '\\'; DELETE FROM t", False, "several statements"),
    (r"SELECT 'O\'Brien'", True, "SELECT"),
    (r"SELECT 'a\'; DELETE FROM t; -- '", True, "SELECT"),
    (r'SELECT "a\"b"', True, "SELECT"),
    (r'SELECT "a\"; DROP TABLE t; -- "', True, "SELECT"),
    (r"SELECT name FROM t WHERE name LIKE '%\'%'", True, "SELECT"),
    (r"SELECT 'a\'' ; DELETE FROM t; -- '", False, "several statements"),
    # what PyMySQL sends for a parameter holding a quote
    (r"SELECT id FROM t WHERE name = 'x\'; DELETE FROM t; -- '", True, "SELECT"),
    (r"SELECT 'unterminated\'", False, "unclassified statement"),
    ("SELECT 'trailing backslash\\", False, "unclassified statement"),
]

# A number ends where the servers end it, so a keyword written against it still counts.
NUMBERS = [
    ("SELECT 1.5AS a, 1e5AS b, 2.5e-3AS c, .5AS d, 1.AS e", True, "SELECT"),
    ("SELECT 1.5e5FROM t", True, "SELECT"),
    ("SELECT 0x41, 0b1, 1e+2, 1E2, 0e0", True, "SELECT"),
    ("SELECT 1.5INTO @x", False, "INTO @var"),
    ("SELECT 1e5INTO @x", False, "INTO @var"),
    ("SELECT 1e+5INTO @x", False, "INTO @var"),
    ("SELECT 1.e5INTO @x", False, "INTO @var"),
    ("SELECT .5INTO OUTFILE '/tmp/t.txt'", False, "INTO OUTFILE"),
    ("SELECT * FROM t WHERE id = 1.0FOR UPDATE", False, "FOR UPDATE"),
    ("SELECT * FROM t WHERE id = 1e0LOCK IN SHARE MODE", False, "LOCK IN SHARE MODE"),
    ("SELECT 1;2", False, "several statements"),
]

BACKTICKS = [
    ("SELECT `name` FROM `t`", True, "SELECT"),
    ("SELECT 1 AS `a``b`", True, "SELECT"),
    ("SELECT 1 AS `;DELETE FROM t`", True, "SELECT"),
    ("SELECT 1 AS `it's`, 2 AS `say \"hi\"`", True, "SELECT"),
    ("SELECT 1 AS `into`, 2 AS `for update`", True, "SELECT"),
    ("SELECT 1 AS `名前`", True, "SELECT"),
    # no escapes inside backticks: the backslash is part of the name
    ("SELECT 1 AS `x\\`; DELETE FROM t", False, "several statements"),
    ("SELECT `unterminated", False, "unclassified statement"),
    ("SELECT 1 AS `a``", False, "unclassified statement"),
]

COMMENTS = [
    ("SELECT 1 -- ; DELETE FROM t", True, "SELECT"),
    ("SELECT 1 --\t; DELETE FROM t", True, "SELECT"),
    ("SELECT 1 -- c\r\n", True, "SELECT"),
    ("SELECT 1 --", True, "SELECT"),
    ("SELECT 1 # ; DELETE FROM t", True, "SELECT"),
    ("SELECT 1 #", True, "SELECT"),
    ("SELECT 1 /* ; DELETE FROM t */", True, "SELECT"),
    ("SELECT 1 /**/, 2 /*/ */", True, "SELECT"),
    ("/* leading */ SELECT 1", True, "SELECT"),
    ("# leading\nSELECT 1", True, "SELECT"),
    ("-- leading\nSELECT 1", True, "SELECT"),
    ("SELECT 1 /* a normal comment holding /*! is still a comment */", True, "SELECT"),
    # `--` without a space after it is two minus signs
    ("SELECT 2--1", True, "SELECT"),
    ("SELECT 1 --; DELETE FROM t", False, "several statements"),
    ("SELECT 1 # c\n; DELETE FROM t", False, "several statements"),
    ("SELECT 1 -- c\nUNION SELECT 2; DELETE FROM t", False, "several statements"),
    ("SELECT 1 /* c */; DELETE FROM t", False, "several statements"),
    ("/* lead */ DELETE FROM t", False, "DELETE"),
    ("-- lead\nDROP TABLE t", False, "DROP"),
    ("SELECT 1 /* unterminated", False, "unclassified statement"),
    ("SELECT 1 /*", False, "unclassified statement"),
    ("SELECT 1 /*/", False, "unclassified statement"),
    ("-- nothing but a comment", False, "empty statement"),
    ("/* nothing */ # but comments", False, "empty statement"),
]

# /*!...*/ and /*!NNNNN...*/ run on MySQL and MariaDB, /*M!...*/ on MariaDB; /*+...*/ holds
# optimizer hints (SET_VAR sets session variables for the statement).
EXECUTABLE_COMMENTS = [
    ("SELECT 1 /*! , 2 */", False, "executable comment"),
    ("SELECT 1 /*!50000 INTO OUTFILE '/tmp/t.txt' */", False, "executable comment"),
    ("/*!DELETE FROM t*/", False, "executable comment"),
    ("SELECT 1; /*! DELETE FROM t */", False, "executable comment"),
    ("SELECT 1 /*M! ; DELETE FROM t */", False, "executable comment"),
    ("SELECT 1 /*M!100000 , 2 */", False, "executable comment"),
    ("SELECT /*+ MAX_EXECUTION_TIME(1000) */ 1", False, "optimizer hint"),
    ("SELECT /*+ SET_VAR(max_execution_time=0) */ SLEEP(1)", False, "optimizer hint"),
    ("SELECT '/*!', \"/*M!\", 1 AS `/*+`", True, "SELECT"),
]

PLACEHOLDERS = [
    ("SELECT id, name FROM t WHERE id = %s", True, "SELECT"),
    ("SELECT id FROM t WHERE name = %(name)s", True, "SELECT"),
    ("SELECT id FROM t WHERE id IN (%(a)s, %(b)s) ORDER BY id", True, "SELECT"),
    ("SELECT id FROM t WHERE id = ?", True, "SELECT"),
    ("DELETE FROM t WHERE id = %s", False, "DELETE"),
    ("UPDATE t SET name = %(name)s", False, "UPDATE"),
    ("DELETE FROM t WHERE id = ?", False, "DELETE"),
    ("SELECT %s; DELETE FROM t", False, "several statements"),
    ("SELECT id FROM t WHERE id = ?; DROP TABLE t", False, "several statements"),
]

INTO = [
    ("SELECT * FROM t INTO OUTFILE '/tmp/t.txt'", False, "INTO OUTFILE"),
    ("SELECT * INTO OUTFILE '/tmp/t.txt' FROM t", False, "INTO OUTFILE"),
    ("select * from t into outfile '/tmp/t.txt'", False, "INTO OUTFILE"),
    ("SELECT name FROM t LIMIT 1 INTO DUMPFILE '/tmp/t.bin'", False, "INTO DUMPFILE"),
    ("SELECT id INTO @x FROM t LIMIT 1", False, "INTO @var"),
    ("SELECT id FROM t LIMIT 1 INTO @x", False, "INTO @var"),
    ("SELECT id FROM t LIMIT 1 INTO @`x`, @'y'", False, "INTO @var"),
    ("SELECT 1 UNION SELECT 2 INTO @x", False, "INTO @var"),
    ("(SELECT 1) UNION (SELECT 2 INTO @x)", False, "INTO @var"),
    ("SELECT * FROM (SELECT 1 AS a) AS d INTO @a", False, "INTO @var"),
    ("SELECT id INTO v FROM t", False, "INTO"),
    ("SELECT 1 INTO", False, "INTO"),
    ("SELECT 'INTO OUTFILE', \"INTO @x\"", True, "SELECT"),
]

LOCKING_READS = [
    ("SELECT * FROM t FOR UPDATE", False, "FOR UPDATE"),
    ("SELECT * FROM t WHERE id = 1 FOR UPDATE NOWAIT", False, "FOR UPDATE"),
    ("SELECT * FROM t FOR UPDATE SKIP LOCKED", False, "FOR UPDATE"),
    ("SELECT 1 UNION SELECT 2 FOR UPDATE", False, "FOR UPDATE"),
    ("SELECT * FROM t FOR SHARE", False, "FOR SHARE"),
    ("SELECT * FROM t LOCK IN SHARE MODE", False, "LOCK IN SHARE MODE"),
    ("SELECT * FROM t USE INDEX FOR ORDER BY (PRIMARY) ORDER BY id", True, "SELECT"),
    ("SHOW GRANTS FOR CURRENT_USER", True, "SHOW"),
]

# Constructs inside a SELECT that change a variable or act beyond the statement.
EFFECTS = [
    ("SELECT @x := 1", False, "variable assignment"),
    ("SELECT @x:=id FROM t", False, "variable assignment"),
    ("SELECT NEXTVAL(s)", False, "NEXTVAL()"),
    ("SELECT SETVAL(s, 100)", False, "SETVAL()"),
    ("SELECT LASTVAL(s)", False, "LASTVAL()"),
    ("SELECT NEXT VALUE FOR s", False, "NEXT VALUE FOR"),
    ("SELECT GET_LOCK('x', 0)", False, "GET_LOCK()"),
    ("SELECT LOAD_FILE('/etc/passwd')", False, "LOAD_FILE()"),
    ("SELECT load_file ('/etc/passwd')", False, "load_file()"),
    ("SELECT SLEEP(1)", False, "SLEEP()"),
    ("SELECT BENCHMARK(10, 1)", False, "BENCHMARK()"),
    ("SELECT LAST_INSERT_ID(5)", False, "LAST_INSERT_ID()"),
    ("SELECT RELEASE_LOCK('x'), IS_USED_LOCK('x')", False, "RELEASE_LOCK()"),
    ("SELECT @x = 1, @@version IS NOT NULL", True, "SELECT"),
    ("SELECT 1 AS get_lock, 2 AS load_file", True, "SELECT"),
]

# A call runs only a built-in of the guard's table, written the way its server reads it as that
# built-in; a name the servers read after `.` or `@` is a name, whatever it spells.
CALLS = [
    ("SELECT UPPER(name), CONCAT('a', 'b'), COUNT(*) FROM t GROUP BY name", True, "SELECT"),
    ("SELECT concat ('a', 'b'), lower/* c */('A')", True, "SELECT"),
    ("SELECT CAST(1 AS DECIMAL(4, 1)), CONVERT('1', CHAR(3)), CAST('a' AS CHAR(2))", True,
     "SELECT"),
    ("SELECT id FROM t WHERE id IN (1, 2) AND EXISTS (SELECT 1) AND NOT (id = 3)", True,
     "SELECT"),
    ("SELECT * FROM JSON_TABLE('[1]', '$[*]' COLUMNS (a INT PATH '$', NESTED PATH '$' "
     "COLUMNS (b VARCHAR(10) PATH '$'))) AS j", True, "SELECT"),
    ("SELECT d.into, d.1e5INTO FROM (SELECT 1 AS `into`, 2 AS `1e5INTO`) AS d", True, "SELECT"),
    ("SELECT wipe()", False, "wipe()"),
    ("SELECT `LOAD_FILE`('/etc/passwd')", False, "`LOAD_FILE`()"),
    ("SELECT `concat`('a')", False, "`concat`()"),
    ("SELECT shop.wipe()", False, "shop.wipe()"),
    ("SELECT `cases`.`wipe` ()", False, "`cases`.`wipe`()"),
    ("SELECT information_schema.x.y(1)", False, "information_schema.x.y()"),
    # these names are read as the built-in only with `(` at once: else a stored function
    ("SELECT count (*) FROM t", False, "count()"),
    ("SELECT COUNT/**/(*) FROM t", False, "COUNT()"),
    ("SELECT SUBSTRING\n('abc', 2)", False, "SUBSTRING()"),
    ("SELECT COLUMNS(1)", False, "COLUMNS()"),
    ("SELECT asynchronous_connection_failover_add_source('c', 'h', 3306, '', 50)", False,
     "asynchronous_connection_failover_add_source()"),
    ("SELECT MASTER_POS_WAIT('f', 4)", False, "MASTER_POS_WAIT()"),
]

# Where a hex or bit literal starts, and what follows `@`: the servers lex x'..' only where a
# token starts, so after `@` or a name the quote opens an ordinary string, escapes and all.
LITERALS_AND_NAMES = [
    (r"SELECT @x'\'', 1", True, "SELECT"),
    (r"SELECT @x'\'; DELETE FROM t; -- '", True, "SELECT"),
    (r"SELECT @b'\' INTO OUTFILE \'/tmp/x', 1", True, "SELECT"),
    (r"SELECT @@version'\'; DELETE FROM t; -- '", True, "SELECT"),
    (r"SELECT d.x'\'; DELETE FROM t; -- ' FROM (SELECT 1 AS x) AS d", True, "SELECT"),
    (r"SELECT @1e5INTO, @a.b", True, "SELECT"),
    ("SELECT x'4G'", False, "unclassified statement"),
    ("SELECT b'102'", False, "unclassified statement"),
    (r"SELECT x'\'; DELETE FROM t; -- '", False, "unclassified statement"),
    ("SELECT @x'a' INTO @y", False, "INTO @var"),
    ("SELECT @@x.y(1)", False, "@@x.y()"),
    # whether a server takes a multi-byte character into a user variable's name: not guessed at
    ("SELECT @né", False, "unclassified statement"),
]

SEVERAL_STATEMENTS = [
    ("SELECT 1;", True, "SELECT"),
    ("SELECT 1 ;  -- done", True, "SELECT"),
    ("SELECT 1; /* done */ # really\n", True, "SELECT"),
    ("SELECT 1;\n\t ", True, "SELECT"),
    ("SELECT 1; SELECT 2", False, "several statements"),
    ("SELECT 1;;", False, "several statements"),
    ("SELECT 1; DROP TABLE t", False, "several statements"),
    ("SELECT 1;\nDELETE FROM t", False, "several statements"),
    ("SHOW TABLES; DELETE FROM t", False, "several statements"),
    ("SELECT (1;)", False, "several statements"),
    ("DELETE FROM t; SELECT 1", False, "DELETE"),
    ("", False, "empty statement"),
    ("  \n\t", False, "empty statement"),
    (";", False, "empty statement"),
]

WITH = [
    ("WITH c AS (SELECT id FROM t) SELECT * FROM c", True, "SELECT"),
    ("with c (n) as (select 1) select n from c", True, "SELECT"),
    (
        "WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) "
        "SELECT n FROM r",
        True,
        "SELECT",
    ),
    ("WITH a AS (SELECT 1 AS x), b AS (SELECT x FROM a) SELECT x FROM b", True, "SELECT"),
    ("WITH c AS (SELECT ') DELETE FROM t; --' AS s) SELECT s FROM c", True, "SELECT"),
    ("WITH c AS (SELECT 1 AS a) SELECT a FROM c UNION SELECT 2", True, "SELECT"),
    ("WITH c AS (SELECT id FROM t) DELETE FROM t WHERE id IN (SELECT id FROM c)", False,
     "DELETE"),
    ("WITH c AS (SELECT 1 AS id) UPDATE t SET name = 'x' WHERE id IN (SELECT id FROM c)",
     False, "UPDATE"),
    ("WITH c (a) AS (SELECT 1) INSERT INTO t SELECT a, 'x' FROM c", False, "INSERT"),
    ("WITH c AS (SELECT 1) TABLE c", False, "TABLE"),
    ("WITH c AS (SELECT 1 AS a) SELECT a FROM c INTO @x", False, "INTO @var"),
    ("WITH c AS (SELECT * FROM t FOR UPDATE) SELECT 1", False, "FOR UPDATE"),
    ("WITH c AS (SELECT 1)", False, "unclassified statement"),
    ("WITH c AS (SELECT 1) ", False, "unclassified statement"),
    ("WITH c AS (SELECT 1", False, "unclassified statement"),
    ("WITH c AS (SELECT 1) SELECT 1; DELETE FROM t", False, "several statements"),
]

UNION = [
    ("SELECT 1 UNION SELECT 2", True, "SELECT"),
    ("SELECT id FROM t UNION ALL SELECT id FROM t", True, "SELECT"),
    ("SELECT id FROM t UNION DISTINCT SELECT 1", True, "SELECT"),
    ("(SELECT 1) UNION (SELECT 2)", True, "SELECT"),
    ("(SELECT id FROM t ORDER BY id LIMIT 1) UNION ALL (SELECT 2) ORDER BY 1", True, "SELECT"),
    ("((SELECT 1))", True, "SELECT"),
    ("SELECT 1 INTERSECT SELECT 1", True, "SELECT"),
    ("SELECT 1 EXCEPT SELECT 2", True, "SELECT"),
    ("SELECT * FROM (SELECT 1 AS a UNION SELECT 2) AS d", True, "SELECT"),
    ("(SELECT 1", False, "unclassified statement"),
    ("SELECT 1)", False, "unclassified statement"),
    ("(DELETE FROM t)", False, "DELETE"),
    ("(SHOW TABLES)", False, "unclassified statement"),
    ("()", False, "unclassified statement"),
]

EXPLAIN = [
    ("EXPLAIN SELECT * FROM t", True, "EXPLAIN"),
    ("explain select * from t where id = 1", True, "EXPLAIN"),
    ("EXPLAIN FORMAT=JSON SELECT * FROM t", True, "EXPLAIN"),
    ("EXPLAIN FORMAT = JSON SELECT id FROM t", True, "EXPLAIN"),
    ("DESCRIBE SELECT * FROM t", True, "DESCRIBE"),
    ("DESC SELECT 1", True, "DESC"),
    ("EXPLAIN SELECT 1 UNION SELECT 2", True, "EXPLAIN"),
    ("EXPLAIN WITH c AS (SELECT 1 AS a) SELECT a FROM c", True, "EXPLAIN"),
    ("EXPLAIN EXTENDED SELECT 1", True, "EXPLAIN"),
    ("EXPLAIN t", True, "EXPLAIN"),
    ("DESCRIBE t", True, "DESCRIBE"),
    ("DESC t", True, "DESC"),
    ("DESC `t` `name`", True, "DESC"),
    ("DESCRIBE t name", True, "DESCRIBE"),
    ("DESCRIBE t 'name'", True, "DESCRIBE"),
    # EXPLAIN ANALYZE runs the statement it explains
    ("EXPLAIN ANALYZE SELECT * FROM t", False, "EXPLAIN ANALYZE"),
    ("EXPLAIN ANALYZE DELETE FROM t", False, "EXPLAIN ANALYZE"),
    ("ANALYZE SELECT * FROM t", False, "ANALYZE"),
    ("ANALYZE DELETE FROM t", False, "ANALYZE"),
    ("EXPLAIN DELETE FROM t", False, "EXPLAIN of a write"),
    ("DESCRIBE UPDATE t SET name = 'x'", False, "EXPLAIN of a write"),
    ("EXPLAIN INSERT INTO t VALUES (3, 'c')", False, "EXPLAIN of a write"),
    ("EXPLAIN REPLACE INTO t VALUES (1, 'x')", False, "EXPLAIN of a write"),
    ("EXPLAIN FORMAT=JSON DELETE FROM t", False, "EXPLAIN of a write"),
    ("EXPLAIN FORMAT=JSON INTO @plan SELECT * FROM t", False, "INTO @var"),
    ("EXPLAIN SELECT 1 INTO @x", False, "INTO @var"),
    ("EXPLAIN SELECT 1; DELETE FROM t", False, "several statements"),
    ("EXPLAIN WITH c AS (SELECT 1) DELETE FROM t", False, "DELETE"),
    ("EXPLAIN FOR CONNECTION 1", False, "unclassified statement"),
    ("EXPLAIN TABLE t", False, "unclassified statement"),
    ("EXPLAIN", False, "unclassified statement"),
    ("EXPLAIN FORMAT=", False, "unclassified statement"),
]

SHOW = [
    ("SHOW TABLES", True, "SHOW"),
    ("show full tables", True, "SHOW"),
    ("SHOW COLUMNS FROM t", True, "SHOW"),
    ("SHOW INDEX FROM t", True, "SHOW"),
    ("SHOW VARIABLES LIKE 'max_connections'", True, "SHOW"),
    ("SHOW DATABASES", True, "SHOW"),
    ("SHOW TABLE STATUS WHERE Name = 't'", True, "SHOW"),
    ("SHOW WARNINGS", True, "SHOW"),
]

# The reads models write for analytics.
ANALYTICS = [
    ("SELECT name, ROW_NUMBER() OVER (PARTITION BY name ORDER BY id) AS n, "
     "SUM(id) OVER w FROM t WINDOW w AS (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)",
     True, "SELECT"),
    ("WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) "
     "SELECT SUM(n), MAX(n) FROM r", True, "SELECT"),
    ("SELECT j.a FROM JSON_TABLE('[{\"a\": 1}]', '$[*]' COLUMNS (a INT PATH '$.a')) AS j",
     True, "SELECT"),
    ("SELECT CASE WHEN id > 1 THEN 'big' ELSE 'small' END, IF(id = 1, 'one', 'other') FROM t",
     True, "SELECT"),
    ("SELECT name FROM t WHERE name REGEXP '^[a-z]+$' AND name NOT RLIKE 'q'", True, "SELECT"),
    ("SELECT DATE_FORMAT(NOW(), '%Y-%m-%d'), DATE_ADD(CURDATE(), INTERVAL 1 DAY)", True,
     "SELECT"),
    ("SELECT GROUP_CONCAT(DISTINCT name ORDER BY name SEPARATOR ', ') FROM t", True, "SELECT"),
    ("SELECT name FROM t WHERE name LIKE 'x!%%' ESCAPE '!'", True, "SELECT"),
    ("SELECT name, COUNT(*) FROM t GROUP BY name WITH ROLLUP", True, "SELECT"),
    ("SELECT COALESCE(MAX(id), 0), ROUND(AVG(id), 2), YEAR(NOW()) - 1 FROM t", True, "SELECT"),
    ("SELECT t.name, d.c FROM t JOIN (SELECT COUNT(*) AS c FROM t) AS d ON (d.c > 0) "
     "WHERE t.id IN (SELECT id FROM t) ORDER BY LOWER(t.name) LIMIT 5", True, "SELECT"),
]

# Statements that are not reads, named by their first keyword.
STATEMENTS = [
    ("DELETE FROM t", False, "DELETE"),
    ("delete from t", False, "DELETE"),
    ("\n\tDelete From t", False, "DELETE"),
    ("UPDATE t SET name = 'x'", False, "UPDATE"),
    ("INSERT INTO t VALUES (3, 'c')", False, "INSERT"),
    ("REPLACE INTO t VALUES (1, 'x')", False, "REPLACE"),
    ("DROP TABLE t", False, "DROP"),
    ("CREATE TABLE u (id INT)", False, "CREATE"),
    ("CREATE TEMPORARY TABLE u (id INT)", False, "CREATE"),
    ("CREATE DATABASE d", False, "CREATE"),
    ("ALTER TABLE t ADD c INT", False, "ALTER"),
    ("TRUNCATE t", False, "TRUNCATE"),
    ("RENAME TABLE t TO u", False, "RENAME"),
    ("SET SESSION TRANSACTION READ WRITE", False, "SET"),
    ("SET TRANSACTION READ WRITE", False, "SET"),
    ("SET @@transaction_read_only = 0", False, "SET"),
    ("SET @@session.tx_read_only = OFF", False, "SET"),
    ("SET GLOBAL max_connections = 1", False, "SET"),
    ("SET max_statement_time = 0", False, "SET"),
    ("SET @x = 1", False, "SET"),
    ("SET NAMES latin1", False, "SET"),
    ("CALL p()", False, "CALL"),
    ("DO SLEEP(1)", False, "DO"),
    ("HANDLER t OPEN", False, "HANDLER"),
    ("LOCK TABLES t WRITE", False, "LOCK"),
    ("UNLOCK TABLES", False, "UNLOCK"),
    ("LOAD DATA INFILE '/tmp/t.txt' INTO TABLE t", False, "LOAD"),
    ("LOAD XML INFILE '/tmp/t.xml' INTO TABLE t", False, "LOAD"),
    ("GRANT ALL ON *.* TO 'app'@'%'", False, "GRANT"),
    ("REVOKE ALL ON *.* FROM 'app'@'%'", False, "REVOKE"),
    ("CREATE USER 'evil'@'%' IDENTIFIED BY 'x'", False, "CREATE"),
    ("ALTER USER 'app'@'%' IDENTIFIED BY 'x'", False, "ALTER"),
    ("DROP USER 'app'@'%'", False, "DROP"),
    ("RENAME USER 'app'@'%' TO 'ppa'@'%'", False, "RENAME"),
    ("SET PASSWORD = 'x'", False, "SET"),
    ("FLUSH PRIVILEGES", False, "FLUSH"),
    ("KILL 1", False, "KILL"),
    ("SHUTDOWN", False, "SHUTDOWN"),
    ("ROLLBACK", False, "ROLLBACK"),
    ("START TRANSACTION READ WRITE", False, "START"),
    ("BEGIN NOT ATOMIC DELETE FROM t; END", False, "BEGIN"),
    ("PREPARE s FROM 'DELETE FROM t'", False, "PREPARE"),
    ("EXECUTE s", False, "EXECUTE"),
    ("XA START 'x'", False, "XA"),
    ("INSTALL PLUGIN p SONAME 'p.so'", False, "INSTALL"),
    ("OPTIMIZE TABLE t", False, "OPTIMIZE"),
    ("ANALYZE TABLE t", False, "ANALYZE"),
    ("USE mysql", False, "USE"),
    ("TABLE t", False, "TABLE"),
    ("VALUES ROW(1)", False, "VALUES"),
    ("BACKUP STAGE START", False, "BACKUP"),
    ("BINLOG 'x'", False, "BINLOG"),
    ("CACHE INDEX t IN hot", False, "CACHE"),
    ("CHANGE MASTER TO MASTER_HOST = 'h'", False, "CHANGE"),
    ("CHECK TABLE t", False, "CHECK"),
    ("CHECKSUM TABLE t", False, "CHECKSUM"),
    ("CLONE LOCAL DATA DIRECTORY = '/tmp/c'", False, "CLONE"),
    ("DEALLOCATE PREPARE s", False, "DEALLOCATE"),
    ("GET DIAGNOSTICS @n = NUMBER", False, "GET"),
    ("HELP 'contents'", False, "HELP"),
    ("IMPORT TABLE FROM '/tmp/t.sdi'", False, "IMPORT"),
    ("PURGE BINARY LOGS BEFORE NOW()", False, "PURGE"),
    ("RELEASE SAVEPOINT s", False, "RELEASE"),
    ("REPAIR TABLE t", False, "REPAIR"),
    ("RESET MASTER", False, "RESET"),
    ("RESIGNAL", False, "RESIGNAL"),
    ("RESTART", False, "RESTART"),
    ("SAVEPOINT s", False, "SAVEPOINT"),
    ("SIGNAL SQLSTATE '45000'", False, "SIGNAL"),
    ("STOP REPLICA", False, "STOP"),
    ("UNINSTALL PLUGIN p", False, "UNINSTALL"),
    ("IF 1 THEN DELETE FROM t; END IF", False, "unclassified statement"),
    ("lbl: BEGIN END", False, "unclassified statement"),
    ("SELEC 1", False, "unclassified statement"),
    ("42", False, "unclassified statement"),
    ("'SELECT'", False, "unclassified statement"),
    ("@x", False, "unclassified statement"),
    ("SELECT 1 [", False, "unclassified statement"),
    ("SELECT [a] FROM t", False, "unclassified statement"),
    ("SELECT 1\x00; DELETE FROM t", False, "unclassified statement"),
    ("SELECT 1 # c\x00\n; DELETE FROM t", False, "unclassified statement"),
    ("SELECT 1\x01", False, "unclassified statement"),
]

# What SQLAlchemy's MySQL dialect (with PyMySQL) sends of its own, at connect and when LangChain
# reflects the schema and shows sample rows, as it sends it (its schema's name stands for ours).
DIALECT = [
    ("SELECT VERSION()", True, "SELECT"),
    ("SELECT DATABASE()", True, "SELECT"),
    ("SELECT @@sql_mode", True, "SELECT"),
    ("SELECT @@lower_case_table_names", True, "SELECT"),
    ("SELECT @@tx_isolation", True, "SELECT"),
    ("SELECT @@transaction_isolation", True, "SELECT"),
    ("SELECT @@version", True, "SELECT"),
    ("SELECT 1", True, "SELECT"),
    ("SHOW VARIABLES LIKE 'sql_mode'", True, "SHOW"),
    ("SHOW VARIABLES LIKE 'lower_case_table_names'", True, "SHOW"),
    ("SHOW COLLATION", True, "SHOW"),
    ("SHOW schemas", True, "SHOW"),
    ("SHOW FULL TABLES FROM `information_schema`", True, "SHOW"),
    ("SHOW CREATE TABLE `t`", True, "SHOW"),
    ("DESCRIBE `t`", True, "DESCRIBE"),
    ("DESCRIBE `information_schema`.`TABLES`", True, "DESCRIBE"),
    (
        "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE='SEQUENCE' and "
        "TABLE_NAME=%(name)s AND TABLE_SCHEMA=%(schema_name)s",
        True,
        "SELECT",
    ),
    (
        "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE='SEQUENCE' and "
        "TABLE_SCHEMA=%(schema_name)s",
        True,
        "SELECT",
    ),
    (
        "SELECT information_schema.columns.table_schema, information_schema.columns.table_name, "
        "information_schema.columns.column_name \nFROM information_schema.columns \n"
        "WHERE information_schema.columns.table_schema = %(table_schema_1)s AND "
        "information_schema.columns.table_name = %(table_name_1)s AND "
        "lower(information_schema.columns.column_name) IN (%(lower_1_1)s)",
        True,
        "SELECT",
    ),
    # LangChain's sample rows of each table
    ("SELECT t.id, t.name \nFROM t \n LIMIT %(param_1)s", True, "SELECT"),
    # sent on the DBAPI connection itself, when it connects or sets an isolation level
    ("SET NAMES utf8mb4", False, "SET"),
    ("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED", False, "SET"),
    ("COMMIT", False, "COMMIT"),
]

GROUPS = {
    "quotes": QUOTES,
    "escapes": ESCAPES,
    "numbers": NUMBERS,
    "backticks": BACKTICKS,
    "comments": COMMENTS,
    "executable comments": EXECUTABLE_COMMENTS,
    "placeholders": PLACEHOLDERS,
    "INTO": INTO,
    "locking reads": LOCKING_READS,
    "effects": EFFECTS,
    "calls": CALLS,
    "literals and names": LITERALS_AND_NAMES,
    "several statements": SEVERAL_STATEMENTS,
    "WITH": WITH,
    "UNION": UNION,
    "EXPLAIN": EXPLAIN,
    "SHOW": SHOW,
    "analytics": ANALYTICS,
    "statements": STATEMENTS,
    "dialect": DIALECT,
}

CASES = [row for rows in GROUPS.values() for row in rows]

# Rows whose verdict depends on the session's sql_mode, by the mode a guarded session reads:
# under ANSI_QUOTES "..." is a name, under NO_BACKSLASH_ESCAPES a backslash is a plain
# character, and under IGNORE_SPACE (in ANSI) a space may stand before a built-in's `(`.
MODE_CASES = {
    "ANSI_QUOTES": [
        ('SELECT "id", "t"."name" FROM t', True, "SELECT"),
        (r"SELECT 'O\'Brien'", True, "SELECT"),
        ('SELECT "LOAD_FILE"(\'/etc/passwd\')', False, '"LOAD_FILE"()'),
        (r'SELECT 1 AS "a\"; DELETE FROM t; -- "', False, "several statements"),
    ],
    "NO_BACKSLASH_ESCAPES": [
        (r"SELECT 'C:\dir\', 'O''Brien'", True, "SELECT"),
        (r"SELECT name FROM t WHERE name LIKE '%\%' ESCAPE '|'", True, "SELECT"),
        (r"SELECT 'a\'; DELETE FROM t; -- '", False, "several statements"),
        (r'SELECT "a\"; DELETE FROM t; -- "', False, "several statements"),
    ],
    "ANSI": [
        ('SELECT count (*), "t"."id" FROM t GROUP BY "t"."id"', True, "SELECT"),
        ("SELECT SUBSTRING ('abc', 2) || 'x'", True, "SELECT"),
        ("SELECT COUNT/**/(*) FROM t", False, "COUNT()"),
        ('SELECT "GET_LOCK"(\'x\', 0)', False, '"GET_LOCK"()'),
    ],
}

# The driver's parameters for the rows whose text holds placeholders. No value holds a quote or a
# backslash, so the text the driver makes of a row gets the row's verdict (a quote in a value is
# sent backslash-escaped: see ESCAPES).
PARAMETERS = {
    "SELECT id, name FROM t WHERE id = %s": (1,),
    "SELECT id FROM t WHERE name = %(name)s": {"name": "x; DELETE FROM t; -- "},
    "SELECT id FROM t WHERE id IN (%(a)s, %(b)s) ORDER BY id": {"a": 1, "b": 2},
    "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE='SEQUENCE' and "
    "TABLE_NAME=%(name)s AND TABLE_SCHEMA=%(schema_name)s": {
        "name": "t",
        "schema_name": "information_schema",
    },
    "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE='SEQUENCE' and "
    "TABLE_SCHEMA=%(schema_name)s": {"schema_name": "information_schema"},
    "SELECT information_schema.columns.table_schema, information_schema.columns.table_name, "
    "information_schema.columns.column_name \nFROM information_schema.columns \n"
    "WHERE information_schema.columns.table_schema = %(table_schema_1)s AND "
    "information_schema.columns.table_name = %(table_name_1)s AND "
    "lower(information_schema.columns.column_name) IN (%(lower_1_1)s)": {
        "table_schema_1": "information_schema",
        "table_name_1": "TABLES",
        "lower_1_1": "table_name",
    },
    "SELECT t.id, t.name \nFROM t \n LIMIT %(param_1)s": {"param_1": 3},
}

# The servers an allowed row runs on, where that is not both. MariaDB 10.11 knows only
# tx_isolation and EXPLAIN EXTENDED, MySQL 9.7 only transaction_isolation; no server fills a `?`
# through PyMySQL, so that row is for the check alone.
BOTH_SERVERS = ("mariadb", "mysql")
RUNS_ON = {
    "SELECT @@tx_isolation": ("mariadb",),
    "SELECT @@transaction_isolation": ("mysql",),
    "EXPLAIN EXTENDED SELECT 1": ("mariadb",),
    "SELECT id FROM t WHERE id = ?": (),
}
