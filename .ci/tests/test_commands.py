"""The commands of .ci/ before they start anything: their arguments, what
they need, and how CI's own installing fails and stops."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest
from debian.debian_support import Version

from release import settings

VERSION = settings.version()

COMMANDS = {
    "run": "bash .ci/run [-h]",
    "build-release": ".ci/build-release [-h] [--binnmu N] [--release CODENAME] OUT [ARCH ...]",
    "check-release": ".ci/check-release [-h] OUT",
    "build-image": ".ci/build-image [-h] OUT",
    "reprotest-release": ".ci/reprotest-release [-h] OUT",
    "publish": ".ci/publish [-h] OUT REPO",
    "publish-image": ".ci/publish-image [-h] OUT REGISTRY REPO",
    "verify-repo": ".ci/verify-repo [-h] TREE KEYRING",
    "check-updates": ".ci/check-updates [-h] REPO",
}
AS_ROOT = ["run", "build-release", "check-release", "build-image", "reprotest-release"]
# A release, and an architecture that neither it nor, where they are its,
# the portable binaries build.
ONE = settings.releases()[0]
PORTABLE = (
    [a.name for a in settings.portable_architectures()] if ONE == settings.role("portable") else []
)
UNBUILT = next(
    name for name in settings.architectures() if name not in [*ONE.architectures, *PORTABLE]
)


def command(name, ci=settings.CI):
    return ["bash", os.path.join(ci, "run")] if name == "run" else [os.path.join(ci, name)]


def ran(arguments, **options):
    return subprocess.run(
        arguments, capture_output=True, text=True, check=False, stdin=subprocess.DEVNULL, **options
    )


@pytest.mark.parametrize("name", COMMANDS)
def test_help_says_how_the_command_is_used(name):
    done = ran(command(name) + ["--help"])
    assert (done.returncode, done.stdout.splitlines()[0], done.stderr) == (
        0,
        f"usage: {COMMANDS[name]}",
        "",
    )


@pytest.mark.parametrize(
    "name, arguments, error",
    [
        ("run", ["x"], "unrecognized arguments: x"),
        ("build-release", [], "the following arguments are required: OUT\n"),
        ("build-release", ["--binnmu=0", "OUT"], "--binnmu takes a number from 1 to 99"),
        ("build-release", ["--binnmu=x", "OUT"], "argument --binnmu: invalid int value: 'x'"),
        (
            "build-release",
            ["OUT", "amd46"],
            f"amd46 is not built for {', '.join(r.codename for r in settings.releases())}"
            " or the portable binaries",
        ),
        (
            "build-release",
            [f"--release={ONE.codename}", "OUT", UNBUILT],
            f"{UNBUILT} is not built for {ONE.codename}"
            f"{' or the portable binaries' if PORTABLE else ''}\n",
        ),
        ("build-release", ["--release=hurd", "OUT"], "argument --release: invalid choice: 'hurd'"),
        ("build-release", ["full"], "full is there already, and not an empty folder"),
        ("check-release", ["--release", "full"], "unrecognized arguments: --release"),
        ("build-image", [], "the following arguments are required: OUT"),
        ("reprotest-release", ["full", "x"], "unrecognized arguments: x"),
        ("publish", ["full"], "the following arguments are required: REPO"),
        (
            "publish-image",
            ["full", "a/b", "full"],
            "REGISTRY is host or host:port, with a dot or a port, or localhost;",
        ),
        (
            "publish-image",
            ["full", "myhost", "full"],
            "REGISTRY is host or host:port, with a dot or a port, or localhost;",
        ),
        ("verify-repo", ["full"], "the following arguments are required: KEYRING"),
        # What must be there, and is not: named, and nothing made.
        ("check-release", ["out"], "argument OUT: out is not a folder\n"),
        ("build-image", ["out"], "argument OUT: out is not a folder\n"),
        ("reprotest-release", ["out"], "argument OUT: out is not a folder\n"),
        ("publish", ["out", "repo"], "argument OUT: out is not a folder\n"),
        ("publish-image", ["out", "localhost", "full"], "argument OUT: out is not a folder\n"),
        ("publish-image", ["full", "localhost", "repo"], "argument REPO: repo is not a folder\n"),
        (
            "publish-image",
            ["full", "localhost", "full"],
            "full/image is not an image layout that .ci/build-release wrote\n",
        ),
        ("verify-repo", ["tree", "full"], "argument TREE: tree is not a folder\n"),
        ("verify-repo", ["full", "keyring"], "argument KEYRING: keyring is not a file\n"),
        ("check-updates", ["repo"], "argument REPO: repo is not a folder\n"),
    ],
)
def test_a_command_given_arguments_it_does_not_take_says_its_usage_and_starts_nothing(
    name, arguments, error, tmp_path
):
    (tmp_path / "full").mkdir()
    (tmp_path / "full" / "kept").touch()
    done = ran(command(name) + arguments, cwd=tmp_path)
    program = COMMANDS[name].split(" [")[0]
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith(
        f"usage: {COMMANDS[name]}\n{program}: error: {error}"
    ), done.stderr
    assert (os.listdir(tmp_path), os.listdir(tmp_path / "full")) == (["full"], ["kept"])


def test_hackings_line_for_unstable_is_a_release_of_its_main_suite_alone_above_the_others():
    with open(os.path.join(settings.SOURCE, "HACKING.md"), encoding="utf-8") as hacking:
        line = re.search(r"`(sid [^`]*)` is\s+its\s+line", hacking.read()).group(1)
    sid = settings.Release.of(line.split())
    assert (sid.codename, sid.number, sid.line) == ("sid", None, " ".join(line.split()))
    assert sid.sources() == [f"deb {settings.MIRROR} sid main"]
    for release in settings.releases():
        assert (
            len(release.sources()) == 3 and f" {release.codename}-security " in release.sources()[2]
        )
        assert Version(VERSION + release.suffix) < Version(VERSION + sid.suffix), release


@pytest.mark.parametrize("name", [name for name in COMMANDS if name != "run"])
def test_a_command_without_debians_python_modules_says_what_to_install(name):
    """Run by a python3 that does not see Debian's modules (-S), as on a
    machine without python3-debian."""
    done = ran(
        ["/usr/bin/python3", "-S", os.path.join(settings.CI, "release", "command"), name, "--help"]
    )
    assert (done.returncode, done.stdout) == (1, "")
    assert (
        done.stderr
        == f"{name}: the Python module debian.deb822 is missing: install the Debian package"
        " python3-debian\n"
    )


def test_a_folder_named_debian_is_not_taken_for_debians_python_modules(tmp_path):
    """As the source tree's debian/ would be, were it on the path."""
    (tmp_path / "debian").mkdir()
    command = ["/usr/bin/python3", "-S", os.path.join(settings.CI, "release", "command")]
    done = ran([*command, "publish", "--help"], env=dict(os.environ, PYTHONPATH=str(tmp_path)))
    assert (done.returncode, done.stdout) == (1, "")
    assert "the Python module debian.deb822 is missing" in done.stderr


def test_check_release_of_an_incomplete_out_fails_one_test_that_names_what_it_lacks(tmp_path):
    """An OUT of one release, which has its source package alone."""
    release = settings.releases()[-1]
    folder = tmp_path / "out" / release.codename
    folder.mkdir(parents=True)
    (folder / f"biggest_{settings.version()}.dsc").touch()
    done = ran(command("check-release") + [str(tmp_path / "out")])
    summary = done.stdout.splitlines()[-1]
    assert done.returncode == 1 and " 1 failed, " in summary and "error" not in summary, done.stdout
    deb = f"{release.codename}/biggest_{settings.version()}{release.suffix}_{settings.native()}.deb"
    assert f"{tmp_path / 'out'} lacks " in done.stdout and deb in done.stdout, done.stdout


def test_build_release_without_subordinate_ids_for_root_says_how_to_add_them(tmp_path):
    """In a mount namespace whose /etc/subuid and /etc/subgid are empty."""
    (tmp_path / "empty").touch()
    empty = tmp_path / "empty"
    hidden = f"mount --bind {empty} /etc/subuid && mount --bind {empty} /etc/subgid"
    build = command("build-release") + [str(tmp_path / "out")]
    done = ran(["unshare", "--mount", "sh", "-c", f'{hidden} && exec "$@"', "sh", *build])
    ids = "1000000000-1000065535"
    assert (done.returncode, done.stderr) == (
        1,
        "build-release: root has no subordinate ids in /etc/subuid or /etc/subgid, which sbuild's"
        f" unshared roots need: add them first, usermod --add-subuids {ids} --add-subgids {ids}"
        " root\n",
    )
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "name, arguments, tool",
    [
        (
            "build-release",
            ["OUT"],
            "git is missing (Debian packages git, dpkg-dev, sbuild, mmdebstrap, uidmap,"
            " piuparts, autopkgtest)",
        ),
        (
            "publish",
            [".", "REPO"],
            "aptly is missing (Debian packages aptly, gpg, gpgv, dpkg, dpkg-dev, debhelper, git,"
            " mmdebstrap)",
        ),
        ("verify-repo", [".", "KEYRING"], "gpg is missing (Debian packages gpg, mmdebstrap)"),
        ("check-updates", ["."], "chdist is missing (Debian packages devscripts, apt)"),
    ],
)
def test_a_command_without_a_tool_it_needs_says_what_to_install(name, arguments, tool, tmp_path):
    (tmp_path / "KEYRING").touch()
    done = ran(command(name) + arguments, env=dict(os.environ, PATH=str(tmp_path)), cwd=tmp_path)
    assert (done.returncode, done.stderr) == (1, f"{name}: {tool}\n")


@pytest.fixture
def readable_ci():
    """A copy of .ci/ that any user can read, as CI's clone may not be, and
    beside it an empty folder, out."""
    folder = tempfile.mkdtemp(prefix="readable-ci.", dir="/tmp")
    os.chmod(folder, 0o755)
    shutil.copytree(settings.CI, os.path.join(folder, ".ci"), symlinks=True)
    os.mkdir(os.path.join(folder, "out"))
    yield os.path.join(folder, ".ci")
    shutil.rmtree(folder)


@pytest.mark.parametrize("name", AS_ROOT)
def test_a_command_that_needs_root_says_so_as_another_user(name, readable_ci):
    arguments = [] if name == "run" else [os.path.join(os.path.dirname(readable_ci), "out")]
    done = ran(
        [
            "setpriv",
            "--reuid=nobody",
            "--regid=nogroup",
            "--clear-groups",
            *command(name, readable_ci),
            *arguments,
        ],
        cwd="/",
    )
    prefix = "ci" if name == "run" else name
    assert (done.returncode, done.stderr) == (
        1,
        f"{prefix}: must be run as root, as it unshares its mounts\n",
    )


@pytest.fixture
def apt_get(tmp_path):
    """A PATH on which every package of .ci/packages is missing and
    apt-get is the script that the test writes: its file."""
    folder = tmp_path / "bin"
    folder.mkdir()
    (folder / "dpkg-query").write_text("#!/bin/sh\nexit 1\n")
    (folder / "dpkg-query").chmod(0o755)
    return folder / "apt-get"


def test_a_failing_apt_get_fails_ci_saying_so(apt_get):
    apt_get.write_text("#!/bin/sh\nexit 100\n")
    apt_get.chmod(0o755)
    done = ran(command("run"), env=dict(os.environ, PATH=f"{apt_get.parent}:{os.environ['PATH']}"))
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    assert done.stderr.endswith("ci: apt-get update ... exited 100\n"), done.stderr


def test_term_to_ci_while_it_installs_stops_apt_get(apt_get, tmp_path):
    started = tmp_path / "apt-get.pid"
    apt_get.write_text(
        f"#!/bin/sh\necho $$ >{started}.new && mv {started}.new {started}\nexec sleep 600\n"
    )
    apt_get.chmod(0o755)
    with subprocess.Popen(
        command("run"),
        env=dict(os.environ, PATH=f"{apt_get.parent}:{os.environ['PATH']}"),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    ) as ci:
        deadline = time.monotonic() + 60
        while not started.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        ci.send_signal(signal.SIGTERM)
        _, said = ci.communicate(timeout=60)
    pid = int(started.read_text())
    assert (ci.returncode, said.splitlines()[-1:]) == (1, ["ci: stopped by SIGTERM"]), said
    assert not os.path.exists(f"/proc/{pid}"), "apt-get is still running"


@pytest.mark.parametrize(
    "release",
    [None, "", "Origin: biggest\n", "SHA256:\n 0123 12\n"],
    ids=["none", "empty", "without SHA256", "a line without its path"],
)
def test_verify_repo_names_an_index_it_cannot_read(release, tmp_path):
    (tmp_path / "dists" / "bookworm").mkdir(parents=True)
    if release is not None:
        (tmp_path / "dists" / "bookworm" / "Release").write_text(release)
    (tmp_path / "portable").mkdir()
    (tmp_path / "keyring").touch()
    done = ran(command("verify-repo") + [str(tmp_path), str(tmp_path / "keyring")])
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    assert (
        f"verify-repo: {tmp_path}: dists/bookworm: its Release file, or an index it names, is"
        " missing or not what apt reads"
    ) in done.stderr
    for release in settings.releases():
        refused = f"portable/SHA256SUMS.asc: {release.codename}'s apt refuses it"
        assert f"verify-repo: {tmp_path}: {refused}" in done.stderr


def test_build_image_names_an_out_without_artifacts(tmp_path):
    done = ran(command("build-image") + [str(tmp_path)])
    assert (done.returncode, done.stderr) == (
        1,
        f"build-image: {tmp_path} holds no package and no portable tarball\n",
    )
