"""A fast local HTTP peer for the benchmarks: nginx answering fixed bodies.

Every connection is closed after its response (keepalive_timeout 0), so each
request of a benchmark opens a new connection, as the modules' sessions do.
"""

from __future__ import annotations

import shutil
import socket
import subprocess
import time
from pathlib import Path


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(workdir: Path, port: int, routes: dict[str, str]) -> subprocess.Popen:
    """Starts nginx on 127.0.0.1:port; `routes` maps an nginx location ("/" or
    "= /exact/path") to the JSON text answered there with status 200."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    locations = "\n".join(
        f"        location {where} {{ return 200 '{body.replace(chr(39), chr(92) + chr(39))}'; }}"
        for where, body in routes.items())
    conf = workdir / "nginx.conf"
    conf.write_text(f"""
worker_processes 2;
daemon off;
master_process on;
pid {workdir}/nginx.pid;
error_log {workdir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {workdir}/body;
    proxy_temp_path {workdir}/proxy;
    fastcgi_temp_path {workdir}/fastcgi;
    uwsgi_temp_path {workdir}/uwsgi;
    scgi_temp_path {workdir}/scgi;
    keepalive_timeout 0;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        default_type application/json;
{locations}
    }}
}}
""")
    proc = subprocess.Popen([nginx, "-c", str(conf), "-p", str(workdir)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc
        except OSError:
            if proc.poll() is not None:
                raise SystemExit(f"nginx failed: {proc.stderr.read().decode()}")
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("nginx did not start")
