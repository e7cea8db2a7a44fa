"""The signing keys, the keyring that the repository serves, and the
keyring package, biggest-archive-keyring, that brings users its keys
(HACKING.md, "The signing keys")."""

import email.utils
import glob
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import time

from debian import deb822
from debian.changelog import Changelog

from . import settings
from .processes import Refused, run, say

PROGRAM = "publish"
KEYRING_PACKAGE = "biggest-archive-keyring"
KEYRING = f"{KEYRING_PACKAGE}.pgp"
# The name that 1.4.0's steps fetched: served still, for those who follow them.
OLD_KEYRING = f"{KEYRING_PACKAGE}.gpg"
RENEW_WITHIN_DAYS = 60
SERVED = "  * Served from this day on:\n"
# Beside KEYRING, in the repository and in /usr/share/keyrings: the image's
# sigstore keys, a file each, named by the start of its SHA-256.
SIGSTORE = "biggest-sigstore"
# Beside publish's lock: the sigstore keys that signed every image served, last.
SIGNED_BY = "sigstore-signed-by"


def listed(*arguments, given=None):
    """gpg --with-colons's records, each split into its fields."""
    gpg = ["gpg", "--batch", "--with-colons", *arguments]
    found = subprocess.run(gpg, input=given, capture_output=True, check=False).stdout.decode()
    return [line.split(":") for line in found.splitlines()]


def fingerprints(*arguments):
    """The primary keys' fingerprints that gpg lists: the fpr record that
    follows each pub or sec record."""
    records = listed(*arguments)
    found = []
    for before, fields in zip(records, records[1:]):
        if before[0] in ("pub", "sec") and fields[0] == "fpr":
            found.append(fields[9])
    return found


def served_keyring(root):
    """The keyring that the repository tree ROOT serves."""
    if os.path.exists(os.path.join(root, KEYRING)):
        return os.path.join(root, KEYRING)
    return os.path.join(root, OLD_KEYRING)


def day(seconds):
    """The day of a time that gpg lists, or nothing."""
    return seconds and time.strftime("%Y-%m-%d", time.gmtime(int(seconds)))


def usable_key(key):
    """The primary key of the secret key KEY (a fingerprint of it or of a
    subkey); refused unless it can sign for RENEW_WITHIN_DAYS more."""
    primary = fingerprints("--list-secret-keys", key)
    if not primary:
        raise Refused(f"no secret key {key} in {os.environ.get('GNUPGHOME', '~/.gnupg')}")
    key = primary[0]
    records = listed("--list-secret-keys", key)
    sec = [fields for fields in records if fields[0] == "sec"]
    # The primary key, and each key of it that can sign, neither expired
    # nor revoked.
    signing = []
    for fields in records:
        if fields[0] in ("sec", "ssb") and "s" in fields[11] and fields[1] not in ("e", "r"):
            signing.append(fields)
    if not signing or sec[0][1] in ("e", "r"):
        raise Refused(
            f"the key {key} can no longer sign: it has expired, been revoked, or has no"
            " signing key"
        )
    ends = [int(fields[6]) for fields in sec + signing if fields[6]]
    if ends and min(ends) < time.time() + RENEW_WITHIN_DAYS * 86400:
        raise Refused(
            f"the key {key} expires on {day(min(ends))}, within {RENEW_WITHIN_DAYS} days: renew"
            ' it first (HACKING.md, "The signing keys"): gpg --cert-digest-algo SHA512'
            f" --quick-set-expire {key} 2y"
        )
    return key


def signing_keys(keyring, every=False):
    """The keys that BIGGEST_SIGNING_KEY names by fingerprint,
    space-separated; refused unless each is a secret key here that does
    not expire within RENEW_WITHIN_DAYS, and one at least (with EVERY,
    each) is in KEYRING, where there is one."""
    named = []
    for key in os.environ.get("BIGGEST_SIGNING_KEY", "").upper().split():
        if not re.fullmatch(r"[0-9A-F]{40}", key):
            raise Refused(
                f"{key} is not a fingerprint: BIGGEST_SIGNING_KEY names keys by their 40"
                " hexadecimal digits"
            )
        key = usable_key(key)
        if key not in named:
            named.append(key)
    if not named:
        raise Refused(
            "BIGGEST_SIGNING_KEY names no key: set it to the signing keys' fingerprints,"
            " space-separated"
        )
    if not os.path.isfile(keyring):
        return named
    served = set(fingerprints("--show-keys", keyring))
    if every and not served.issuperset(named):
        raise Refused(
            f"the key {min(set(named) - served)} is not in {keyring}, which users verify with:"
            " publish with it first"
        )
    if not every and not served.intersection(named):
        raise Refused(
            f"none of the keys {' '.join(named)} is in {keyring}, which users verify with: sign"
            " with a key that it holds, beside the new ones"
        )
    return named


def sigstore_keys():
    """The public key of each cosign private key that BIGGEST_SIGSTORE_KEY
    names, space-separated, by its name in SIGSTORE; cosign reads its
    passphrase from COSIGN_PASSWORD alone, never from a terminal."""
    found = {}
    for path in os.environ.get("BIGGEST_SIGSTORE_KEY", "").split():
        cosign = ["cosign", "public-key", "--key", path]
        public = subprocess.run(cosign, stdin=subprocess.DEVNULL, capture_output=True)
        if public.returncode != 0:
            said = " ".join(public.stderr.decode(errors="replace").split())
            raise Refused(f"BIGGEST_SIGSTORE_KEY: cosign cannot read {path}: {said}")
        found[hashlib.sha256(public.stdout).hexdigest()[:16] + ".pub"] = public.stdout
    return found


def served_sigstore(root):
    """The sigstore public keys that the repository tree ROOT serves, by name."""
    found = {}
    for path in sorted(glob.glob(os.path.join(root, SIGSTORE, "*.pub"))):
        with open(path, "rb") as file:
            found[os.path.basename(path)] = file.read()
    return found


def check_sigstore_retired(repo, sigstore):
    """Refuses to leave a sigstore key that REPO serves out unless another,
    of SIGSTORE, stays, and publish-image has signed every image served with
    each that stays, as SIGNED_BY in REPO.generations/ records."""
    retired = sorted(served_sigstore(repo).keys() - sigstore.keys())
    signed_by = os.path.join(f"{repo}.generations", SIGNED_BY)
    signed = []
    if os.path.exists(signed_by):
        signed = pathlib.Path(signed_by).read_text(encoding="utf-8").split()
    if retired and not (sigstore and sigstore.keys() <= set(signed)):
        raise Refused(
            f"{retired[0]} may leave only once .ci/publish-image has signed every image served"
            " with each of the sigstore keys, one at least, that BIGGEST_SIGSTORE_KEY names"
        )


def write_sigstore(folder, sigstore):
    """The SIGSTORE keys, each a file of FOLDER."""
    os.makedirs(folder)
    for name, public in sigstore.items():
        with open(os.path.join(folder, name), "wb") as file:
            file.write(public)


def lapsed(keyring):
    """Whether every key of KEYRING has expired, so that its users can
    verify nothing more."""
    for fields in listed("--show-keys", keyring):
        if fields[0] == "pub" and not (fields[6] and int(fields[6]) < time.time()):
            return False
    return True


def exported(keys):
    """The keyring of KEYS, each with its newest self-signatures alone, in
    the order of their fingerprints: the same keys give the same bytes."""
    keyring = b""
    for key in sorted(keys):
        gpg = ["gpg", "--batch", "--export", "--export-options", "export-minimal", key]
        keyring += subprocess.run(gpg, capture_output=True, check=True).stdout
    return keyring


def served_keyring_package(repo):
    """The version of the newest keyring package in REPO, and its .deb and
    .dsc; 0 and none where there is none."""
    served = {}
    pattern = os.path.join(repo, "pool", "**", f"{KEYRING_PACKAGE}_*_all.deb")
    for path in glob.glob(pattern, recursive=True):
        found = re.search(r"_([0-9]+)_all\.deb$", path)
        if found:
            served[int(found.group(1))] = path
    if not served:
        return 0, []
    newest = max(served)
    return newest, [served[newest], served[newest].replace("_all.deb", ".dsc")]


def changelog_entries(keyring, sigstore):
    """An entry of the keyring package's changelog for each key of KEYRING,
    and for each sigstore key, by its name."""
    records = listed("--show-keys", given=keyring)
    entries = []
    for before, fields in zip(records, records[1:]):
        if before[0] == "pub" and fields[0] == "fpr":
            expiry = f"expiring {day(before[6])}" if before[6] else "with no expiry"
            entries.append(f"  * {fields[9]}, {expiry}.\n")
    return entries + [f"  * The image's sigstore key {name}.\n" for name in sorted(sigstore)]


def served_changelog(previous, staging):
    """The changelog of the served keyring package, whose .deb and .dsc
    are PREVIOUS, extracted into STAGING; nothing where there is none."""
    if not previous:
        return ""
    extracted = os.path.join(staging, "previous")
    if not os.path.isdir(extracted):
        run(["dpkg-source", "-q", "--extract", previous[1], extracted], capture=True)
    with open(os.path.join(extracted, "debian", "changelog"), encoding="utf-8") as changelog:
        return changelog.read()


def dated(previous, staging):
    """The time and the text of each entry of the served keyring package's
    (PREVIOUS) changelog, newest first, back to one dated by the keys, as
    before entries were dated by the day: it says nothing of when."""
    found = []
    for entry in Changelog(served_changelog(previous, staging)):
        changes = "\n".join(entry.changes()) + "\n"
        if SERVED not in changes:
            break
        found.append((email.utils.parsedate_to_datetime(entry.date).timestamp(), changes))
    return found


def check_overlap(served, signing, previous, staging):
    """Refuses to leave a key of SERVED, the served keys of one kind, out
    before each of SIGNING came in (dated()) BIGGEST_KEY_OVERLAP_DAYS whole
    days ago."""
    retired = set(served) - set(signing)
    if not retired:
        return
    overlap = os.environ.get("BIGGEST_KEY_OVERLAP_DAYS") or "90"
    if not overlap.isdecimal():
        raise Refused(f"BIGGEST_KEY_OVERLAP_DAYS is a number of days, not {overlap}")
    since = {key: time.time() for key in signing}
    holding = set(signing)
    for time_of, changes in dated(previous, staging):
        holding = {key for key in holding if key in changes}
        for key in holding:
            since[key] = time_of
    newest = max(signing, key=since.get)
    first = since[newest] + (int(overlap) + 1) * 86400
    if int(overlap) and first > time.time():
        raise Refused(
            f"{min(retired)} may leave the served keyring on {day(first)} at the earliest,"
            f" {overlap} days after {newest} came in: {day(since[newest])}, or the day it is served"
        )


def keyring_package(served, keyring, sigstore, staging):
    """The keyring package of KEYRING and the SIGSTORE keys, one version
    above SERVED (that of served_keyring_package()), whose changelog it
    carries on: built from HEAD's .ci/keyring, with HEAD's maintainer and
    licence of biggest, at the start of today or a second after the last
    entry's. Its .deb and .dsc."""
    version = served[0] + 1
    previous = served[1]
    source = os.path.join(staging, "keyring", f"{KEYRING_PACKAGE}-{version}")
    head = os.path.join(staging, "head")
    os.makedirs(head)
    files = [".ci/keyring", "debian/copyright", "debian/control"]
    run(["git", "-C", settings.SOURCE, "archive", f"--output={head}.tar", "HEAD", *files])
    run(["tar", "--extract", f"--file={head}.tar", f"--directory={head}"])
    shutil.copytree(os.path.join(head, ".ci", "keyring"), source)
    shutil.copy(os.path.join(head, "debian", "copyright"), os.path.join(source, "debian"))
    with open(os.path.join(head, "debian", "control"), encoding="utf-8") as control:
        maintainer = deb822.Deb822(control)["Maintainer"]
    with open(os.path.join(source, "debian", "control"), "r+", encoding="utf-8") as control:
        text = control.read().replace("@MAINTAINER@", maintainer)
        control.seek(0)
        control.write(text)
    with open(os.path.join(source, KEYRING), "wb") as file:
        file.write(keyring)
    if sigstore:
        write_sigstore(os.path.join(source, SIGSTORE), sigstore)
        with open(os.path.join(source, "debian", "install"), "a", encoding="utf-8") as install:
            install.write(f"{SIGSTORE} usr/share/keyrings\n")
    entries = changelog_entries(keyring, sigstore)
    # Dated by the day, for check_overlap: the same keys that day, the same bytes.
    made = int(time.time()) // 86400 * 86400
    earlier = ""
    if previous:
        earlier = "\n" + served_changelog(previous, staging)
        last = email.utils.parsedate_to_datetime(Changelog(earlier).date)
        made = max(made, int(last.timestamp()) + 1)
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(made))
    with open(os.path.join(source, "debian", "changelog"), "w", encoding="utf-8") as changelog:
        changelog.write(f"{KEYRING_PACKAGE} ({version}) unstable; urgency=medium\n\n{SERVED}")
        changelog.write(f"{''.join(entries)}\n -- {maintainer}  {date}\n{earlier}")
    # The same bytes from the same keys, whatever the checkout's times and modes.
    for folder, _, names in os.walk(source):
        for path in [folder] + [os.path.join(folder, name) for name in names]:
            executable = os.path.isdir(path) or path.endswith("/debian/rules")
            os.chmod(path, 0o755 if executable else 0o644)
            os.utime(path, (made, made))
    # Its time is the changelog's, as for anyone who rebuilds it.
    environment = dict(os.environ)
    environment.pop("SOURCE_DATE_EPOCH", None)
    log = os.path.join(staging, "keyring.log")
    build = ["dpkg-buildpackage", "--build=source,all", "--no-sign"]
    run(build, cwd=source, log=log, env=environment)
    say(PROGRAM, f"{KEYRING_PACKAGE} {version}, of {len(entries)} keys")
    stem = os.path.join(staging, "keyring", f"{KEYRING_PACKAGE}_{version}")
    return [f"{stem}_all.deb", f"{stem}.dsc"]
