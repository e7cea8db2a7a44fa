"""Roots of Debian releases, made by mmdebstrap, each in a mount namespace
of its own, so that its mounts end with it however it ends."""

import os
import shlex
import shutil
import socket
import stat
import subprocess
import sys

from . import processes, settings


def apt_options(*releases):
    """settings.apt_options, as mmdebstrap takes them: the root's apt
    keeps them."""
    found = []
    for option in settings.apt_options(*releases):
        name, value = option.split("=", 1)
        found.append(f'--aptopt={name} "{value}"')
    return found


# A command in a mount namespace of its own: its mounts end with it,
# however it ends.
UNSHARED = ["unshare", "--mount", "--propagation", "private"]


def mmdebstrap(release, target, *options, log=None):
    """mmdebstrap of RELEASE into TARGET (a folder, a tarball, /dev/null)."""
    if settings.ARCHIVE_KEYRING:
        # Trusted by mmdebstrap's apt, then by the root's own (sbuild's).
        trusted = f'"$1/etc/apt/trusted.gpg.d/{settings.TRUSTED_AS}"'
        kept = f"--setup-hook=install -D -m 644 {shlex.quote(settings.ARCHIVE_KEYRING)} {trusted}"
        options = (f"--keyring={settings.ARCHIVE_KEYRING}", kept, *options)
    arguments = [*apt_options(release), *options, release.codename, target, *release.sources()]
    # Run by a user, it unshares a namespace of its own.
    unshared = UNSHARED if os.geteuid() == 0 else []
    processes.run([*unshared, "mmdebstrap", *arguments], log=log)


def apt_of(release, work):
    """A root of RELEASE's apt and what it depends on, unpacked and never
    run: the gpgv or sqv that its apt judges signatures with, and sqv's
    policy. Kept in BIGGEST_TARBALLS where it is set, else made in WORK."""
    root = os.path.join(os.environ.get("BIGGEST_TARBALLS") or work, f"{release.codename}-apt")
    with processes.locked(f"{root}.lock"):
        if not os.path.isdir(root):
            shutil.rmtree(f"{root}.new", ignore_errors=True)
            extract = ["--variant=extract", "--include=apt"]
            mmdebstrap(release, f"{root}.new", *extract, log=f"{root}.log")
            os.rename(f"{root}.new", root)
    return root


def tarballs(folder, work, ready, releases):
    """Two tarballs of each release in FOLDER, where later runs find them:
    <codename>.tar.zst for sbuild, and <codename>-minbase.tar.gz, a minimal
    root for piuparts and autopkgtest; and <codename>.apart, the
    architectures whose libc6 the release's archives cannot install beside
    this machine's. Each is made under another name until it is whole;
    READY[codename] is set once both of a release are there. Returns the
    lanes that make them."""
    lanes = []
    apart = shlex.quote(os.path.join(settings.CI, "libc6-apart"))
    no_man_db = "echo 'man-db man-db/auto-update boolean false'"
    for release in releases:
        named = shlex.quote(f"{folder}/{release.codename}.apart")
        wanted = {
            f"{release.codename}.tar.zst": [
                # apt-utils, for sbuild's cross builds from Debian 13 on;
                # lintian, which sbuild would install after each build; and as
                # the roots are thrown away, dpkg without fsync or documentation.
                "--variant=buildd",
                "--include=apt-utils,lintian",
                "--skip=output/mknod",
                "--dpkgopt=force-unsafe-io",
                "--dpkgopt=path-exclude=/usr/share/man/*",
                "--dpkgopt=path-exclude=/usr/share/doc/*",
                "--dpkgopt=path-exclude=/usr/share/info/*",
                f'--essential-hook={no_man_db} | chroot "$1" debconf-set-selections',
                f'--customize-hook=chroot "$1" sh -s {" ".join(release.architectures)}'
                f" <{apart} >{named}",
            ],
            f"{release.codename}-minbase.tar.gz": ["--variant=minbase"],
        }
        if not settings.workaround("libc6-apart", release.codename):
            wanted[f"{release.codename}.tar.zst"].pop()

        def make(release=release, wanted=wanted):
            for name, options in wanted.items():
                # One build at a time makes it; another that shares the
                # folder waits, then takes it.
                with processes.locked(os.path.join(folder, f".{name}.lock")):
                    if not os.path.exists(os.path.join(folder, name)):
                        stem, extension = name.split(".", 1)
                        new = os.path.join(folder, f"{stem}.new.{extension}")
                        mmdebstrap(release, new, *options, log=os.path.join(work, f"{name}.log"))
                        os.rename(new, os.path.join(folder, name))
            ready[release.codename].set()

        lanes.append((release.codename, [make]))
    return lanes


def apart(folder, release):
    """The architectures of RELEASE that libc6-apart named, with why."""
    found = {}
    if not settings.workaround("libc6-apart", release.codename):
        return found
    with open(os.path.join(folder, f"{release.codename}.apart"), encoding="utf-8") as lines:
        for line in lines:
            architecture, why = line.rstrip("\n").split(": ", 1)
            found[architecture] = why
    return found


def run_in(root, folder, command, environment, hostname="reprotest", **options):
    """Runs COMMAND in FOLDER of the root folder ROOT, in mount, PID, UTS and
    IPC namespaces of its own (enter(), below), with PATH and a C.UTF-8
    locale besides ENVIRONMENT."""
    settings_of = [f"{name}={value}" for name, value in environment.items()]
    unshared = [*UNSHARED, "--pid", "--uts", "--ipc", "--fork", "--kill-child"]
    entering = ["/usr/bin/python3", "-m", "release.roots", root, folder, hostname, *settings_of]
    environment = dict(os.environ, PYTHONPATH=settings.CI)
    return processes.run([*unshared, *entering, "--", *command], env=environment, **options)


def enter(root, folder, hostname, settings_of, command):
    """In the namespaces that run_in made: a /dev, /proc and /sys of the
    root's own, its /dev/fuse open to every user (disorderfs runs as the
    build user), the host name, then COMMAND, chrooted."""

    def mount(*arguments):
        subprocess.run(["mount", *arguments], check=True)

    mount("-t", "tmpfs", "-o", "mode=755", "dev", f"{root}/dev")
    for name, major, minor in (
        ("null", 1, 3),
        ("zero", 1, 5),
        ("full", 1, 7),
        ("random", 1, 8),
        ("urandom", 1, 9),
        ("tty", 5, 0),
        ("fuse", 10, 229),
    ):
        os.mknod(f"{root}/dev/{name}", 0o666 | stat.S_IFCHR, os.makedev(major, minor))
        os.chmod(f"{root}/dev/{name}", 0o666)
    for name in ("pts", "shm"):
        os.mkdir(f"{root}/dev/{name}")
    mount("-t", "devpts", "-o", "newinstance,ptmxmode=666", "devpts", f"{root}/dev/pts")
    os.symlink("pts/ptmx", f"{root}/dev/ptmx")
    os.symlink("/proc/self/fd", f"{root}/dev/fd")
    mount("-t", "tmpfs", "shm", f"{root}/dev/shm")
    mount("-t", "proc", "proc", f"{root}/proc")
    mount("-t", "sysfs", "sys", f"{root}/sys")
    socket.sethostname(hostname)
    os.chroot(root)
    os.chdir(folder)
    environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8"}
    environment.update(setting.split("=", 1) for setting in settings_of)
    os.execvpe(command[0], command, environment)


if __name__ == "__main__":
    split = sys.argv.index("--")
    enter(*sys.argv[1:4], sys.argv[4:split], sys.argv[split + 1 :])
