"""How a host uses every public name of the four modules; only type-checked, never run."""

from __future__ import annotations

import asyncio
from pathlib import Path
from typing import Any

import rootwise
from core.spawnlet import AgentSpec, BaseAgent, BaseWorkflow, YAMLError, discover_agents, load_agent_spec_from_yaml
from ops_know.veldra import (
    AsyncSession, ConnectError, ConnectTimeout, Document, Headers, HTTPError, HTTPStatusError, LocalProtocolError,
    NetworkError, PoolTimeout, ProtocolError, ProxyError, ReadError, ReadTimeout, RemoteProtocolError, Response,
    Session, SessionClosedError, TimeoutException, TransportError, UnsupportedProtocol, Veldra, VectorDb,
    WriteError, WriteTimeout,
)
from schedule.handlers.cronvane import ScheduleHandler, console, cronvane, schedule_manager

ERRORS: tuple[type[Exception], ...] = (
    HTTPError, TransportError, TimeoutException, ConnectTimeout, ReadTimeout, WriteTimeout, PoolTimeout, NetworkError,
    ConnectError, ReadError, WriteError, ProtocolError, RemoteProtocolError, LocalProtocolError, ProxyError,
    UnsupportedProtocol, HTTPStatusError, SessionClosedError,
)


def settings() -> list[Path]:
    port: int = rootwise.DEFAULT_SERVER_PORT
    url: str = rootwise.DEFAULT_BASE_URL
    raw: str | None = rootwise.env_root
    assert port and url and raw is None or raw is not None
    return [rootwise.PROJECT_ROOT, rootwise.AGENTS_ROOT, rootwise.DEFAULT_AGENT_PATH, rootwise.DEFAULT_SKILL_PATH,
            rootwise.DEFAULT_MCP_PATH, rootwise.DEFAULT_DATA_ROOT, rootwise.DEFAULT_DB_PATH,
            rootwise.DEFAULT_JSON_EXPORT_ROOT, rootwise.DEFAULT_LOG_PATH]


def agents(root: Path) -> list[object]:
    built: list[object] = []
    for spec in discover_agents(root):
        match spec:
            case AgentSpec(name, path, config, description, module_path, mode):
                assert isinstance(name, str) and path.name and isinstance(config, dict)
                assert module_path is None or module_path.exists(), description
                made = spec.create_workflow() if mode == "workflow" else spec.create_agent()
                if isinstance(made, (BaseAgent, BaseWorkflow)):
                    built.append(made)
    try:
        one = load_agent_spec_from_yaml(str(root / "qa_agent" / "agent.yaml"))
        built.append(one._load_module())
    except YAMLError:
        pass
    return built


async def knowledge(db: VectorDb) -> list[Document]:
    client = Veldra(["manuals"], url="https://kb.example", api_key="key", timeout=10)
    assert client.kb_ids and client.base_url and client.timeout and isinstance(client.client, AsyncSession)
    client.insert("hash", [], None)
    client.insert([], {"kind": "manual"})
    await client.async_upsert(documents=[], content_hash="hash")
    found = await client.async_search("disk full", limit=3)
    found += client.search("disk full") if not await client.async_exists() else []
    created: dict[str, Any] = await client.create_kb("manuals", description="ops manuals")
    await client.upload_document(created["id"], "/tmp/manual.pdf")
    listed = await client.list_documents(created["id"])
    if listed:
        await client.delete_documents(created["id"], [str(d["id"]) for d in listed])
    await client.delete_kb(created["id"])
    assert client.get_supported_search_types() == ["similarity"] and not client.delete_by_metadata({})
    await client.close()
    return found + await db.async_search("anything")


async def transport() -> None:
    with Session(base_url="https://kb.example", headers={"Authorization": "Bearer key"}) as blocking:
        reply: Response = blocking.get("/api/v1/datasets", params={"page": 1}).raise_for_status()
        fields: Headers = reply.headers
        assert fields.get_list("set-cookie") is not None and reply.json() is not None
    async with AsyncSession(base_url="https://kb.example", max_connections=4) as session:
        answer = await session.post("/api/v1/retrieval", json={"question": "q"})
        assert answer.status_code == 200 and answer.text and answer.content and answer.url
        assert answer.is_success and answer.reason_phrase and not session.is_closed


def schedules() -> None:
    console.print("[cyan]tasks[/cyan]")
    assert schedule_manager is not None
    ScheduleHandler.list()
    ScheduleHandler.create("backup", "qa_agent", "0 3 * * *", "run")
    cronvane.delete("id-1")
    cronvane.trigger("id-1")
    ScheduleHandler.query_runs("id-1", limit=5, save=False)
    ScheduleHandler.auto_log_run_result(None, None, session_id="s")


if __name__ == "__main__":
    asyncio.run(transport())
