""".ci/check-updates against repositories that .ci/publish and
.ci/publish-image made of the release (--release), and of it then its
binNMU (--binnmu), with a registry on 127.0.0.1; and against a copy of the
Sources indexes of each release's archives, taken from the mirror, signed
by a key made for the tests and served over HTTP on 127.0.0.1: as it is,
with a newer source in a suite, or broken. Also build-release's roots,
which trust the same keyring, and HACKING's crontab line."""

import glob
import json
import lzma
import os
import re
import shutil
import subprocess
import urllib.request

import pytest

from conftest import run
from release import settings

CHECK = os.path.join(settings.CI, "check-updates")
PUBLISH = os.path.join(settings.CI, "publish")
PUBLISH_IMAGE = os.path.join(settings.CI, "publish-image")
INDEX = "application/vnd.oci.image.index.v1+json"
PORTABLE = settings.role("portable")
RUNTIME_IN = settings.releases()[0]


def suites():
    """Each suite of each release: (its archive's folder here, the archive,
    its name)."""
    found = []
    for release in settings.releases():
        for line in release.sources():
            _, url, suite, _ = line.split()
            folder = "debian-security" if url == settings.SECURITY_MIRROR else "debian"
            found.append((folder, url, suite))
    return found


@pytest.fixture(scope="module")
def originals(tmp_path_factory):
    """Each suite's Sources index, as the mirror serves it."""
    folder = tmp_path_factory.mktemp("sources")
    found = {}
    for _, url, suite in suites():
        with urllib.request.urlopen(f"{url}/dists/{suite}/main/source/Sources.xz") as served:
            found[suite] = folder / suite
            found[suite].write_bytes(lzma.decompress(served.read()))
    return found


@pytest.fixture(scope="module")
def archive_keyring(keys, tmp_path_factory):
    path = tmp_path_factory.mktemp("archive-keyring") / "archive.gpg"
    path.write_bytes(keys.gpg("--export", keys.signing, text=False))
    return str(path)


@pytest.fixture(scope="module")
def archives(originals, keys, served, archive_keyring):
    """A function that serves a copy of the Sources indexes, each suite's
    Release signed by KEY: with ADDED, suite: a stanza, added to that
    suite's; with LACKING's index listed in its Release but not served; with
    UNLISTED's neither, as a mirror of the packages alone; with REMOVED,
    that source in none of the portable release's suites. It gives the
    environment that check-updates reads them in."""
    made = iter(range(1000))

    def serve(key=keys.signing, added=None, lacking=None, unlisted=None, removed=None):
        name = f"archives-{next(made)}"
        for archive, _, suite in suites():
            dists = served[0] / name / archive / "dists" / suite
            index = dists / "main" / "source" / "Sources"
            index.parent.mkdir(parents=True)
            if added and suite in added:
                shutil.copy(originals[suite], index)
                with open(index, "a", encoding="utf-8") as file:
                    file.write(f"\n{added[suite]}\n")
            elif removed and suite.startswith(PORTABLE.codename):
                stanzas = originals[suite].read_text(encoding="utf-8").split("\n\n")
                kept = [text for text in stanzas if not text.startswith(f"Package: {removed}\n")]
                index.write_text("\n\n".join(kept), encoding="utf-8")
            elif suite != unlisted:
                os.link(originals[suite], index)
            else:
                (dists / "main" / "binary-all").mkdir()
                (dists / "main" / "binary-all" / "Packages").touch()
            release = run(
                "apt-ftparchive",
                f"-oAPT::FTPArchive::Release::Suite={suite}",
                f"-oAPT::FTPArchive::Release::Codename={suite}",
                "release",
                ".",
                cwd=dists,
            )
            (dists / "Release").write_text(release, encoding="utf-8")
            signing = ["--local-user", key, "--clearsign", "--output", dists / "InRelease"]
            keys.gpg(*signing, dists / "Release")
            if suite == lacking:
                index.unlink()
        return dict(
            os.environ,
            BIGGEST_MIRROR=f"{served[1]}/{name}/debian",
            BIGGEST_SECURITY_MIRROR=f"{served[1]}/{name}/debian-security",
            BIGGEST_ARCHIVE_KEYRING=archive_keyring,
        )

    return serve


@pytest.fixture(scope="module")
def published(out, binnmu, keys, registry, containers, tmp_path_factory):
    """The release published with its image; the release then its binNMU,
    each with its image; and the same, but the binNMU's image not pushed:
    each REPO, and the digests of the platform images that the registry
    then served as latest."""
    env = keys.env(CONTAINERS_REGISTRIES_CONF=str(containers / "registries.conf"))
    found = {}
    for name, pushed in (
        ("release", [out]),
        ("binnmu", [out, binnmu]),
        ("binnmu, its image not pushed", [out]),
    ):
        repo = str(tmp_path_factory.mktemp("repo") / "repo")
        for each in [out] if name == "release" else [out, binnmu]:
            subprocess.run([PUBLISH, each, repo], env=env, check=True, capture_output=True)
            if each in pushed:
                publishing = [PUBLISH_IMAGE, each, registry, repo]
                subprocess.run(publishing, env=env, check=True, capture_output=True)
        latest = f"http://{registry}/v2/biggest/manifests/latest"
        index = json.loads(run("curl", "-fsS", "-H", f"Accept: {INDEX}", latest))
        found[name] = repo, {manifest["digest"] for manifest in index["manifests"]}
    return found


def check(repo, env):
    done = subprocess.run([CHECK, repo], env=env, capture_output=True, text=True, check=False)
    return done.returncode, done.stdout, done.stderr


def links(relations):
    """The sources, with their versions, that a Static-Built-Using field or
    a BUILT-USING file names."""
    return dict(re.findall(r"([^\s,(]+) \(= ([^)\s]+)\)", relations))


def built_using(tarball):
    """What the BUILT-USING file of TARBALL names, with the versions."""
    member = f"{os.path.basename(tarball).removesuffix('.tar.xz')}/BUILT-USING"
    return links(run("tar", "--extract", "--to-stdout", "--file", tarball, member))


def stanza(source, version):
    return f"Package: {source}\nBinary: {source}\nVersion: {version}\nMaintainer: x <x@x.invalid>"


def glibc_behind(outs, platforms, gone=False):
    """A newer glibc in the portable release's security suite, or with GONE
    none in its suites, and the lines that it gives: one for each machine's
    tarball of the newest of OUTS that has one, and each of PLATFORMS, by
    digest. Also what archives() makes of it."""
    tarballs = {}
    for out in outs:
        for tarball in glob.glob(os.path.join(out, "portable", "*.tar.xz")):
            machine = re.fullmatch(r"biggest-[^-]+-(.+)-linux\.tar\.xz", os.path.basename(tarball))
            tarballs[machine.group(1)] = tarball
    glibc = built_using(next(iter(tarballs.values())))["glibc"]
    suite = f"{PORTABLE.codename}-security"
    said = f": glibc {glibc} is linked in, {suite} has {glibc}.1"
    if gone:
        said = f": glibc {glibc} is linked in, {PORTABLE.codename} has none"
    lines = [f"portable/{os.path.basename(tarball)}{said}" for tarball in tarballs.values()]
    lines += [f"the image biggest:@{digest}{said}" for digest in platforms]
    assert len(lines) > len(tarballs) > 1
    if gone:
        return {"removed": "glibc"}, lines
    return {"added": {suite: stanza("glibc", f"{glibc}.1")}}, lines


def runtime_behind(repo):
    """A newer source of the native package's C++ runtime in the first
    release's updates suite, and the lines that it gives: its binNMU, newest
    of its architecture, and the release's packages of the other
    architectures that link it in, by what dpkg-deb reads."""
    pool = os.path.join(repo, "pool", "main", "b", "biggest")
    rebuilt = glob.glob(os.path.join(pool, f"biggest_*~deb{RUNTIME_IN.number}+b1_*.deb"))
    fields = run("dpkg-deb", "--field", rebuilt[0], "Static-Built-Using")
    source, runtime = next(iter(links(fields).items()))
    wanted = list(rebuilt)
    for deb in glob.glob(os.path.join(pool, f"biggest_*~deb{RUNTIME_IN.number}_*.deb")):
        fields = run("dpkg-deb", "--field", deb, "Static-Built-Using")
        if not deb.endswith(f"_{settings.native()}.deb") and source in links(fields):
            wanted.append(deb)
    suite = f"{RUNTIME_IN.codename}-updates"
    said = f": {source} {runtime} is linked in, {suite} has {runtime}.1"
    lines = [f"{os.path.relpath(deb, repo)}{said}" for deb in wanted]
    return {suite: stanza(source, f"{runtime}.1")}, lines


def named(output):
    """OUTPUT's lines, each image named by its digest alone, then its last."""
    *lines, command = output.splitlines()
    lines = [
        re.sub(r"^the image biggest:[^@]*@(\S+), \S+:", r"the image biggest:@\1:", line)
        for line in lines
    ]
    return sorted(lines), command


def test_a_repository_just_published_is_behind_nothing(published, archives):
    status, output, error = check(published["binnmu"][0], archives())
    assert (status, error) == (0, "")
    assert output.count("\n") == 1 and "nothing" in output


@pytest.mark.parametrize(
    "name, gone",
    [
        ("release", False),
        ("binnmu", False),
        ("binnmu, its image not pushed", False),
        ("release", True),
    ],
)
def test_a_newer_or_gone_glibc_names_each_newest_tarball_and_image_platform_and_no_package(
    name, gone, out, binnmu, published, archives
):
    repo, platforms = published[name]
    outs = [out] if name == "release" else [out, binnmu]
    changed, lines = glibc_behind(outs, platforms, gone)
    status, output, error = check(repo, archives(**changed))
    assert (status, error) == (1, "")
    number = len(outs)
    rebuild = f"rebuild: .ci/build-release --binnmu {number} --release {PORTABLE.codename} OUT"
    assert named(output) == (sorted(lines), rebuild)


def test_a_newer_cxx_runtime_in_one_release_names_its_newest_packages_alone(published, archives):
    repo = published["binnmu"][0]
    added, lines = runtime_behind(repo)
    status, output, error = check(repo, archives(added=added))
    assert (status, error) == (1, "")
    rebuild = f"rebuild: .ci/build-release --binnmu 2 --release {RUNTIME_IN.codename} OUT"
    assert named(output) == (sorted(lines), rebuild)


def test_two_releases_behind_are_rebuilt_together(out, binnmu, published, archives):
    repo, platforms = published["binnmu"]
    glibc, glibc_lines = glibc_behind([out, binnmu], platforms)
    runtime, runtime_lines = runtime_behind(repo)
    status, output, error = check(repo, archives(added={**glibc["added"], **runtime}))
    assert (status, error) == (1, "")
    rebuild = "rebuild: .ci/build-release --binnmu 2 OUT"
    assert named(output) == (sorted(glibc_lines + runtime_lines), rebuild)


@pytest.mark.parametrize(
    "case",
    [
        "a folder that is no repository",
        "a Sources index missing",
        "a Release that lists no Sources index",
        "a Release file another key signed",
        "a portable/ that cannot be listed",
        "an archive keyring that apt does not take",
    ],
)
def test_what_it_cannot_read_fails_naming_it(
    case, published, archives, archive_keyring, keys, tmp_path
):
    repo, env = published["release"][0], archives()
    first = settings.releases()[0].codename
    suite = f"{PORTABLE.codename}-security"
    if case == "a folder that is no repository":
        repo, said = str(tmp_path), f"{tmp_path} serves no package of biggest for {first}"
    elif case == "a Sources index missing":
        env, said = archives(lacking=suite), f"dists/{suite}/main/source/Sources"
    elif case == "a Release that lists no Sources index":
        env, said = archives(unlisted=suite), f"{suite} InRelease' does not seem to provide it"
    elif case == "a Release file another key signed":
        env, said = archives(key=keys.other), f"{first} InRelease' is not signed"
    elif case == "a portable/ that cannot be listed":
        for name in os.listdir(repo):
            (tmp_path / name).symlink_to(os.path.join(repo, name))
        (tmp_path / "portable").unlink()
        (tmp_path / "portable").touch()
        repo, said = str(tmp_path), f"{tmp_path}/portable: Not a directory"
    else:
        # The tests' keyring, which apt would ignore in trusted.gpg.d by its name.
        env["BIGGEST_ARCHIVE_KEYRING"] = shutil.copy(archive_keyring, tmp_path / "archive.key")
        said = f"BIGGEST_ARCHIVE_KEYRING is {tmp_path}/archive.key, not a .gpg or .asc file"
    status, output, error = check(repo, env)
    assert (status, output) == (1, "") and said in error, error


@pytest.mark.parametrize(
    "archive, keyring, said",
    [
        ("the tests'", True, "did not find any indices"),
        ("the tests'", False, "NO_PUBKEY"),
        ("Debian's", True, None),
    ],
)
def test_build_releases_roots_trust_the_archive_keyring(
    archive, keyring, said, archives, archive_keyring, tmp_path
):
    """mmdebstrap, as build-release runs it: the tests' archives, whose
    Release files the tests' key signed, lack the packages, but not a
    signature, once it is given that key's keyring; with Debian's, the
    root's own apt keeps that keyring, for sbuild, piuparts and autopkgtest."""
    env = archives() if archive == "the tests'" else dict(os.environ)
    env.pop("BIGGEST_ARCHIVE_KEYRING", None)
    # Readable by its owner alone, as a maintainer may keep it.
    private = shutil.copy(archive_keyring, tmp_path / "archive.gpg")
    os.chmod(private, 0o600)
    if keyring:
        env["BIGGEST_ARCHIVE_KEYRING"] = str(private)
    make = "import sys; from release import roots, settings; roots.mmdebstrap("
    make += "settings.release(sys.argv[1]), sys.argv[2], '--variant=extract', '--include=apt')"
    root = tmp_path / "root"
    command = ["/usr/bin/python3", "-c", make, PORTABLE.codename, root]
    env["PYTHONPATH"] = settings.CI
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=False)
    if said:
        assert done.returncode != 0 and said in done.stdout + done.stderr, done.stderr
    else:
        assert done.returncode == 0, done.stderr
        kept = root / "etc" / "apt" / "trusted.gpg.d" / "biggest-mirror.gpg"
        assert kept.read_bytes() == open(archive_keyring, "rb").read()
        # apt in the root reads it as _apt.
        assert kept.stat().st_mode & 0o777 == 0o644


def test_hackings_crontab_line_says_nothing_until_a_rebuild_is_due(
    out, published, archives, tmp_path
):
    """Run by sh as cron runs it for the maintainer: in HOME, whose biggest
    holds .ci and beside it repo, with cron's PATH and the settings that
    the crontab gives."""
    with open(os.path.join(settings.SOURCE, "HACKING.md"), encoding="utf-8") as hacking:
        text = hacking.read()
    line = re.search(r"^(?:\S+ ){5}(cd ~/biggest .*)$", text, re.MULTILINE).group(1)
    (tmp_path / "biggest").mkdir()
    (tmp_path / "biggest" / ".ci").symlink_to(settings.CI)
    repo, platforms = published["release"]
    (tmp_path / "repo").symlink_to(repo)
    said = []
    for env in (archives(), archives(**glibc_behind([out], platforms)[0])):
        cron = {name: env[name] for name in env if name.startswith("BIGGEST_")}
        cron.update(HOME=str(tmp_path), PATH="/usr/bin:/bin", SHELL="/bin/sh")
        said.append(run("sh", "-c", line, env=cron))
    assert said[0] == "" and said[1].splitlines()[-1].startswith("rebuild: "), said


def test_an_artifact_behind_on_two_sources_is_one_line(out, published, archives):
    """A newer glibc and C++ runtime for the native machine's tarball, both
    in the portable release's security suite."""
    machine = settings.architecture(settings.native()).machine
    tarball = glob.glob(os.path.join(out, "portable", f"biggest-*-{machine}-linux.tar.xz"))[0]
    linked = built_using(tarball)
    suite = f"{PORTABLE.codename}-security"
    newer = "\n\n".join(stanza(source, f"{version}.1") for source, version in linked.items())
    status, output, error = check(published["release"][0], archives(added={suite: newer}))
    assert (status, error) == (1, "")
    *lines, _ = output.splitlines()
    named = [line.split(": ")[0] for line in lines]
    assert len(named) == len(set(named)), output
    said = "; ".join(
        f"{source} {version} is linked in, {suite} has {version}.1"
        for source, version in sorted(linked.items())
    )
    assert f"portable/{os.path.basename(tarball)}: {said}" in lines, output
