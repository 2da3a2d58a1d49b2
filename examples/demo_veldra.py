"""Runs the knowledge-base client against the stand-in server: creates a
dataset, uploads a Markdown runbook, lists it, answers a question through
Agno's Knowledge, and deletes what it made."""

from __future__ import annotations

import asyncio
import sys
import textwrap
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parent
sys.path.insert(0, str(EXAMPLES.parent / "tests"))   # the stand-in server lives with the tests
if __name__ == "__main__":
    sys.path.insert(0, str(EXAMPLES.parent))

from kbserver import KnowledgeBaseServer  # noqa: E402

from ops_know.veldra import Veldra  # noqa: E402

RUNBOOK = EXAMPLES / "data" / "disk_runbook.md"
API_KEY = "demo-key"


async def session(client: Veldra) -> None:
    from agno.knowledge.knowledge import Knowledge

    created = await client.create_kb("ops-runbooks", "Runbooks of the operations team")
    kb_id = created["data"]["id"]
    print(f"created dataset ops-runbooks: id {kb_id}")
    print(f"  kb_ids now {client.kb_ids}")

    uploaded = await client.upload_document(kb_id, str(RUNBOOK))
    print(f"uploaded {RUNBOOK.name}: code {uploaded['code']}")
    docs = await client.list_documents(kb_id)
    for doc in docs:
        print(f"  listed: {doc['name']} ({doc['size']} bytes, {doc['chunk_count']} chunks)")

    question = "The journal filled the root volume, how do I shrink it?"
    knowledge = Knowledge(vector_db=client)
    answers = await knowledge.asearch(question, max_results=2)
    print(f"\nquestion: {question}")
    for document in answers:
        print(f"  from {document.name}:")
        print(textwrap.fill(" ".join(document.content.split()), width=78, break_on_hyphens=False,
                            initial_indent="    ", subsequent_indent="    "))

    deleted = await client.delete_documents(kb_id, [doc["id"] for doc in docs])
    print(f"\ndeleted the documents: code {deleted['code']}")
    await client.delete_kb(kb_id)
    print(f"deleted the dataset; kb_ids now {client.kb_ids}")


def main() -> None:
    with KnowledgeBaseServer(api_key=API_KEY) as server:
        client = Veldra(["ops-runbooks"], url=server.base_url + "/", api_key=API_KEY, timeout=10)
        print(f"client: {client!r}")
        print("  (no dataset of that name yet)")
        try:
            asyncio.run(session(client))
        finally:
            asyncio.run(client.close())
        print(f"requests the server saw: {len(server.requests)}")


if __name__ == "__main__":
    main()
