"""verify-repo: an apt repository tree checked as the apt of each release
in .ci/releases and a user of its tarballs would, trusting one keyring
(HACKING.md, "Publishing")."""

import glob
import hashlib
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from debian import deb822

from . import keys, processes, roots, settings


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def paragraphs(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as file:
        return list(deb822.Deb822.iter_paragraphs(file))


class Judge:
    """How apt of a release judges a signature: with the gpgv, or the sqv
    and its policy, that come with it, run from a root of its apt
    (roots.apt_of) by that root's own dynamic loader."""

    def __init__(self, release, work):
        self.release = release
        root = roots.apt_of(release, work)
        self.sqv = os.path.exists(os.path.join(root, "usr", "bin", "sqv"))
        loaders = glob.glob(f"{root}/lib/*/ld*.so.[0-9]")
        loaders += glob.glob(f"{root}/usr/lib/*/ld*.so.[0-9]")
        triplet = os.path.basename(os.path.dirname(loaders[0]))
        libraries = f"{root}/lib/{triplet}:{root}/usr/lib/{triplet}"
        program = os.path.join(root, "usr", "bin", "sqv" if self.sqv else "gpgv")
        self.command = [loaders[0], "--library-path", libraries, program]
        policy = f"{root}/usr/share/apt/default-sequoia.config"
        self.env = dict(os.environ, SEQUOIA_CRYPTO_POLICY=policy)

    def refusal(self, keyring, signature, signed, day, inline=False, count=1):
        """Why this apt refuses SIGNATURE, by COUNT keys of KEYRING, of the
        file SIGNED (with INLINE, of its text inline) as of DAY, which moves
        sqv's policy alone: nothing when it takes it."""
        with tempfile.TemporaryDirectory() as work:
            text = os.path.join(work, "text")
            if self.sqv:
                command = [*self.command, "--keyring", keyring, "--signatures", str(count)]
                command += ["--policy-as-of", day]
                if inline:
                    command += ["--cleartext", "--output", text, signature]
                else:
                    command += ["--signature-file", signature, signed]
            else:
                command = [*self.command, "--status-fd", "1", "--keyring", keyring]
                if inline:
                    command += ["--output", text, signature]
                else:
                    command += [signature, signed]
            checked = subprocess.run(command, capture_output=True, text=True, env=self.env)
            # gpgv, like apt, takes COUNT good signatures and no bad one.
            goods = checked.stdout.count("[GNUPG:] GOODSIG ")
            good = goods >= count and "[GNUPG:] BADSIG " not in checked.stdout
            if self.sqv:
                good = checked.returncode == 0
            said = " ".join(checked.stderr.split()) or "refused"
            if not good:
                return f"not signed by each of its {count} keys: {said}" if count > 1 else said
            if inline:
                made = pathlib.Path(text).read_bytes()
                wanted = pathlib.Path(signed).read_bytes()
                # sqv leaves out the last line's end, which cleartext does not sign.
                if made not in (wanted, wanted.removesuffix(b"\n")):
                    return f"it does not sign the text of {os.path.basename(signed)}"
        return ""


def judged(judges, keyring, what, signature, signed, inline=False, every=False):
    """The faults that each judge finds in SIGNATURE, by a key of KEYRING
    (with EVERY, by each): as of today, and as of the day each key and
    signing subkey expires, or a year ahead for one that does not."""
    now = time.time()
    records = keys.listed("--show-keys", keyring)
    count = 1
    if every:
        count = max(len([fields for fields in records if fields[0] == "pub"]), 1)
    days = [now]
    for fields in records:
        if fields[0] == "pub" or (fields[0] == "sub" and "s" in fields[11]):
            days.append(int(fields[6]) if fields[6] else now + 365 * 86400)
    dates = sorted({keys.day(day) for day in days})
    faults = []
    for judge in judges:
        judged_on = dates if judge.sqv else [keys.day(now)]
        for day in judged_on:
            said = judge.refusal(keyring, signature, signed, day, inline, count)
            if said:
                name = f"{judge.release.codename}'s apt"
                faults.append(f"{what}: {name} refuses it, by {keyring}, as of {day}: {said}")
                break
    return faults


def indexed(tree, dists, sums):
    """Into SUMS, the SHA256 of each file that the suite DISTS of TREE
    names, by its path in TREE: its indexes, by name and by hash, and
    their files."""
    release = paragraphs(os.path.join(tree, dists, "Release"))[0]
    for entry in release["SHA256"].strip().splitlines():
        digest, _, path = entry.split()
        sums[f"{dists}/{path}"] = digest
        if release.get("Acquire-By-Hash") == "yes":
            sums[f"{dists}/{os.path.dirname(path)}/by-hash/SHA256/{digest}"] = digest
    for packages in glob.glob(os.path.join(tree, dists, "main", "binary-*", "Packages")):
        for package in paragraphs(packages):
            name = package["Filename"]
            sums[name] = package["SHA256"]
    for source in paragraphs(os.path.join(tree, dists, "main", "source", "Sources")):
        for entry in source["Checksums-Sha256"].strip().splitlines():
            digest, _, name = entry.split()
            sums[f"{source['Directory']}/{name}"] = digest


def signed_suite(tree, dists, keyring, judges, every):
    """The faults of the signatures of the suite DISTS of TREE."""
    release = os.path.join(tree, dists, "Release")
    inline = os.path.join(tree, dists, "InRelease")
    what = f"{dists}/InRelease"
    faults = judged(judges, keyring, what, inline, release, inline=True, every=every)
    what = f"{dists}/Release.gpg"
    return faults + judged(judges, keyring, what, f"{release}.gpg", release, every=every)


def signed_sums(tree, name, keyring, judges, every):
    """The faults of the folder NAME of TREE and its signed SHA256SUMS, and
    how many files it lists."""
    folder = os.path.join(tree, name)
    sums = os.path.join(folder, "SHA256SUMS")
    what = f"{name}/SHA256SUMS.asc"
    faults = judged(judges, keyring, what, f"{sums}.asc", sums, every=every)
    if faults:
        return faults, 0
    with open(sums, encoding="utf-8") as lines:
        listed = [line.split() for line in lines]
    for digest, file in listed:
        path = os.path.join(folder, file)
        if not os.path.isfile(path) or sha256(path) != digest:
            faults.append(f"{name}/SHA256SUMS does not verify: {file}")
    return faults, len(listed)


def verify(tree, keyring, judges, every=False):
    """The faults that verify-repo finds in TREE, by JUDGES, and what it
    checked; with EVERY, each key of KEYRING must sign each file."""
    keyring = os.path.realpath(keyring)
    faults = []
    sums = {}
    suites = []
    if os.path.isdir(os.path.join(tree, "dists")):
        suites = sorted(os.listdir(os.path.join(tree, "dists")))
    for suite in suites:
        dists = f"dists/{suite}"
        faults += signed_suite(tree, dists, keyring, judges, every)
        try:
            indexed(tree, dists, sums)
        except (IndexError, KeyError, ValueError) as fault:
            faults.append(
                f"{dists}: its Release file, or an index it names, is missing or not what apt"
                f" reads ({fault!r})"
            )
    if not suites:
        faults.append("has no suite in dists/")
    for path, digest in sorted(sums.items()):
        there = os.path.join(tree, path)
        if not os.path.isfile(there) or sha256(there) != digest:
            faults.append(f"{path}: missing, or not the file that its index names")
    files = 0
    for name in ("portable", "sbom", keys.SIGSTORE):
        if os.path.isdir(os.path.join(tree, name)):
            found, listed = signed_sums(tree, name, keyring, judges, every)
            faults += found
            files += listed
    checked = (
        f"{len(suites)} suites signed by a key of {os.path.basename(keyring)}, {len(sums)} files"
        f" with their hashes, {files} tarballs, SBOMs and sigstore keys with their signed sums"
    )
    return faults, checked


def main(arguments):
    parser = processes.parser(
        ".ci/verify-repo",
        "checks the apt repository TREE as the apt of each release in .ci/releases and a user"
        " of its tarballs would, trusting KEYRING alone",
        TREE=processes.folder,
        KEYRING=processes.file,
    )
    options = parser.parse_args(arguments)
    processes.need("verify-repo", ("gpg", "mmdebstrap"), "gpg, mmdebstrap")

    def body(cleanups):
        work = processes.work_folder(cleanups, "verify-repo")
        judges = [Judge(release, work) for release in settings.releases()]
        faults, checked = verify(options.tree, options.keyring, judges)
        for fault in faults:
            print(f"verify-repo: {options.tree}: {fault}", file=sys.stderr)
        if faults:
            sys.exit(1)
        print(f"verify-repo: {options.tree}: {checked}")

    processes.main("verify-repo", body)
