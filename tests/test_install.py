"""The repaired wheel: what it holds, and the modules working from it in a fresh environment."""

from __future__ import annotations

import functools
import json
import os
import re
import shutil
import subprocess
import sys
import tomllib
import zipfile
from pathlib import Path
from typing import NamedTuple

import pytest

from kbserver import KnowledgeBaseServer
from support import HOST_STANDINS, REPO_ROOT, SANITIZED

pytestmark = [
    pytest.mark.skipif(SANITIZED, reason="packaging is not what the sanitizer stage checks"),
    pytest.mark.skipif(shutil.which("g++") is None or shutil.which("pkg-config") is None,
                       reason="no C++ build tools to build the wheel with"),
]

MODULES = ["rootwise", "core/spawnlet", "ops_know/veldra", "schedule/handlers/cronvane"]
# Libraries the modules link that a manylinux system need not have.
BUNDLED = re.compile(r"lib(curl|simdjson)\b")
# All that travels in the wheel: libcurl (HTTP and HTTPS only), the OpenSSL
# and libidn2 it is built on, and simdjson. SSH, LDAP, Kerberos, a second TLS
# stack, brotli, zstd, PSL or nghttp2 here would mean Debian's libcurl again.
WHEEL_LIBRARIES = {"libcurl", "libssl", "libcrypto", "libidn2", "libunistring", "libsimdjson"}
# What the system's OpenSSL links travels with it: Debian's OpenSSL links
# zstd from 3.5 on (Debian 13), 3.0 does not (zlib is on every manylinux system).
OPENSSL_LIBRARIES = {"libzstd"}


def version_of(python: str) -> tuple[int, int] | None:
    try:
        proc = subprocess.run([python, "-c", "import sys; print(*sys.version_info[:2])"],
                              capture_output=True, text=True, timeout=60)
    except OSError:
        return None
    return tuple(map(int, proc.stdout.split())) if proc.returncode == 0 else None


def other_interpreters() -> list[str]:
    """The supported CPython releases besides the suite's own that this machine
    has: python3.X on PATH, else one that pyenv keeps."""
    versions_dir = None
    if shutil.which("pyenv"):
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
        versions_dir = Path(root) / "versions" if root else None
    found = []
    for minor in range(11, 16):  # the supported releases, 3.11 to 3.15
        if (3, minor) == sys.version_info[:2]:
            continue
        candidates = [shutil.which(f"python3.{minor}")]
        if versions_dir:
            candidates += sorted(str(p) for p in versions_dir.glob(f"3.{minor}.*/bin/python3.{minor}"))
        found += [c for c in candidates if c and version_of(c) == (3, minor)][:1]
    return found


class Wheel(NamedTuple):
    python: str  # the interpreter it is for
    path: Path


# One wheel per interpreter: the suite's own (built for .venv), then the others.
INTERPRETERS = [sys.executable] + other_interpreters()


def tag_of(python: str) -> str:
    return "cp%d%d" % (version_of(python) or (0, 0))


@functools.cache
def build_wheel(python: str) -> Wheel:
    choice = [] if python == sys.executable else ["--python", python]
    proc = subprocess.run([str(REPO_ROOT / "scripts" / "wheel"), *choice], capture_output=True, text=True,
                          timeout=1800)
    assert proc.returncode == 0, proc.stderr
    return Wheel(python, Path(proc.stdout.strip()))


@pytest.fixture(scope="session", params=INTERPRETERS, ids=tag_of)
def wheel(request) -> Wheel:
    return build_wheel(request.param)


def system_library(soname_prefix: str) -> Path:
    """The system's copy of a shared library ("libcurl.so.")."""
    cache = run(shutil.which("ldconfig") or "/sbin/ldconfig", "-p").stdout  # /sbin may be off a user's PATH
    path = re.search(r"^\s*" + re.escape(soname_prefix) + r"\S* \(.*x86-64.*\) => (\S+)$", cache, re.M)
    assert path, soname_prefix
    return Path(path.group(1)).resolve()


def debian_package_of(soname_prefix: str) -> str:
    """The Debian package of the system's copy of a shared library."""
    return run("dpkg-query", "-S", system_library(soname_prefix)).stdout.split(":")[0]


def linked_by(soname_prefix: str) -> set[str]:
    """The libraries (without ".so...") that the system's copy of a library needs."""
    return set(re.findall(r"^\s*(lib[^\s.]+)\.so", run("ldd", system_library(soname_prefix)).stdout, re.M))


def run(*args, timeout: float = 600, **kwargs) -> subprocess.CompletedProcess:
    proc = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=timeout, **kwargs)
    assert proc.returncode == 0, f"{args}\n{proc.stdout}\n{proc.stderr}"
    return proc


def lowest_supported() -> dict[str, str]:
    """The lower bounds of the runtime dependencies in pyproject.toml."""
    with open(REPO_ROOT / "pyproject.toml", "rb") as f:
        dependencies = tomllib.load(f)["project"]["dependencies"]
    bounds = dict(re.match(r"([\w-]+)\s*>=\s*([\w.]+)", d).groups() for d in dependencies)
    assert set(bounds) == {"agno", "rich"}, dependencies
    return bounds


def pinned() -> dict[str, str]:
    lines = (REPO_ROOT / "requirements" / "runtime.txt").read_text().splitlines()
    return dict(line.split("==") for line in lines if line and not line.startswith("#"))


def project_version() -> str:
    with open(REPO_ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]["version"]


def module_files(root: Path) -> dict[str, Path]:
    found = {}
    for module in MODULES:
        matches = list(root.glob(module + ".*.so"))
        assert len(matches) == 1, (module, matches)
        found[module] = matches[0]
    return found


def test_wheel_is_manylinux_and_holds_modules_stubs_and_markers(wheel):
    show = run(REPO_ROOT / ".venv" / "bin" / "auditwheel", "show", wheel.path).stdout
    policy = re.search(r'platform tag:\s+"(manylinux_\d+_\d+_x86_64)"', show)
    assert policy, show
    assert policy.group(1) in wheel.path.name
    major, minor = version_of(wheel.python)
    assert f"-cp{major}{minor}-cp{major}{minor}-" in wheel.path.name
    names = zipfile.ZipFile(wheel.path).namelist()
    for module in MODULES:
        assert any(re.fullmatch(re.escape(module) + rf"\.cpython-{major}{minor}-[\w-]+\.so", n) for n in names), module
        assert module + ".pyi" in names
    # Markers beside the stubs of every module inside a package; the top-level
    # module's stub also as a stub-only package.
    assert sorted(n for n in names if n.endswith("py.typed")) == [
        "core/py.typed", "ops_know/py.typed", "schedule/handlers/py.typed"]
    assert "rootwise-stubs/__init__.pyi" in names
    # No package of ours: core/, ops_know/ and schedule/ stay the host's.
    assert not [n for n in names if n.endswith("__init__.py")]
    bundled = [n for n in names if n.startswith("talven_native.libs/")]
    for library in ("libcurl", "libsimdjson"):
        assert any(Path(n).name.startswith(library) for n in bundled), (library, bundled)
    libraries = {re.match(r"(lib.+?)-[0-9a-f]{8}\.so", Path(n).name).group(1)
                 for n in bundled if "/licenses/" not in n}
    assert libraries == WHEEL_LIBRARIES | (OPENSSL_LIBRARIES & linked_by("libcrypto.so."))
    # The libraries' licences travel with them, one per Debian package; our
    # libcurl's is that of Debian's source package it is built from.
    licences = {Path(n).name for n in bundled if "/licenses/" in n}
    assert {"curl.copyright", debian_package_of("libsimdjson.so.") + ".copyright"} <= licences, licences


# A stand-in agent to discover (the YAML reader), then the
# knowledge client's blocking lookup and asynchronous search against the
# stand-in server (libcurl, simdjson), a lookup through an international host
# name (which the bundled libcurl sends in its IDNA form), and the schedule
# handlers printing.
SMOKE = r"""
import asyncio, importlib.metadata, json, pathlib, sys
import rootwise, core.spawnlet, ops_know.veldra, schedule.handlers.cronvane
from ops_know.veldra import Veldra

agents = pathlib.Path(sys.argv[2])
(agents / "probe").mkdir()
(agents / "probe" / "agent.yaml").write_text("agent: {name: probe, mode: workflow}\n")
specs = core.spawnlet.discover_agents(agents)

client = Veldra(["manuals"], url=sys.argv[1], api_key="k")
async def search():
    try:
        return await client.async_search("disk usage", limit=3)
    finally:
        await client.close()
documents = asyncio.run(search())
port = sys.argv[1].rsplit(":", 1)[1]
international = Veldra(["manuals"], url=f"http://b\u00fccher.localhost:{port}", api_key="k")
schedule.handlers.cronvane.ScheduleHandler.delete("no-such-task")

print(json.dumps({
    "files": [m.__file__ for m in (rootwise, core.spawnlet, ops_know.veldra, schedule.handlers.cronvane)],
    "agents": [(s.name, s.mode) for s in specs],
    "kb_ids": client.kb_ids,
    "international_kb_ids": international.kb_ids,
    "documents": [d.name for d in documents],
    "versions": {name: importlib.metadata.version(name) for name in ("agno", "rich")},
    "module_versions": [m.__version__ for m in (rootwise, core.spawnlet, ops_know.veldra, schedule.handlers.cronvane)],
}))
"""


@pytest.mark.parametrize("versions", ["pinned", "lowest"])
def test_wheel_in_a_fresh_environment_imports_and_talks_http(wheel, versions, tmp_path):
    wanted = pinned() if versions == "pinned" else lowest_supported()
    constraints = tmp_path / "constraints.txt"
    constraints.write_text("".join(f"{name}=={version}\n" for name, version in wanted.items()))
    venv, target, agents = tmp_path / "venv", tmp_path / "target", tmp_path / "agents"
    agents.mkdir()
    run(wheel.python, "-m", "venv", venv)
    python = venv / "bin" / "python"
    run(python, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--target", target,
        "-c", constraints, wheel.path)

    modules = module_files(target)
    for module, path in modules.items():
        resolved = re.findall(r"^\s*(\S+) => (.+?) \(0x", run("ldd", path).stdout, re.M)
        assert not [name for name, where in resolved if where == "not found"], (module, resolved)
        system = [(name, where) for name, where in resolved
                  if BUNDLED.match(name) and not Path(where).resolve().is_relative_to(target / "talven_native.libs")]
        assert not system, (module, system)
        if module == "ops_know/veldra":
            assert {m.group(1) for name, _ in resolved if (m := BUNDLED.match(name))} >= {"curl", "simdjson"}

    with KnowledgeBaseServer(api_key="k") as server:
        server.add_dataset("manuals", id="kb-7", documents={"disk.md": "disk usage runbook"})
        # -P and a clean path: only the target and the host's stand-ins.
        proc = run(python, "-P", "-c", SMOKE, server.base_url, agents, cwd=tmp_path,
                   env={"PYTHONPATH": f"{target}:{HOST_STANDINS}", "PATH": "/usr/bin:/bin"})
        retrievals = server.requests_to("/api/v1/retrieval", "POST")
        hosts = {r.header("host") for r in server.requests}
    report = json.loads(proc.stdout.splitlines()[-1])
    assert report["files"] == [str(modules[m]) for m in MODULES]
    assert report["agents"] == [["probe", "workflow"]]
    assert report["kb_ids"] == ["kb-7"]
    assert report["documents"] == ["disk.md"]
    assert report["international_kb_ids"] == ["kb-7"]
    assert hosts == {f"127.0.0.1:{server.port}", f"xn--bcher-kva.localhost:{server.port}"}
    assert [r.json()["dataset_ids"] for r in retrievals] == [["kb-7"]]
    assert report["versions"] == wanted
    assert report["module_versions"] == [project_version()] * 4


TRANSPORT_TESTS = sorted((REPO_ROOT / "tests").glob("test_transport_*.py"))


def test_the_transport_tests_pass_on_the_libcurl_in_the_wheel(tmp_path):
    """The transport tests on the modules of the suite's own wheel, so on the
    libcurl it bundles: TLS sessions through the SSL_CTX callback, proxies,
    no_proxy and an https:// proxy, paths sent as given, and content decoding
    that is the modules' own."""
    wheel = build_wheel(sys.executable)
    target = tmp_path / "target"
    run(sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-deps", "--target", target,
        wheel.path)
    probe = run(sys.executable, "-P", "-c", "import ops_know.veldra as v; print(v.__file__)",
                env={**os.environ, "PYTHONPATH": str(target)})
    assert Path(probe.stdout.strip()).is_relative_to(target)
    # Spread over processes as the behaviour stage is (TEST_WORKERS).
    workers = os.environ.get("TEST_WORKERS", "auto")
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", workers,
                           *map(str, TRANSPORT_TESTS)],
                          capture_output=True, text=True, cwd=tmp_path, timeout=1800,
                          env={**os.environ, "HOST_TREE": str(target)})
    assert proc.returncode == 0, proc.stdout[-5000:] + proc.stderr[-2000:]


# A host tree with packages of its own where ours go.
HOST_FILES = {"core/__init__.py": "# host package\n", "core/py.typed": "partial\n", "schedule/__init__.py": "",
              "schedule/schedule.py": "schedule_manager = None\n", "ops_know/other.py": "X = 1\n"}


def make_host(root: Path) -> Path:
    for name, text in HOST_FILES.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


def tree(root: Path) -> dict[str, bytes]:
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def install_into(*args) -> list[str]:
    return run(REPO_ROOT / "scripts" / "install-into", *args, timeout=1800).stdout.splitlines()


def wheel_files(wheel: Wheel) -> set[str]:
    return {n for n in zipfile.ZipFile(wheel.path).namelist() if ".dist-info/" not in n and not n.endswith("/")}


# The host's interpreters to install for and then upgrade to: two releases
# besides the suite's own when this machine has them.
HOST_PYTHONS = (other_interpreters() + [sys.executable])[:2]


@pytest.mark.skipif(len(HOST_PYTHONS) < 2, reason="one supported interpreter only: nothing to upgrade from")
def test_install_into_builds_for_the_host_interpreter_then_upgrades_and_removes_without_leftovers(tmp_path):
    first, second = HOST_PYTHONS
    host = make_host(tmp_path / "host")
    # An install from before the manifest, of yet another release, left these.
    earlier = {"rootwise.cpython-310-x86_64-linux-gnu.so": b"old", "talven_native.libs/libcurl-00000000.so.4": b"old"}
    for name, data in earlier.items():
        (host / name).parent.mkdir(exist_ok=True)
        (host / name).write_bytes(data)
    probe = ("import rootwise, core.spawnlet, pathlib; "
             "print(pathlib.Path(rootwise.__file__).name, rootwise.PROJECT_ROOT)")

    for python in (first, second):
        output = install_into(host, python)  # builds the wheel for `python`
        assert any(f"installed talven-native {project_version()} {tag_of(python)}" in line for line in output)
        assert len(output) <= 3, output  # a summary, not a line per file
        # Exactly the host's files and this wheel's: no module file of another
        # release, no earlier bundled library, the host's py.typed kept.
        files = wheel_files(build_wheel(python))
        installed = tree(host)
        assert set(installed) == set(HOST_FILES) | (files - {"core/py.typed"}) | {"talven_native.manifest"}
        assert all(installed[name] == text.encode() for name, text in HOST_FILES.items())
        for module, path in module_files(host).items():
            assert "not found" not in run("ldd", path).stdout, module
        proc = run(python, "-P", "-c", probe, cwd=tmp_path,
                   env={"PYTHONPATH": f"{host}:{HOST_STANDINS}", "PYTHONDONTWRITEBYTECODE": "1"})
        assert proc.stdout.split() == [module_files(host)["rootwise"].name, str(host)]

    # A file changed since it was installed stays, and is named.
    (host / "core" / "spawnlet.pyi").write_text("# the host's notes\n")
    output = install_into("--remove", host)
    assert "left core/spawnlet.pyi: changed since it was installed" in output[0]
    own = {name: text.encode() for name, text in HOST_FILES.items()}
    assert tree(host) == {**own, "core/spawnlet.pyi": b"# the host's notes\n"}
    # The directories it made went with its files; the host's stayed.
    assert sorted(str(p.relative_to(host)) for p in host.rglob("*") if p.is_dir()) == ["core", "ops_know", "schedule"]


def test_install_into_needs_no_pip_in_the_host_interpreter(tmp_path):
    """Debian's python3.X has no pip unless python3-pip is installed; the host's
    interpreter here is one without pip, named as a command on PATH."""
    wheel = build_wheel(sys.executable)
    bare = tmp_path / "bare"
    run(sys.executable, "-m", "venv", "--without-pip", bare)
    assert subprocess.run([bare / "bin" / "python", "-m", "pip", "--version"], capture_output=True).returncode
    host = make_host(tmp_path / "host")
    proc = run(REPO_ROOT / "scripts" / "install-into", "--wheel", wheel.path, host, "python",
               env={**os.environ, "PATH": f"{bare / 'bin'}:{os.environ['PATH']}"}, timeout=1800)
    assert f"installed talven-native {project_version()} {tag_of(wheel.python)}" in proc.stdout
    probe = run(bare / "bin" / "python", "-P", "-c", "import rootwise; print(rootwise.__file__)", cwd=tmp_path,
                env={"PYTHONPATH": f"{host}:{HOST_STANDINS}"})
    assert Path(probe.stdout.strip()).parent == host


def test_install_into_refuses_a_wheel_for_another_interpreter_and_a_removal_it_has_no_record_of(tmp_path):
    wheel = build_wheel(sys.executable)
    host = make_host(tmp_path / "host")
    other = next((p for p in INTERPRETERS if tag_of(p) != tag_of(wheel.python)), None)
    cases = [(["--remove", host], "no install recorded in")]
    if other:
        cases.append((["--wheel", wheel.path, host, other], f"is not for {other} ({tag_of(other)})"))
    for args, words in cases:
        proc = subprocess.run([REPO_ROOT / "scripts" / "install-into", *map(str, args)], capture_output=True,
                              text=True, timeout=600)
        assert proc.returncode == 1 and words in proc.stderr, (args, proc.stderr)
        assert tree(host) == {n: t.encode() for n, t in HOST_FILES.items()}


def test_a_type_checker_reads_the_installed_stubs(wheel, tmp_path):
    venv = tmp_path / "venv"
    run(wheel.python, "-m", "venv", venv)
    run(venv / "bin" / "python", "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-deps", wheel.path)
    snippet = tmp_path / "host.py"
    snippet.write_text(
        "import rootwise, core.spawnlet, ops_know.veldra, schedule.handlers.cronvane\n"
        "reveal_type(rootwise.PROJECT_ROOT)\n"
        "reveal_type(core.spawnlet.discover_agents)\n"
        "reveal_type(ops_know.veldra.Veldra.kb_ids)\n"
        "reveal_type(schedule.handlers.cronvane.ScheduleHandler.delete)\n")
    # From an empty directory, so that nothing but the environment's own
    # site-packages can supply the modules.
    proc = subprocess.run([REPO_ROOT / ".venv" / "bin" / "mypy", "--no-incremental",
                           "--python-executable", venv / "bin" / "python", snippet],
                          capture_output=True, text=True, cwd=tmp_path, timeout=300)
    revealed = re.findall(r'Revealed type is "(.*)"', proc.stdout)
    assert proc.returncode == 0 and len(revealed) == 4, proc.stdout
    assert "Any" not in revealed and "pathlib.Path" in revealed[0], revealed


VERSIONS = """
import json, rootwise, core.spawnlet, ops_know.veldra, schedule.handlers.cronvane
print(json.dumps([m.__version__ for m in (rootwise, core.spawnlet, ops_know.veldra, schedule.handlers.cronvane)]))
"""


@pytest.mark.parametrize("modules_listed", [True, False])
def test_version_is_the_installed_distributions_only_for_its_own_files(tmp_path, modules_listed):
    """With the module files where an installed distribution's metadata puts
    them, __version__ is that distribution's; the same metadata beside modules
    from elsewhere (this tree) does not count, and the built version shows."""
    site = tmp_path / "site"
    info = site / "talven_native-9.9.1.dist-info"
    info.mkdir(parents=True)
    info.joinpath("METADATA").write_text("Metadata-Version: 2.1\nName: talven-native\nVersion: 9.9.1\n")
    for module, path in module_files(REPO_ROOT).items():
        if modules_listed:
            (site / module).parent.mkdir(parents=True, exist_ok=True)
            (site / module).with_name(path.name).symlink_to(path)
    path = f"{site}:{HOST_STANDINS}" if modules_listed else f"{site}:{REPO_ROOT}:{HOST_STANDINS}"
    proc = run(sys.executable, "-P", "-c", VERSIONS, cwd=tmp_path, env={"PYTHONPATH": path, "PATH": "/usr/bin:/bin"})
    expected = "9.9.1" if modules_listed else project_version()
    assert json.loads(proc.stdout) == [expected] * 4
