"""CI, which `bash .ci/run` runs: installs what is missing, then three
lanes side by side (HACKING.md, "CI"); and .ci/check-release."""

import itertools
import os
import re
import shlex
import subprocess
import sys
import threading
import time

from . import processes, roots, settings
from .processes import run, say

PROGRAM = "ci"
# The parts of .ci/packages that this machine needs; the style checks'
# are the fresh root's alone, whose black formats the code.
HERE = ("code", "release", "publishing")


def installed(package):
    status = subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True, check=False
    )
    return "install ok installed" in status.stdout


def install():
    """What .ci/packages lists that is missing, and root's subordinate ids."""
    wanted = dict.fromkeys(settings.packages(*HERE))
    missing = [package for package in wanted if not installed(package)]
    if missing:
        say(PROGRAM, f"installing {' '.join(missing)}")
        environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        run(["apt-get", "update"], env=environment)
        run(["apt-get", "install", "-y", "--no-install-recommends", *missing], env=environment)
    for kind in processes.lacking_ids():
        run(["usermod", f"--add-{kind}s", processes.SUBORDINATE_IDS, "root"])


def pytest_command(basetemp, tests, *options, source=settings.SOURCE):
    """pytest of the suite's TESTS, in the tree SOURCE, with OPTIONS: a
    line for each test as it ends, so that a run stopped in the middle
    shows how far it came."""
    folder = os.path.join(source, ".ci", "tests")
    return [
        "/usr/bin/python3",
        "-m",
        "pytest",
        "-p",
        "no:cacheprovider",
        "-ra",
        "-v",
        "--rootdir",
        folder,
        f"--basetemp={basetemp}",
        *(os.path.join(folder, f"test_{name}.py") for name in tests),
        *options,
    ]


def pytest(basetemp, tests, *options, tee=None):
    """Runs pytest_command(); in a lane, its lines go into TEE too. Returns
    pytest's exit status."""
    return run(pytest_command(basetemp, tests, *options), tee=tee, check=False)


def check_release(arguments):
    parser = processes.parser(
        ".ci/check-release",
        "pytest of what sbuild and its tools do not check in OUT, a release that"
        " .ci/build-release made",
        OUT=processes.folder,
    )
    out = os.path.abspath(parser.parse_args(arguments).out)
    processes.need("check-release", root=True)

    def body(cleanups):
        work = processes.work_folder(cleanups, "check-release")
        sys.exit(pytest(os.path.join(work, "pytest"), ["release", "sbom"], f"--release={out}"))

    processes.main("check-release", body)


class Run:
    """The phases of one CI run, sharing its work folder."""

    def __init__(self, work):
        self.work = work
        self.summaries = []
        self.numbers = itertools.count()
        self.built = threading.Event()
        os.environ.setdefault("BIGGEST_TARBALLS", os.path.join(work, "tarballs"))

    def path(self, *names):
        return os.path.join(self.work, *names)

    def summary(self):
        """A log for a pytest run's lines, whose summary line is kept for
        the end."""
        log = self.path(f"pytest-{next(self.numbers)}.log")
        self.summaries.append(log)
        return log

    def checks_here(self):
        """The checks of the code, in the tree, and of the commands themselves."""
        with processes.slot():
            self.tests("code", "commands", "processes", "reprotest")

    def checks_in_fresh_root(self):
        """The same checks in a fresh root of the release that .ci/roles
        names, with its compilers and tools, in a clone of the commit; and
        there, with its black and flake8, the style of the Python."""
        release = settings.role("checks")
        say(PROGRAM, f"the checks of the code in a fresh root of {release.codename}")
        clone = self.path("checks-source")
        run(["git", "clone", "--quiet", settings.SOURCE, clone])
        root = self.path("checks-root")
        os.makedirs(root)
        roots.mmdebstrap(
            release,
            root,
            "--variant=apt",
            f"--include={','.join(settings.packages('code', 'style'))}",
            f"--customize-hook=copy-in {shlex.quote(clone)} /",
        )
        command = [
            "sh",
            "-c",
            'git config --global --add safe.directory /checks-source && exec "$@"',
            "sh",
            *pytest_command("/tmp/pytest", ["code", "style"], source="/checks-source"),
        ]
        with processes.slot():
            status = roots.run_in(
                root,
                "/checks-source",
                command,
                {"HOME": "/root"},
                hostname="checks",
                tee=self.summary(),
                check=False,
            )
        if status != 0:
            raise processes.Failed(
                f"the checks of the code failed in a fresh root of {release.codename}"
            )

    def release(self):
        run([os.path.join(settings.CI, "build-release"), self.path("release")])
        self.built.set()

    def the_release(self):
        """Waits until the release is built."""
        while not self.built.wait(1):
            processes.check_stopping()

    def reprotest(self):
        run([os.path.join(settings.CI, "reprotest-release"), self.path("release")])

    def tests(self, *tests, binnmu=False):
        """The suite's TESTS, of the release where they ask for it."""
        log = self.summary()
        options = [f"--release={self.path('release')}"]
        if binnmu:
            options.append(f"--binnmu={self.path('binnmu')}")
        if pytest(log.removesuffix(".log"), tests, *options, tee=log) != 0:
            raise processes.Failed(f"tests failed: {' '.join(tests)}")

    def check_release(self):
        """The release's checks, and builds and CI runs stopped on purpose."""
        self.tests("release", "sbom", "stopping")

    def binnmu(self):
        """binNMU 1 of the native packages, beside the release."""
        run(
            [
                os.path.join(settings.CI, "build-release"),
                "--binnmu=1",
                self.path("binnmu"),
                settings.native(),
            ],
            log=self.path("binnmu.log"),
        )

    def publishing(self):
        """The binNMU's tests, and those of the apt repository, the image,
        the signing keys and the security rebuilds, which publish the
        release and the binNMU."""
        self.tests("binnmu", "publish", "image", "keys", "updates", binnmu=True)


def main(arguments):
    processes.parser(
        "bash .ci/run",
        "CI: installs what it needs, then checks the code and builds, checks and"
        " publishes the release",
    ).parse_args(arguments)
    processes.need(PROGRAM, root=True)
    started = time.monotonic()

    def body(cleanups):
        install()
        work = processes.work_folder(cleanups, PROGRAM)
        # One set of compile slots for every command of the run.
        processes.slots()
        ci = Run(work)
        # Three lanes, each about as long, with no phase waiting for
        # another's end but the release; the binNMU is built beside it, so
        # that the longest tests, the apt repository's, start with it built.
        checks = [ci.checks_here, ci.checks_in_fresh_root, ci.the_release, ci.check_release]
        release = [ci.release, ci.reprotest]
        publishing = [ci.binnmu, ci.the_release, ci.publishing]
        lanes = [("checks", checks), ("release", release), ("publishing", publishing)]
        processes.side_by_side(PROGRAM, lanes)
        say(
            PROGRAM,
            f"all passed in {time.monotonic() - started:.0f} s; the test suite's summaries:",
        )
        for log in ci.summaries:
            with open(log, encoding="utf-8", errors="replace") as lines:
                summaries = [line for line in lines if re.match(r"=+ .* in [0-9.]+s", line)]
            print(summaries[-1].rstrip(), flush=True)

    processes.main(PROGRAM, body)
