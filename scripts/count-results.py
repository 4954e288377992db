#!/usr/bin/env python3
"""Adds up the JUnit reports of a test run and prints the closing line "N passed, N failed"."""
import pathlib
import sys
import xml.etree.ElementTree as ET


def main() -> int:
    folder = pathlib.Path(sys.argv[1])
    failed_steps = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    passed = failed = skipped = 0
    for report in sorted(folder.glob("*.xml")):
        try:
            root = ET.parse(report).getroot()
        except ET.ParseError:
            failed += 1
            continue
        for case in root.iter("testcase"):
            outcome = {child.tag for child in case}
            status = case.get("status", "")
            if outcome & {"failure", "error"} or status in ("fail", "failed"):
                failed += 1
            elif "skipped" in outcome or status in ("notrun", "disabled", "skipped"):
                skipped += 1
            else:
                passed += 1
    # A step that failed without a report of its own (a build, a fuzz run) counts as a failure.
    if failed_steps and failed == 0:
        failed = failed_steps
    line = f"{passed} passed, {failed} failed"
    if skipped:
        line += f", {skipped} skipped"
    print(line)
    return 1 if failed or failed_steps or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
