"""Real servers for the tests of optiland.dask: nginx serving a folder's
files with byte ranges (for GDAL's /vsicurl/), and a Dask cluster of one
scheduler and several worker processes talking TCP on 127.0.0.1. Each is
its own process group, ended by the fixture that started it."""

import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, seconds=20.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"the server on port {port} exited with {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port} after {seconds} s")


def end_group(process, seconds=10.0):
    """Ends a process started with start_new_session, and its children."""
    if process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait(seconds)
    except ProcessLookupError:
        pass


NGINX_CONF = """\
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 64; }}
http {{
    log_format ranged '$request_method $uri $status $body_bytes_sent "$http_range"';
    access_log {prefix}/access.log ranged;
    client_body_temp_path {prefix}/tmp/body;
    proxy_temp_path {prefix}/tmp/proxy;
    fastcgi_temp_path {prefix}/tmp/fastcgi;
    uwsgi_temp_path {prefix}/tmp/uwsgi;
    scgi_temp_path {prefix}/tmp/scgi;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
"""


class Nginx:
    """Debian's nginx serving `root` on a free loopback port, as an
    unprivileged process with its own prefix (config, logs, pid, temp
    folders) in a temporary folder. When the tests run as root, nginx runs
    as nobody through setpriv; the folder is made readable to it."""

    def __init__(self, root):
        self.binary = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.isfile(self.binary):
            raise FileNotFoundError("nginx is not installed (scripts/deps.sh installs Debian's nginx)")
        self.root = pathlib.Path(root)
        self.prefix = pathlib.Path(tempfile.mkdtemp(prefix="optiland-nginx-"))
        (self.prefix / "tmp").mkdir()
        self.port = None
        self.process = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _command(self):
        command = [self.binary, "-p", str(self.prefix), "-c", str(self.prefix / "nginx.conf"), "-e",
                   str(self.prefix / "error.log"), "-g", "daemon off;"]
        if os.geteuid() == 0:
            # Root would start nginx's workers as another user; the whole
            # server runs as nobody instead, owning only its prefix.
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"] + command
            for path in [self.prefix, *self.prefix.rglob("*")]:
                os.chown(path, 65534, 65534)
        return command

    def start(self, port=None):
        """Starts the server (on `port`, or a free one the first time)."""
        for attempt in range(5):
            self.port = port or self.port or free_port()
            (self.prefix / "nginx.conf").write_text(NGINX_CONF.format(prefix=self.prefix, port=self.port,
                                                                     root=self.root))
            self.process = subprocess.Popen(self._command(), start_new_session=True, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE)
            try:
                wait_for_port(self.port, self.process)
                return self
            except RuntimeError:
                error = self.process.stderr.read().decode(errors="replace") if self.process.poll() is not None else ""
                end_group(self.process)
                if port is not None or "Address already in use" not in error + self.error_log():
                    raise RuntimeError("nginx did not start: " + error + self.error_log())
                self.port = None
        raise RuntimeError("nginx found no free port")

    def stop(self):
        if self.process is not None:
            end_group(self.process)
            self.process = None

    def close(self):
        self.stop()
        shutil.rmtree(self.prefix, ignore_errors=True)

    def error_log(self):
        path = self.prefix / "error.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def requests(self):
        """The access log as (method, uri, status, bytes, range) tuples."""
        path = self.prefix / "access.log"
        if not path.exists():
            return []
        out = []
        for line in path.read_text().splitlines():
            m = re.fullmatch(r'(\S+) (\S+) (\d+) (\d+) "(.*)"', line)
            if m:
                out.append((m[1], m[2], int(m[3]), int(m[4]), "" if m[5] == "-" else m[5]))
        return out


def served_folder():
    """A temporary folder that nobody can read (for the files nginx serves)."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="optiland-served-"))
    folder.chmod(0o755)
    return folder


class Cluster:
    """A Dask cluster of separate processes: `dask scheduler` and `workers`
    times `dask worker` (each with `threads` threads), on 127.0.0.1, run by
    this Python (so that the workers import the optiland under test)."""

    def __init__(self, workers=3, threads=1, env=None, folder=None):
        self.folder = pathlib.Path(folder or tempfile.mkdtemp(prefix="optiland-dask-"))
        self.port = free_port()
        self.address = f"tcp://127.0.0.1:{self.port}"
        self.env = dict(os.environ, **(env or {}))
        self.env.setdefault("DASK_DISTRIBUTED__WORKER__DAEMON", "False")
        self.threads = threads
        self.dask = shutil.which("dask") or "/usr/bin/dask"
        self.scheduler = self._spawn("scheduler", ["scheduler", "--host", "127.0.0.1", "--port", str(self.port),
                                                   "--no-dashboard"])
        wait_for_port(self.port, self.scheduler)
        self.workers = [self.add_worker() for _ in range(workers)]

    def _spawn(self, name, arguments):
        log = open(self.folder / f"{name}.log", "ab")
        return subprocess.Popen([sys.executable, self.dask, *arguments], env=self.env, cwd=self.folder,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

    def add_worker(self):
        n = len(getattr(self, "workers", []))
        return self._spawn(f"worker-{n}-{time.monotonic_ns()}",
                           ["worker", self.address, "--host", "127.0.0.1", "--nthreads", str(self.threads),
                            "--nworkers", "1", "--no-nanny", "--no-dashboard", "--death-timeout", "30",
                            "--local-directory", str(self.folder)])

    def client(self, workers=None, timeout=60):
        from distributed import Client

        client = Client(self.address, timeout=timeout)
        client.wait_for_workers(len(self.workers) if workers is None else workers, timeout=timeout)
        return client

    def worker_pids(self, client):
        """Worker address -> pid of its process."""
        return client.run(os.getpid)

    def close(self):
        for process in self.workers + [self.scheduler]:
            end_group(process)
        shutil.rmtree(self.folder, ignore_errors=True)
