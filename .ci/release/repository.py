"""publish: the signed apt repository, a new generation at a time
(HACKING.md, "Publishing")."""

import fcntl
import filecmp
import glob
import itertools
import json
import os
import re
import shutil
import sys
import tempfile

from debian.debian_support import Version

from . import keys, processes, settings
from .processes import Refused, run, say
from .verify import Judge, paragraphs, sha256, verify

PROGRAM = "publish"


def lock(generations, program):
    """Holds REPO's lock, waiting for another publish that holds it."""
    held = open(os.path.join(generations, "lock"), "a")  # pylint: disable=consider-using-with
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        repo = generations.removesuffix(".generations")
        print(
            f"{program}: another publish of {repo} is running; waiting for it to end",
            file=sys.stderr,
            flush=True,
        )
        fcntl.flock(held, fcntl.LOCK_EX)
    return held


def served_releases(out, repo):
    """(codename, number, architectures) of each release that OUT or REPO
    has, the number None for a release without one; a release that has
    left .ci/releases is still served, and so is an architecture that has
    left a release."""
    served = {}
    for path in sorted(glob.glob(os.path.join(repo, "dists", "*", "Release"))):
        if "-debug/" not in path:
            served[os.path.basename(os.path.dirname(path))] = paragraphs(path)[0]
    found = []
    for release in settings.releases():
        fields = served.pop(release.codename, {})
        if fields or glob.glob(os.path.join(out, release.codename, "biggest_*.deb")):
            architectures = set(release.architectures)
            architectures |= set(fields.get("Architectures", "").split()) - {"source"}
            found.append((release.codename, release.number, sorted(architectures)))
    for codename, fields in served.items():
        found.append((codename, fields.get("Version"), fields["Architectures"].split()))
    return found


def pool_files(out, repo, suite, keyring_files):
    """The pool files of SUITE: those that REPO serves, then those of OUT,
    and the new keyring package's KEYRING_FILES, if any."""
    dists = os.path.join(repo, "dists", suite)
    files = []
    for packages in glob.glob(os.path.join(dists, "main", "binary-*", "Packages")):
        files += [os.path.join(repo, package["Filename"]) for package in paragraphs(packages)]
    for source in paragraphs(os.path.join(dists, "main", "source", "Sources")):
        for name in re.findall(r"\S+\.dsc$", source["Files"], re.MULTILINE):
            files.append(os.path.join(repo, source["Directory"], name))
    codename = suite.removesuffix("-debug")
    if suite.endswith("-debug"):
        return files + sorted(glob.glob(os.path.join(out, codename, "biggest-dbgsym_*.deb")))
    added = glob.glob(os.path.join(out, codename, "biggest_*.deb"))
    added += glob.glob(os.path.join(out, codename, "*.dsc"))
    files += sorted(added)
    names = [os.path.basename(file) for file in files]
    return files + [file for file in keyring_files if os.path.basename(file) not in names]


def check_new(out, repo, releases):
    """Whether OUT adds a file to REPO; refuses an older version and a file
    published with other bytes."""
    new = False
    for codename, _, _ in releases:
        published = []
        indexes = os.path.join(repo, "dists", codename, "main", "binary-*", "Packages")
        for packages in glob.glob(indexes):
            for package in paragraphs(packages):
                if package["Package"] != keys.KEYRING_PACKAGE:
                    published.append(Version(package["Version"]))
        added = glob.glob(os.path.join(out, codename, "*.deb"))
        added += glob.glob(os.path.join(out, codename, "*.dsc"))
        for path in sorted(added):
            name = os.path.basename(path)
            if path.endswith(".deb"):
                version = Version(processes.output(["dpkg-deb", "--field", path, "Version"]))
                newer = [str(v) for v in published if version < v]
                if newer:
                    raise Refused(
                        f"{name}: {version} is older than {newer[0]}, which"
                        f" {repo}/dists/{codename} has"
                    )
            there = glob.glob(os.path.join(repo, "pool", "**", name), recursive=True)
            if not there:
                new = True
            elif not filecmp.cmp(path, there[0], shallow=False):
                raise Refused(f"{name} is published already, with other bytes: {there[0]}")
    for folder, paths in beside(out).items():
        for path in paths:
            there = os.path.join(repo, folder, os.path.basename(path))
            if not os.path.exists(there):
                new = True
            elif not filecmp.cmp(path, there, shallow=False):
                raise Refused(f"{os.path.basename(path)} is published already, with other bytes")
    return new


def beside(out):
    """What OUT adds to each folder beside the suites with signed sums:
    tarballs, and SBOMs."""
    tarballs = glob.glob(os.path.join(out, "portable", "biggest-*.tar.xz*"))
    sboms = glob.glob(f"{out}/*/biggest_*.deb.cdx.json")
    sboms += glob.glob(f"{out}/sbom/biggest-*.cdx.json")
    return {"portable": tarballs, "sbom": sboms}


def make_generation(out, repo, current, releases, staging, signing, keyrings, package, new_keyring):
    """The next generation, in STAGING/tree, signed by each of SIGNING,
    serving KEYRINGS, the keyring and the sigstore keys, and in each
    release's suite their keyring package: PACKAGE, the served one
    (keys.served_keyring_package()), or when NEW_KEYRING a new one."""
    keyring, sigstore = keyrings
    tree = os.path.join(staging, "tree")
    config = os.path.join(staging, "aptly.conf")
    endpoint = {"next": {"rootDir": tree, "linkMethod": "copy"}}
    with open(config, "w", encoding="utf-8") as file:
        json.dump(
            {
                "rootDir": os.path.join(staging, "aptly"),
                "gpgProvider": "gpg2",
                "skipContentsPublishing": True,
                "skipBz2Publishing": True,
                "FileSystemPublishEndpoints": endpoint,
            },
            file,
        )

    def aptly(*arguments):
        return processes.output(["aptly", f"-config={config}", *arguments])

    users = [f"--local-user={key}" for key in signing]

    def sign(*arguments):
        run(["gpg", "--batch", "--yes", *users, "--digest-algo", "SHA512", *arguments])

    def sign_sums(folder):
        sums = os.path.join(folder, "SHA256SUMS")
        listed = sorted(os.listdir(folder))
        with open(sums, "w", encoding="utf-8") as file:
            for name in listed:
                file.write(f"{sha256(os.path.join(folder, name))}  {name}\n")
        sign("--armor", "--detach-sign", "--output", os.path.join(folder, "SHA256SUMS.asc"), sums)

    keyring_files = package[1]
    if new_keyring:
        keyring_files = keys.keyring_package(package, keyring, sigstore, staging)
    for codename, number, architectures in releases:
        for suite in (codename, f"{codename}-debug"):
            files = pool_files(out, repo, suite, keyring_files)
            if not files:
                continue
            repository = f"biggest-{suite}"
            aptly("repo", "create", f"-distribution={suite}", "-component=main", repository)
            aptly("repo", "add", "-remove-files=false", repository, *files)
            listed = list(architectures)
            if not suite.endswith("-debug"):
                listed.append("source")
            options = ["-skip-signing", "-acquire-by-hash", f"-architectures={','.join(listed)}"]
            options += ["-origin=biggest", "-label=biggest"]
            aptly("publish", "repo", *options, repository, "filesystem:next:.")
            # aptly writes no Version, so the Release files are signed here;
            # a release without a number has none, as Debian's unstable.
            release = os.path.join(tree, "dists", suite, "Release")
            if number is not None:
                with open(release, encoding="utf-8") as file:
                    text = file.read()
                numbered = rf"\1Version: {number}\n"
                text = re.sub(r"^(Codename: .*\n)", numbered, text, count=1, flags=re.MULTILINE)
                with open(release, "w", encoding="utf-8") as file:
                    file.write(text)
            inline = os.path.join(os.path.dirname(release), "InRelease")
            sign("--clearsign", "--output", inline, release)
            sign("--armor", "--detach-sign", "--output", release + ".gpg", release)
            count = aptly("repo", "show", "-with-packages", repository).count("\n  ")
            say(PROGRAM, f"dists/{suite}: {count} packages")
    # aptly's own links in by-hash name the folder it published in.
    for link in glob.glob(os.path.join(tree, "dists", "**", "by-hash", "**"), recursive=True):
        if os.path.islink(link):
            os.unlink(link)
    with open(os.path.join(tree, keys.KEYRING), "wb") as file:
        file.write(keyring)
    os.link(os.path.join(tree, keys.KEYRING), os.path.join(tree, keys.OLD_KEYRING))
    if sigstore:
        keys.write_sigstore(os.path.join(tree, keys.SIGSTORE), sigstore)
        sign_sums(os.path.join(tree, keys.SIGSTORE))
    if current:
        carry_over(current, tree)
        held = keys.served_keyring(current)
        if set(keys.fingerprints("--show-keys", held)) != set(signing):
            resign(os.path.join(tree, "signatures"), held, signing, staging)
    for name, paths in beside(out).items():
        served = glob.glob(os.path.join(repo, name, "biggest*"))
        if not served + paths:
            continue
        folder = os.path.join(tree, name)
        os.makedirs(folder)
        for path in served:
            os.link(path, os.path.join(folder, os.path.basename(path)))
        for path in paths:
            target = os.path.join(folder, os.path.basename(path))
            if not os.path.exists(target):
                shutil.copy(path, target)
        sign_sums(folder)
        say(PROGRAM, f"{name}: {len(os.listdir(folder)) - 2} files")
    return tree


def carry_over(current, tree):
    """What the generation CURRENT serves that the next, TREE, keeps: the
    image's signatures, and the by-hash indexes that its Release files
    name, for an apt that read them before the move."""
    if os.path.isdir(os.path.join(current, "signatures")):
        signatures = os.path.join(current, "signatures")
        shutil.copytree(signatures, os.path.join(tree, "signatures"), copy_function=os.link)
    by_hash = os.path.join(current, "dists", "**", "by-hash", "*", "*")
    for path in glob.glob(by_hash, recursive=True):
        relative = os.path.relpath(path, current)
        suite = relative.split("/")[1]
        with open(os.path.join(current, "dists", suite, "Release"), encoding="utf-8") as release:
            named = f" {os.path.basename(path)} " in release.read()
        if named and not os.path.exists(os.path.join(tree, relative)):
            os.makedirs(os.path.dirname(os.path.join(tree, relative)), exist_ok=True)
            os.link(path, os.path.join(tree, relative))


def named(image, users, payloads):
    """The names that a key of the keyring USERS gives the image of the
    signatures/ folder IMAGE, each with its payload, written into PAYLOADS."""
    digest = os.path.basename(image).removeprefix("biggest@").replace("=", ":")
    names = {}
    for signature in sorted(glob.glob(os.path.join(image, "signature-*"))):
        payload = os.path.join(payloads, f"{len(os.listdir(payloads))}")
        gpgv = ["gpgv", "--quiet", "--keyring", users, "--output", payload, signature]
        if run(gpgv, check=False, quiet=True) != 0:
            continue
        with open(payload, encoding="utf-8") as file:
            critical = json.load(file).get("critical", {})
        if critical.get("image", {}).get("docker-manifest-digest") == digest:
            names.setdefault(critical.get("identity", {}).get("docker-reference"), payload)
    return names


def resign(folder, users, signing, staging):
    """The image's signatures in FOLDER, as the signing keys change: each
    name that a key of USERS, the keyring that users hold, gave the image
    of its folder is given again by each of SIGNING, and by no other key."""
    payloads = tempfile.mkdtemp(dir=staging)
    for image in sorted(glob.glob(os.path.join(folder, "biggest@*"))):
        names = named(image, users, payloads)
        # Its files are the served generation's too.
        shutil.rmtree(image)
        os.makedirs(image)
        signatures = itertools.count(1)
        for payload in names.values():
            for key in signing:
                output = os.path.join(image, f"signature-{next(signatures)}")
                gpg = ["gpg", "--batch", "--local-user", key, "--digest-algo", "SHA512", "--sign"]
                run([*gpg, "--output", output, payload])


def current_generation(repo, generations):
    """The generation that REPO links to, or None where there is no REPO."""
    if os.path.islink(repo):
        current = os.path.join(generations, os.path.basename(os.readlink(repo)))
        if not os.path.isdir(current):
            raise Refused(
                f"{repo} links to {os.readlink(repo)}, which is not a generation in {generations}"
            )
        return current
    if os.path.exists(repo):
        raise Refused(
            f"{repo} is not the link to a generation that publish keeps; see HACKING.md,"
            ' "Publishing"'
        )
    return None


def check_generation(tree, current, judges):
    """Refuses the new generation TREE unless it verifies by JUDGES with its
    own keyring, each of whose keys signs each file, and, unless all its
    keys have lapsed, with the keyring that users of CURRENT hold."""
    faults, checked = verify(tree, os.path.join(tree, keys.KEYRING), judges, every=True)
    users = keys.served_keyring(current) if current else None
    if users and keys.lapsed(users):
        lapsed = f"every key of {users}, which users hold, has expired"
        say(PROGRAM, f"{lapsed}: they must fetch the keyring again")
    elif users:
        for fault in verify(tree, users, judges)[0]:
            faults.append(f"with {users}, which users hold: {fault}")
    if faults:
        raise Refused("the new generation does not verify: " + "; ".join(faults))
    say("verify-repo", f"{tree}: {checked}")


def publish(cleanups, out, repo):
    generations = repo + ".generations"
    signing = keys.signing_keys(keys.served_keyring(repo))
    sigstore = keys.sigstore_keys()
    work = processes.work_folder(cleanups, PROGRAM)
    listed = [os.path.join(out, release.codename) for release in settings.releases()]
    if not any(glob.glob(os.path.join(folder, "biggest_*.deb")) for folder in listed):
        raise Refused(f"{out} holds no packages of a release that .ci/releases lists")
    os.makedirs(generations, exist_ok=True)
    held = lock(generations, PROGRAM)
    # What a publish that was killed left unfinished.
    leftovers = glob.glob(os.path.join(generations, ".next.*"))
    leftovers += glob.glob(os.path.join(generations, ".link"))
    for leftover in leftovers:
        if os.path.isdir(leftover) and not os.path.islink(leftover):
            shutil.rmtree(leftover)
        else:
            os.remove(leftover)
    current = current_generation(repo, generations)
    keyring = keys.exported(signing)
    releases = served_releases(out, repo)
    package = keys.served_keyring_package(repo)
    served_keys = keys.fingerprints("--show-keys", keys.served_keyring(repo))
    keys.check_overlap(served_keys, signing, package[1], work)
    keys.check_sigstore_retired(repo, sigstore)
    keys.check_overlap(keys.served_sigstore(repo), list(sigstore), package[1], work)
    served = b""
    if current:
        with open(keys.served_keyring(current), "rb") as file:
            served = file.read()
    new_keyring = served != keyring or keys.served_sigstore(repo) != sigstore
    new_keyring = new_keyring or not package[1] or not keys.dated(package[1], work)
    if not check_new(out, repo, releases) and not new_keyring:
        say(PROGRAM, f"{repo} has every file of {out} already; nothing changes")
        return
    judges = [Judge(release, work) for release in settings.releases()]
    keyrings = (keyring, sigstore)
    staging = tempfile.mkdtemp(prefix=".next.", dir=generations)
    try:
        tree = make_generation(
            out, repo, current, releases, staging, signing, keyrings, package, new_keyring
        )
        check_generation(tree, current, judges)
        numbers = [int(name) for name in os.listdir(generations) if name.isdigit()]
        generation = str(max(numbers, default=0) + 1)
        run(["sync", "--file-system", tree])
        # Renamed by mv, each in one step.
        run(["mv", "-T", tree, os.path.join(generations, generation)])
        link = os.path.join(generations, ".link")
        os.symlink(f"{os.path.basename(generations)}/{generation}", link)
        run(["mv", "-T", link, repo])
    except (processes.Failed, processes.Stopped) as failure:
        print(f"{PROGRAM}: {failure}", file=sys.stderr)
        raise processes.Failed(f"stopped before {repo} changed; it is as it was") from None
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    for old in os.listdir(generations):
        if old not in (generation, os.path.basename(current or ""), "lock", keys.SIGNED_BY):
            shutil.rmtree(os.path.join(generations, old))
    held.close()
    kept = f" (the one before, {os.path.basename(current)}, is kept)" if current else ""
    say(PROGRAM, f"{out} is published in {repo}, as generation {generation}{kept}")


def main(arguments):
    parser = processes.parser(
        ".ci/publish",
        "adds the release OUT to the signed apt repository REPO, a new generation at a time",
        OUT=processes.folder,
        REPO=str,
    )
    options = parser.parse_args(arguments)
    out = os.path.abspath(options.out)
    repo = os.path.abspath(options.repo)
    tools = ("aptly", "gpg", "gpgv", "dpkg-deb", "dpkg-buildpackage", "dh", "git", "mmdebstrap")
    processes.need(PROGRAM, tools, "aptly, gpg, gpgv, dpkg, dpkg-dev, debhelper, git, mmdebstrap")
    if os.environ.get("BIGGEST_SIGSTORE_KEY"):
        processes.need(PROGRAM, ("cosign",), "cosign (from Debian 13)")
    processes.main(PROGRAM, lambda cleanups: publish(cleanups, out, repo))
