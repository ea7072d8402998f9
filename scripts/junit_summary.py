"""Reads one pytest JUnit report for scripts/test.sh: python junit_summary.py REPORT

Prints "PASSED FAILED SKIPPED ORIGIN" on one line, FAILED counting errors too, and ORIGIN the
module file the suite recorded that it tested ("-" when it recorded none).
"""

import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
suite = root if root.tag == "testsuite" else root.find("testsuite")
counts = {key: int(suite.get(key, 0)) for key in ("tests", "failures", "errors", "skipped")}
origin = next((prop.get("value") for prop in suite.iter("property")
               if prop.get("name") == "quorvalentiscade_origin"), "-")
failed = counts["failures"] + counts["errors"]
print(counts["tests"] - failed - counts["skipped"], failed, counts["skipped"], origin)
