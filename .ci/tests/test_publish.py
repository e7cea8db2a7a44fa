""".ci/publish and the apt repository it makes, as users meet it: the
release (--release) and a newer build of it (--binnmu), published with a
key made for the session and served over HTTP on 127.0.0.1. Fresh roots
of Debian follow the README's steps word for word (tests/apt-user takes the
steps after them); mmdebstrap and piuparts run in this test's mount
namespace."""

import filecmp
import glob
import os
import re
import shlex
import shutil
import signal
import subprocess
import time

import pytest

import conftest
from conftest import digests, in_fresh_root, readme_steps, run, user
from release import roots, settings

PUBLISH = os.path.join(settings.CI, "publish")
VERIFY = os.path.join(settings.CI, "verify-repo")
UPGRADE = settings.role("upgrade")
# The releases that a user moves through, in turn.
MOVES = settings.role("move")
MOVE_FROM, MOVE_TO = MOVES[0], MOVES[-1]


def contents(repo):
    """What REPO serves: the generation it links to, and its files' bytes."""
    if not os.path.exists(repo):
        return None
    return os.readlink(repo), digests(repo)


def publish(out, repo, env, check=True):
    """publish OUT REPO in a session of its own, which the wrapper below may
    kill as a group."""
    done = subprocess.run(
        [PUBLISH, out, repo],
        env=env,
        capture_output=True,
        text=True,
        check=False,
        start_new_session=True,
    )
    assert not check or done.returncode == 0, done.stderr
    return done


def version_of(out, codename):
    debs = sorted(glob.glob(os.path.join(out, codename, f"biggest_*_{settings.native()}.deb")))
    return run("dpkg-deb", "--field", debs[-1], "Version").strip()


@pytest.fixture(scope="module")
def repo(out, keys, served):
    """The release, published."""
    path = str(served[0] / "biggest")
    publish(out, path, keys.env())
    return path


@pytest.fixture(scope="module")
def keyring(repo, tmp_path_factory):
    """The users' keyring: the signing key's public half, as first served."""
    path = tmp_path_factory.mktemp("keyring") / "biggest-archive-keyring.pgp"
    shutil.copy(os.path.join(repo, "biggest-archive-keyring.pgp"), path)
    return str(path)


def test_a_refused_first_publish_makes_nothing(keys, tmp_path):
    (tmp_path / "no-packages").mkdir()
    refused = publish(
        str(tmp_path / "no-packages"), str(tmp_path / "repo"), keys.env(), check=False
    )
    assert refused.returncode == 1 and "holds no packages" in refused.stderr
    assert os.listdir(tmp_path) == ["no-packages"]


def test_publishing_the_same_out_again_changes_nothing(out, repo, keys):
    before = contents(repo)
    assert "nothing changes" in publish(out, repo, keys.env()).stdout
    assert contents(repo) == before


@pytest.fixture(scope="module")
def changed(out, tmp_path_factory):
    """A copy of the release with one byte of a package changed."""
    copy = tmp_path_factory.mktemp("changed") / "out"
    shutil.copytree(out, copy)
    deb = sorted(glob.glob(str(copy / UPGRADE.codename / "biggest_*.deb")))[0]
    with open(deb, "r+b") as file:
        file.seek(-100, os.SEEK_END)
        file.write(b"\0")
    return str(copy)


@pytest.mark.parametrize(
    "what,env,message",
    [
        ("a missing key", {"BIGGEST_SIGNING_KEY": ""}, "BIGGEST_SIGNING_KEY names no key"),
        ("a key not in GNUPGHOME", {"GNUPGHOME": "/nonexistent"}, "no secret key"),
        ("an OUT without packages", {"OUT": "empty"}, "holds no packages"),
        (
            "a key that the keyring does not hold",
            {"BIGGEST_SIGNING_KEY": "other"},
            "keyring.pgp, which users verify",
        ),
        (
            "beside the signing key, one that expires within 60 days",
            {"BIGGEST_SIGNING_KEY": "soon"},
            "within 60 days: renew it first",
        ),
        (
            "a key named by its user ID",
            {"BIGGEST_SIGNING_KEY": "ci@biggest.invalid"},
            "is not a fingerprint",
        ),
        ("a package published already, with other bytes", {"OUT": "changed"}, "with other bytes"),
        (
            "beside the signing key, a DSA-2048 key",
            {"BIGGEST_SIGNING_KEY": "dsa2048"},
            "DSA2048 is not considered secure since 2024-02-01",
        ),
        (
            "beside the signing key, an RSA-2048 key that expires after 2030-02-01",
            {"BIGGEST_SIGNING_KEY": "rsa2048"},
            "RSA2048 is not considered secure since 2030-02-01",
        ),
        (
            "beside the signing key, one whose RSA-2048 signing subkey expires after 2030-02-01",
            {"BIGGEST_SIGNING_KEY": "rsa2048-subkey"},
            "as of 2031-06-01: not signed by each of its 2 keys",
        ),
    ],
)
def test_publish_refuses_and_leaves_the_repository_as_it_was(
    out, repo, keys, changed, tmp_path, what, env, message
):
    env = dict(env)
    source = {"empty": str(tmp_path), "changed": changed}.get(env.pop("OUT", None), out)
    if env.get("BIGGEST_SIGNING_KEY") == "other":
        env["BIGGEST_SIGNING_KEY"] = keys.other
    elif env.get("BIGGEST_SIGNING_KEY") == "soon":
        env["BIGGEST_SIGNING_KEY"] = (
            f"{keys.signing} {keys.make('expiring soon <soon@biggest.invalid>', '30d')}"
        )
    elif env.get("BIGGEST_SIGNING_KEY") in ("dsa2048", "rsa2048"):
        algorithm = env["BIGGEST_SIGNING_KEY"]
        name = f"{algorithm} <{algorithm}@biggest.invalid>"
        made = keys.make(name, "2031-06-01", algorithm=algorithm)
        env["BIGGEST_SIGNING_KEY"] = f"{keys.signing} {made}"
    elif env.get("BIGGEST_SIGNING_KEY") == "rsa2048-subkey":
        made = keys.make("subkey <subkey@biggest.invalid>", "never")
        keys.gpg("--passphrase", "", "--quick-add-key", made, "rsa2048", "sign", "2031-06-01")
        env["BIGGEST_SIGNING_KEY"] = f"{keys.signing} {made}"
    before = contents(repo)
    refused = publish(source, repo, keys.env(**env), check=False)
    assert refused.returncode == 1 and message in refused.stderr, (what, refused.stderr)
    assert contents(repo) == before


@pytest.fixture(scope="module")
def previous(repo, served):
    """The repository as it was before the newer build, for piuparts."""
    path = served[0] / "previous"
    shutil.copytree(repo, path, symlinks=False)
    return path


# aptly, gpg, gpgv and mv reach publish through a wrapper that kills publish
# and its own process group when its command line matches KILL_AT, or fails
# as gpg does when it matches REFUSE_AT.
WRAPPER = """#!/bin/sh
name=$(basename "$0")
case "$name $*" in
$KILL_AT)
    kill -KILL "$PPID"
    kill -KILL 0
    ;;
$REFUSE_AT)
    echo "gpg: signing failed: Unusable secret key" >&2
    exit 2
    ;;
esac
PATH=${PATH#*:} exec "$name" "$@"
"""


@pytest.fixture(scope="module")
def wrapper(tmp_path_factory):
    folder = tmp_path_factory.mktemp("failing")
    (folder / "run").write_text(WRAPPER)
    (folder / "run").chmod(0o755)
    for command in ("aptly", "gpg", "gpgv", "mv"):
        (folder / command).symlink_to("run")
    return str(folder)


@pytest.mark.parametrize(
    "what,failing,said",
    [
        ("whose signing gpg refuses", {"REFUSE_AT": "gpg *--clearsign*"}, "it is as it was"),
        ("killed as aptly adds the packages", {"KILL_AT": "aptly *repo add*"}, None),
        ("killed as aptly publishes", {"KILL_AT": "aptly *publish repo*"}, None),
        ("killed as it signs", {"KILL_AT": "gpg *--detach-sign*"}, None),
        ("killed as it verifies", {"KILL_AT": "gpg *--show-keys */.next.*"}, None),
        ("killed before it renames the new generation", {"KILL_AT": "mv -T */.next.*"}, None),
        (
            "killed before it renames the link over the repository",
            {"KILL_AT": "mv -T */.link *"},
            None,
        ),
    ],
)
def test_a_failed_publish_leaves_the_repository_as_it_was_and_the_next_completes(
    repo, binnmu, keys, keyring, wrapper, previous, tmp_path, what, failing, said
):
    copy = str(tmp_path / "biggest")
    shutil.copytree(repo + ".generations", copy + ".generations", symlinks=True)
    os.symlink(os.readlink(repo), copy)
    before = contents(copy)
    env = keys.env(
        **{"PATH": f"{wrapper}:{os.environ['PATH']}", "KILL_AT": "", "REFUSE_AT": "", **failing}
    )
    failed = publish(binnmu, copy, env, check=False)
    assert failed.returncode != 0, what
    assert (
        said is None and failed.returncode == -9 or said in failed.stderr.splitlines()[-1]
    ), failed.stderr
    assert contents(copy) == before
    run(VERIFY, copy, keyring)
    publish(binnmu, copy, keys.env())
    assert contents(copy) != before
    run(VERIFY, copy, keyring)


def test_a_publish_waits_while_another_holds_the_lock(repo, binnmu, keys, tmp_path):
    copy = str(tmp_path / "biggest")
    shutil.copytree(repo + ".generations", copy + ".generations", symlinks=True)
    os.symlink(os.readlink(repo), copy)
    holder = subprocess.Popen(
        ["flock", copy + ".generations/lock", "sleep", "300"], start_new_session=True
    )
    try:
        time.sleep(1)
        waiting = subprocess.Popen(
            [PUBLISH, binnmu, copy],
            env=keys.env(),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            start_new_session=True,
        )
        time.sleep(5)
        assert waiting.poll() is None, waiting.communicate()
    finally:
        # flock's child, sleep, holds the lock too.
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()
    _, said = waiting.communicate(timeout=300)
    assert waiting.returncode == 0 and "waiting for it to end" in said


def test_an_architecture_that_leaves_a_release_stays_served(repo, binnmu, keys, keyring, tmp_path):
    """Published from a tree whose .ci/releases no longer builds one of the
    first release's architectures, as Debian 12's LTS builds fewer: what
    was published for it is still served, and verifies."""
    release = settings.releases()[0]
    gone = release.architectures[-1]
    source = tmp_path / "source"
    run("git", "clone", "--quiet", settings.SOURCE, str(source))
    lines = []
    for line in (source / ".ci" / "releases").read_text().splitlines():
        if line.startswith(f"{release.codename} "):
            line = " ".join(word for word in line.split() if word != gone)
        lines.append(line + "\n")
    (source / ".ci" / "releases").write_text("".join(lines))
    copy = str(tmp_path / "biggest")
    shutil.copytree(repo + ".generations", copy + ".generations", symlinks=True)
    os.symlink(os.readlink(repo), copy)
    run(str(source / ".ci" / "publish"), binnmu, copy, env=keys.env())
    packages = os.path.join(copy, "dists", release.codename, "main", f"binary-{gone}", "Packages")
    assert f"Architecture: {gone}" in open(packages, encoding="utf-8").read()
    run(VERIFY, copy, keyring)


def test_a_release_without_a_number_is_served_without_a_version(out, keys, tmp_path):
    """Published from a tree whose .ci/releases has unstable, as its line
    in HACKING.md, with the packages of the newest release: its Release
    file, as Debian's own for unstable, has no Version."""
    source = tmp_path / "source"
    run("git", "clone", "--quiet", settings.SOURCE, str(source))
    with open(source / ".ci" / "releases", "a", encoding="utf-8") as releases:
        releases.write(f"sid - {settings.native()}\n")
    # Its apt judges the signatures; a mirror's unstable may be a frozen
    # snapshot, as HACKING.md says.
    workarounds = source / ".ci" / "workarounds"
    text = workarounds.read_text(encoding="utf-8")
    workarounds.write_text(re.sub(r"^valid-until +\S+", r"\g<0>,sid", text, flags=re.MULTILINE))
    newest = settings.releases()[-1]
    (tmp_path / "out" / "sid").mkdir(parents=True)
    for name in os.listdir(os.path.join(out, newest.codename)):
        if name.endswith((f"_{settings.native()}.deb", ".dsc", ".tar.xz")):
            shutil.copy(os.path.join(out, newest.codename, name), tmp_path / "out" / "sid")
    repo = str(tmp_path / "biggest")
    run(str(source / ".ci" / "publish"), str(tmp_path / "out"), repo, env=keys.env())
    with open(os.path.join(repo, "dists", "sid", "Release"), encoding="utf-8") as release:
        fields = release.read()
    assert "\nCodename: sid\n" in fields and "\nVersion:" not in fields, fields
    run(VERIFY, repo, os.path.join(repo, "biggest-archive-keyring.pgp"))


@pytest.fixture(scope="module")
def moved(own_mounts, out, binnmu, repo, previous, keys, served, tmp_path_factory):
    """A fresh root of the upgrade's release installs biggest as the README
    says, upgrades to the newer build once it is published, and moves with
    Debian to each next release in turn, as its release notes say."""
    assert MOVE_FROM == UPGRADE, ".ci/roles: the move starts from the upgrade's release"
    log = tmp_path_factory.mktemp("moved") / "log"
    env = " ".join(
        f"{name}={shlex.quote(value)}"
        for name, value in keys.env().items()
        if name in ("GNUPGHOME", "BIGGEST_SIGNING_KEY", "PATH")
    )
    return in_fresh_root(
        UPGRADE,
        served[1] + "/biggest/",
        log,
        user("installed", version_of(out, UPGRADE.codename)),
        f"--customize-hook=env {env} {PUBLISH} {binnmu} {repo}",
        user("upgrade", version_of(binnmu, UPGRADE.codename)),
        *(
            user("release-upgrade", release.codename, to.codename, version_of(binnmu, to.codename))
            for release, to in zip(MOVES, MOVES[1:])
        ),
    )


def test_the_readme_steps_install_then_apt_upgrades_and_moves_with_debian(moved, keys):
    assert keys.signing in moved
    assert "apt-user: biggest" in moved and moved.count("is installed and writes 21") == 1 + len(
        MOVES
    )


def test_publish_refuses_an_older_version_than_it_serves(moved, out, repo, keys):
    before = contents(repo)
    refused = publish(out, repo, keys.env(), check=False)
    assert refused.returncode == 1 and "is older than" in refused.stderr
    assert contents(repo) == before


@pytest.fixture(scope="module")
def forgeries(moved, repo, keys, served):
    """Copies of the repository as it now is, each forged in its own way."""
    made = {}
    dists = f"dists/{MOVE_TO.codename}"
    for name in ("edited", "unsigned", "other-key", "changed-deb", "changed-sbom"):
        made[name] = served[0] / name
        shutil.copytree(repo, made[name])
    release = made["edited"] / dists / "InRelease"
    release.write_text(release.read_text().replace("Label: biggest\n", "Label: biggest, edited\n"))
    for signature in ("InRelease", "Release.gpg"):
        (made["unsigned"] / dists / signature).unlink()
    keys.gpg(
        "--yes",
        "--local-user",
        keys.other,
        "--clearsign",
        "--output",
        str(made["other-key"] / dists / "InRelease"),
        str(made["other-key"] / dists / "Release"),
    )
    keys.gpg(
        "--yes",
        "--local-user",
        keys.other,
        "--armor",
        "--detach-sign",
        "--output",
        str(made["other-key"] / dists / "Release.gpg"),
        str(made["other-key"] / dists / "Release"),
    )
    deb = glob.glob(
        str(made["changed-deb"] / "pool" / "**" / f"biggest_*{MOVE_TO.suffix}+b1_*.deb"),
        recursive=True,
    )[0]
    with open(deb, "r+b") as file:
        file.seek(-100, os.SEEK_END)
        file.write(b"\0")
    sbom = sorted((made["changed-sbom"] / "sbom").glob("*.cdx.json"))[0]
    sbom.write_text(sbom.read_text(encoding="utf-8").replace('"MIT"', '"0BSD"'), encoding="utf-8")
    return made


def test_verify_repo_takes_the_repository_and_refuses_each_forgery(repo, keyring, forgeries):
    run(VERIFY, repo, keyring)
    for name, folder in forgeries.items():
        assert (
            subprocess.run([VERIFY, str(folder), keyring], capture_output=True).returncode == 1
        ), name


def test_each_packages_sbom_and_each_tarballs_is_served_in_signed_sums(
    moved, out, binnmu, repo, keyring
):
    """Those of the release stay beside the newer build's; the image's SBOMs
    are served with the packages'."""
    for folder, made in (
        ("sbom", "*/biggest_*.deb"),
        ("sbom", "sbom/biggest-*"),
        ("portable", "portable/biggest-*.tar.xz"),
    ):
        served = os.path.join(repo, folder)
        run(
            "gpgv",
            "--keyring",
            keyring,
            os.path.join(served, "SHA256SUMS.asc"),
            os.path.join(served, "SHA256SUMS"),
        )
        run("sha256sum", "--check", "--strict", "--quiet", "SHA256SUMS", cwd=served)
        with open(os.path.join(served, "SHA256SUMS"), encoding="utf-8") as sums:
            listed = {line.split()[1] for line in sums}
        artifacts = [
            path.removesuffix(".cdx.json")
            for build in (out, binnmu)
            for path in glob.glob(os.path.join(build, made))
        ]
        assert (
            artifacts and {os.path.basename(p) + ".cdx.json" for p in artifacts} <= listed
        ), folder
        for artifact in artifacts:
            assert filecmp.cmp(
                artifact + ".cdx.json",
                os.path.join(served, os.path.basename(artifact) + ".cdx.json"),
                shallow=False,
            ), artifact


def test_a_fresh_root_installs_the_newer_build_and_apt_refuses_each_forgery(
    binnmu, keys, served, forgeries, tmp_path
):
    said = {
        "edited": "Message has been manipulated",
        "unsigned": "is not signed",
        "other-key": f"Missing key {keys.other}",
        "changed-deb": "Hash Sum mismatch",
    }
    log = in_fresh_root(
        MOVE_TO,
        served[1] + "/biggest/",
        tmp_path / "log",
        user("installed", version_of(binnmu, MOVE_TO.codename)),
        *(user("refused", f"{served[1]}/{name}/", MOVE_TO.codename, said[name]) for name in said),
    )
    assert log.count("apt-user: apt refuses") == len(said)


def test_the_readme_steps_install_the_newest_portable_binary_and_a_changed_tarball_fails(
    moved, binnmu, repo, served, tmp_path
):
    newest = os.path.basename(
        glob.glob(os.path.join(binnmu, "portable", "biggest-*-x86_64-linux.tar.xz"))[0]
    )
    (tmp_path / "steps").write_text(readme_steps("### Portable binaries", served[1] + "/biggest/"))
    log = tmp_path / "log"
    with open(log, "wb") as output:
        done = subprocess.run(
            [
                "mmdebstrap",
                "--variant=essential",
                "--include=curl,gpgv,xz-utils",
                *roots.apt_options(MOVE_TO),
                f"--customize-hook=copy-in {tmp_path / 'steps'} /",
                '--customize-hook=chroot "$1" env -i PATH=/usr/bin:/bin HOME=/root'
                ' sh -ex /steps >"$1/out"',
                '--customize-hook=cat "$1/out"; [ "$(tail -n 1 "$1/out")" = 21 ]',
                MOVE_TO.codename,
                "/dev/null",
                *MOVE_TO.sources(),
            ],
            stdout=output,
            stderr=subprocess.STDOUT,
            check=False,
        )
    assert done.returncode == 0 and f"/portable/{newest}" in log.read_text(), log.read_text()[
        -3000:
    ]
    tampered = tmp_path / "tampered"
    shutil.copytree(os.path.join(repo, "portable"), tampered)
    with open(tampered / newest, "r+b") as file:
        file.seek(100)
        file.write(b"\0")
    assert (
        subprocess.run(
            ["sha256sum", "--check", "--strict", "--quiet", "SHA256SUMS"],
            cwd=tampered,
            capture_output=True,
        ).returncode
        != 0
    )


def piuparts(binnmu, previous, served, log, *arguments):
    return conftest.piuparts(UPGRADE, previous, f"{served[1]}/previous/", log, *arguments)


def test_piuparts_upgrades_from_the_repository_to_the_newer_build(
    own_mounts, out, binnmu, previous, served, tmp_path
):
    upgraded = version_of(binnmu, UPGRADE.codename)
    log = piuparts(
        binnmu,
        previous,
        served,
        tmp_path / "log",
        f"--distribution={UPGRADE.codename}",
        glob.glob(os.path.join(binnmu, UPGRADE.codename, f"biggest_{upgraded}_*.deb"))[0],
    )
    for version in (version_of(out, UPGRADE.codename), upgraded):
        assert f"Setting up biggest ({version})" in log


def test_piuparts_moves_the_package_with_debian_to_the_next_release(
    own_mounts, moved, out, binnmu, previous, served, tmp_path
):
    moved_to = version_of(binnmu, MOVE_TO.codename)
    # piuparts moves the system to each release of -d in turn.
    moves = []
    for release in MOVES:
        moves += ["-d", release.codename]
    log = piuparts(
        binnmu,
        previous,
        served,
        tmp_path / "log",
        *moves,
        "--distupgrade-to-testdebs",
        f"--testdebs-repo=deb SIGNED {served[1]}/biggest/ {MOVE_TO.codename} main",
        glob.glob(os.path.join(binnmu, MOVE_TO.codename, f"biggest_{moved_to}_*.deb"))[0],
    )
    for version in (version_of(out, MOVE_FROM.codename), moved_to):
        assert f"Setting up biggest ({version})" in log
