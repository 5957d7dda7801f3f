"""A Corvane server in a scratch directory on a free port of 127.0.0.1, for the measuring and
load scripts beside this file: started from a copy of the given executable with a fresh host
key and one account, stopped by pid when the `with` block ends, the directory removed."""
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

USER = "bench"
PASSWORD = "measure"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}")


class ScratchServer:
    def __init__(self, executable, settings=None):
        self.executable = executable
        self.settings = settings or {}
        self.scratch = None
        self.process = None
        self.port = None

    @property
    def pid(self):
        return self.process.pid

    @property
    def data(self):
        return os.path.join(self.scratch, "data")

    def log(self):
        with open(os.path.join(self.scratch, "out.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def __enter__(self):
        self.scratch = tempfile.mkdtemp(prefix="corvane-scratch.")
        try:
            shutil.copy(self.executable, os.path.join(self.scratch, "corvane"))
            os.makedirs(os.path.join(self.scratch, "key"))
            os.makedirs(self.data)
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            os.path.join(self.scratch, "key", "sftp_rsa")], check=True)
            self.port = free_port()
            config = {"debug": False, "host": "127.0.0.1", "port": self.port,
                      "users": [{"name": USER, "pass": hashlib.md5(PASSWORD.encode()).hexdigest(),
                                 "root": self.data, "enabled": True}]}
            config.update(self.settings)
            with open(os.path.join(self.scratch, "corvane.json"), "w") as f:
                json.dump(config, f)
            log = open(os.path.join(self.scratch, "out.log"), "w")
            self.process = subprocess.Popen(["./corvane"], cwd=self.scratch, stdout=log, stderr=subprocess.STDOUT)

            def listening():
                with socket.socket() as s:
                    return s.connect_ex(("127.0.0.1", self.port)) == 0
            wait_for(listening, 20, "the server to listen")
            time.sleep(0.5)
            return self
        except BaseException:
            self.__exit__(None, None, None)
            raise

    def __exit__(self, *exc):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.scratch, ignore_errors=True)
