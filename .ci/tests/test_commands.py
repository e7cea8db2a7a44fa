"""The commands of .ci/, given arguments that they do not take, say how
they are used and exit 2 (verify-repo 1), having started nothing."""

import os
import subprocess

import pytest

from release import settings

SYNOPSIS = {
    "run": "bash .ci/run",
    "build-release": ".ci/build-release [--binnmu=N] OUT [ARCH...]",
    "check-release": ".ci/check-release OUT",
    "build-image": ".ci/build-image OUT",
    "reprotest-release": ".ci/reprotest-release OUT",
    "publish": ".ci/publish OUT REPO",
    "publish-image": ".ci/publish-image OUT REGISTRY REPO",
    "verify-repo": ".ci/verify-repo TREE KEYRING",
}


@pytest.mark.parametrize("name, arguments", [
    ("run", ["x"]), ("build-release", []), ("build-release", ["--binnmu=0", "OUT"]),
    ("check-release", ["--release", "OUT"]), ("build-image", []), ("reprotest-release", ["OUT", "x"]),
    ("publish", ["OUT"]), ("publish-image", ["OUT", "REGISTRY"]), ("verify-repo", ["TREE"])])
def test_a_command_given_arguments_it_does_not_take_says_its_usage(name, arguments):
    command = ["bash", os.path.join(settings.CI, "run")] if name == "run" else [os.path.join(settings.CI, name)]
    done = subprocess.run(command + arguments, capture_output=True, text=True, check=False, stdin=subprocess.DEVNULL)
    status = 1 if name == "verify-repo" else 2
    assert (done.returncode, done.stdout, done.stderr) == (status, "", f"usage: {SYNOPSIS[name]}\n")
