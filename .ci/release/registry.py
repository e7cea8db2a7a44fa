"""publish-image: the image pushed to a registry, its names signed into the
apt repository's signatures/ (HACKING.md, "Publishing")."""

import glob
import json
import os
import pathlib
import re
import shutil
import subprocess
import tomllib

from . import keys, processes, repository, settings
from .processes import run, say

PROGRAM = "publish-image"


def layout(image):
    """The version that names the index; the digests of the index and of
    each image's manifest; those of the SBOMs that refer to them."""
    with open(os.path.join(image, "index.json"), encoding="utf-8") as file:
        entries = json.load(file)["manifests"]
    named = [e for e in entries if "org.opencontainers.image.ref.name" in e.get("annotations", {})]
    entry = named[0]
    with open(os.path.join(image, "blobs", *entry["digest"].split(":")), encoding="utf-8") as file:
        index = json.load(file)
    version = entry["annotations"]["org.opencontainers.image.ref.name"]
    digests = [entry["digest"]] + [manifest["digest"] for manifest in index["manifests"]]
    sboms = [e["digest"] for e in entries if e.get("artifactType") == settings.SBOM_MEDIA_TYPE]
    return version, digests, sboms


def set_signatures(folder, signatures):
    """FOLDER's signatures are SIGNATURES, signature-1 on, each renamed into
    place; those after them go, and the folder when it is empty."""
    os.makedirs(folder, exist_ok=True)
    for number, signature in enumerate(signatures, 1):
        new = os.path.join(folder, f".signature-{number}.new")
        shutil.copy(signature, new)
        os.rename(new, os.path.join(folder, f"signature-{number}"))
    number = len(signatures) + 1
    while os.path.exists(os.path.join(folder, f"signature-{number}")):
        os.remove(os.path.join(folder, f"signature-{number}"))
        number += 1
    if not os.listdir(folder):
        os.rmdir(folder)


def identity(signature):
    """The image name that a signature gives."""
    gpg = ["gpg", "--batch", "--quiet", "--decrypt", signature]
    decrypted = subprocess.run(gpg, capture_output=True, check=False).stdout
    try:
        return json.loads(decrypted)["critical"]["identity"]["docker-reference"]
    except (ValueError, KeyError):
        return None


def plain_http(registry):
    """Whether the file that CONTAINERS_REGISTRIES_CONF names says that
    REGISTRY is plain HTTP."""
    conf = os.environ.get("CONTAINERS_REGISTRIES_CONF")
    if not conf:
        return False
    listed = tomllib.loads(pathlib.Path(conf).read_text(encoding="utf-8")).get("registry", [])
    return any(r.get("location") == registry and r.get("insecure") for r in listed)


def publish_image(cleanups, image, registry, repo):
    keyring = keys.served_keyring(repo)
    if not os.path.isfile(keyring) or not os.path.isdir(repo + ".generations"):
        raise processes.Refused(
            f"{repo} is not an apt repository that .ci/publish keeps: publish the release there"
            " first"
        )
    # Under publish's lock: REPO's keys hold until the end, and latest moves
    # only once REPO holds the signatures that give it to the new image.
    held = repository.lock(repo + ".generations", PROGRAM)
    signing = keys.signing_keys(keyring, every=True)
    sigstore = keys.sigstore_keys()
    served_keys = keys.served_sigstore(repo)
    if sigstore.keys() - served_keys.keys() or (served_keys and not sigstore):
        raise processes.Refused(
            f"BIGGEST_SIGSTORE_KEY names {' '.join(sigstore) or 'no key'}, where users verify with"
            f" those of {repo}/{keys.SIGSTORE}: {' '.join(served_keys) or 'none'}; publish first"
        )
    version, digests, sboms = layout(image)
    name = f"{registry}/biggest"
    work = processes.work_folder(cleanups, PROGRAM)
    staged = os.path.join(work, "signatures")
    os.makedirs(os.path.join(work, "registries.d"))
    lookaside = f"    lookaside: file://{staged}\n    lookaside-staging: file://{staged}\n"
    with open(os.path.join(work, "registries.d", "biggest.yaml"), "w", encoding="utf-8") as file:
        file.write(f"docker:\n  {name}:\n{lookaside}")
    signed = [{"type": "signedBy", "keyType": "GPGKeys", "keyPath": keyring}]
    transports = {"oci": {"": [{"type": "insecureAcceptAnything"}]}, "docker": {name: signed}}
    with open(os.path.join(work, "policy.json"), "w", encoding="utf-8") as file:
        json.dump({"default": [{"type": "reject"}], "transports": transports}, file)
    policy = ["--policy", os.path.join(work, "policy.json")]
    skopeo = ["skopeo", *policy, "--registries.d", os.path.join(work, "registries.d")]
    copy = [*skopeo, "copy", "--quiet", "--all", "--preserve-digests"]
    if os.environ.get("CONTAINERS_REGISTRIES_CONF"):
        copy += ["--registries-conf", os.environ["CONTAINERS_REGISTRIES_CONF"]]
    # The SBOMs first, referrers that wait for their images; oras, which
    # reads no registries.conf, is told HTTP.
    oras = ["oras", "cp", "--no-tty", "--from-oci-layout"]
    if plain_http(registry):
        oras.append("--to-plain-http")
    for sbom_digest in sboms:
        run([*oras, f"{image}@{sbom_digest}", f"{name}@{sbom_digest}"], capture=True)
    pushed = [f"oci:{image}:{version}", f"docker://{name}:{version}"]
    run([*copy, "--sign-by", signing[0], *pushed])
    signatures = os.path.join(repo, "signatures")
    # Every image that REPO's keys give a name, signed in this registry by
    # each sigstore key, which signs a digest once: one that the registry
    # lacks, another registry's, fails.
    served = set(digests)
    os.makedirs(os.path.join(work, "payloads"))
    for named in glob.glob(os.path.join(signatures, "biggest@*")):
        if repository.named(named, keyring, os.path.join(work, "payloads")):
            served.add(os.path.basename(named).removeprefix("biggest@").replace("=", ":"))
    references = [f"{name}@{digest}" for digest in sorted(served)]
    cosign = ["cosign", "sign", "--yes", "--tlog-upload=false"]
    if plain_http(registry):
        cosign.append("--allow-http-registry")
    for key in os.environ.get("BIGGEST_SIGSTORE_KEY", "").split():
        run([*cosign, "--key", key, *references], capture=True)
    # Before signatures/ names the new image: what it will serve is signed.
    with open(f"{repo}.generations/.next.signed-by", "w", encoding="utf-8") as file:
        file.write("".join(f"{key}\n" for key in sorted(sigstore)))
    os.rename(file.name, os.path.join(f"{repo}.generations", keys.SIGNED_BY))
    folders = {digest: f"biggest@{digest.replace(':', '=')}" for digest in digests}
    # Each name of each manifest, signed by each key: skopeo signed the first.
    names = [(version, key) for key in signing[1:]] + [("latest", key) for key in signing]
    for digest, folder in folders.items():
        if not os.path.exists(os.path.join(staged, folder, "signature-1")):
            raise processes.Failed(f"skopeo did not sign {digest}")
        manifest = os.path.join(image, "blobs", *digest.split(":"))
        for number, (tag, key) in enumerate(names, 2):
            output = ["--output", os.path.join(staged, folder, f"signature-{number}")]
            run([*skopeo, "standalone-sign", manifest, f"{name}:{tag}", key, *output])
    for folder in folders.values():
        made = [os.path.join(staged, folder, f"signature-{n}") for n in range(1, len(names) + 2)]
        set_signatures(os.path.join(signatures, folder), made)
    run([*copy, "--remove-signatures", f"docker://{name}:{version}", f"docker://{name}:latest"])
    removed = 0
    for folder in sorted(os.listdir(signatures)):
        if folder in folders.values() or not folder.startswith("biggest@"):
            continue
        present = os.listdir(os.path.join(signatures, folder))
        present = [file for file in present if re.fullmatch(r"signature-\d+", file)]
        present.sort(key=lambda file: int(file.split("-")[1]))
        kept = []
        for signature in present:
            path = os.path.join(signatures, folder, signature)
            if identity(path) not in (f"{name}:{version}", f"{name}:latest"):
                kept.append(path)
        if len(kept) < len(present):
            removed += len(present) - len(kept)
            copies = os.path.join(work, "kept", folder)
            os.makedirs(copies)
            set_signatures(os.path.join(signatures, folder), [shutil.copy(p, copies) for p in kept])
    held.close()
    images = len(digests) - 1
    say(
        PROGRAM,
        f"{name}:{version} and {name}:latest are {digests[0]}; the index and its {images}"
        f" image{'' if images == 1 else 's'} are signed as both, by {len(signing)}"
        f" key{'' if len(signing) == 1 else 's'}, in {signatures}; the {len(references)}"
        f" served, by {len(sigstore)} sigstore keys in the registry",
    )
    if removed:
        say(PROGRAM, f"removed {removed} signatures that gave those names to other images")


def main(arguments):
    parser = processes.parser(
        ".ci/publish-image",
        "pushes OUT/image to REGISTRY, host or host:port, as biggest:VERSION and"
        " biggest:latest, signed into the apt repository REPO",
        OUT=processes.folder,
        REGISTRY=str,
        REPO=processes.folder,
    )
    options = parser.parse_args(arguments)
    # Container tools take a name's first part for a registry only so;
    # else they put docker.io before it.
    if not re.fullmatch(r"(?=.*[.:]|localhost$)[A-Za-z0-9.-]+(:[0-9]+)?", options.registry):
        parser.error(
            "REGISTRY is host or host:port, with a dot or a port, or localhost;"
            f' not "{options.registry}"'
        )
    image = os.path.abspath(os.path.join(options.out, "image"))
    if not os.path.isfile(os.path.join(image, "index.json")):
        parser.error(f"{options.out}/image is not an image layout that .ci/build-release wrote")
    tools = ("skopeo", "gpg", "gpgv", "oras", "cosign")
    processes.need(PROGRAM, tools, "skopeo, gpg, gpgv, oras and cosign (from Debian 13)")
    repo = os.path.abspath(options.repo)

    def body(cleanups):
        publish_image(cleanups, image, options.registry, repo)

    processes.main(PROGRAM, body)
