"""check-updates: what a repository serves that links in an older Debian
source than its release's archives now have (HACKING.md, "Security rebuilds")."""

import collections
import glob
import json
import os
import re
import shutil
import sys
import urllib.parse

from debian import deb822
from debian.debian_support import Version

from . import processes, settings

PROGRAM = "check-updates"
# A relation of Static-Built-Using: a source package at its version.
LINKED = re.compile(r"([^\s,(]+) \(= ([^)\s]+)\)")
# A build that REPO serves: its architecture or platform, biggest's version,
# what it is, its release, and the sources linked in with their versions.
Artifact = collections.namedtuple("Artifact", "key version what release links")


def read(path):
    try:
        with open(path, encoding="utf-8") as file:
            return file.read()
    except OSError as error:
        raise processes.Failed(f"{path}: {error.strerror}") from None


def newest(artifacts):
    """Of ARTIFACTS, the newest of each key."""
    kept = {}
    for artifact in sorted(artifacts, key=lambda artifact: Version(artifact.version)):
        kept[artifact.key] = artifact
    return list(kept.values())


def packages(repo):
    """Each package of biggest that REPO serves, keyed by its release and
    architecture."""
    rows = []
    for release in settings.releases():
        for index in glob.glob(f"{repo}/dists/{release.codename}/main/binary-*/Packages"):
            for package in deb822.Packages.iter_paragraphs(read(index), use_apt_pkg=False):
                if package["Package"] == "biggest":
                    key = f"{release.codename} {package['Architecture']}"
                    links = LINKED.findall(package.get("Static-Built-Using", ""))
                    what = package["Filename"]
                    rows.append(Artifact(key, package["Version"], what, release, links))
        if not any(row.release == release for row in rows):
            raise processes.Failed(f"{repo} serves no package of biggest for {release.codename}")
    return rows


def sbom_links(document):
    """The release, None where .ci/releases lacks it, and the Debian source
    packages with their versions that the SBOM DOCUMENT says are linked in."""
    release = None
    links = []
    for component in document.get("components", []):
        purl = component.get("purl", "")
        if not purl.startswith("pkg:deb/debian/"):
            continue
        name, query = purl.removeprefix("pkg:deb/debian/").split("?")
        source, version = name.split("@")
        links.append((source, urllib.parse.unquote(version)))
        debian = urllib.parse.parse_qs(query)["distro"][0].removeprefix("debian-")
        release = next((each for each in settings.releases() if each.debian == debian), None)
    return release, links


def listed(folder):
    """The names in FOLDER, none where it is not there."""
    try:
        return sorted(os.listdir(folder))
    except FileNotFoundError:
        return []
    except OSError as error:
        raise processes.Failed(f"{folder}: {error.strerror}") from None


def tarballs(repo):
    """Each portable tarball that REPO serves, keyed by its machine."""
    rows = []
    for name in listed(f"{repo}/portable"):
        found = re.fullmatch(r"biggest-([^-]+)-(.+)-linux\.tar\.xz", name)
        if found:
            links = sbom_links(json.loads(read(f"{repo}/portable/{name}.cdx.json")))
            rows.append(Artifact(found[2], found[1], f"portable/{name}", *links))
    return rows


def images(repo):
    """Each image platform that publish-image served from REPO, where its
    signatures are, keyed by its platform."""
    signed = listed(f"{repo}/signatures")
    rows = []
    for name in listed(f"{repo}/sbom"):
        found = re.fullmatch(r"biggest-([^-]+)-(linux-.+)\.cdx\.json", name)
        if not found:
            continue
        document = json.loads(read(f"{repo}/sbom/{name}"))
        image = document["metadata"]["component"]
        if f"biggest@{image['bom-ref'].replace(':', '=')}" in signed:
            what = f"the image {image['name']}, {found[2].replace('-', '/')}"
            rows.append(Artifact(found[2], found[1], what, *sbom_links(document)))
    return rows


def archives(release, sources, work):
    """The newest version of each of SOURCES in RELEASE's archives, with the
    suite that has it, read by apt from their Sources indexes."""
    # Run by root, apt downloads and verifies as _apt, which must reach its
    # folders and the keys.
    os.chmod(work, 0o711)
    chdist = ["chdist", "--data-dir", os.path.join(work, "apt")]
    processes.run([*chdist, "create", release.codename], capture=True)
    etc = os.path.join(work, "apt", release.codename, "etc", "apt")
    # chdist trusts Debian's keyring (links to it); build-release, this too.
    if settings.ARCHIVE_KEYRING:
        kept = shutil.copy(settings.ARCHIVE_KEYRING, f"{etc}/trusted.gpg.d/{settings.TRUSTED_AS}")
        os.chmod(kept, 0o644)
    lines = [line.replace("deb ", "deb-src ", 1) for line in release.sources()]
    with open(os.path.join(etc, "sources.list"), "w", encoding="utf-8") as file:
        file.write("\n".join(lines) + "\n")
    apt = [f"-o{option}" for option in settings.apt_options(release)]
    log = os.path.join(work, f"{release.codename}.log")
    update = [*chdist, "apt-get", release.codename, *apt, "update", "--error-on=any"]
    status = processes.run(update, log=log, check=False)
    # apt only warns of a suite whose Release lists no Sources index; and
    # where _apt cannot reach TMPDIR, that it downloads as root.
    said = []
    for line in read(log).splitlines():
        if line.startswith(("E:", "W:")) and "unsandboxed as root" not in line:
            said.append(line)
    if status or said:
        raise processes.Failed(f"{release.codename}'s archives, exit {status}: {' '.join(said)}")
    madison = [*chdist, "apt-cache", release.codename, *apt, "madison", *sources]
    found = {}
    for line in processes.run(madison, capture=True).splitlines():
        source, version, where = [part.strip() for part in line.split("|")]
        suite = where.split()[1].split("/")[0]
        if source not in found or Version(version) > Version(found[source][0]):
            found[source] = (version, suite)
    return found


def next_binnmu(versions):
    """The first rebuild number free in VERSIONS' newest source version."""
    taken = {}
    for version in versions:
        source, number = re.fullmatch(r"(.*?)(?:~deb\d+)?(?:\+b(\d+))?", version).groups()
        taken.setdefault(source, []).append(int(number or 0))
    return max(taken[max(taken, key=Version)]) + 1


def check(repo, work):
    """Prints each artifact of REPO that links in an older source than its
    release's archives have, then the rebuild: whether one is due."""
    # One generation, though a publish renames another over REPO meanwhile.
    tree = os.path.realpath(repo)
    served = packages(tree) + tarballs(tree)
    platforms = images(tree)
    newest_image = max([image.version for image in platforms], key=Version, default=None)
    artifacts = newest(served) + [image for image in platforms if image.version == newest_image]
    for artifact in artifacts:
        if artifact.release is None:
            raise processes.Failed(f"{artifact.what}: its SBOM names no release of .ci/releases")
    behind = set()
    for release in settings.releases():
        mine = [artifact for artifact in artifacts if artifact.release == release]
        sources = sorted({source for artifact in mine for source, _ in artifact.links})
        have = archives(release, sources, work) if sources else {}
        for artifact in mine:
            stale = []
            for source, linked in artifact.links:
                # A source that the archives no longer have is behind too.
                newer, suite = have.get(source, ("none", release.codename))
                if newer == "none" or Version(newer) > Version(linked):
                    stale.append(f"{source} {linked} is linked in, {suite} has {newer}")
            if stale:
                print(f"{artifact.what}: {'; '.join(stale)}")
                behind.add(release.codename)
    if not behind:
        print(f"{PROGRAM}: {repo}: nothing it serves is behind Debian's archives")
        return False
    one = f" --release {behind.pop()}" if len(behind) == 1 else ""
    number = next_binnmu([artifact.version for artifact in served + platforms])
    print(f"rebuild: .ci/build-release --binnmu {number}{one} OUT")
    return True


def main(arguments):
    parser = processes.parser(
        ".ci/check-updates",
        "says what REPO serves that links in an older Debian source package than the archives"
        " of its release have, and the .ci/build-release that rebuilds it",
        REPO=processes.folder,
    )
    options = parser.parse_args(arguments)
    processes.need(PROGRAM, ("chdist", "apt-get"), "devscripts, apt")

    def body(cleanups):
        if check(options.repo, processes.work_folder(cleanups, PROGRAM)):
            sys.exit(1)

    processes.main(PROGRAM, body)
