"""reprotest-release: each package and portable tarball of OUT built twice by
reprotest, once varied, in a root of its release (HACKING.md, "Commands").

Varied: everything that reprotest varies, and the time a year ahead. Left
out:
- the user and the host name, where .ci/workarounds says reprotest-sudo;
- the tests, which run in the sbuild builds: under faketime, libfaketime's
  own descriptor takes the freed standard output of the test that closes
  it. nocheck makes the same packages;
- the number of processors where the run is pinned to some of the
  machine's: reprotest numbers them from 0, ignoring the affinity.
"""

import argparse
import functools
import os
import shutil
import sys
import tempfile

from . import processes, roots, settings
from .processes import say

PROGRAM = "reprotest-release"


def make_root(release, folder, log):
    include = ["debhelper", "cmake", "reprotest", "disorderfs", "faketime", "diffoscope-minimal", "locales-all",
               "sudo"] + [f"crossbuild-essential-{a}" for a in release.architectures if a != settings.native()]
    hooks = []
    if release == settings.role("portable"):
        triples = " ".join(a.triple for a in settings.portable_architectures())
        hooks = ["--customize-hook=mkdir -p \"$1/usr/local/lib/biggest\"",
                 f"--customize-hook=copy-in {settings.CI}/build-portable /usr/local/lib/biggest",
                 "--customize-hook=chroot \"$1\" /usr/local/lib/biggest/build-portable install"
                 f" /usr/local/lib/biggest/architectures {triples}"]
    # The user that reprotest builds as, the host name that sudo finds, and
    # what disorderfs needs.
    hooks += ["--customize-hook=chroot \"$1\" useradd --create-home builder",
              "--customize-hook=echo '127.0.1.1 reprotest' >>\"$1/etc/hosts\"",
              "--customize-hook=ln -sf /proc/self/mounts \"$1/etc/mtab\""]
    os.makedirs(folder)
    roots.mmdebstrap(release, folder, "--variant=buildd", f"--include={','.join(include)}", "--skip=output/mknod",
                     "--dpkgopt=force-unsafe-io", "--dpkgopt=path-exclude=/usr/share/man/*", *hooks, log=log)


def check(out, root, release, architecture, portable=False):
    """The function that runs one check."""
    version = settings.version()
    name = f"{'portable' if portable else release.codename}-{architecture.name}"
    variations = ["--vary=time.faketimes+=+398days"]
    if len(os.sched_getaffinity(0)) < os.cpu_count():
        variations.append("--vary=-num_cpus")
    if settings.workaround("reprotest-sudo", release.codename):
        variations += ["--vary=-domain_host", "--vary=-user_group"]
    else:
        # The host name through sudo, as the root cannot make the user
        # namespace that reprotest would otherwise use for it.
        variations += ["--vary=domain_host.use_sudo=1", "--vary=user_group.available+=builder:builder"]
    if portable:
        command = ["--source-root=.", f"/usr/local/lib/biggest/build-portable build {version} {architecture.triple}",
                   f"biggest-{version}-{architecture.machine}-linux.tar.xz"]
    elif architecture.name == settings.native():
        command = ["--append-build-command=-Pnocheck", f"biggest_{version}.dsc"]
    else:
        command = [f"--append-build-command=-a{architecture.name} -Pcross,nocheck,pkg.biggest.cross-libc",
                   f"biggest_{version}.dsc"]
    log = os.path.join(out, "reprotest", f"{name}.log")

    def run_check():
        folder = tempfile.mkdtemp(prefix=f"{name}.", dir=os.path.join(root, "srv"))
        for extension in ("dsc", "tar.xz"):
            shutil.copy(os.path.join(out, release.codename, f"biggest_{version}.{extension}"), folder)
        processes.run(["chmod", "-R", "a+rwX", folder])
        with open(log, "w", encoding="utf-8"):
            pass
        with processes.slot():
            roots.run_in(root, folder.removeprefix(root), ["reprotest", *variations, *command, "--", "null"],
                         {"HOME": "/root", "DEB_BUILD_OPTIONS": "nocheck parallel=1"}, log=log, check=False)
        with open(log, encoding="utf-8", errors="replace") as lines:
            said = lines.read().splitlines()
        if "Reproduction successful" not in said:
            sys.stderr.write(f"{PROGRAM}: {name} does not reproduce; {processes.end_of(log, 60)}")
            raise processes.Failed(f"{name} does not reproduce")
        same = next((line for line in said if line.startswith("No differences in ")), "")
        say(PROGRAM, f"{name}: Reproduction successful; {same}")
    return run_check


def reprotest(cleanups, out):
    work = processes.work_folder(cleanups, PROGRAM)
    os.makedirs(os.path.join(out, "reprotest"), exist_ok=True)
    made = {release.codename: os.path.join(work, release.codename) for release in settings.releases()}
    processes.side_by_side(PROGRAM, [(release.codename, [functools.partial(
        make_root, release, made[release.codename], os.path.join(out, "reprotest", f"{release.codename}-root.log"))])
        for release in settings.releases()], timed=False)
    checks = [check(out, made[release.codename], release, settings.architecture(name))
              for release in settings.releases() for name in release.architectures]
    portable = settings.role("portable")
    checks += [check(out, made[portable.codename], portable, architecture, portable=True)
               for architecture in settings.portable_architectures()
               if os.path.exists(os.path.join(out, "portable", f"biggest-{settings.version()}-"
                                              f"{architecture.machine}-linux.tar.xz"))]
    failures = processes.pool(PROGRAM, checks)
    if failures:
        raise processes.Failed(f"{len(failures)} of {len(checks)} checks do not reproduce")
    say(PROGRAM, f"reproduction successful for all {len(checks)} checks")


def main(arguments):
    parser = argparse.ArgumentParser(prog=".ci/reprotest-release", description="builds each package and portable"
                                     " tarball of OUT twice, once varied, and compares them")
    parser.add_argument("out", metavar="OUT", help="the folder that .ci/build-release made")
    out = os.path.abspath(parser.parse_args(arguments).out)
    processes.need(PROGRAM, ("mmdebstrap",), "mmdebstrap", root=True)
    processes.main(PROGRAM, lambda cleanups: reprotest(cleanups, out))
