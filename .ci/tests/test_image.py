""".ci/publish-image and the container image as users meet it: the release
(--release) and a newer build of the same version (--binnmu), published
with a key made for the session in an apt repository served on 127.0.0.1
and a registry (docker-registry) on 127.0.0.1. podman and skopeo run with
this test's own /etc/containers and /run, in its mount namespace: within
this machine's limits (ulimits no higher than the hard ones, runc), no
network for the containers, and their storage in a temporary folder."""

import glob
import hashlib
import json
import os
import shutil
import subprocess
import time

import pytest

from conftest import container_steps, digests, readme_steps, run, skopeo13
from release import registry as image_registry, settings
from release.keys import SIGNED_BY

# Pulled each time: the local image of a name is the platform pulled last.
PODMAN_RUN = [
    "timeout",
    "300",
    "podman",
    "run",
    "--pull=always",
    "--quiet",
    "--rm",
    "--network=none",
    "--read-only",
    "--cap-drop=all",
]


def layout(out):
    """The version, the index's digest, and each platform's image digest."""
    image = os.path.join(out, "image")
    with open(os.path.join(image, "index.json"), encoding="utf-8") as file:
        entry = json.load(file)["manifests"][0]
    with open(os.path.join(image, "blobs", *entry["digest"].split(":")), encoding="utf-8") as file:
        manifests = json.load(file)["manifests"]
    platforms = {}
    for manifest in manifests:
        parts = [manifest["platform"].get(key) for key in ("os", "architecture", "variant")]
        platforms["/".join(part for part in parts if part)] = manifest["digest"]
    return entry["annotations"]["org.opencontainers.image.ref.name"], entry["digest"], platforms


@pytest.fixture(scope="module")
def sigstore(debian13, tmp_path_factory):
    """cosign's key pairs, NAME.key and NAME.pub, with an empty passphrase:
    first signs the image, second replaces it, other is another's."""
    folder = tmp_path_factory.mktemp("sigstore")
    for name in ("first", "second", "other"):
        generate = ["cosign", "generate-key-pair", "--output-key-prefix", str(folder / name)]
        run(*generate, env=dict(os.environ, COSIGN_PASSWORD=""))
    return folder


def sigstore_env(sigstore, *names):
    """The settings that sign with the sigstore keys NAMES."""
    named = " ".join(str(sigstore / f"{name}.key") for name in names)
    return {"BIGGEST_SIGSTORE_KEY": named, "COSIGN_PASSWORD": ""}


@pytest.fixture(scope="module")
def site(out, keys, served, sigstore):
    """The release's packages, published in a repository of this module's
    own on the served site, with the first sigstore key."""
    folder, url = served
    repo = folder / "image" / "biggest"
    run(
        os.path.join(settings.CI, "publish"),
        out,
        str(repo),
        env=keys.env(**sigstore_env(sigstore, "first")),
    )
    return repo, f"{url}/image/biggest"


def publish_image(out, registry, site, keys, containers, sigstore=None, **env):
    """publish-image, signing with the sigstore key first of SIGSTORE unless ENV names others."""
    env = {**sigstore_env(sigstore, "first"), **env} if sigstore else env
    return subprocess.run(
        [os.path.join(settings.CI, "publish-image"), out, registry, str(site[0])],
        env=keys.env(CONTAINERS_REGISTRIES_CONF=str(containers / "registries.conf"), **env),
        capture_output=True,
        text=True,
        check=False,
    )


def contents(registry, site):
    return run("curl", "-fsS", f"http://{registry}/v2/_catalog"), digests(site[0])


@pytest.mark.parametrize(
    "what,env,message",
    [
        ("a missing key", {"BIGGEST_SIGNING_KEY": ""}, "BIGGEST_SIGNING_KEY names no key"),
        ("a key not in GNUPGHOME", {"GNUPGHOME": "/nonexistent"}, "no secret key"),
        (
            "a key that the keyring does not hold",
            {"BIGGEST_SIGNING_KEY": "other"},
            "keyring.pgp, which users verify",
        ),
        (
            "beside the signing key, one that the keyring does not hold",
            {"BIGGEST_SIGNING_KEY": "both"},
            "keyring.pgp, which users verify",
        ),
        (
            "beside the first sigstore key, one that the keyring package does not hold",
            {"BIGGEST_SIGSTORE_KEY": "first second"},
            "biggest-sigstore: ",
        ),
        (
            "no sigstore key, where the keyring package holds one",
            {"BIGGEST_SIGSTORE_KEY": ""},
            "BIGGEST_SIGSTORE_KEY names no key",
        ),
        (
            "a sigstore key that its passphrase does not open",
            {"COSIGN_PASSWORD": "wrong"},
            "BIGGEST_SIGSTORE_KEY: cosign cannot read",
        ),
    ],
)
def test_publish_image_refuses_and_changes_nothing(
    out, registry, site, keys, containers, sigstore, what, env, message
):
    named = {"other": keys.other, "both": f"{keys.signing} {keys.other}"}
    env = dict(
        env,
        BIGGEST_SIGNING_KEY=named.get(
            env.get("BIGGEST_SIGNING_KEY"), env.get("BIGGEST_SIGNING_KEY", keys.signing)
        ),
    )
    if "BIGGEST_SIGSTORE_KEY" in env:
        env.update(sigstore_env(sigstore, *env["BIGGEST_SIGSTORE_KEY"].split()))
    before = contents(registry, site)
    refused = publish_image(out, registry, site, keys, containers, sigstore, **env)
    assert refused.returncode != 0 and message in refused.stderr, (what, refused.stderr)
    assert contents(registry, site) == before


@pytest.fixture(scope="module")
def before_latest(tmp_path_factory, debian13):
    """A skopeo that copies the repository's signatures/ aside, the first
    time it is asked to push latest, when there may be none, and the record
    of the sigstore keys, the first time it signs a name into the staged
    lookaside, before the repository's signatures/ names the image: the
    PATH it is on, and the copies."""
    folder = tmp_path_factory.mktemp("before-latest")
    record = f'"$BIGGEST_TEST_REPO.generations/{SIGNED_BY}"'
    (folder / "skopeo").write_text(
        f'#!/bin/sh\ncase "$*" in *:latest) [ -e {folder}/asked ] || {{ touch {folder}/asked;'
        f' cp -r "$BIGGEST_TEST_REPO/signatures" {folder}/signatures; }} ;;\n'
        f"*standalone-sign*) [ -e {folder}/signed ] || {{ touch {folder}/signed;"
        f" cp {record} {folder}/record; }} ;; esac\n"
        'exec /usr/bin/skopeo "$@"\n'
    )
    (folder / "skopeo").chmod(0o755)
    return f"{folder}:{os.environ['PATH']}", folder / "signatures", folder / "record"


@pytest.fixture(scope="module")
def published(out, registry, site, keys, containers, sigstore, before_latest):
    for _ in range(2):
        published = publish_image(
            out,
            registry,
            site,
            keys,
            containers,
            sigstore,
            PATH=before_latest[0],
            BIGGEST_TEST_REPO=str(site[0]),
        )
        assert published.returncode == 0, published.stderr
    return f"{registry}/biggest"


def test_latest_moves_only_once_the_repository_holds_its_signatures(out, published, before_latest):
    _, index, platforms = layout(out)
    for digest in [index, *platforms.values()]:
        signature = before_latest[1] / f"biggest@{digest.replace(':', '=')}" / "signature-2"
        assert (
            signature.exists() and image_registry.identity(str(signature)) == f"{published}:latest"
        ), digest


def served_manifest(name, containers):
    return run(
        "skopeo",
        "inspect",
        "--raw",
        "--registries-conf",
        str(containers / "registries.conf"),
        f"docker://{name}",
    ).encode()


def test_the_registry_serves_the_index_as_the_version_and_latest_signed_for_each(
    out, published, site, keys, containers, tmp_path
):
    version, index, _ = layout(out)
    verifying = tmp_path / "gnupg"
    verifying.mkdir(mode=0o700)
    subprocess.run(
        [
            "gpg",
            "--batch",
            "--quiet",
            "--homedir",
            str(verifying),
            "--import",
            str(site[0] / "biggest-archive-keyring.pgp"),
        ],
        check=True,
        capture_output=True,
    )
    for tag in (version, "latest"):
        manifest = served_manifest(f"{published}:{tag}", containers)
        assert f"sha256:{hashlib.sha256(manifest).hexdigest()}" == index
        (tmp_path / "manifest.json").write_bytes(manifest)
        folder = site[0] / "signatures" / f"biggest@{index.replace(':', '=')}"
        verified = []
        for signature in sorted(folder.iterdir()):
            manifest = str(tmp_path / "manifest.json")
            verify = ["skopeo", "standalone-verify", manifest, f"{published}:{tag}", keys.signing]
            done = subprocess.run(
                [*verify, str(signature)],
                env=dict(os.environ, GNUPGHOME=str(verifying)),
                capture_output=True,
                check=False,
            )
            verified.append(done.returncode == 0)
        assert any(verified), tag
    subprocess.run(["gpgconf", "--homedir", str(verifying), "--kill", "all"], check=False)


def test_the_readme_steps_require_the_key_and_run_the_image(published, site, containers):
    keyring = shutil.copy(site[0] / "biggest-archive-keyring.pgp", containers)
    ran = container_steps(site[1] + "/", published.rsplit("/", 1)[0], keyring, containers)
    assert ran.returncode == 0 and ran.stdout.splitlines()[-1] == "21", ran.stderr
    with open("/etc/containers/policy.json", encoding="utf-8") as file:
        policy = file.read()
    assert f'"{published}"' in policy and f'"{keyring}"' in policy


def test_podman_runs_each_platforms_image_exactly(out, published, containers):
    version, _, platforms = layout(out)
    assert platforms
    for platform in platforms:
        architecture = next(a for a in settings.architectures().values() if a.platform == platform)
        command = [*PODMAN_RUN, "--platform", platform]
        if architecture.name == settings.native():
            command.append(f"{published}:{version}")
        else:
            # A foreign image's program runs under the machine's qemu-user.
            qemu = f"/usr/bin/{architecture.qemu}-static:/qemu:ro"
            command += ["-v", qemu, "--entrypoint", "/qemu", f"{published}:{version}"]
            command.append("/usr/bin/biggest")
        ran = subprocess.run(command, capture_output=True, check=False)
        assert (ran.returncode, ran.stdout) == (0, b"21\n"), (platform, ran.stderr)


def test_onto_a_full_device_podman_fails_and_biggest_says_so_with_passthrough(
    out, published, containers
):
    image = [
        "--platform",
        settings.architecture(settings.native()).platform,
        f"{published}:{layout(out)[0]}",
    ]
    with open("/dev/full", "wb") as full:
        assert (
            subprocess.run(
                PODMAN_RUN + image, stdout=full, stderr=subprocess.DEVNULL, check=False
            ).returncode
            != 0
        )
        ran = subprocess.run(
            PODMAN_RUN + ["--log-driver=passthrough", *image],
            stdout=full,
            stderr=subprocess.PIPE,
            check=False,
        )
    assert (ran.returncode, ran.stderr) == (1, b"biggest: write error: No space left on device\n")


def sbom_steps(published, site, platform, folder, name="biggest", keyring=None):
    """The README's steps for PLATFORM's SBOM, of the image NAME of the
    registry that PUBLISHED names, trusting the site's keyring or KEYRING,
    run by a shell that goes on after a failure, as one typed in, in a
    folder that mktemp makes in FOLDER. What it said, and its SBOMs."""
    registry = published.rsplit("/", 1)[0]
    steps = readme_steps("### Bills of materials", f"{site[1]}/")
    steps = steps.replace("registry.biggest.invalid/biggest", f"{registry}/{name}")
    keyring = keyring or site[0] / "biggest-archive-keyring.pgp"
    steps = steps.replace("/usr/share/keyrings/biggest-archive-keyring.pgp", str(keyring))
    for command in ("resolve", "discover", "pull"):
        steps = steps.replace(f"oras {command} ", f"oras {command} --plain-http ")
    folder.mkdir()
    ran = subprocess.run(
        ["sh", "-x", "-c", steps.replace("linux/amd64", platform)],
        capture_output=True,
        text=True,
        check=False,
        env=dict(os.environ, TMPDIR=str(folder)),
    )
    return ran, list(folder.glob("*/sbom/*"))


def test_the_readme_steps_pull_each_platforms_sbom_that_the_signed_list_names(
    out, published, site, keys, tmp_path
):
    platforms = layout(out)[2]
    for platform, digest in platforms.items():
        folder = tmp_path / platform.replace("/", "-")
        ran, sboms = sbom_steps(published, site, platform, folder)
        assert ran.returncode == 0, ran.stderr
        (sbom,) = sboms
        subject = json.loads(sbom.read_text(encoding="utf-8"))["metadata"]["component"]
        assert {"alg": "SHA-256", "content": digest.removeprefix("sha256:")} in subject[
            "hashes"
        ], platform


@pytest.fixture(scope="module")
def forged(out, published, site, tmp_path_factory):
    """Attached to the native platform's image, a forged SBOM of the name of
    its own; to that image's copy, biggest-copy, the forged one and another
    platform's own SBOM alone. The native platform's own SBOM."""
    native = settings.architecture(settings.native()).platform
    other = [platform for platform in layout(out)[2] if platform != native][0]
    work = tmp_path_factory.mktemp("forged")
    own = {}
    for platform in (native, other):
        ran, sboms = sbom_steps(published, site, platform, work / platform.replace("/", "-"))
        assert ran.returncode == 0 and len(sboms) == 1, ran.stderr
        own[platform] = sboms[0]
    forgery = work / "forgery" / own[native].name
    forgery.parent.mkdir()
    forgery.write_text(own[native].read_text(encoding="utf-8").replace("biggest", "forged"))
    registry = published.rsplit("/", 1)[0]
    run(
        "skopeo",
        "--insecure-policy",
        "copy",
        "--quiet",
        "--all",
        "--preserve-digests",
        "--remove-signatures",
        f"docker://{published}:latest",
        f"docker://{registry}/copy:latest",
    )
    attach = ["oras", "attach", "--plain-http", "--artifact-type", settings.SBOM_MEDIA_TYPE]
    digest = layout(out)[2][native]
    attached = [("biggest", forgery), ("copy", forgery), ("copy", own[other])]
    for name, file in attached:
        run(*attach, f"{registry}/{name}@{digest}", file.name, cwd=file.parent)
    return native, own[native].read_bytes()


@pytest.mark.parametrize(
    "what,name,keyring,taken",
    [
        ("beside the project's SBOM, a forged one of its name", "biggest", None, True),
        ("a forged SBOM and another platform's, alone", "copy", None, False),
        ("a signed list that the keyring does not verify", "biggest", "other", False),
    ],
)
def test_the_readme_steps_take_the_projects_sbom_of_the_image_or_none(
    published, site, keys, forged, tmp_path, what, name, keyring, taken
):
    if keyring == "other":
        keyring = tmp_path / "other.pgp"
        keyring.write_bytes(keys.gpg("--export", keys.other, text=False))
    ran, sboms = sbom_steps(published, site, forged[0], tmp_path / "steps", name, keyring)
    if taken:
        assert ran.returncode == 0, (what, ran.stderr)
        assert [path.read_bytes() for path in sboms] == [forged[1]], what
    else:
        assert ran.returncode != 0 and not sboms, (what, ran.stderr)


def forge(site, containers, name, *arguments, env=None):
    """skopeo, writing signatures where podman reads them, as one who could
    change both the registry and the site would."""
    forging = containers / "forging.d"
    forging.mkdir(exist_ok=True)
    (forging / "biggest.yaml").write_text(
        f"docker:\n  {name}:\n    lookaside-staging: file://{site[0]}/signatures\n"
    )
    subprocess.run(
        [
            "skopeo",
            "--insecure-policy",
            "--registries.d",
            str(forging),
            "copy",
            "--quiet",
            *arguments,
        ],
        env=env,
        check=True,
        capture_output=True,
    )


def pull_refused(name, message):
    pulled = subprocess.run(
        ["timeout", "120", "podman", "pull", "--quiet", name],
        capture_output=True,
        text=True,
        check=False,
    )
    assert pulled.returncode != 0 and message in pulled.stderr, pulled.stderr


def test_podman_refuses_an_unsigned_image_and_another_keys(out, published, site, keys, containers):
    version = layout(out)[0]
    forge(
        site,
        containers,
        published,
        "--format",
        "v2s2",
        f"oci:{out}/image:{version}",
        f"docker://{published}:unsigned",
    )
    pull_refused(f"{published}:unsigned", "A signature was required, but no signature exists")
    forge(
        site,
        containers,
        published,
        "--sign-by",
        keys.other,
        f"docker://{published}:unsigned",
        f"docker://{published}:other-key",
        env=dict(os.environ, GNUPGHOME=keys.home),
    )
    pull_refused(f"{published}:other-key", "Invalid GPG signature")


def users_sigstore_keys(site, folder):
    """The sigstore keys of the newest keyring package that the site
    serves, extracted into FOLDER: the folder that apt installs."""
    pattern = str(site[0] / "pool" / "**" / "biggest-archive-keyring_*_all.deb")
    packages = glob.glob(pattern, recursive=True)
    newest = max(packages, key=lambda path: int(path.rsplit("_", 2)[1]))
    run("dpkg-deb", "--extract", newest, str(folder))
    return folder / "usr" / "share" / "keyrings" / "biggest-sigstore"


def cosign_verify(reference, key):
    verify = ["cosign", "verify", "--allow-http-registry", "--insecure-ignore-tlog=true"]
    return subprocess.run(
        [*verify, "--key", str(key), reference], capture_output=True, text=True, check=False
    )


def cosign_sign(key, reference):
    sign = ["cosign", "sign", "--yes", "--tlog-upload=false", "--allow-http-registry"]
    run(*sign, "--key", str(key), reference, env=dict(os.environ, COSIGN_PASSWORD=""))


def sigstore_signatures(published, digest):
    """How many signatures the registry holds of DIGEST: the layers of
    cosign's manifest of it, tagged sha256-<digest>.sig."""
    registry, name = published.split("/")
    accept = "Accept: application/vnd.oci.image.manifest.v1+json"
    url = f"http://{registry}/v2/{name}/manifests/{digest.replace(':', '-')}.sig"
    return len(json.loads(run("curl", "-fsS", "-H", accept, url))["layers"])


def test_cosign_verifies_the_index_and_each_image_by_tag_and_digest_with_the_packages_key(
    out, published, site, keys, sigstore, before_latest, tmp_path
):
    version, index, platforms = layout(out)
    (key,) = users_sigstore_keys(site, tmp_path).iterdir()
    assert key.read_bytes() == (sigstore / "first.pub").read_bytes()
    # The same key where users without apt take it, by its list, which the
    # project's key signs.
    served = site[0] / "biggest-sigstore"
    (tmp_path / "project.gpg").write_bytes(keys.gpg("--export", keys.signing, text=False))
    keyring = str(tmp_path / "project.gpg")
    run("gpgv", "--keyring", keyring, "SHA256SUMS.asc", "SHA256SUMS", cwd=served)
    assert run("sha256sum", "--check", "--strict", "SHA256SUMS", cwd=served) == f"{key.name}: OK\n"
    assert (served / key.name).read_bytes() == (sigstore / "first.pub").read_bytes()
    # Signed, and recorded so, before the repository named the image.
    assert before_latest[2].read_text(encoding="utf-8") == f"{key.name}\n"
    references = [f"{published}:{version}", f"{published}:latest", f"{published}@{index}"]
    references += [f"{published}@{digest}" for digest in platforms.values()]
    for reference in references:
        verified = cosign_verify(reference, key)
        assert verified.returncode == 0, (reference, verified.stderr)
        refused = cosign_verify(reference, sigstore / "other.pub")
        assert refused.returncode != 0 and "no matching signatures" in refused.stderr, reference
    # Published twice, signed once.
    assert [sigstore_signatures(published, d) for d in [index, *platforms.values()]] == [1] * (
        len(platforms) + 1
    )


@pytest.mark.parametrize("runs", [True, False], ids=["with-the-packages-keys", "another-key-alone"])
def test_the_readme_steps_for_docker_run_the_index_that_cosign_verified(
    out, published, site, sigstore, tmp_path, runs
):
    # Another's key, which the loop tries before and after the package's keys.
    folder = tmp_path / "keys"
    folder.mkdir()
    shutil.copy(sigstore / "other.pub", folder / "0-other.pub")
    shutil.copy(sigstore / "other.pub", folder / "z-other.pub")
    if runs:
        for key in users_sigstore_keys(site, tmp_path / "package").iterdir():
            shutil.copy(key, folder)
    steps = readme_steps("#### Sigstore signatures, for cosign and Docker", f"{site[1]}/")
    steps = steps.replace("registry.biggest.invalid/biggest", published)
    steps = steps.replace("/usr/share/keyrings/biggest-sigstore", str(folder))
    steps = steps.replace("cosign verify ", "cosign verify --allow-http-registry ")
    # Docker is not here: what it would run is said instead.
    steps = steps.replace("docker run --rm ", "echo ")
    ran = subprocess.run(
        ["sh", "-c", steps],
        capture_output=True,
        text=True,
        check=False,
        env=dict(os.environ, TMPDIR=str(tmp_path)),
    )
    if runs:
        assert (ran.returncode, ran.stdout) == (0, f"{published}@{layout(out)[1]}\n"), ran.stderr
    else:
        assert ran.returncode != 0 and "no key verified the image" in ran.stderr, ran.stderr


@pytest.fixture
def sigstore_policy(published, site, containers, tmp_path):
    """The README's podman steps for sigstore, run with the keyring
    package's keys, but for podman run, which needs Debian 13's podman:
    /etc/containers as they leave it, until the test ends."""
    folder = users_sigstore_keys(site, tmp_path / "package")
    steps = readme_steps("#### Sigstore signatures, for podman 5.3", f"{site[1]}/")
    steps = steps.replace("registry.biggest.invalid/biggest", published)
    steps = steps.replace("/usr/share/keyrings/biggest-sigstore", str(folder))
    assert steps.endswith(f"podman run --rm {published}\n")
    steps = steps.removesuffix(f"podman run --rm {published}\n")
    kept = {}
    for name in ("policy.json", "registries.d/biggest.yaml"):
        path = containers / "etc" / name
        kept[path] = path.read_bytes() if path.exists() else None
    try:
        run("sh", "-e", "-c", steps)
        yield
    finally:
        for path, text in kept.items():
            if text is None:
                path.unlink(missing_ok=True)
            else:
                path.write_bytes(text)


def pulled(debian13, reference, tmp_path):
    """What Debian 13's skopeo says, copying REFERENCE as the policy lets it."""
    folder = tmp_path / reference.rsplit("/", 1)[1].replace(":", "-").replace("@", "-")
    return skopeo13(
        debian13, "copy", "--src-tls-verify=false", f"docker://{reference}", f"dir:{folder}"
    )


def test_the_readme_policy_takes_the_image_signed_and_refuses_copies(
    out, published, containers, sigstore, debian13, sigstore_policy, tmp_path
):
    version = layout(out)[0]
    for tag in (version, "latest"):
        taken = pulled(debian13, f"{published}:{tag}", tmp_path)
        assert taken.returncode == 0, (tag, taken.stderr)
    registry = published.rsplit("/", 1)[0]
    # The native platform's image alone, as another manifest: a digest of
    # its own that no key has signed.
    copy = ["skopeo", "--insecure-policy", "copy", "--quiet"]
    run(
        *copy,
        "--format",
        "v2s2",
        f"oci:{out}/image:{version}",
        f"docker://{published}:unsigned-copy",
    )
    refused = pulled(debian13, f"{published}:unsigned-copy", tmp_path)
    assert refused.returncode != 0 and "A signature was required" in refused.stderr, refused.stderr
    cosign_sign(sigstore / "other.key", f"{published}:unsigned-copy")
    refused = pulled(debian13, f"{published}:unsigned-copy", tmp_path)
    assert (
        refused.returncode != 0 and "cryptographic signature verification failed" in refused.stderr
    ), refused.stderr
    # The project's key signs it as another name; that signature is then
    # copied beside it.
    run(
        *copy,
        "--format",
        "v2s2",
        f"oci:{out}/image:{version}",
        f"docker://{registry}/elsewhere:copy",
    )
    cosign_sign(sigstore / "first.key", f"{registry}/elsewhere:copy")
    manifest = served_manifest(f"{published}:unsigned-copy", containers)
    signature = f"sha256-{hashlib.sha256(manifest).hexdigest()}.sig"
    elsewhere = f"docker://{registry}/elsewhere:{signature}"
    run(*copy, "--preserve-digests", elsewhere, f"docker://{published}:{signature}")
    refused = pulled(debian13, f"{published}:unsigned-copy", tmp_path)
    assert refused.returncode != 0 and "elsewhere" in refused.stderr, refused.stderr


def test_a_newer_build_moves_both_names_and_the_older_image_is_refused_as_latest(
    out, binnmu, published, site, keys, containers, sigstore
):
    version, index, _ = layout(out)
    newer_version, newer_index, _ = layout(binnmu)
    assert newer_version == version and newer_index != index
    signing = keys.env(**sigstore_env(sigstore, "first"))
    run(os.path.join(settings.CI, "publish"), binnmu, str(site[0]), env=signing)
    assert (site[0] / "signatures" / f"biggest@{index.replace(':', '=')}" / "signature-1").exists()
    registry = published.rsplit("/", 1)[0]
    published_newer = publish_image(binnmu, registry, site, keys, containers, sigstore)
    assert published_newer.returncode == 0, published_newer.stderr
    for tag in (version, "latest"):
        manifest = served_manifest(f"{published}:{tag}", containers)
        assert f"sha256:{hashlib.sha256(manifest).hexdigest()}" == newer_index
    run("timeout", "120", "podman", "pull", "--quiet", f"{published}:latest")
    forge(
        site,
        containers,
        published,
        "--all",
        "--preserve-digests",
        f"docker://{published}@{index}",
        f"docker://{published}:latest",
    )
    pull_refused(f"{published}:latest", "A signature was required, but no signature exists")


def test_a_second_sigstore_key_signs_every_served_image_and_the_first_leaves_after_the_overlap(
    out, binnmu, published, site, keys, containers, sigstore, tmp_path
):
    registry = published.rsplit("/", 1)[0]
    # The older build, served as an older version would be: signed by the
    # project's key under a name of its own, and by the first sigstore key.
    older = f"{published}:older"
    signing = ["--sign-by", keys.signing, "--all", "--preserve-digests"]
    gnupg = dict(os.environ, GNUPGHOME=keys.home)
    forge(
        site,
        containers,
        published,
        *signing,
        f"docker://{published}@{layout(out)[1]}",
        f"docker://{older}",
        env=gnupg,
    )
    assert cosign_verify(older, sigstore / "first.pub").returncode == 0
    assert cosign_verify(older, sigstore / "second.pub").returncode != 0
    publish = [os.path.join(settings.CI, "publish"), binnmu, str(site[0])]

    def refused(message, **env):
        done = subprocess.run(
            publish, env=keys.env(**env), capture_output=True, text=True, check=False
        )
        assert done.returncode != 0 and message in done.stderr, done.stderr

    second, both = sigstore_env(sigstore, "second"), sigstore_env(sigstore, "first", "second")
    # publish serves second, stopped before it renames its generation in by
    # a sync that waits; publish-image, meanwhile, waits for publish's lock,
    # takes second then, and is killed as cosign is to sign with it.
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "sync").write_text(
        f"#!/bin/sh\ntouch {tools}/synced\nfor _ in $(seq 600); do [ -e {tools}/go ] && break;"
        ' sleep 0.1; done\nexec /usr/bin/sync "$@"\n'
    )
    (tools / "cosign").write_text(
        f'#!/bin/sh\n[ "$1" = sign ] && case "$*" in *second.key*) touch {tools}/killed;'
        f' kill -9 $PPID; exit 1 ;; esac\nexec {shutil.which("cosign")} "$@"\n'
    )
    for tool in ("sync", "cosign"):
        (tools / tool).chmod(0o755)
    stalled = keys.env(PATH=f"{tools}:{os.environ['PATH']}", **both)
    publishing = subprocess.Popen(publish, env=stalled, stdout=subprocess.DEVNULL)
    for _ in range(1200):
        if (tools / "synced").exists() or publishing.poll() is not None:
            break
        time.sleep(0.25)
    assert (tools / "synced").exists(), "publish did not reach its sync"
    with open(tmp_path / "waiting", "w+", encoding="utf-8") as said:
        waiting = subprocess.Popen(
            [os.path.join(settings.CI, "publish-image"), binnmu, registry, str(site[0])],
            env={**stalled, "CONTAINERS_REGISTRIES_CONF": str(containers / "registries.conf")},
            stdout=subprocess.DEVNULL,
            stderr=said,
        )
        for _ in range(240):
            if "another publish" in (tmp_path / "waiting").read_text(encoding="utf-8"):
                break
            time.sleep(0.25)
        (tools / "go").touch()
        assert publishing.wait(timeout=300) == 0
        assert waiting.wait(timeout=300) == -9 and (tools / "killed").exists(), said.read()
    # Killed before second signed what is served: it may not retire first.
    refused("has signed every image served", BIGGEST_KEY_OVERLAP_DAYS="0", **second)
    moved = publish_image(binnmu, registry, site, keys, containers, sigstore, **both)
    assert moved.returncode == 0, moved.stderr
    refused("may leave the served keyring on", **second)
    refused("has signed every image served", BIGGEST_KEY_OVERLAP_DAYS="0")
    run(*publish, env=keys.env(BIGGEST_KEY_OVERLAP_DAYS="0", **second))
    (key,) = users_sigstore_keys(site, tmp_path).iterdir()
    assert key.read_bytes() == (sigstore / "second.pub").read_bytes()
    # What publish-image pushed and the project's key named, by tag and digest.
    served = [f"{published}:{layout(out)[0]}", f"{published}:latest", older]
    for build in (out, binnmu):
        _, index, platforms = layout(build)
        served += [f"{published}@{digest}" for digest in [index, *platforms.values()]]
    for reference in served:
        verified = cosign_verify(reference, key)
        assert verified.returncode == 0, (reference, verified.stderr)
    # signatures/ has a folder of the copy that another's key named.
    assert cosign_verify(f"{published}:other-key", key).returncode != 0
