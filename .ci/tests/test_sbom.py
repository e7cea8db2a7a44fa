"""The SBOM beside each package and portable tarball of the release, and
each platform's in its image: valid CycloneDX 1.6 by the schema that
python3-cyclonedx-lib validates with, in a root of Debian 13, and true to
the artifact, to what it records it was linked with, and to the
.buildinfo of the build. Run by .ci/check-release OUT."""

import dataclasses
import glob
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import tarfile
import time
import urllib.parse

import pytest
from debian import deb822

from conftest import run
from release import roots, settings

MEDIA_TYPE = "application/vnd.cyclonedx+json"
VALIDATE = """\
import json, sys
from cyclonedx.schema import SchemaVersion
from cyclonedx.validation.json import JsonStrictValidator
validator = JsonStrictValidator(SchemaVersion.V1_6)
said = {}
for name in sys.argv[1:]:
    with open(name, encoding="utf-8") as file:
        error = validator.validate_str(file.read())
    said[name] = str(error) if error else None
print(json.dumps(said))
"""


@dataclasses.dataclass
class Artifact:
    """What an SBOM must say of its artifact, from the artifact and its build."""
    name: str
    data: bytes
    program: bytes
    built_using: str
    arch: str
    debian: str
    buildinfo: dict
    depends: str = None
    licences: str = None

    @property
    def linked(self):
        return dict(re.findall(r"([a-z0-9][a-z0-9.+-]*) \(= ([^)\s]+)\)", self.built_using))


def digests(data):
    return {"SHA-256": hashlib.sha256(data).hexdigest(), "SHA-512": hashlib.sha512(data).hexdigest()}


def member(archive, path):
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        return tar.extractfile(path).read()


def installed(buildinfo):
    """The version of each package that a .buildinfo says was installed for the build."""
    with open(buildinfo, encoding="utf-8") as file:
        field = deb822.Deb822(file)["Installed-Build-Depends"]
    return dict(re.findall(r"([a-z0-9][a-z0-9.+-]*)(?::[a-z0-9]+)? \(= ([^)]+)\)", field))


def portable_buildinfo(out):
    """The .buildinfo of the native package of the release that builds the
    portable tarballs, in the same run, with the same archive."""
    release = settings.role("portable")
    return installed(glob.glob(os.path.join(out, release.codename, f"biggest_*_{settings.native()}.buildinfo"))[0])


def artifacts(out):
    """Each artifact of OUT that has an SBOM, and its SBOM's text."""
    found = []
    for release in settings.releases():
        for deb in sorted(glob.glob(os.path.join(out, release.codename, "biggest_*.deb"))):
            fields = deb822.Deb822(run("dpkg-deb", "--field", deb))
            files = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], check=True, capture_output=True).stdout
            with open(deb, "rb") as file:
                artifact = Artifact(os.path.basename(deb), file.read(), member(files, "./usr/bin/biggest"),
                                    fields["Static-Built-Using"], fields["Architecture"], str(release.number),
                                    installed(deb.removesuffix(".deb") + ".buildinfo"), depends=fields["Depends"])
            found.append((artifact, sbom_of(deb)))
    programs = {}
    for tarball in sorted(glob.glob(os.path.join(out, "portable", "biggest-*-linux.tar.xz"))):
        name = os.path.basename(tarball)
        machine = re.fullmatch(r"biggest-.+-([^-]+)-linux\.tar\.xz", name).group(1)
        with open(tarball, "rb") as file:
            data = file.read()
        top = name.removesuffix(".tar.xz")
        built_using = member(data, f"{top}/BUILT-USING").decode()
        arch = next(a.name for a in settings.architectures().values() if a.machine == machine)
        artifact = Artifact(name, data, member(data, f"{top}/biggest"), built_using, arch,
                            str(settings.role("portable").number), portable_buildinfo(out),
                            licences=re.search(r"^SPDX-License-Identifier: (.+)$", built_using, re.MULTILINE).group(1))
        programs[arch] = artifact
        found.append((artifact, sbom_of(tarball)))
    image = os.path.join(out, "image")
    if os.path.isdir(image):
        for platform, manifest, sbom in referrers(image):
            arch = next(a.name for a in settings.architectures().values() if a.platform == platform)
            found.append((dataclasses.replace(programs[arch], name=platform, data=manifest), sbom))
    return found


def sbom_of(path):
    with open(path + ".cdx.json", encoding="utf-8") as file:
        return file.read()


def blob(image, digest):
    with open(os.path.join(image, "blobs", *digest.split(":")), "rb") as file:
        return file.read()


def referrers(image):
    """(platform, its manifest's bytes, its SBOM's text) for each platform
    of the image; each has exactly one SBOM that refers to it."""
    with open(os.path.join(image, "index.json"), encoding="utf-8") as file:
        entries = json.load(file)["manifests"]
    index = [e for e in entries if "org.opencontainers.image.ref.name" in e.get("annotations", {})]
    made = []
    for entry in json.loads(blob(image, index[0]["digest"]))["manifests"]:
        platform = "/".join(entry["platform"][k] for k in ("os", "architecture", "variant") if k in entry["platform"])
        sboms = [json.loads(blob(image, e["digest"])) for e in entries if e.get("artifactType") == MEDIA_TYPE]
        mine = [s for s in sboms if s["subject"]["digest"] == entry["digest"]]
        assert len(mine) == 1 and [layer["mediaType"] for layer in mine[0]["layers"]] == [MEDIA_TYPE], platform
        made.append((platform, blob(image, entry["digest"]), blob(image, mine[0]["layers"][0]["digest"]).decode()))
    return made


def faults(document, artifact):
    """Where the SBOM DOCUMENT, parsed, is not true to ARTIFACT."""
    said = []
    subject = document["metadata"]["component"]
    if {h["alg"]: h["content"] for h in subject.get("hashes", [])} != digests(artifact.data):
        said.append("the subject's SHA-256 and SHA-512 are not the artifact's")
    programs = [c for c in document["components"] if c["type"] == "application"]
    if [{h["alg"]: h["content"] for h in c.get("hashes", [])} for c in programs] != [digests(artifact.program)]:
        said.append("the program's SHA-256 and SHA-512 are not those of the program in the artifact")
    linked = {c["name"]: c for c in document["components"] if c["type"] == "library" and "version" in c}
    if {name: c["version"] for name, c in linked.items()} != artifact.linked:
        said.append(f"the linked source packages are not {artifact.built_using}")
    for name, component in linked.items():
        version = component["version"]
        purl = f"pkg:deb/debian/{name}@{version}?arch={artifact.arch}&distro=debian-{artifact.debian}"
        if urllib.parse.unquote(component.get("purl", "")) != purl:
            said.append(f"{name}'s purl is not {purl}")
        if not [licence.get("expression") for licence in component.get("licenses", [])]:
            said.append(f"{name} has no licence")
        binary = "libc6" if name == "glibc" else name
        if binary in artifact.buildinfo and artifact.buildinfo[binary] != version:
            said.append(f"{name} {version} is not the {binary} {artifact.buildinfo[binary]} of the .buildinfo")
    expression = artifact.licences or " AND ".join(dict.fromkeys(
        ["MIT", *(licence["expression"] for c in linked.values() for licence in c.get("licenses", []))]))
    if [licence.get("expression") for licence in subject.get("licenses", [])] != [expression]:
        said.append(f"the subject's licence is not {expression}")
    needed = [c for c in document["components"] if c["type"] == "library" and "version" not in c]
    if [[p["value"] for p in c.get("properties", [])] + [c["purl"].split("@")[0]] for c in needed] != (
            [[artifact.depends, f"pkg:deb/debian/libc6?arch={artifact.arch}&distro=debian-{artifact.debian}"]]
            if artifact.depends else []):
        said.append(f"the package's dependency is not {artifact.depends}")
    graph = {d["ref"]: set(d.get("dependsOn", [])) for d in document.get("dependencies", [])}
    libraries = {c["bom-ref"] for c in document["components"] if c["type"] == "library"}
    if (graph.get(subject["bom-ref"]) != {p["bom-ref"] for p in programs}
            or any(graph.get(p["bom-ref"]) != libraries for p in programs)):
        said.append("the dependency graph is not: the artifact holds the program, which is linked with the rest")
    if (document["metadata"].get("timestamp") != time.strftime("%Y-%m-%dT%H:%M:%S+00:00",
                                                               time.gmtime(settings.timestamp()))
            or not document["metadata"].get("authors")):
        said.append("the SBOM names no author, or not the changelog's time")
    return said


@pytest.fixture(scope="module")
def made(out):
    found = artifacts(out)
    assert found, "the release has no artifact"
    return found


@pytest.fixture(scope="module")
def validator(tmp_path_factory):
    """The schema's verdict on each SBOM text, by python3-cyclonedx-lib in
    a root of the image's Debian release."""
    root = tmp_path_factory.mktemp("cyclonedx") / "root"
    release = settings.role("image")
    run(*roots.UNSHARED, "mmdebstrap", "--variant=apt", "--include=python3-cyclonedx-lib,python3-jsonschema",
        *roots.apt_options(release), release.codename, str(root), *release.sources())
    (root / "validate.py").write_text(VALIDATE, encoding="utf-8")

    def validate(texts):
        folder = root / "sboms"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        for number, text in enumerate(texts):
            (folder / f"{number}.json").write_text(text, encoding="utf-8")
        said = json.loads(run("chroot", str(root), "python3", "/validate.py",
                              *(f"/sboms/{number}.json" for number in range(len(texts)))))
        return [said[f"/sboms/{number}.json"] for number in range(len(texts))]
    return validate


def test_each_artifact_has_an_sbom_that_is_valid_and_true_to_it(out, made, validator):
    debs = glob.glob(os.path.join(out, "*", "biggest_*.deb"))
    tarballs = glob.glob(os.path.join(out, "portable", "biggest-*.tar.xz"))
    assert len(made) == len(debs) + len(tarballs) * (2 if os.path.isdir(os.path.join(out, "image")) else 1)
    assert validator([sbom for _, sbom in made]) == [None] * len(made)
    for artifact, sbom in made:
        assert faults(json.loads(sbom), artifact) == [], artifact.name


def flip(data, at=100):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


def wrong_glibc(artifact, document):
    """A glibc version that BUILT-USING and the SBOM agree on, and the .buildinfo does not."""
    built_using = artifact.built_using.replace("glibc (= ", "glibc (= 1:")
    glibc = next(c for c in document["components"] if c["name"] == "glibc")
    glibc["version"] = "1:" + glibc["version"]
    glibc["purl"] = glibc["purl"].replace("@", "@1:")
    return dataclasses.replace(artifact, built_using=built_using), document


def without_licence(name):
    def fault(artifact, document):
        next(c for c in document["components"] if c["name"].startswith(name))["licenses"] = []
        return artifact, document
    return fault


@pytest.mark.parametrize("kind,fault,said", [
    (".tar.xz", lambda a, d: (dataclasses.replace(a, data=flip(a.data)), d), "the subject's SHA-256"),
    (".deb", lambda a, d: (dataclasses.replace(a, data=flip(a.data)), d), "the subject's SHA-256"),
    (".tar.xz", lambda a, d: (dataclasses.replace(a, program=flip(a.program)), d), "the program's SHA-256"),
    (".tar.xz", wrong_glibc, "of the .buildinfo"),
    (".tar.xz", without_licence("glibc"), "glibc has no licence"),
    (".deb", without_licence("gcc"), "has no licence"),
    (".deb", lambda a, d: (dataclasses.replace(a, depends="libc6 (>= 9.99)"), d), "the package's dependency"),
    ("linux/", lambda a, d: (dataclasses.replace(a, data=flip(a.data)), d), "the subject's SHA-256")],
    ids=["a flipped byte in a tarball", "a flipped byte in a package", "a flipped byte in the program",
         "a glibc that the build did not install", "a tarball's glibc without its licence",
         "a package's C++ runtime without its licence", "another libc6 dependency", "another image"])
def test_each_check_fails_on_its_fault(made, kind, fault, said):
    artifact, sbom = next((a, s) for a, s in made if a.name.endswith(kind) or a.name.startswith(kind)
                          if a.arch == settings.native())
    assert faults(json.loads(sbom), artifact) == []
    artifact, document = fault(artifact, json.loads(sbom))
    found = faults(document, artifact)
    assert any(said in line for line in found), found


def test_the_validator_refuses_what_the_schema_does_not_allow(made, validator):
    sbom = made[0][1]
    refused = validator([sbom.replace('"SHA-512"', '"SHA-999"'), sbom.replace('"type": "library"', '"type": "lib"'),
                         re.sub(r'"specVersion": "1.6"', '"specVersion": "1.6", "unknown": 1', sbom)])
    assert all(refused), refused
