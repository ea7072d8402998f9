"""Reads one pytest JUnit report for scripts/test.sh: python junit_summary.py REPORT

Prints "PASSED FAILED SKIPPED" on one line, FAILED counting errors too.
"""

import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
suite = root if root.tag == "testsuite" else root.find("testsuite")
counts = {key: int(suite.get(key, 0)) for key in ("tests", "failures", "errors", "skipped")}
failed = counts["failures"] + counts["errors"]
print(counts["tests"] - failed - counts["skipped"], failed, counts["skipped"])
