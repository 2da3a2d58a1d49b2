"""Discovers the example agents and builds each one as the host would."""

from __future__ import annotations

from pathlib import Path

from core.spawnlet import discover_agents

AGENTS = Path(__file__).resolve().parent / "agents"


def main() -> None:
    specs = discover_agents(AGENTS)
    found = {spec.path.parent.name for spec in specs}
    left_out = sorted(p.name for p in AGENTS.iterdir() if (p / "agent.yaml").exists() and p.name not in found)
    print(f"agents under {AGENTS.name}/: {len(specs)} found, left out: {', '.join(left_out) or 'none'}")
    for spec in specs:
        code = spec.module_path.name if spec.module_path else "no agent.py"
        print(f"\n{spec.path.parent.name}: name={spec.name!r} mode={spec.mode!r} ({code})")
        print(f"  description: {spec.description}")
        if spec.mode == "workflow":
            built = spec.create_workflow()
            print(f"  create_workflow() -> {built!r}")
        else:
            built = spec.create_agent()
            print(f"  create_agent() -> {built!r}")
        for detail in ("steps", "datasets"):
            if hasattr(built, detail):
                print(f"    {detail}: {', '.join(getattr(built, detail))}")
        if built is None:
            print("  (nothing built: the host falls back to its default agent)")


if __name__ == "__main__":
    main()
