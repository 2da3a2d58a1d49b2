import os
import sys
from pathlib import Path

import pytest

from support import HOST_STANDINS, HOST_TREE

# The modules under test first, then the host stand-ins (base.*, schedule.schedule).
for entry in (str(HOST_STANDINS), str(HOST_TREE)):
    if entry in sys.path:
        sys.path.remove(entry)
    sys.path.insert(0, entry)


def pytest_collection_modifyitems(config, items):
    """Skips the tests that $TALVEN_SKIP_LIST names, one node id a line with
    the reason after ' #': a lane's list of tests that await a fix elsewhere."""
    listed = os.environ.get("TALVEN_SKIP_LIST")
    if not listed:
        return
    # A relative path is the checkout's: a suite started from another
    # directory (the wheel's tests run from a temporary one) reads the same list.
    path = Path(__file__).resolve().parent.parent / listed
    reasons = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.lstrip().startswith("#"):
            continue
        test, _, reason = line.partition(" #")
        if test.strip():
            reasons[test.strip()] = reason.strip() or f"listed in {listed}"
    for item in items:
        if item.nodeid in reasons:
            item.add_marker(pytest.mark.skip(reason=f"{listed}: {reasons[item.nodeid]}"))
