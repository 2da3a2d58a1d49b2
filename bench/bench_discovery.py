"""discover_agents against the same discovery written in Python with PyYAML.

Builds a tree of agents (default 2,000), each with a realistic 30-line
agent.yaml (every third with an agent.py), then times:

  native   core.spawnlet.discover_agents
  python   the same algorithm in Python with yaml.safe_load
  python+C the same with yaml.load(..., Loader=yaml.CSafeLoader)

and prints the per-agent times and the ratios (targets: >= 40x over safe_load,
>= 8x over CSafeLoader). Then repeats the native discovery (default 1,000
times) and prints resident memory and traced Python memory before and after:
they must not grow.

    .venv/bin/python bench/bench_discovery.py [--agents N] [--repeats N]
"""

from __future__ import annotations

import argparse
import gc
import os
import resource
import sys
import tempfile
import tracemalloc
from pathlib import Path

from timing import best_time

REPO = Path(__file__).resolve().parent.parent
sys.path[:0] = [os.environ.get("HOST_TREE") or str(REPO), str(REPO / "tests" / "host")]

import yaml  # noqa: E402

from core.spawnlet import AgentSpec, discover_agents  # noqa: E402

AGENT_YAML = """\
agent:
  name: 运维助手-{i:04d}
  description: "巡检与问答 agent #{i}, 负责 {team} 团队的日常运维"
  mode: {mode}
  version: 1.{minor}.{i}
  enabled: {enabled}
  tags: [ops, {team}, tier-{tier}]
model:
  provider: openai-compatible
  id: qwen-plus
  temperature: 0.{minor}
  max_tokens: 4096
  timeout: 30.5
knowledge:
  datasets:
    - runbooks-{team}
    - incident-reviews
  top_k: {top_k}
  server: http://127.0.0.1:9380
schedule:
  cron: "*/{minor} * * * *"
  timezone: Asia/Shanghai
  retries: ~
instructions: |
  回答时先给出结论，再给出依据。
  引用知识库内容时注明来源文档 ({team})。
tools:
  - {{name: shell, enabled: false}}
  - {{name: http_probe, enabled: true, timeout: 10}}
owner: {{team: {team}, contact: ops-{team}@example.com, since: 2024-0{tier}-15}}
"""

TEAMS = ["database", "network", "storage", "platform", "security"]


def build_tree(root: Path, count: int) -> None:
    for i in range(count):
        folder = root / f"agent_{i:05d}"
        folder.mkdir()
        text = AGENT_YAML.format(i=i, team=TEAMS[i % 5], mode="workflow" if i % 7 == 0 else "agent",
                                 minor=1 + i % 9, enabled="yes" if i % 2 else "no", tier=1 + i % 3,
                                 top_k=3 + i % 5)
        (folder / "agent.yaml").write_text(text, encoding="utf-8")
        if i % 3 == 0:
            (folder / "agent.py").write_text("agent = None\n")


def python_discovery(agents_root: Path, load) -> list[AgentSpec]:
    """The discovery algorithm as Python code would write it."""
    if not agents_root.exists():
        return []
    specs = []
    for agent_yaml in sorted(agents_root.glob("*/agent.yaml")):
        try:
            if not agent_yaml.exists():
                raise FileNotFoundError(f"未找到 agent 配置文件: {agent_yaml}")
            with open(agent_yaml, "r", encoding="utf-8") as stream:
                config = load(stream) or {}
            if not isinstance(config, dict):
                raise ValueError(f"agent 配置格式错误: {agent_yaml}")
            section = config.get("agent")
            section = section if isinstance(section, dict) else None
            name = (section.get("name") if section else None) or agent_yaml.parent.name
            description = section.get("description", "") if section else ""
            mode = section.get("mode", "") if section else ""
            module_path = agent_yaml.parent / "agent.py"
            specs.append(AgentSpec(name, agent_yaml, config, description,
                                   module_path if module_path.exists() else None, mode))
        except Exception:
            continue
    return specs


def rss_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agents", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=1000, help="native discoveries in the memory check")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="spawnlet_bench_") as tmp:
        root = Path(tmp)
        build_tree(root, args.agents)
        lines = len(AGENT_YAML.splitlines())

        native_result = discover_agents(root)
        safe_result = python_discovery(root, yaml.safe_load)
        csafe_load = lambda stream: yaml.load(stream, Loader=yaml.CSafeLoader)  # noqa: E731
        csafe_result = python_discovery(root, csafe_load)
        assert len(native_result) == args.agents
        assert native_result == safe_result == csafe_result, "results differ from PyYAML's"

        # Interleaved rounds, best of each: a busy machine slows all three alike.
        native = safe = csafe = float("inf")
        for round_ in range(5):
            native = min(native, best_time(lambda: discover_agents(root), 2))
            csafe = min(csafe, best_time(lambda: python_discovery(root, csafe_load), 1))
            if round_ < 2:
                safe = min(safe, best_time(lambda: python_discovery(root, yaml.safe_load), 1))

        per = lambda seconds: seconds / args.agents * 1e3  # noqa: E731  ms per agent
        print(f"discovery of {args.agents} agents ({lines}-line agent.yaml), best run, ms per agent:")
        print(f"  native discover_agents      {per(native):8.4f}")
        for peer, seconds, target in (("safe_load", safe, 40), ("CSafeLoader", csafe, 8)):
            ratio = seconds / native
            print(f"  python + yaml.{peer:<12} {per(seconds):8.4f}   ratio {ratio:7.1f}x  (target >= {target}x)"
                  f"  {'ok' if ratio >= target else 'BELOW TARGET'}")

        # Memory: resident size after a warm-up and after the repeats; then the
        # Python heap under tracemalloc over a shorter run.
        del native_result, safe_result, csafe_result
        for _ in range(20):
            discover_agents(root)
        gc.collect()
        rss_start = rss_kib()
        for _ in range(args.repeats):
            discover_agents(root)
        gc.collect()
        rss_end = rss_kib()
        print(f"memory over {args.repeats} discoveries: RSS {rss_start} KiB -> {rss_end} KiB "
              f"(growth {rss_end - rss_start} KiB)")

        # The warm-up under tracing matters: pathlib interns every path part,
        # and the interpreter's table of interned strings, allocated before
        # tracing began, is rebuilt now and then; the first rebuild under
        # tracing would show as a one-time "growth" of that table's size.
        traced_runs = max(1, args.repeats // 10)
        tracemalloc.start()
        for _ in range(20):
            discover_agents(root)
        gc.collect()
        traced_start, _ = tracemalloc.get_traced_memory()
        for _ in range(traced_runs):
            discover_agents(root)
        gc.collect()
        traced_end, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        print(f"traced Python memory over {traced_runs} discoveries: {traced_start} B -> {traced_end} B "
              f"(growth {traced_end - traced_start} B, peak {peak} B)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
