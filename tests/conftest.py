import sys

from support import HOST_STANDINS, HOST_TREE

# The modules under test first, then the host stand-ins (base.*, schedule.schedule).
for entry in (str(HOST_STANDINS), str(HOST_TREE)):
    if entry in sys.path:
        sys.path.remove(entry)
    sys.path.insert(0, entry)
