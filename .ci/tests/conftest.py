"""What the tests share: the release they check (--release OUT, as
.ci/build-release made it), each Debian release's apt (chdist), and the
parameters, from .ci/ 's data and what OUT holds; and the stopping of what
they started."""

import contextlib
import ctypes
import functools
import glob
import hashlib
import http.server
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from release import processes, roots, settings  # noqa: E402


_started = []
_start = subprocess.Popen.__init__


def _start_in_a_session_of_its_own(self, *arguments, **options):
    _start(self, *arguments, **dict(options, start_new_session=True))
    _started[:] = [process for process in _started if process.returncode is None] + [self]


def _running_groups():
    """The process groups with a process that has not ended."""
    groups = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError), open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
            state, _, group = stat.read().rsplit(")", 1)[1].split()[:3]
            if state != "Z":
                groups.add(int(group))
    return groups


def stop_started():
    """Stops the commands that the tests started: TERM to each group still
    running, the newest first, a grace period, then KILL. Only a group
    whose leader is not yet reaped is certainly the command's: the pids of
    the others may have been taken again."""
    running = _running_groups()
    groups = [
        process.pid
        for process in reversed(_started)
        if process.returncode is None and process.pid in running
    ]
    for group in groups:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(group, signal.SIGTERM)
    deadline = time.monotonic() + processes.GRACE
    while _running_groups().intersection(groups) and time.monotonic() < deadline:
        time.sleep(0.2)
    for group in groups:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(group, signal.SIGKILL)


def pytest_configure(config):
    """Each command that a test runs is a session of its own, which the
    run stops when it ends, and on INT, TERM and HUP before the fixtures'
    teardowns run; the release's commands among them stop theirs within a
    shorter grace than the run's."""
    subprocess.Popen.__init__ = _start_in_a_session_of_its_own
    os.environ["BIGGEST_GRACE"] = str(processes.CHILD_GRACE)

    def interrupt(_number, _frame):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        stop_started()
        raise KeyboardInterrupt

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupt)


def pytest_unconfigure(config):
    stop_started()


def pytest_addoption(parser):
    parser.addoption("--release", help="the folder that .ci/build-release made")
    parser.addoption(
        "--binnmu", help="the folder that .ci/build-release --binnmu=1 made of the same commit"
    )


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
            debs = glob.glob(
                os.path.join(
                    out,
                    release.codename,
                    f"biggest_{settings.version()}{release.suffix}*_{name}.deb",
                )
            )
            if debs:
                found.append(
                    pytest.param(
                        release,
                        settings.architecture(name),
                        debs[0],
                        id=f"{release.codename}-{name}",
                    )
                )
    return found


def tarballs(out):
    """(architecture, tarball) for each portable architecture tried."""
    found = []
    for architecture in settings.portable_architectures():
        tarball = f"biggest-{settings.version()}*-{architecture.machine}-linux.tar.xz"
        matches = glob.glob(os.path.join(out, "portable", tarball))
        if matches:
            found.append(pytest.param(architecture, matches[0], id=architecture.machine))
    return found


def parametrize(metafunc, names, found):
    """Parametrizes by those of NAMES that the test asks for."""
    asked = [i for i, name in enumerate(names) if name in metafunc.fixturenames]
    params = []
    for param in found:
        values = [param.values[i] for i in asked]
        params.append(pytest.param(*values, id=param.id))
    metafunc.parametrize([names[i] for i in asked], params)


def packaged_version(release):
    """The version of biggest's packages in RELEASE, as Debian versions a
    backport's, ~deb<number>; in unstable, the plain version."""
    if release.number is None:
        return settings.version()
    return f"{settings.version()}~deb{release.number}"


def lacking(out):
    """What OUT lacks of a whole release, as .ci/build-release makes it:
    each release's source package, and its package of each of its
    architectures with the .buildinfo of its build; the portable build's
    log, a tarball of each portable architecture for which the log says no
    reason why it has none, and the image made of the tarballs."""
    version = settings.version()
    missing = []
    for release in settings.releases():
        folder = os.path.join(out, release.codename)
        if not os.path.exists(os.path.join(folder, f"biggest_{version}.dsc")):
            missing.append(f"{release.codename}/biggest_{version}.dsc")
        stem = f"biggest_{version}{release.suffix}"
        for name in release.architectures:
            for extension in ("deb", "buildinfo"):
                if not glob.glob(os.path.join(folder, f"{stem}*_{name}.{extension}")):
                    missing.append(f"{release.codename}/{stem}_{name}.{extension}")
    log = os.path.join(out, "portable", f"biggest-{version}-portable.build")
    without = []
    if os.path.exists(log):
        with open(log, encoding="utf-8", errors="replace") as lines:
            without = re.findall(r"^build-portable: no tarball for (\S+): ", lines.read(), re.M)
    else:
        missing.append(os.path.relpath(log, out))
    made = 0
    for architecture in settings.portable_architectures():
        tarball = f"biggest-{version}*-{architecture.machine}-linux.tar.xz"
        if glob.glob(os.path.join(out, "portable", tarball)):
            made += 1
        elif architecture.machine not in without:
            missing.append(f"portable/{tarball.replace('*', '')}")
    if made and not os.path.isfile(os.path.join(out, "image", "index.json")):
        missing.append("image/index.json")
    return missing


# The test that names what OUT lacks, in test_release.py.
WHOLE = "test_out_holds_a_whole_release"


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    """With an OUT that lacks part of a release, the one test that names
    what it lacks runs in place of the tests of OUT, which would fail for
    want of it; those that -k or -m leave are judged here."""
    of_out = {"out", "deb", "tarball"}
    asking = [item for item in items if item.name != WHOLE and of_out & set(item.fixturenames)]
    if not asking:
        return
    missing = lacking(out_folder(config))
    if not missing:
        return
    if WHOLE not in [item.name for item in items]:
        raise pytest.UsageError(f"{out_folder(config)} lacks {', '.join(missing)}")
    config.hook.pytest_deselected(items=asking)
    items[:] = [item for item in items if item not in asking]


def pytest_generate_tests(metafunc):
    if "deb" in metafunc.fixturenames:
        found = packages(out_folder(metafunc.config))
        if "foreign" in metafunc.fixturenames:
            found = [param for param in found if param.values[1].name != settings.native()]
        parametrize(metafunc, ["release", "architecture", "deb"], found)
    elif "tarball" in metafunc.fixturenames:
        parametrize(metafunc, ["architecture", "tarball"], tarballs(out_folder(metafunc.config)))


@pytest.fixture
def foreign():
    """Asked for by a test of the foreign packages alone."""


@pytest.fixture(scope="session")
def out(pytestconfig):
    return out_folder(pytestconfig)


@pytest.fixture(scope="session")
def binnmu(pytestconfig):
    folder = pytestconfig.getoption("--binnmu")
    if not folder:
        raise pytest.UsageError("--binnmu OUT names the binNMU to check")
    return os.path.abspath(folder)


def blob(image, digest):
    """The bytes of the blob DIGEST of the image layout IMAGE."""
    with open(os.path.join(image, "blobs", *digest.split(":")), "rb") as file:
        return file.read()


def run(*command, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, **options).stdout


class Apt:
    """apt of one Debian release, for every architecture built for it."""

    def __init__(self, folder, release, architectures):
        self.folder, self.release = folder, release
        self.options = [
            f"-oAPT::Architectures={','.join([settings.native(), *architectures])}",
            *(f"-o{option}" for option in settings.apt_options(release)),
        ]
        run("chdist", "--data-dir", folder, "create", release.codename)
        keyring = "/usr/share/keyrings/debian-archive-keyring.gpg"
        with open(
            os.path.join(folder, release.codename, "etc", "apt", "sources.list"),
            "w",
            encoding="utf-8",
        ) as file:
            file.writelines(
                line.replace("deb ", f"deb [signed-by={keyring}] ", 1) + "\n"
                for line in release.sources()
            )
        self.tool("apt-get", "update", "-qq")

    def tool(self, tool, *arguments, **options):
        return run(
            "chdist",
            "--data-dir",
            self.folder,
            tool,
            self.release.codename,
            *self.options,
            *arguments,
            **options,
        )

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
            made[release.codename] = Apt(
                str(tmp_path_factory.mktemp("apt")), release, architectures
            )
        return made[release.codename]

    return of


def digests(folder):
    """Each file under FOLDER, followed through links, with its SHA256."""
    found = []
    for root, _, names in os.walk(folder, followlinks=True):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as file:
                found.append(
                    (os.path.relpath(path, folder), hashlib.sha256(file.read()).hexdigest())
                )
    return sorted(found)


def readme_steps(heading, url):
    """The shell steps of the README's section HEADING, its sh blocks in
    turn, with URL for the project's site and no sudo, as root runs them."""
    with open(os.path.join(settings.SOURCE, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    section = re.search(
        rf"^{re.escape(heading)}\n(.*?)(?=^#)", text, re.MULTILINE | re.DOTALL
    ).group(1)
    steps = "".join(re.findall(r"^```sh\n(.*?)^```$", section, re.MULTILINE | re.DOTALL))
    return re.sub(r"\bsudo ", "", steps.replace("https://apt.biggest.invalid/", url))


def in_fresh_root(
    release,
    url,
    log,
    *hooks,
    steps="### From the apt repository",
    target="/dev/null",
    include=(),
    before=(),
):
    """A fresh root of RELEASE, with INCLUDE, written to TARGET, where root
    takes the hooks BEFORE, follows the README's steps of that section, for
    the site URL (answering yes where apt asks), then HOOKS in turn.
    Returns what it said."""
    (log.parent / f"{log.name}.steps").write_text(readme_steps(steps, url))
    command = [
        "mmdebstrap",
        "--variant=apt",
        *(f"--include={package}" for package in include),
        *roots.apt_options(*settings.releases()),
        '--aptopt=APT::Get::Assume-Yes "true"',
        f"--customize-hook=copy-in {os.path.join(settings.CI, 'tests', 'apt-user')} /",
        f"--customize-hook=upload {log.parent / f'{log.name}.steps'} /steps",
        *before,
        '--customize-hook=chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root'
        " DEBIAN_FRONTEND=noninteractive sh -ex /steps",
        *hooks,
        release.codename,
        str(target),
        *release.sources(),
    ]
    with open(log, "wb") as output:
        done = subprocess.run(command, stdout=output, stderr=subprocess.STDOUT, check=False)
    assert done.returncode == 0, log.read_text()[-5000:]
    return log.read_text()


def user(*arguments):
    """A hook of in_fresh_root(): the step of tests/apt-user that ARGUMENTS give."""
    return '--customize-hook=chroot "$1" /apt-user ' + " ".join(shlex.quote(a) for a in arguments)


def piuparts(release, repo, url, log, *arguments):
    """piuparts of RELEASE, with ARGUMENTS, and the repository REPO, served at
    URL, as an extra repository, trusted by its keyring: SIGNED in an
    argument is its signed-by option. Returns what piuparts said."""
    keys = log.parent / "keys"
    keys.mkdir(exist_ok=True)
    shutil.copy(repo / "biggest-archive-keyring.pgp", keys)
    signed = f"[signed-by={keys}/biggest-archive-keyring.pgp]"
    base = os.path.join(
        os.environ.get("BIGGEST_TARBALLS", ""), f"{release.codename}-minbase.tar.gz"
    )
    if not os.path.exists(base):
        base = str(log.parent / "minbase.tar.gz")
        run(
            "mmdebstrap",
            "--variant=minbase",
            *roots.apt_options(release),
            release.codename,
            base,
            *release.sources(),
        )
    expired = "Acquire::Check-Valid-Until=false" in settings.apt_options(*settings.releases())
    command = [
        "piuparts",
        f"--basetgz={base}",
        f"--mirror={settings.MIRROR} main",
        f"--bindmount={keys}",
        *(["--no-check-valid-until"] if expired else []),
        f"--extra-repo=deb {signed} {url} {release.codename} main",
        *(a.replace("SIGNED", signed) for a in arguments),
    ]
    with open(log, "wb") as output:
        done = subprocess.run(command, stdout=output, stderr=subprocess.STDOUT, check=False)
    assert done.returncode == 0, log.read_text()[-5000:]
    return log.read_text()


def container_steps(url, registry, keyring, containers):
    """Runs the README's steps for the container image, with URL for the
    project's site, REGISTRY for its registry and KEYRING for the keyring
    that apt keeps, as root whose home is in CONTAINERS."""
    steps = (
        readme_steps("### The container image", url)
        .replace("registry.biggest.invalid", registry)
        .replace("/usr/share/keyrings/biggest-archive-keyring.pgp", str(keyring))
    )
    os.makedirs(containers / "home", exist_ok=True)
    return subprocess.run(
        ["timeout", "300", "sh", "-ex", "-c", steps],
        capture_output=True,
        text=True,
        check=False,
        env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(containers / "home")},
    )


@pytest.fixture(scope="session")
def own_mounts():
    """This process in a mount namespace of its own, so that the mounts the
    tests make end with it."""
    CLONE_NEWNS = 0x00020000
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare of the mount namespace")
    run("mount", "--make-rprivate", "/")


class Keys:
    """A GNUPGHOME: the signing key and another's, made as HACKING.md makes
    the signing key, and more as a test asks."""

    def __init__(self, home):
        self.home = home
        os.chmod(home, 0o700)
        self.signing = self.make("biggest CI signing key <ci@biggest.invalid>")
        self.other = self.make("someone else <else@biggest.invalid>")

    def make(self, name, expiry="1y", *options, algorithm="ed25519"):
        """A key of NAME, made with gpg's OPTIONS too: its fingerprint."""
        self.gpg(
            "--passphrase",
            "",
            "--cert-digest-algo",
            "SHA512",
            *options,
            "--quick-gen-key",
            name,
            algorithm,
            "sign",
            expiry,
        )
        listed = self.gpg("--list-secret-keys", "--with-colons", name)
        return [line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:")][0]

    def expiry(self, key):
        """KEY's fingerprint and expiry, as gpg lists them: FINGERPRINT:SECONDS."""
        pub = [
            line.split(":")
            for line in self.gpg("--list-keys", "--with-colons", key).splitlines()
            if line.startswith("pub:")
        ][0]
        return f"{key}:{pub[6]}"

    def gpg(self, *arguments, text=True):
        return subprocess.run(
            ["gpg", "--batch", "--homedir", self.home, *arguments],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=text,
            check=True,
        ).stdout

    def env(self, **more):
        return {**os.environ, "GNUPGHOME": self.home, "BIGGEST_SIGNING_KEY": self.signing, **more}


def made_keys(folder):
    """Keys in FOLDER, whose gpg-agent stops when the tests that use them end."""
    made = Keys(str(folder))
    yield made
    subprocess.run(["gpgconf", "--homedir", made.home, "--kill", "all"], check=False)


@pytest.fixture(scope="session")
def keys(tmp_path_factory):
    yield from made_keys(tmp_path_factory.mktemp("gnupg"))


@pytest.fixture(scope="session")
def served(tmp_path_factory):
    """A folder served over HTTP on 127.0.0.1, on a port that the server
    took itself: the folder and its address."""
    folder = tmp_path_factory.mktemp("served")
    handler = functools.partial(Quiet, directory=str(folder))
    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) as server:
        threading.Thread(target=server.serve_forever, daemon=True).start()
        yield folder, f"http://127.0.0.1:{server.server_address[1]}"
        server.shutdown()


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *_arguments):
        pass


@contextlib.contextmanager
def server(command, log, pattern, timeout=30):
    """A server, COMMAND, that binds port 0 itself and says which port it
    took in a line of LOG that PATTERN matches, its last number: yields the
    port, and stops it. Fails when it does not come up."""
    with open(log, "wb") as output:
        process = subprocess.Popen(
            command, stdout=output, stderr=subprocess.STDOUT, start_new_session=True
        )
    try:
        deadline = time.monotonic() + timeout
        while True:
            with open(log, encoding="utf-8", errors="replace") as lines:
                found = re.search(pattern, lines.read())
            if found:
                break
            assert (
                process.poll() is None and time.monotonic() < deadline
            ), f"{command[0]} did not come up"
            time.sleep(0.2)
        yield re.findall(r"[0-9]+", found.group(0))[-1]
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, 15)
        process.wait()


@pytest.fixture(scope="module")
def containers(own_mounts, tmp_path_factory):
    """The tests' own /etc/containers, a copy of the machine's, and /run:
    podman and skopeo within this machine's limits (ulimits no higher than
    the hard ones, runc), no network for the containers, and their storage
    in a temporary folder."""
    work = tmp_path_factory.mktemp("containers")
    shutil.copytree("/etc/containers", work / "etc", symlinks=True)
    run("mount", "--bind", str(work / "etc"), "/etc/containers")
    run("mount", "-t", "tmpfs", "tmpfs", "/run")
    (work / "etc" / "containers.conf").write_text(
        '[containers]\ndefault_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]\n'
        'netns = "none"\n\n'
        '[engine]\nruntime = "runc"\ncgroup_manager = "cgroupfs"\nevents_logger = "file"\n'
    )
    (work / "etc" / "storage.conf").write_text(
        f'[storage]\ndriver = "vfs"\ngraphroot = "{work}/storage"\nrunroot = "{work}/run"\n'
    )
    yield work
    run("umount", "/run")
    run("umount", "/etc/containers")


@pytest.fixture(scope="session")
def debian13(tmp_path_factory):
    """A root of the image's release, Debian 13, with the container tools
    that this Debian 12 machine lacks or has without sigstore: its oras and
    cosign, which need libc alone, on PATH, as publish-image and users run
    them; its skopeo by skopeo13(). The root."""
    root = tmp_path_factory.mktemp("debian13") / "root"
    release = settings.role("image")
    run(
        *roots.UNSHARED,
        "mmdebstrap",
        "--variant=apt",
        "--include=oras,cosign,skopeo",
        *roots.apt_options(release),
        release.codename,
        str(root),
        *release.sources(),
    )
    tools = tmp_path_factory.mktemp("debian13-tools")
    for tool in ("oras", "cosign"):
        os.symlink(root / "usr" / "bin" / tool, tools / tool)
    path = os.environ["PATH"]
    os.environ["PATH"] = f"{tools}:{path}"
    yield root
    os.environ["PATH"] = path


def skopeo13(root, *arguments):
    """The skopeo of the Debian 13 ROOT, run by the root's own loader with
    this machine's /etc/containers: how it takes ARGUMENTS."""
    (loader,) = glob.glob(f"{root}/usr/lib/*/ld-linux*.so.[0-9]")
    libraries = os.path.dirname(loader)
    command = [loader, "--library-path", libraries, f"{root}/usr/bin/skopeo", *arguments]
    return subprocess.run(command, capture_output=True, text=True, check=False)


@pytest.fixture(scope="module")
def registry(containers, debian13):
    config = containers / "registry.yml"
    config.write_text(
        f"version: 0.1\nlog:\n  level: info\nstorage:\n  filesystem:\n"
        f"    rootdirectory: {containers}/registry\nhttp:\n  addr: 127.0.0.1:0\n"
    )
    with server(
        ["docker-registry", "serve", str(config)],
        str(containers / "registry.log"),
        r"listening on 127\.0\.0\.1:[0-9]+",
    ) as port:
        address = f"127.0.0.1:{port}"
        # publish-image is told that the registry is plain HTTP by the file
        # that CONTAINERS_REGISTRIES_CONF names; podman by /etc/containers.
        (containers / "registries.conf").write_text(
            f'[[registry]]\nlocation = "{address}"\ninsecure = true\n'
        )
        (containers / "etc" / "registries.conf.d" / "loopback.conf").write_text(
            f'[[registry]]\nlocation = "{address}"\ninsecure = true\n'
        )
        yield address
