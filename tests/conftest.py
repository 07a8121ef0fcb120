import json
import subprocess
import sys
from pathlib import Path

import pytest

PROBE = Path(__file__).with_name("import_probe.py")


class ProbeResult:
    """What one fresh interpreter reported: a check's value, or a failure naming its error."""

    def __init__(self, arguments, values, errors):
        self.arguments, self.values, self.errors = arguments, values, errors

    def __getitem__(self, check):
        if check in self.errors:
            pytest.fail(f"in the interpreter that ran {' '.join(self.arguments)}, "
                        f"{check!r} raised {self.errors[check]}")
        return self.values[check]


class FreshInterpreters:
    """Interpreters running import_probe.py, each started once, side by side."""

    def __init__(self):
        self.processes, self.results = {}, {}

    def start(self, first, blocked=None, reloaded=None):
        arguments = (first,) + ((blocked,) if blocked else ()) + (("--reload", reloaded) if reloaded else ())
        if arguments not in self.processes:
            self.processes[arguments] = subprocess.Popen(
                [sys.executable, str(PROBE), *arguments],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return arguments

    def result(self, first, blocked=None, reloaded=None):
        """What the interpreter that imported `first` first (with `blocked` blocked, or with its
        module `reloaded` loaded again) reported."""
        arguments = self.start(first, blocked, reloaded)
        if arguments not in self.results:
            process = self.processes[arguments]
            try:
                stdout, stderr = process.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate()
                pytest.fail(f"the interpreter that ran {' '.join(arguments)} did not finish")
            try:
                report = json.loads(stdout.strip().splitlines()[-1])
            except (IndexError, json.JSONDecodeError):
                pytest.fail(f"the interpreter that ran {' '.join(arguments)} reported nothing "
                            f"(exit status {process.returncode}):\n{stderr}")
            self.results[arguments] = ProbeResult(arguments, report["values"], report["errors"])
        return self.results[arguments]

    def close(self):
        for process in self.processes.values():
            if process.returncode is None:
                process.kill()
                process.communicate()


POOL = pytest.StashKey[FreshInterpreters]()


@pytest.hookimpl(wrapper=True)
def pytest_runtestloop(session):
    # Every interpreter that a selected test reads, named by its parameters `first`, `blocked`
    # and `reloaded`, starts before the first test runs, so that they run alongside the suite.
    pool = session.stash[POOL] = FreshInterpreters()
    if not session.config.option.collectonly:
        for item in session.items:
            callspec = getattr(item, "callspec", None)
            if "interpreters" in item.fixturenames and callspec is not None and "first" in callspec.params:
                pool.start(callspec.params["first"], callspec.params.get("blocked"), callspec.params.get("reloaded"))
    try:
        return (yield)
    finally:
        pool.close()


@pytest.fixture
def interpreters(request):
    """Fresh interpreters that each imported one module of the library first."""
    return request.session.stash[POOL]
