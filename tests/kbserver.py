"""A small knowledge-base server of our own, for tests, the demo and the benchmark.

It grows the transport tests' StubServer (tests/httpstub.py) into the
protocol the client uses, under "/api/v1": datasets listed by name, created
and deleted; documents of a dataset uploaded (multipart), listed and deleted;
retrieval over datasets answering text chunks. Every answer is the envelope
{"code", "message", "data"}; a missing or wrong bearer key gets HTTP 401.
Every request is recorded (StubServer.requests), and a test can have the next
answers to a path replaced (`answer_next`: any status, raw bytes, a delay, a
connection dropped mid-body) to play a misbehaving server.

    with KnowledgeBaseServer(api_key="k") as server:
        server.add_dataset("manuals", documents={"guide.md": "text ..."})
        ... Veldra(["manuals"], url=server.base_url, api_key="k") ...

Standard library only; listens on 127.0.0.1 with an ephemeral port unless
given one. Run as a script it serves until Ctrl+C, to try the client by hand:

    python tests/kbserver.py --port 9380 --api-key demo-key --dataset ops-runbooks=examples/data/disk_runbook.md
"""

from __future__ import annotations

import argparse
import collections
import json
import re
import threading
import time
import uuid
from dataclasses import dataclass, field
from typing import Any

from httpstub import Recorded, Reply, StubServer
from support import parse_multipart

API = "/api/v1"


@dataclass
class Document:
    id: str
    name: str
    content: str
    parser_method: str
    content_type: str
    created: float = field(default_factory=time.time)

    def record(self) -> dict[str, Any]:
        return {"id": self.id, "name": self.name, "size": len(self.content.encode()),
                "type": "doc", "run": "UNSTART", "chunk_count": len(self.chunks()),
                "parser_id": self.parser_method, "create_time": int(self.created * 1000)}

    def chunks(self) -> list[str]:
        return [part.strip() for part in re.split(r"\n\s*\n", self.content) if part.strip()]


@dataclass
class Dataset:
    id: str
    name: str
    description: str
    documents: dict[str, Document] = field(default_factory=dict)

    def record(self) -> dict[str, Any]:
        return {"id": self.id, "name": self.name, "description": self.description,
                "document_count": len(self.documents), "chunk_method": "naive"}


def envelope(data: Any = None, *, code: int = 0, message: str | None = None, **extra: Any) -> dict[str, Any]:
    answer: dict[str, Any] = {"code": code}
    if message is not None:
        answer["message"] = message
    if data is not None:
        answer["data"] = data
    answer.update(extra)
    return answer


def words(text: str) -> set[str]:
    return {w for w in re.findall(r"\w+", text.lower()) if len(w) > 1}


def params_of(request: Recorded) -> dict[str, str]:
    return dict(request.query)


class KnowledgeBaseServer(StubServer):
    def __init__(self, api_key: str | None = "test-key", *, port: int = 0):
        super().__init__(port=port)
        self.api_key = api_key
        self.datasets: dict[str, Dataset] = {}
        self._replacements: list[tuple[str, str | None, Reply, list[int]]] = []
        self._state = threading.Lock()

    # --- content and replaced answers --------------------------------------------------

    def add_dataset(self, name: str, *, id: str | None = None, description: str = "",
                    documents: dict[str, str] | None = None) -> Dataset:
        dataset = Dataset(id or uuid.uuid4().hex, name, description)
        for doc_name, text in (documents or {}).items():
            self._add_document(dataset, doc_name, text, "naive", "text/markdown")
        with self._state:
            self.datasets[dataset.id] = dataset
        return dataset

    def answer_next(self, path: str, *, status: int = 200, json_body: Any = None, body: bytes | str | None = None,
                    content_type: str = "application/json", delay: float = 0.0, drop: bool = False,
                    times: int = 1, method: str | None = None) -> None:
        """Answers the next `times` requests to `path` (a full path such as
        "/api/v1/retrieval"), of `method` or any, with this instead of the
        protocol's answer. `drop` announces more body than it sends, sends
        half and closes the connection."""
        if json_body is not None:
            raw = json.dumps(json_body).encode()
        elif isinstance(body, str):
            raw = body.encode()
        else:
            raw = body or b""
        reply = Reply(status=status, body=raw, headers=[("Content-Type", content_type)], delay=delay)
        if drop:
            reply.drop_after, reply.content_length = len(raw) // 2, len(raw) + 100
        with self._state:
            self._replacements.append((path, method, reply, [times]))

    def requests_to(self, path: str, method: str | None = None) -> list[Recorded]:
        return [r for r in self.requests if r.path == path and (method is None or r.method == method)]

    def _replacement_for(self, request: Recorded) -> Reply | None:
        with self._state:
            for index, (path, method, reply, left) in enumerate(self._replacements):
                if path == request.path and method in (None, request.method):
                    left[0] -= 1
                    if left[0] <= 0:
                        del self._replacements[index]
                    return reply
        return None

    @staticmethod
    def _add_document(dataset: Dataset, name: str, text: str, parser_method: str, content_type: str) -> Document:
        document = Document(uuid.uuid4().hex, name, text, parser_method, content_type)
        dataset.documents[document.id] = document
        return document

    # --- the protocol ----------------------------------------------------------------------

    def dispatch(self, request: Recorded) -> Reply:
        replacement = self._replacement_for(request)
        if replacement is not None:
            return replacement
        try:
            status, answer = self.answer(request)
        except Exception as error:  # a malformed request: the server's own 400
            status, answer = 400, envelope(code=100, message=f"bad request: {error}")
        return Reply.json(answer, status=status)

    def answer(self, request: Recorded) -> tuple[int, Any]:
        if self.api_key is not None and request.header("authorization") != f"Bearer {self.api_key}":
            return 401, envelope(code=109, message="Authentication error: API key is invalid!")
        path = request.path
        with self._state:
            if path == f"{API}/datasets":
                return self._datasets(request)
            if path == f"{API}/retrieval" and request.method == "POST":
                return self._retrieval(request.json())
            match = re.fullmatch(rf"{API}/datasets/([^/]+)/documents", path)
            if match:
                return self._documents(request, match.group(1))
        return 404, envelope(code=404, message=f"Not found: {path}")

    def _datasets(self, request: Recorded) -> tuple[int, Any]:
        if request.method == "GET":
            params = params_of(request)
            found = [d.record() for d in self.datasets.values()
                     if "name" not in params or d.name == params["name"]]
            page, size = int(params.get("page", 1)), int(params.get("page_size", 30))
            return 200, envelope(found[(page - 1) * size: page * size], total_datasets=len(found))
        if request.method == "POST":
            body = request.json()
            name = body.get("name")
            if not isinstance(name, str) or not name:
                return 200, envelope(code=101, message="`name` is required.")
            if any(d.name == name for d in self.datasets.values()):
                return 200, envelope(code=103, message=f"Dataset name '{name}' already exists")
            dataset = Dataset(uuid.uuid4().hex, name, body.get("description") or "")
            self.datasets[dataset.id] = dataset
            return 200, envelope(dataset.record())
        if request.method == "DELETE":
            ids = request.json().get("ids") or []
            unknown = [i for i in ids if i not in self.datasets]
            if unknown:
                return 200, envelope(code=102, message=f"You don't own the dataset {unknown[0]}")
            for i in ids:
                del self.datasets[i]
            return 200, envelope()
        return 405, envelope(code=405, message="method not allowed")

    def _documents(self, request: Recorded, dataset_id: str) -> tuple[int, Any]:
        dataset = self.datasets.get(dataset_id)
        if dataset is None:
            return 200, envelope(code=102, message=f"You don't own the dataset {dataset_id}.")
        if request.method == "GET":
            params = params_of(request)
            page, size = int(params.get("page", 1)), int(params.get("page_size", 30))
            docs = [d.record() for d in dataset.documents.values()]
            return 200, envelope({"docs": docs[(page - 1) * size: page * size], "total": len(docs)})
        if request.method == "POST":
            parts = parse_multipart(request.header("content-type", ""), request.body)
            upload = parts.get("file")
            if upload is None or not upload["filename"]:
                return 200, envelope(code=101, message="No file part!")
            parser = parts.get("parser_method", {}).get("value", "naive")
            document = self._add_document(dataset, upload["filename"], upload["content"].decode("utf-8", "replace"),
                                          parser, upload["content_type"])
            return 200, envelope([document.record()])
        if request.method == "DELETE":
            ids = request.json().get("ids") or []
            missing = [i for i in ids if i not in dataset.documents]
            for i in ids:
                dataset.documents.pop(i, None)
            if missing:
                return 200, envelope(code=102, message=f"Documents not found: {missing}")
            return 200, envelope()
        return 405, envelope(code=405, message="method not allowed")

    def _retrieval(self, body: dict[str, Any]) -> tuple[int, Any]:
        question = body.get("question")
        ids = body.get("dataset_ids")
        if not isinstance(question, str) or not question:
            return 200, envelope(code=101, message="`question` is required.")
        if not isinstance(ids, list) or not ids:
            return 200, envelope(code=101, message="`dataset_ids` is required.")
        for i in ids:
            if i not in self.datasets:
                return 200, envelope(code=102, message=f"You don't own the dataset {i}.")
        top_k = body.get("top_k", 1024)
        wanted = words(question)
        scored = []
        for dataset_id in ids:
            for document in self.datasets[dataset_id].documents.values():
                for index, text in enumerate(document.chunks()):
                    overlap = len(wanted & words(text))
                    if overlap:
                        scored.append((overlap / len(wanted), dataset_id, document, index, text))
        scored.sort(key=lambda item: -item[0])
        chunks = [{"id": f"{document.id}-{index}", "content": text, "document_keyword": document.name,
                   "document_id": document.id, "dataset_id": dataset_id, "similarity": round(score, 4),
                   "vector_similarity": round(score, 4), "term_similarity": round(score, 4),
                   "highlight": text[:80], "important_keywords": []}
                  for score, dataset_id, document, index, text in scored[:max(top_k, 0)]]
        return 200, envelope({"chunks": chunks, "doc_aggs": [], "total": len(chunks)})


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="A stand-in knowledge-base server on 127.0.0.1, in memory.")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: a free one)")
    parser.add_argument("--api-key", default="demo-key", help="the bearer key clients must send (default: demo-key)")
    parser.add_argument("--dataset", action="append", default=[], metavar="NAME[=FILE,...]",
                        help="a dataset, with these text files as its documents (repeatable)")
    options = parser.parse_args(argv)
    server = KnowledgeBaseServer(api_key=options.api_key, port=options.port)
    server.requests = collections.deque(maxlen=1000)  # serving for hours keeps only the latest
    for given in options.dataset:
        name, _, files = given.partition("=")
        paths = [path for path in files.split(",") if path]
        documents = {}
        for path in paths:
            with open(path, encoding="utf-8") as stream:
                documents[path.rsplit("/", 1)[-1]] = stream.read()
        server.add_dataset(name, documents=documents)
    with server:
        print(f"knowledge-base server at {server.base_url} (key {options.api_key!r}); Ctrl+C stops it", flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
