"""The release's data, from the files beside this package (HACKING.md, "The
data"): everything else in .ci/ asks here."""

import dataclasses
import functools
import os
import re
import subprocess
import sys

CI = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.dirname(CI)
MIRROR = os.environ.get("BIGGEST_MIRROR", "http://deb.debian.org/debian")
SECURITY_MIRROR = os.environ.get("BIGGEST_SECURITY_MIRROR", "http://deb.debian.org/debian-security")
# A keyring that the archives may be signed by besides Debian's (a mirror's
# own), and its name in apt's trusted.gpg.d, which no package takes.
ARCHIVE_KEYRING = os.environ.get("BIGGEST_ARCHIVE_KEYRING") or None
TRUSTED_AS = None
if ARCHIVE_KEYRING:
    ARCHIVE_KEYRING = os.path.abspath(ARCHIVE_KEYRING)
    if not os.path.isfile(ARCHIVE_KEYRING) or not ARCHIVE_KEYRING.endswith((".gpg", ".asc")):
        sys.exit(f"biggest: BIGGEST_ARCHIVE_KEYRING is {ARCHIVE_KEYRING}, not a .gpg or .asc file")
    TRUSTED_AS = f"biggest-mirror{ARCHIVE_KEYRING[-4:]}"
# The media type of the SBOMs, and of the image's referrers that hold them.
SBOM_MEDIA_TYPE = "application/vnd.cyclonedx+json"


def rows(name):
    """The lines of .ci/NAME that hold data, each split into its words."""
    with open(os.path.join(CI, name), encoding="utf-8") as lines:
        words = [line.split() for line in lines if not line.lstrip().startswith("#")]
    return [row for row in words if row]


@functools.cache
def native():
    """This machine's Debian architecture, which builds the others."""
    return subprocess.run(
        ["dpkg", "--print-architecture"], check=True, capture_output=True, text=True
    ).stdout.strip()


@dataclasses.dataclass(frozen=True)
class Architecture:
    name: str
    machine: str
    qemu: str
    platform: str
    cross: tuple

    @property
    def row(self):
        """DEBIAN:MACHINE:QEMU:CROSS, as build-portable takes an architecture."""
        return f"{self.name}:{self.machine}:{self.qemu}:{','.join(self.cross)}"


@dataclasses.dataclass(frozen=True)
class Release:
    codename: str
    # None for unstable, which has no number.
    number: int | None
    architectures: tuple

    @classmethod
    def of(cls, row):
        """The release of a line of .ci/releases, split into its words."""
        codename, number, *names = row
        for name in names:
            architecture(name)
        return cls(codename, None if number == "-" else int(number), tuple(names))

    @property
    def line(self):
        """Its line of .ci/releases."""
        number = "-" if self.number is None else self.number
        return f"{self.codename} {number} {' '.join(self.architectures)}"

    @property
    def debian(self):
        """What names it as Debian's: its number, or its codename."""
        return self.codename if self.number is None else str(self.number)

    @property
    def suffix(self):
        """What its packages add to biggest's version: ~deb<number>, or
        nothing in a release without a number, above every ~deb<number>."""
        return "" if self.number is None else f"~deb{self.number}"

    def sources(self):
        """Its archives, as sources.list lines: main, and in a release with
        a number, its updates and security archives."""
        found = [f"deb {MIRROR} {self.codename} main"]
        if self.number is not None:
            found.append(f"deb {MIRROR} {self.codename}-updates main")
            found.append(f"deb {SECURITY_MIRROR} {self.codename}-security main")
        return found


@functools.cache
def architectures():
    found = {}
    for name, machine, qemu, platform, cross in rows("architectures"):
        found[name] = Architecture(name, machine, qemu, platform, tuple(cross.split(",")))
    return found


def architecture(name):
    try:
        return architectures()[name]
    except KeyError:
        raise SystemExit(f"biggest: .ci/architectures has no row for {name}") from None


@functools.cache
def releases():
    """The releases, oldest first."""
    return [Release.of(row) for row in rows("releases")]


def release(codename):
    for candidate in releases():
        if candidate.codename == codename:
            return candidate
    raise SystemExit(f"biggest: .ci/releases has no {codename}")


def role(name):
    """The release, or releases, that .ci/roles names for NAME."""
    for role_name, *codenames in rows("roles"):
        if role_name == name:
            found = [release(codename) for codename in codenames]
            return found[0] if len(found) == 1 else found
    raise SystemExit(f"biggest: .ci/roles has no {name}")


def portable_architectures():
    names = [name for row in rows("portable") for name in row]
    return [architecture(name) for name in names]


def packages(*parts):
    """What .ci/packages lists for PARTS, or for every part."""
    found = []
    for part, *names in rows("packages"):
        if not parts or part in parts:
            found += names
    return found


@functools.cache
def workarounds():
    return {row[0]: row[1].split(",") for row in rows("workarounds")}


def workaround(name, codename):
    """Whether this machine's workaround NAME applies to release CODENAME."""
    applies = workarounds()[name]
    return "*" in applies or codename in applies


def apt_options(*releases):
    """What each apt that reads RELEASES is told, NAME=VALUE: with the
    workaround valid-until, to take a Release file that has expired here."""
    options = ["Acquire::Retries=3"]
    if any(workaround("valid-until", release.codename) for release in releases):
        options.append("Acquire::Check-Valid-Until=false")
    return options


@functools.cache
def changelog():
    from debian.changelog import Changelog

    with open(os.path.join(SOURCE, "debian", "changelog"), encoding="utf-8") as file:
        return Changelog(file, max_blocks=1)


def version():
    return str(changelog().version)


def upstream_version():
    return re.split(r"[~+-]", version())[0]


def timestamp():
    from email.utils import parsedate_to_datetime

    return int(parsedate_to_datetime(changelog().date).timestamp())
