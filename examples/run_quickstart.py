"""Runs examples/quickstart.py against stand-ins of the host's services:
the example agents under examples/agents (as TALVEN_ROOT's agents tree), the
host's base classes and scheduler service from examples/host, the stand-in
knowledge-base server of tests/kbserver.py with one dataset, and a model that
answers from the knowledge it is given instead of calling a provider.

    .venv/bin/python examples/run_quickstart.py
"""

from __future__ import annotations

import asyncio
import importlib.util
import json
import os
import re
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parent
REPO_ROOT = EXAMPLES.parent
os.environ["TALVEN_ROOT"] = str(EXAMPLES)               # rootwise.AGENTS_ROOT is examples/agents
sys.path[:0] = [str(EXAMPLES / "host"), str(REPO_ROOT / "tests")]
if importlib.util.find_spec("rootwise") is None:       # else the modules come from PYTHONPATH
    sys.path.insert(0, str(REPO_ROOT))

from agno.models.base import Model  # noqa: E402
from agno.models.response import ModelResponse  # noqa: E402
from kbserver import KnowledgeBaseServer  # noqa: E402

import quickstart  # noqa: E402

API_KEY = "demo-key"


class KnowledgeEcho(Model):
    """Answers with the line of the knowledge in its prompt that names journalctl."""

    def _answer(self, messages) -> ModelResponse:
        prompt = "\n".join(str(m.content) for m in messages or [] if m.role == "user")
        # The references are the documents as JSON, one "content" each.
        found = [json.loads(text) for text in re.findall(r'"content": ("(?:[^"\\]|\\.)*")', prompt)]
        found = [" ".join(text.split()) for text in found if "journalctl" in text]
        return ModelResponse(role="assistant", content=found[0] if found else "no knowledge reached the model")

    def invoke(self, messages=None, *args, **kwargs):
        return self._answer(messages)

    async def ainvoke(self, messages=None, *args, **kwargs):
        return self._answer(messages)

    def invoke_stream(self, messages=None, *args, **kwargs):
        yield self._answer(messages)

    async def ainvoke_stream(self, messages=None, *args, **kwargs):
        yield self._answer(messages)

    def _parse_provider_response(self, response, **kwargs):
        return response

    def _parse_provider_response_delta(self, response):
        return response


def main() -> None:
    with KnowledgeBaseServer(api_key=API_KEY) as server:
        runbook = (EXAMPLES / "data" / "disk_runbook.md").read_text(encoding="utf-8")
        server.add_dataset("ops-runbooks", documents={"disk_runbook.md": runbook})
        answer = asyncio.run(quickstart.main(server.base_url, API_KEY, KnowledgeEcho(id="knowledge-echo")))
        print(f"answer: {answer}")


if __name__ == "__main__":
    main()
