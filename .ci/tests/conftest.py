"""What the release's tests share: the release they check (--release OUT,
as .ci/build-release made it), each Debian release's apt (chdist), and
the parameters, from .ci/ 's data and what OUT holds."""

import glob
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from release import settings  # noqa: E402


def pytest_addoption(parser):
    parser.addoption("--release", help="the folder that .ci/build-release made")


def out_folder(config):
    out = config.getoption("--release")
    if not out:
        raise pytest.UsageError("--release OUT names the release to check")
    return os.path.abspath(out)


def packages(out):
    """(release, architecture, .deb) for each package that OUT holds."""
    found = []
    for release in settings.releases():
        for name in release.architectures:
            debs = glob.glob(os.path.join(out, release.codename, f"biggest_{settings.version()}~deb{release.number}*"
                                          f"_{name}.deb"))
            if debs:
                found.append(pytest.param(release, settings.architecture(name), debs[0],
                                          id=f"{release.codename}-{name}"))
    return found


def tarballs(out):
    """(architecture, tarball) for each portable architecture tried."""
    found = []
    for architecture in settings.portable_architectures():
        matches = glob.glob(os.path.join(out, "portable", f"biggest-{settings.version()}*-{architecture.machine}"
                                         "-linux.tar.xz"))
        if matches:
            found.append(pytest.param(architecture, matches[0], id=architecture.machine))
    return found


def parametrize(metafunc, names, found):
    """Parametrizes by those of NAMES that the test asks for."""
    asked = [i for i, name in enumerate(names) if name in metafunc.fixturenames]
    metafunc.parametrize([names[i] for i in asked],
                         [pytest.param(*(param.values[i] for i in asked), id=param.id) for param in found])


def pytest_generate_tests(metafunc):
    out = out_folder(metafunc.config)
    if "deb" in metafunc.fixturenames:
        found = packages(out)
        if "foreign" in metafunc.fixturenames:
            found = [param for param in found if param.values[1].name != settings.native()]
        parametrize(metafunc, ["release", "architecture", "deb"], found)
    elif "tarball" in metafunc.fixturenames:
        parametrize(metafunc, ["architecture", "tarball"], tarballs(out))


@pytest.fixture
def foreign():
    """Asked for by a test of the foreign packages alone."""


@pytest.fixture(scope="session")
def out(pytestconfig):
    return out_folder(pytestconfig)


def run(*command, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, **options).stdout


class Apt:
    """apt of one Debian release, for every architecture built for it."""

    def __init__(self, folder, release, architectures):
        self.folder, self.release = folder, release
        self.options = [f"-oAPT::Architectures={','.join([settings.native(), *architectures])}"]
        run("chdist", "--data-dir", folder, "create", release.codename)
        keyring = "/usr/share/keyrings/debian-archive-keyring.gpg"
        with open(os.path.join(folder, release.codename, "etc", "apt", "sources.list"), "w", encoding="utf-8") as file:
            file.writelines(line.replace("deb ", f"deb [signed-by={keyring}] ", 1) + "\n"
                            for line in release.sources())
        self.tool("apt-get", "update", "-qq")

    def tool(self, tool, *arguments, **options):
        return run("chdist", "--data-dir", self.folder, tool, self.release.codename, *self.options, *arguments,
                   **options)

    def candidate(self, package):
        for line in self.tool("apt-cache", "policy", package).splitlines():
            if line.strip().startswith("Candidate:"):
                return line.split(":", 1)[1].strip()
        return None

    def download(self, package, folder):
        """The .deb of PACKAGE, downloaded into FOLDER; None when the archive
        lists it but serves no file of it."""
        os.makedirs(folder, exist_ok=True)
        try:
            self.tool("apt-get", "download", "-qq", package, cwd=folder)
        except subprocess.CalledProcessError:
            return None
        return glob.glob(os.path.join(folder, f"{package.split(':')[0]}_*.deb"))[0]


@pytest.fixture(scope="session")
def apt(tmp_path_factory):
    """apt of a release, made once for the session."""
    made = {}

    def of(release, architectures):
        if release.codename not in made:
            made[release.codename] = Apt(str(tmp_path_factory.mktemp("apt")), release, architectures)
        return made[release.codename]
    return of
