"""Demo of the native modules, run by scripts/demo.

Each part shows one module at work against small stand-ins of the host's own
services; the parts run in the order the host would meet them.
"""

from __future__ import annotations

import importlib
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parent
REPO_ROOT = EXAMPLES.parent
sys.path[:0] = [str(REPO_ROOT), str(EXAMPLES / "host")]

# (module of this folder, title)
PARTS = [
    ("demo_settings", "Settings: rootwise"),
    ("demo_spawnlet", "Agents: core.spawnlet"),
    ("demo_veldra", "Knowledge base: ops_know.veldra"),
    ("demo_cronvane", "Schedules: schedule.handlers.cronvane"),
]


def main() -> None:
    sys.path.insert(0, str(EXAMPLES))
    for module_name, title in PARTS:
        if not (EXAMPLES / f"{module_name}.py").exists():
            continue
        print(f"\n=== {title} ===\n", flush=True)
        importlib.import_module(module_name).main()


if __name__ == "__main__":
    main()
