""".ci/check-updates against repositories that .ci/publish made of the
release (--release) and of it and its binNMU (--binnmu), and against a copy
of the Sources indexes of each release's archives, taken from the mirror,
signed by a key made for the tests and served over HTTP on 127.0.0.1: as it
is, and with a newer source in one suite. Also build-release's roots, which
trust the same keyring."""

import glob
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
PORTABLE = settings.role("portable")
RUNTIME_IN = settings.releases()[0]


def suites():
    """Each suite of each release: (its archive's folder here, its name)."""
    found = []
    for release in settings.releases():
        for line in release.sources():
            _, url, suite, _ = line.split()
            found.append(
                ("debian-security" if url == settings.SECURITY_MIRROR else "debian", suite)
            )
    return found


@pytest.fixture(scope="module")
def originals(tmp_path_factory):
    """Each suite's Sources index, as the mirror serves it."""
    folder = tmp_path_factory.mktemp("sources")
    found = {}
    for archive, suite in suites():
        mirror = settings.SECURITY_MIRROR if archive == "debian-security" else settings.MIRROR
        with urllib.request.urlopen(f"{mirror}/dists/{suite}/main/source/Sources.xz") as served:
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
    Release signed by KEY; with ADDED, suite: a stanza, added to that
    suite's, and LACKING's Sources index listed in its Release but not
    served. It gives the environment in which check-updates reads them."""
    made = iter(range(1000))

    def serve(key=keys.signing, added=None, lacking=None):
        name = f"archives-{next(made)}"
        for archive, suite in suites():
            dists = served[0] / name / archive / "dists" / suite
            index = dists / "main" / "source" / "Sources"
            index.parent.mkdir(parents=True)
            if added and suite in added:
                shutil.copy(originals[suite], index)
                with open(index, "a", encoding="utf-8") as file:
                    file.write(f"\n{added[suite]}\n")
            else:
                os.link(originals[suite], index)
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
def published(out, binnmu, keys, tmp_path_factory):
    """The release published; and the release and then its binNMU."""
    found = {}
    for name, outs in (("release", [out]), ("binnmu", [out, binnmu])):
        found[name] = str(tmp_path_factory.mktemp(name) / "repo")
        for each in outs:
            subprocess.run([PUBLISH, each, found[name]], env=keys.env(), check=True)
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


def test_a_repository_just_published_is_behind_nothing(published, archives):
    status, output, error = check(published["binnmu"], archives())
    assert (status, error) == (0, "")
    assert output.count("\n") == 1 and "nothing" in output


@pytest.mark.parametrize("name", ["release", "binnmu"])
def test_a_newer_glibc_names_each_newest_tarball_and_image_platform_and_no_package(
    name, out, binnmu, published, archives
):
    outs = [out] if name == "release" else [out, binnmu]
    # Each machine's tarball of the newest OUT that has one; the newest image.
    tarballs = {}
    for each in outs:
        for tarball in glob.glob(os.path.join(each, "portable", "*.tar.xz")):
            machine = re.fullmatch(r"biggest-[^-]+-(.+)-linux\.tar\.xz", os.path.basename(tarball))
            tarballs[machine.group(1)] = tarball
    wanted = [f"portable/{os.path.basename(tarball)}" for tarball in tarballs.values()]
    for sbom in glob.glob(os.path.join(outs[-1], "sbom", "biggest-*-linux-*.cdx.json")):
        version, platform = re.fullmatch(
            r"biggest-([^-]+)-(.+)\.cdx\.json", os.path.basename(sbom)
        ).groups()
        wanted.append(f"the image biggest:{version}, {platform.replace('-', '/')}")
    assert len(wanted) > len(tarballs) > 1
    glibc = built_using(next(iter(tarballs.values())))["glibc"]
    suite = f"{PORTABLE.codename}-security"
    env = archives(added={suite: stanza("glibc", f"{glibc}.1")})
    status, output, error = check(published[name], env)
    assert (status, error) == (1, "")
    *lines, command = output.splitlines()
    assert sorted(line.split(": ")[0] for line in lines) == sorted(wanted)
    for line in lines:
        assert line.endswith(f": glibc {glibc} is linked in; {suite} has {glibc}.1"), line
    number = len(outs)
    assert (
        command == f"rebuild: .ci/build-release --binnmu {number} --release {PORTABLE.codename} OUT"
    )


def test_a_newer_cxx_runtime_in_one_release_names_its_newest_packages_alone(
    binnmu, published, archives
):
    pool = os.path.join(published["binnmu"], "pool", "main", "b", "biggest")
    rebuilt = glob.glob(os.path.join(pool, f"biggest_*~deb{RUNTIME_IN.number}+b1_*.deb"))
    source, runtime = next(
        iter(links(run("dpkg-deb", "--field", rebuilt[0], "Static-Built-Using")).items())
    )
    # The binNMU's, newest of its architecture, and those of the others
    # that link SOURCE in, by what dpkg-deb reads.
    wanted = list(rebuilt)
    for deb in glob.glob(os.path.join(pool, f"biggest_*~deb{RUNTIME_IN.number}_*.deb")):
        fields = run("dpkg-deb", "--field", deb, "Static-Built-Using")
        if not deb.endswith(f"_{settings.native()}.deb") and source in links(fields):
            wanted.append(deb)
    suite = f"{RUNTIME_IN.codename}-updates"
    env = archives(added={suite: stanza(source, f"{runtime}.1")})
    status, output, error = check(published["binnmu"], env)
    assert (status, error) == (1, "")
    *lines, command = output.splitlines()
    assert sorted(lines) == sorted(
        f"{os.path.relpath(deb, published['binnmu'])}: {source} {runtime} is linked in;"
        f" {suite} has {runtime}.1"
        for deb in wanted
    )
    assert command == f"rebuild: .ci/build-release --binnmu 2 --release {RUNTIME_IN.codename} OUT"


@pytest.mark.parametrize(
    "case",
    [
        "a folder that is no repository",
        "a Sources index missing",
        "a Release file another key signed",
    ],
)
def test_what_it_cannot_read_fails_naming_it(case, published, archives, keys, tmp_path):
    repo, env = published["release"], archives()
    first = settings.releases()[0].codename
    if case == "a folder that is no repository":
        repo, named = str(tmp_path), f"{tmp_path} serves no packages for {first}"
    elif case == "a Sources index missing":
        env = archives(lacking=f"{PORTABLE.codename}-security")
        named = f"dists/{PORTABLE.codename}-security/main/source/Sources"
    else:
        env = archives(key=keys.other)
        named = f"{first} InRelease' is not signed"
    status, output, error = check(repo, env)
    assert (status, output) == (1, "") and named in error, error


@pytest.mark.parametrize("trusted", [True, False])
def test_build_releases_roots_trust_the_archive_keyring(trusted, archives, tmp_path):
    """mmdebstrap, as build-release runs it, takes the tests' archives, whose
    Release files the tests' key signed, with that keyring alone: the
    archives then lack the packages, but not a signature."""
    env = archives()
    if not trusted:
        del env["BIGGEST_ARCHIVE_KEYRING"]
    make = "import sys; from release import roots, settings; roots.mmdebstrap("
    make += "settings.release(sys.argv[1]), sys.argv[2], '--variant=extract', '--include=apt')"
    command = ["/usr/bin/python3", "-c", make, PORTABLE.codename, tmp_path / "root"]
    env["PYTHONPATH"] = settings.CI
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=False)
    said = done.stdout + done.stderr
    assert done.returncode != 0
    assert ("NO_PUBKEY" in said, "did not find any indices" in said) == (not trusted, trusted), said


def test_hackings_crontab_line_says_nothing_until_a_rebuild_is_due(published, archives, tmp_path):
    """Run by sh in HOME, whose biggest holds .ci and beside it repo, as
    cron runs it for the maintainer."""
    with open(os.path.join(settings.SOURCE, "HACKING.md"), encoding="utf-8") as hacking:
        line = re.search(r"^(?:\S+ ){5}(cd ~/biggest .*)$", hacking.read(), re.MULTILINE).group(1)
    (tmp_path / "biggest").mkdir()
    (tmp_path / "biggest" / ".ci").symlink_to(settings.CI)
    (tmp_path / "repo").symlink_to(published["release"])
    tarball = glob.glob(os.path.join(published["release"], "portable", "*.tar.xz"))[0]
    glibc = built_using(tarball)["glibc"]
    newer = {f"{PORTABLE.codename}-security": stanza("glibc", f"{glibc}.1")}
    said = []
    for env in (archives(), archives(added=newer)):
        env["HOME"] = str(tmp_path)
        said.append(run("sh", "-c", line, env=env))
    assert said[0] == "" and said[1].splitlines()[-1].startswith("rebuild: "), said
