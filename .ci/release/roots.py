"""Roots of Debian releases, made by mmdebstrap, each in a mount namespace
of its own, so that its mounts end with it however it ends."""

import os

from . import processes, settings


def apt_options(release):
    options = ["--aptopt=Acquire::Retries \"3\""]
    if settings.workaround("valid-until", release.codename):
        options.append("--aptopt=Acquire::Check-Valid-Until \"false\"")
    return options


def mmdebstrap(release, target, *options, log=None, program="ci"):
    """mmdebstrap of RELEASE into TARGET (a folder, a tarball, /dev/null)."""
    processes.run(["unshare", "--mount", "--propagation", "private", "mmdebstrap", *apt_options(release), *options,
                   release.codename, target, *release.sources()], log=log, program=program)


def tarballs(folder, work, program, ready):
    """Two tarballs of each release in FOLDER, where later runs find them:
    <codename>.tar.zst for sbuild, and <codename>-minbase.tar.gz, a minimal
    root for piuparts and autopkgtest; and <codename>.apart, the
    architectures whose libc6 the release's archives cannot install beside
    this machine's. Each is made under another name until it is whole;
    READY[codename] is set once both of a release are there. Returns the
    lanes that make them."""
    lanes = []
    for release in settings.releases():
        apart = os.path.join(settings.CI, "libc6-apart")
        wanted = {
            f"{release.codename}.tar.zst": [
                # apt-utils, for sbuild's cross builds on Debian 13; lintian,
                # which sbuild would install after each build; and as the roots
                # are thrown away, dpkg without fsync or documentation.
                "--variant=buildd", "--include=apt-utils,lintian", "--skip=output/mknod",
                "--dpkgopt=force-unsafe-io", "--dpkgopt=path-exclude=/usr/share/man/*",
                "--dpkgopt=path-exclude=/usr/share/doc/*", "--dpkgopt=path-exclude=/usr/share/info/*",
                "--essential-hook=echo 'man-db man-db/auto-update boolean false' | chroot \"$1\" debconf-set-selections",
                f"--customize-hook=chroot \"$1\" sh -s {' '.join(release.architectures)} <{apart}"
                f" >{folder}/{release.codename}.apart"],
            f"{release.codename}-minbase.tar.gz": ["--variant=minbase"],
        }
        if not settings.workaround("libc6-apart", release.codename):
            wanted[f"{release.codename}.tar.zst"].pop()

        def make(release=release, wanted=wanted):
            for name, options in wanted.items():
                if not os.path.exists(os.path.join(folder, name)):
                    stem, extension = name.split(".", 1)
                    new = os.path.join(folder, f"{stem}.new.{extension}")
                    mmdebstrap(release, new, *options, log=os.path.join(work, f"{name}.log"), program=program)
                    os.rename(new, os.path.join(folder, name))
            ready[release.codename].set()
        make.__name__ = f"the tarballs of {release.codename}"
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
