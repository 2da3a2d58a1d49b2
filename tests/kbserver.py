"""A small knowledge-base server of our own, for tests, the demo and the benchmark.

It speaks the protocol the client uses, under "/api/v1": datasets listed by
name, created and deleted; documents of a dataset uploaded (multipart),
listed and deleted; retrieval over datasets answering text chunks. Every
answer is the envelope {"code", "message", "data"}; a missing or wrong bearer
key gets HTTP 401. Every request is recorded, and a test can script the next
answers to a path (any status, raw bytes, a delay, a connection dropped
mid-body) to play a misbehaving server.

    with KnowledgeBaseServer(api_key="k") as server:
        server.add_dataset("manuals", documents={"guide.md": "text ..."})
        ... Veldra(["manuals"], url=server.url, api_key="k") ...

Standard library only; listens on 127.0.0.1 with an ephemeral port.
"""

from __future__ import annotations

import email.parser
import email.policy
import http.server
import json
import re
import socket
import threading
import time
import uuid
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import parse_qsl, unquote, urlsplit

API = "/api/v1"


@dataclass
class Recorded:
    """One request as the server received it."""

    method: str
    path: str                    # decoded path, without the query
    raw_path: str                # as sent, query included
    query: list[tuple[str, str]]
    headers: dict[str, str]      # names lower-cased
    body: bytes

    def json(self) -> Any:
        return json.loads(self.body)

    @property
    def params(self) -> dict[str, str]:
        return dict(self.query)


@dataclass
class Scripted:
    """A canned answer for the next request(s) to a path."""

    status: int = 200
    body: bytes = b""
    content_type: str = "application/json"
    delay: float = 0.0
    drop: bool = False           # send the head and part of the body, then close
    times: int = 1
    method: str | None = None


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


class KnowledgeBaseServer:
    def __init__(self, api_key: str | None = "test-key"):
        self.api_key = api_key
        self.datasets: dict[str, Dataset] = {}
        self.requests: list[Recorded] = []
        self._scripts: list[tuple[str, Scripted]] = []
        self._lock = threading.Lock()
        self._httpd: http.server.ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    # --- life cycle ----------------------------------------------------------------

    def start(self) -> "KnowledgeBaseServer":
        handler = type("Handler", (_Handler,), {"kb": self})
        server_class = type("Server", (http.server.ThreadingHTTPServer,),
                            {"request_queue_size": 1024, "daemon_threads": True})
        self._httpd = server_class(("127.0.0.1", 0), handler)
        self._thread = threading.Thread(target=self._httpd.serve_forever, args=(0.05,), name="kbserver", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._httpd:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._thread.join()
            self._httpd = None

    def __enter__(self) -> "KnowledgeBaseServer":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def port(self) -> int:
        return self._httpd.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    # --- content and scripts -----------------------------------------------------------

    def add_dataset(self, name: str, *, id: str | None = None, description: str = "",
                    documents: dict[str, str] | None = None) -> Dataset:
        dataset = Dataset(id or uuid.uuid4().hex, name, description)
        for doc_name, text in (documents or {}).items():
            self._add_document(dataset, doc_name, text, "naive", "text/markdown")
        with self._lock:
            self.datasets[dataset.id] = dataset
        return dataset

    def script(self, path: str, *, status: int = 200, json_body: Any = None, body: bytes | str | None = None,
               content_type: str = "application/json", delay: float = 0.0, drop: bool = False,
               times: int = 1, method: str | None = None) -> None:
        """Answers the next `times` requests to `path` (a full path such as
        "/api/v1/retrieval") with this instead of the protocol's answer."""
        if json_body is not None:
            raw = json.dumps(json_body).encode()
        elif isinstance(body, str):
            raw = body.encode()
        else:
            raw = body or b""
        with self._lock:
            self._scripts.append((path, Scripted(status, raw, content_type, delay, drop, times, method)))

    def requests_to(self, path: str, method: str | None = None) -> list[Recorded]:
        return [r for r in self.requests if r.path == path and (method is None or r.method == method)]

    def _take_script(self, method: str, path: str) -> Scripted | None:
        with self._lock:
            for index, (scripted_path, scripted) in enumerate(self._scripts):
                if scripted_path == path and scripted.method in (None, method):
                    scripted.times -= 1
                    if scripted.times <= 0:
                        del self._scripts[index]
                    return scripted
        return None

    @staticmethod
    def _add_document(dataset: Dataset, name: str, text: str, parser_method: str, content_type: str) -> Document:
        document = Document(uuid.uuid4().hex, name, text, parser_method, content_type)
        dataset.documents[document.id] = document
        return document

    # --- the protocol --------------------------------------------------------------------

    def answer(self, request: Recorded) -> tuple[int, Any]:
        if self.api_key is not None and request.headers.get("authorization") != f"Bearer {self.api_key}":
            return 401, envelope(code=109, message="Authentication error: API key is invalid!")
        path = request.path
        with self._lock:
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
            params = request.params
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
            params = request.params
            page, size = int(params.get("page", 1)), int(params.get("page_size", 30))
            docs = [d.record() for d in dataset.documents.values()]
            return 200, envelope({"docs": docs[(page - 1) * size: page * size], "total": len(docs)})
        if request.method == "POST":
            parts = parse_multipart(request.headers.get("content-type", ""), request.body)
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


def parse_multipart(content_type: str, body: bytes) -> dict[str, dict[str, Any]]:
    """The parts of a multipart/form-data body by field name."""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    parts: dict[str, dict[str, Any]] = {}
    if not message.is_multipart():
        return parts
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        if name is None:
            continue
        content = part.get_payload(decode=True) or b""
        parts[name] = {"filename": part.get_filename(), "content_type": part.get_content_type(),
                       "content": content, "value": content.decode("utf-8", "replace"),
                       "has_content_type": "content-type" in part}
    return parts


class _Handler(http.server.BaseHTTPRequestHandler):
    kb: KnowledgeBaseServer
    protocol_version = "HTTP/1.1"

    def log_message(self, format: str, *args: Any) -> None:  # quiet
        pass

    def _handle(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        split = urlsplit(self.path)
        request = Recorded(self.command, unquote(split.path), self.path, parse_qsl(split.query, keep_blank_values=True),
                           {k.lower(): v for k, v in self.headers.items()}, body)
        with self.kb._lock:
            self.kb.requests.append(request)
        scripted = self.kb._take_script(self.command, request.path)
        if scripted is not None:
            self._send_scripted(scripted)
            return
        try:
            status, answer = self.kb.answer(request)
        except Exception as error:  # a malformed request: the server's own 400
            status, answer = 400, envelope(code=100, message=f"bad request: {error}")
        self._send(status, json.dumps(answer).encode(), "application/json")

    do_GET = do_POST = do_DELETE = do_PUT = _handle

    def _send(self, status: int, body: bytes, content_type: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _send_scripted(self, scripted: Scripted) -> None:
        if scripted.delay:
            time.sleep(scripted.delay)
        if scripted.drop:
            self.send_response(scripted.status)
            self.send_header("Content-Type", scripted.content_type)
            self.send_header("Content-Length", str(len(scripted.body) + 100))
            self.end_headers()
            self.wfile.write(scripted.body[: len(scripted.body) // 2])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        self._send(scripted.status, scripted.body, scripted.content_type)
