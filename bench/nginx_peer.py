"""A fast local HTTP and HTTPS peer for the benchmarks: nginx answering fixed bodies.

One nginx serves the same routes over HTTP and over HTTPS, each on a free port
of 127.0.0.1; HTTPS twice: with TLS 1.2 only (nginx 1.22's default protocols)
and with TLS 1.2 and 1.3 (a TLS 1.3 client resumes with a ticket and a fresh
key exchange; TLS 1.2 resumes without one). Every connection is closed after
its response (keepalive_timeout 0), so each request of a benchmark opens a new
connection, as the modules' sessions do. The HTTPS servers have a certificate
generated for the run (RSA 2048, for 127.0.0.1) and a shared session cache
with tickets, and log $ssl_session_reused for every request, so a benchmark
can tell how many of its handshakes resumed a session. The key-exchange groups
are the machine's OpenSSL defaults, as for the clients.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import time
from pathlib import Path


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(workdir: Path) -> tuple[Path, Path]:
    cert, key = workdir / "peer.pem", workdir / "peer.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out",
                    str(cert)], check=True, capture_output=True)
    return cert, key


def wait_for_port(proc: subprocess.Popen, port: int) -> None:
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            if proc.poll() is not None:
                raise SystemExit(f"nginx failed: {proc.stderr.read().decode()}")
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("nginx did not start")


class NginxPeer:
    """nginx on 127.0.0.1; `routes` maps an nginx location ("/" or "= /exact/path")
    to the JSON text answered there with status 200."""

    def __init__(self, workdir: Path, routes: dict[str, str]) -> None:
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.cert_file, key = make_certificate(workdir)
        http_port = free_port()
        self.http_url = f"http://127.0.0.1:{http_port}"
        self.https_urls: dict[str, str] = {}   # label -> URL
        self._logs: dict[str, tuple[Path, int]] = {}  # URL -> (log, bytes read)
        locations = "\n".join(
            f"        location {where} {{ return 200 '{body.replace(chr(39), chr(92) + chr(39))}'; }}"
            for where, body in routes.items())
        servers = []
        for label, protocols in (("TLS 1.2", "TLSv1.2"), ("TLS 1.3", "TLSv1.2 TLSv1.3")):
            port = free_port()
            url = f"https://127.0.0.1:{port}"
            log = workdir / f"tls-{port}.log"
            self.https_urls[label] = url
            self._logs[url] = (log, 0)
            servers.append(f"""
    server {{
        listen 127.0.0.1:{port} ssl backlog=4096;
        ssl_certificate {self.cert_file};
        ssl_certificate_key {key};
        ssl_protocols {protocols};
        ssl_session_cache shared:TLS{port}:10m;
        ssl_session_timeout 10m;
        access_log {log} reused buffer=64k flush=100ms;
        default_type application/json;
{locations}
    }}""")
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
    log_format reused '$ssl_session_reused';
    server {{
        listen 127.0.0.1:{http_port} backlog=4096;
        default_type application/json;
{locations}
    }}{"".join(servers)}
}}
""")
        self._proc = subprocess.Popen([nginx, "-c", str(conf), "-p", str(workdir)], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
        for url in [self.http_url, *self.https_urls.values()]:
            wait_for_port(self._proc, int(url.rsplit(":", 1)[1]))

    def handshakes(self, url: str) -> tuple[int, int]:
        """(resumed, all) connections to the HTTPS `url` since the last call; (0, 0) for HTTP."""
        if url not in self._logs:
            return 0, 0
        time.sleep(0.3)  # the log buffer is flushed every 100 ms
        log, offset = self._logs[url]
        with open(log, "rb") as f:
            f.seek(offset)
            data = f.read()
        done = data[: data.rfind(b"\n") + 1]
        self._logs[url] = (log, offset + len(done))
        lines = done.split(b"\n")[:-1]
        return sum(1 for line in lines if line == b"r"), len(lines)

    def stop(self) -> None:
        self._proc.terminate()
        self._proc.wait(10)

    def __enter__(self) -> "NginxPeer":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


def peer_tls(url: str, cert_file: Path) -> ssl.SSLContext | None:
    """The trust the Python peers get for an https URL: a context holding the certificate."""
    return ssl.create_default_context(cafile=str(cert_file)) if url.startswith("https:") else None


def measure(peer: NginxPeer, url: str, runs, ab_request, workdir: Path) -> dict[str, dict]:
    """Times each (label, count, run) of `runs` as run(count), then `ab` for `ab_request`
    (path, body, count, concurrency) when given; each result carries wall and CPU
    seconds, the count and nginx's (resumed, all) handshakes for it."""
    results = {}
    peer.handshakes(url)
    for label, count, run in runs:
        cpu0, wall0 = time.process_time(), time.perf_counter()
        run(count)
        results[label] = {"wall": time.perf_counter() - wall0, "cpu": time.process_time() - cpu0, "count": count,
                          "resumed": peer.handshakes(url)}
    if ab_request:
        path, body, count, concurrency = ab_request
        ab = run_ab(url + path, body, count, concurrency, workdir)
        if ab:
            results["ab"] = ab | {"count": count, "resumed": peer.handshakes(url)}
    return results


# OpenSSL's own default key-exchange groups, for a run that compares with a
# machine whose system-wide TLS settings put a slow group first.
STOCK_OPENSSL_CONF = """openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
CipherString = DEFAULT:@SECLEVEL=2
"""


def add_tls_arguments(parser: argparse.ArgumentParser) -> None:
    """--stock-tls-groups: the whole run (clients, nginx, ab) under OpenSSL's default
    groups (X25519 first) instead of the machine's; the process restarts itself with
    OPENSSL_CONF set, since OpenSSL reads its configuration once."""
    parser.add_argument("--stock-tls-groups", action="store_true",
                        help="run every TLS party with OpenSSL's default groups, not the machine's settings")
    args, _ = parser.parse_known_args()
    if args.stock_tls_groups and not os.environ.get("BENCH_STOCK_OPENSSL_CONF"):
        conf = Path(os.environ.get("TMPDIR", "/tmp")) / f"bench-openssl-{os.getpid()}.cnf"
        conf.write_text(STOCK_OPENSSL_CONF)
        os.environ["OPENSSL_CONF"] = os.environ["BENCH_STOCK_OPENSSL_CONF"] = str(conf)
        os.execv(sys.executable, [sys.executable, *sys.argv])


def tls_settings_note() -> str:
    conf = os.environ.get("BENCH_STOCK_OPENSSL_CONF")
    return ("TLS groups: OpenSSL's defaults (X25519 first), for every party" if conf
            else "TLS groups: this machine's OpenSSL settings, for every party")


def run_ab(url: str, body: dict, total: int, concurrency: int, workdir: Path) -> dict | None:
    """`ab` POSTing `body` to `url`: its rate and its CPU time (None without ab)."""
    ab = shutil.which("ab")
    if not ab:
        return None
    body_file = workdir / "ab-body.json"
    body_file.write_text(json.dumps(body))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run([ab, "-q", "-n", str(total), "-c", str(concurrency), "-p", str(body_file), "-T",
                          "application/json", url], capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    match = re.search(r"Requests per second:\s+([\d.]+)", out.stdout)
    failed = re.search(r"Failed requests:\s+(\d+)", out.stdout)
    if not match:
        print(out.stdout, out.stderr)
        return None
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return {"label": "ab", "wall": total / float(match.group(1)), "cpu": cpu, "failed": failed.group(1)}


def print_table(table: dict[str, dict[str, dict]]) -> None:
    """Rows of clients, per scheme: rate, CPU per request, resumed handshakes.
    `table[scheme][client]` has count, wall, cpu (seconds) and resumed (a pair)."""
    schemes = list(table)
    print(f"\n{'client':<22}" + "".join(f"  {scheme + ' /s':>18}{'CPU ms':>8}{'resumed':>12}" for scheme in schemes))
    for label in table[schemes[0]]:
        row = f"{label:<22}"
        for scheme in schemes:
            r = table[scheme].get(label)
            if not r:
                row += " " * 40
                continue
            reused, total = r["resumed"]
            share = f"{reused}/{total}" if total else "-"
            row += f"  {r['count'] / r['wall']:>18.0f}{1000 * r['cpu'] / r['count']:>8.3f}{share:>12}"
        print(row)


def print_ratios(table: dict[str, dict[str, dict]], ours: str) -> None:
    """Per scheme: our rate against each peer's, and our CPU per request against ours over HTTP."""
    http = table["HTTP"][ours]
    http_cpu = http["cpu"] / http["count"]
    for scheme, rows in table.items():
        mine = rows[ours]
        mine_rate = mine["count"] / mine["wall"]
        line = ", ".join(f"{mine_rate / (r['count'] / r['wall']):.2f}x {label}"
                         for label, r in rows.items() if r is not mine)
        print(f"{scheme:>13}: ours reaches {line} (per second); "
              f"CPU each {mine['cpu'] / mine['count'] / http_cpu:.1f}x ours over HTTP"
              + (f"; ab failed requests: {rows['ab']['failed']}" if "ab" in rows else ""))
