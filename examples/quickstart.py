"""A host's use of the four modules, in the order it meets them (the README's example).

`examples/run_quickstart.py` runs it against stand-ins of the host's services.
"""

import asyncio

import rootwise
from agno.agent import Agent
from agno.knowledge.knowledge import Knowledge
from core.spawnlet import discover_agents
from ops_know.veldra import Veldra
from schedule.handlers.cronvane import ScheduleHandler


async def main(url: str, api_key: str, model) -> str:
    for spec in discover_agents(rootwise.AGENTS_ROOT):       # broken agents are left out
        built = spec.create_workflow() if spec.mode == "workflow" else spec.create_agent()
        print(f"{spec.name}: {built!r}")                     # None: the host builds it its own way
    kb = Veldra(["ops-runbooks"], url, api_key)              # blocks while it resolves the names
    if not kb.kb_ids:                                        # a wrong key, name or URL is silent
        raise SystemExit(f"no dataset of that name at {url}")
    agent = Agent(model=model, knowledge=Knowledge(vector_db=kb), add_knowledge_to_context=True)
    try:
        reply = await agent.arun("The journal filled the root volume: what now?")
    finally:
        await kb.close()
    await asyncio.to_thread(ScheduleHandler.list)            # never on the loop's own thread
    return reply.content
