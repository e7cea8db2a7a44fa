"""The signing keys over their life, as users of every release live it:
key A signs; A's expiry is renewed; a move, A and B signing; A retired,
B alone, once B has been served long enough. The release is published by
.ci/publish and .ci/publish-image, served on 127.0.0.1, with its image in
a registry there, beside an older version's image. A user of each
release set up by the README, and one set up by biggest 1.4.0's steps
who then moves as the README says, follow each stage with apt update and
apt upgrade, each in a root of their own that lives through the stages;
podman, with the README's policy and the first user's keyring, runs the
image throughout. The tests run in turn, each a stage."""

import concurrent.futures
import email.utils
import glob
import hashlib
import json
import os
import shutil
import subprocess
import time

import pytest
from debian.changelog import Changelog

import conftest
from conftest import container_steps, in_fresh_root, made_keys, readme_steps, run, user
from release import registry as image_registry, roots, settings

PUBLISH = os.path.join(settings.CI, "publish")
PUBLISH_IMAGE = os.path.join(settings.CI, "publish-image")
KEYRING = "usr/share/keyrings/biggest-archive-keyring.pgp"
# Days from now when A, renewed for two years, has expired, and B, made
# for five, has not.
LATER = 1100
PODMAN_RUN = ["timeout", "300", "podman", "run", "--pull=always", "--quiet", "--rm"]
OLDER = "0.9.0"


def older_image(out, folder):
    """OUT's image as version OLDER, in FOLDER/image: each manifest is
    changed, so that each digest differs, and its SBOMs are left out."""
    image = folder / "image"
    shutil.copytree(os.path.join(out, "image"), image)

    def put(document):
        data = json.dumps(document).encode()
        digest = hashlib.sha256(data).hexdigest()
        (image / "blobs" / "sha256" / digest).write_bytes(data)
        return {"digest": f"sha256:{digest}", "size": len(data)}

    top = json.loads((image / "index.json").read_text(encoding="utf-8"))
    named = "org.opencontainers.image.ref.name"
    (entry,) = [e for e in top["manifests"] if named in e.get("annotations", {})]
    index = json.loads(conftest.blob(str(image), entry["digest"]))
    for manifest in index["manifests"]:
        document = json.loads(conftest.blob(str(image), manifest["digest"]))
        document.setdefault("annotations", {})["org.opencontainers.image.version"] = OLDER
        manifest.update(put(document))
    entry.update(put(index))
    entry["annotations"][named] = OLDER
    top["manifests"] = [entry]
    (image / "index.json").write_text(json.dumps(top), encoding="utf-8")
    return str(folder)


class Life:
    """The repository, its keys, the image and the users, stage to stage."""

    def __init__(self, out, keys, served, registry, containers, work):
        self.out = out
        self.keys = keys
        self.registry = registry
        self.containers = containers
        self.work = work
        self.repo = served[0] / "keys" / "biggest"
        self.url = f"{served[1]}/keys/biggest/"
        self.a = keys.signing
        self.b = keys.make("biggest next signing key <next@biggest.invalid>", "5y")
        self.older = older_image(out, work / "older")
        self.users = {}
        # The days on which A may first leave, from the day of the move.
        self.retirement = set()

    def env(self, *signing, **more):
        return self.keys.env(
            BIGGEST_SIGNING_KEY=" ".join(signing),
            CONTAINERS_REGISTRIES_CONF=str(self.containers / "registries.conf"),
            **more,
        )

    def publish(self, *signing, images=(), **more):
        """publish, then publish-image of IMAGES' and OUT's, signed by
        SIGNING: what publish said."""
        env = self.env(*signing, **more)
        published = run(PUBLISH, self.out, self.repo, env=env)
        for image in (*images, self.out):
            run(PUBLISH_IMAGE, image, self.registry, self.repo, env=env)
        return published

    def make_user(self, name, release, *before, **steps):
        """A fresh root of RELEASE, kept, where root follows the README's steps
        for the repository, or, after the hooks BEFORE, those of STEPS."""
        root = self.work / name
        in_fresh_root(
            release,
            self.url,
            self.work / f"{name}.log",
            target=root,
            before=before,
            include=("faketime", "curl", "ca-certificates", "gpg") if before else ("faketime",),
            **steps,
        )
        self.users[name] = (release, root)

    def step(self, *arguments, users=None):
        """The step of tests/apt-user that ARGUMENTS give, in each user's root
        (those of USERS, or all) side by side; what each said."""

        def in_root(name):
            log = self.work / f"{name}.log"
            status = roots.run_in(
                str(self.users[name][1]),
                "/",
                ["/apt-user", *arguments],
                {"HOME": "/root", "DEBIAN_FRONTEND": "noninteractive"},
                hostname="user",
                log=log,
                check=False,
            )
            assert status == 0, (name, log.read_text()[-4000:])
            return log.read_text()

        with concurrent.futures.ThreadPoolExecutor() as pool:
            return list(pool.map(in_root, users or list(self.users)))

    def expiries(self, *keys):
        return [self.keys.expiry(key) for key in keys]

    def podman_runs(self):
        """podman, with the README's policy and the first user's keyring,
        runs each served tag."""
        version = image_registry.layout(os.path.join(self.out, "image"))[0]
        for tag in (OLDER, version, "latest"):
            image = f"{self.registry}/biggest:{tag}"
            ran = subprocess.run(PODMAN_RUN + [image], capture_output=True, text=True, check=False)
            assert (ran.returncode, ran.stdout) == (0, "21\n"), (tag, ran.stderr)

    def signers(self, signature, *signed):
        """The keys of SIGNATURE's good signatures, by fingerprint, in order."""
        checked = subprocess.run(
            [
                "gpgv",
                "--status-fd",
                "1",
                "--keyring",
                self.repo / "biggest-archive-keyring.pgp",
                signature,
                *signed,
            ],
            capture_output=True,
            text=True,
            check=False,
        ).stdout
        return sorted(
            line.split()[2]
            for line in checked.splitlines()
            if line.startswith("[GNUPG:] VALIDSIG ")
        )

    def signed_by(self, *keys):
        """Each InRelease, Release.gpg and SHA256SUMS.asc, and each signature
        of the image's names, is signed by KEYS, each once."""
        for release in sorted(glob.glob(str(self.repo / "dists" / "*" / "Release"))):
            assert self.signers(os.path.join(os.path.dirname(release), "InRelease")) == sorted(
                keys
            ), release
            assert self.signers(release + ".gpg", release) == sorted(keys), release
        portable = self.repo / "portable"
        assert self.signers(portable / "SHA256SUMS.asc", portable / "SHA256SUMS") == sorted(keys)
        version, digests, _ = image_registry.layout(os.path.join(self.out, "image"))
        newest = [f"biggest@{digest.replace(':', '=')}" for digest in digests]
        for folder in (self.repo / "signatures").iterdir():
            found = []
            for signature in folder.iterdir():
                decrypted = subprocess.run(
                    [
                        "gpg",
                        "--batch",
                        "--homedir",
                        self.keys.home,
                        "--status-fd",
                        "2",
                        "--decrypt",
                        signature,
                    ],
                    capture_output=True,
                    text=True,
                    check=True,
                )
                signer = [
                    line.split()[-1]
                    for line in decrypted.stderr.splitlines()
                    if line.startswith("[GNUPG:] VALIDSIG ")
                ]
                name = json.loads(decrypted.stdout)["critical"]["identity"]["docker-reference"]
                found.append((name.rsplit(":", 1)[1], *signer))
            tags = (version, "latest") if folder.name in newest else (OLDER,)
            wanted = [(tag, key) for key in keys for tag in tags]
            assert sorted(found) == sorted(wanted), folder


@pytest.fixture(scope="module")
def life(own_mounts, out, served, registry, containers, tmp_path_factory):
    keys = made_keys(tmp_path_factory.mktemp("gnupg"))
    yield Life(out, next(keys), served, registry, containers, tmp_path_factory.mktemp("users"))
    next(keys, None)


def test_users_set_up_while_a_signs_hold_a_from_the_keyring_package(life):
    assert "biggest-archive-keyring 1," in life.publish(life.a, images=[life.older])
    first = settings.releases()[0]
    with concurrent.futures.ThreadPoolExecutor() as pool:
        made = [
            pool.submit(life.make_user, release.codename, release)
            for release in settings.releases()
        ]
        made.append(
            pool.submit(
                life.make_user,
                "1.4.0",
                first,
                user("old-user", life.url, first.codename),
                steps="#### Set up by the steps of biggest 1.4.0",
            )
        )
        for future in made:
            future.result()
    for said in life.step("keys", *life.expiries(life.a)):
        assert "from biggest-archive-keyring 1" in said
    with open(os.path.join(settings.SOURCE, "debian", "NEWS"), encoding="utf-8") as news:
        told = [line.strip().removeprefix("sudo ") for line in news if line.startswith("    sudo ")]
    assert told == readme_steps("#### Set up by the steps of biggest 1.4.0", "").splitlines()
    life.signed_by(life.a)
    ran = container_steps(
        life.url, life.registry, life.users[first.codename][1] / KEYRING, life.containers
    )
    assert ran.returncode == 0 and ran.stdout.splitlines()[-1] == "21", ran.stderr


def test_a_renewed_expiry_reaches_the_users(life):
    before = life.expiries(life.a)
    life.keys.gpg("--cert-digest-algo", "SHA512", "--quick-set-expire", life.a, "2y")
    assert life.expiries(life.a) != before
    assert "biggest-archive-keyring 2," in life.publish(life.a)
    for said in life.step("keys", *life.expiries(life.a)):
        assert "from biggest-archive-keyring 2" in said
    life.podman_runs()


def day_after(seconds, days):
    return time.strftime("%Y-%m-%d", time.gmtime(seconds + days * 86400))


def test_during_the_move_a_and_b_sign_and_reach_the_users_who_update_past_a_s_expiry(life):
    started = time.time()
    assert "biggest-archive-keyring 3," in life.publish(life.a, life.b)
    life.retirement = {day_after(started, 91), day_after(time.time(), 91)}
    life.signed_by(life.a, life.b)
    for said in life.step("keys", *life.expiries(life.a, life.b)):
        assert "from biggest-archive-keyring 3" in said
    life.step("later", str(LATER))
    # Debian 12's gpgv, unlike sqv, judges a key by the time it is asked: it
    # shows that the time is faked, and that A has expired by then.
    old = [name for name, (release, _) in life.users.items() if release.number == 12]
    for name in old:
        (life.users[name][1] / "a.pgp").write_bytes(life.keys.gpg("--export", life.a, text=False))
    life.step("later", str(LATER), "/a.pgp", "EXPKEYSIG", users=old)
    life.podman_runs()
    # What piuparts upgrades from, below.
    shutil.copytree(life.repo, life.repo.parent / "during-the-move")


def test_apt_update_audit_says_nothing_of_the_keys_from_debian_13_on(life):
    audited = [name for name, (release, _) in life.users.items() if release.number != 12]
    assert audited
    life.step("audit", life.a, life.b, users=audited)


def test_a_is_retired_only_once_b_has_been_served_for_the_overlap(life):
    before = conftest.digests(life.repo)
    refused = subprocess.run(
        [PUBLISH, life.out, life.repo],
        env=life.env(life.b),
        capture_output=True,
        text=True,
        check=False,
    )
    assert refused.returncode == 1, refused.stderr
    said = [f"{life.a} may leave the served keyring on {day} at" for day in life.retirement]
    assert any(words in refused.stderr for words in said), refused.stderr
    assert conftest.digests(life.repo) == before


def test_once_a_is_retired_b_alone_signs_users_keep_updating_and_a_alone_cannot_publish(life):
    assert "biggest-archive-keyring 4," in life.publish(life.b, BIGGEST_KEY_OVERLAP_DAYS="0")
    life.signed_by(life.b)
    for said in life.step("keys", *life.expiries(life.b)):
        assert "from biggest-archive-keyring 4" in said
    life.step("later", str(LATER))
    life.podman_runs()
    refused = subprocess.run(
        [PUBLISH, life.out, life.repo],
        env=life.keys.env(),
        capture_output=True,
        text=True,
        check=False,
    )
    assert refused.returncode == 1 and f"none of the keys {life.a} is in" in refused.stderr
    life.make_user("new", settings.releases()[-1])
    life.step("keys", *life.expiries(life.b), users=["new"])


def keyring_packages(life):
    return sorted(
        glob.glob(str(life.repo / "pool" / "**" / "biggest-archive-keyring_*"), recursive=True)
    )


def test_the_keyring_package_passes_lintian_and_rebuilds_exactly(life, tmp_path):
    # This machine's lintian may know older standards than the package's.
    run(
        "lintian",
        "--fail-on",
        "error,warning",
        "--suppress-tags",
        "newer-standards-version",
        *(path for path in keyring_packages(life) if path.endswith((".deb", ".dsc"))),
    )
    newest = [path for path in keyring_packages(life) if path.endswith(".dsc")][-1]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    source = elsewhere / os.path.basename(newest).removesuffix(".dsc").replace("_", "-")
    # Rebuilt in another folder, time zone and locale, with another umask.
    run("dpkg-source", "--extract", newest, str(source))
    subprocess.run(
        ["sh", "-c", "umask 0002 && exec dpkg-buildpackage --build=source,all --no-sign"],
        cwd=source,
        check=True,
        capture_output=True,
        env=dict(os.environ, TZ="Pacific/Kiritimati", LC_ALL="C.UTF-8"),
    )
    for end in (".dsc", ".tar.xz", "_all.deb"):
        published = newest.replace(".dsc", end)
        assert run("cmp", published, elsewhere / os.path.basename(published)) == "", end
    # Each version's changelog carries the ones before, each entry later.
    with open(source / "debian" / "changelog", encoding="utf-8") as file:
        entries = list(Changelog(file))
    assert [str(entry.version) for entry in entries] == [str(n) for n in range(len(entries), 0, -1)]
    assert len(entries) == len([path for path in keyring_packages(life) if path.endswith(".dsc")])
    times = [email.utils.parsedate_to_datetime(entry.date) for entry in entries]
    assert times == sorted(times, reverse=True) and len(set(times)) == len(times)
    # Each dated by the day its keys were served, not by the keys.
    for entry, dated in zip(entries, times):
        assert entry.changes()[1] == "  * Served from this day on:", entry
        assert dated.timestamp() % 86400 < 60, entry


def test_a_repository_that_the_publish_before_the_keyring_package_made_gets_it(life, tmp_path):
    """What the key's users have served today: the keyring package comes
    with the first publish of this one, though the keys are the same."""
    added = run(
        "git",
        "-C",
        settings.SOURCE,
        "log",
        "--format=%H",
        "--diff-filter=A",
        "--",
        ".ci/keyring/debian/control",
    ).split()[-1]
    old = tmp_path / "old"
    run("git", "clone", "--quiet", settings.SOURCE, str(old))
    run("git", "-C", str(old), "checkout", "--quiet", f"{added}^")
    repo = tmp_path / "biggest"
    run(str(old / ".ci" / "publish"), life.out, repo, env=life.keys.env(BIGGEST_SIGNING_KEY=life.b))
    assert not glob.glob(str(repo / "pool" / "**" / "biggest-archive-keyring_*"), recursive=True)
    assert "biggest-archive-keyring 1," in run(
        PUBLISH, life.out, repo, env=life.keys.env(BIGGEST_SIGNING_KEY=life.b)
    )
    for release in settings.releases():
        with open(
            repo / "dists" / release.codename / "main" / f"binary-{settings.native()}" / "Packages",
            encoding="utf-8",
        ) as packages:
            assert "Package: biggest-archive-keyring\n" in packages.read(), release.codename
    # The same keys give the same package, from a checkout of other modes and times.
    other = tmp_path / "other"
    subprocess.run(
        [
            "sh",
            "-c",
            'umask 077 && git clone --quiet "$1" "$2" && find "$2" -exec touch {} +',
            "sh",
            settings.SOURCE,
            other,
        ],
        check=True,
    )
    run(
        str(other / ".ci" / "publish"),
        life.out,
        tmp_path / "again",
        env=life.keys.env(BIGGEST_SIGNING_KEY=life.b),
    )
    for end in (".dsc", ".tar.xz", "_all.deb"):
        name = f"biggest-archive-keyring_1{end}"
        assert (
            run(
                "cmp",
                *(
                    glob.glob(str(tmp_path / r / "pool" / "**" / name), recursive=True)[0]
                    for r in ("biggest", "again")
                ),
            )
            == ""
        ), name


def test_a_keyring_package_dated_by_its_keys_is_made_again_dated_by_the_day(life, tmp_path):
    """Served by a publish that dated the keyring package's changelog by the
    keys, which says nothing of when users got them: the next publish, with
    the same keys, makes one dated by the day, from which a key's overlap
    is counted, and the one after changes nothing."""
    dating = run(
        "git", "-C", settings.SOURCE, "log", "--format=%H", "-S", "def dated(", "--", ".ci/release"
    ).split()[-1]
    old = tmp_path / "old"
    run("git", "clone", "--quiet", settings.SOURCE, str(old))
    run("git", "-C", str(old), "checkout", "--quiet", f"{dating}^")
    repo = tmp_path / "biggest"
    env = life.keys.env(BIGGEST_SIGNING_KEY=life.b)
    assert "biggest-archive-keyring 1," in run(
        str(old / ".ci" / "publish"), life.out, repo, env=env
    )
    assert "biggest-archive-keyring 2," in run(PUBLISH, life.out, repo, env=env)
    assert "nothing changes" in run(PUBLISH, life.out, repo, env=env)


def test_piuparts_installs_the_keyring_package_and_upgrades_to_it_from_the_move(life, tmp_path):
    newest = [path for path in keyring_packages(life) if path.endswith("_all.deb")][-1]
    release = settings.releases()[0]
    log = conftest.piuparts(
        release,
        life.repo.parent / "during-the-move",
        life.url.replace("/biggest/", "/during-the-move/"),
        tmp_path / "log",
        f"--distribution={release.codename}",
        newest,
    )
    for version in (3, 4):
        assert f"Setting up biggest-archive-keyring ({version})" in log


def test_publish_refuses_what_users_of_the_served_keyring_could_not_verify(life, tmp_path):
    """A key renewed only after its served copy expired: apt would refuse
    what it signs, so publish does, and the repository stays as it was."""
    lapsed = life.keys.make(
        "lapsed <lapsed@biggest.invalid>",
        "30d",
        "--faked-system-time",
        str(int(time.time()) - 100 * 86400),
    )
    served = life.keys.gpg("--export", life.b, text=False) + life.keys.gpg(
        "--export", lapsed, text=False
    )
    life.keys.gpg("--quick-set-expire", lapsed, "2y")
    copy = tmp_path / "biggest"
    shutil.copytree(f"{life.repo}.generations", f"{copy}.generations", symlinks=True)
    os.symlink(os.readlink(life.repo), copy)
    (copy / "biggest-archive-keyring.pgp").write_bytes(served)
    refused = subprocess.run(
        [PUBLISH, life.out, copy],
        env=life.keys.env(BIGGEST_SIGNING_KEY=lapsed, BIGGEST_KEY_OVERLAP_DAYS="0"),
        capture_output=True,
        text=True,
        check=False,
    )
    assert (
        refused.returncode == 1
        and "biggest-archive-keyring.pgp, which users hold" in refused.stderr
    ), refused.stderr
    assert os.readlink(copy) == os.readlink(life.repo)
