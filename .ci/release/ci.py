"""CI for biggest, which `bash .ci/run` runs: installs what the build, the
tests and the release need, then in two lanes side by side the checks of
the code (.ci/checks), here and in a fresh root of the release that
.ci/roles names, and the release (.ci/build-release); then three lanes:
reprotest (.ci/reprotest-release); the release's checks
(.ci/check-release), then release builds stopped on purpose, by a failure
and by TERM; and the binNMU of the native packages, then the apt
repository (.ci/check-publish) and the image (.ci/check-image). Each line
of a lane is marked with its name as it comes, and each phase says its
time. The compile jobs of all lanes together are at most the processors
that the run may use: each build holds one of the run's slots while it
runs (processes.slot)."""

import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    __package__ = "release"  # pylint: disable=redefined-builtin

from release import processes, roots, settings  # noqa: E402
from release.processes import run, say  # noqa: E402

PROGRAM = "ci"
PACKAGES = """cmake make g++ clang binutils libgtest-dev libbenchmark-dev clang-tidy clang-format cppcheck valgrind
groff-base time git gzip dpkg dpkg-dev qemu-user mmdebstrap debian-archive-keyring xz-utils sbuild uidmap zstd
piuparts autopkgtest aptly gpg gpgv python3 python3-debian python3-pytest devscripts skopeo podman runc docker-registry
qemu-user-static curl""".split()
# sbuild's unshared roots map root's subordinate ids, where it has none:
# these, above the SUB_UID_MAX and SUB_GID_MAX of Debian's login.defs
# (600100000), which useradd never gives to a user.
SUBORDINATE_IDS = "1000000000-1000065535"


def install():
    missing = [package for package in PACKAGES if "install ok installed" not in subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True, check=False).stdout]
    as_root = [] if os.geteuid() == 0 else ["sudo", "--preserve-env=BIGGEST_TARBALLS,BIGGEST_MIRROR,"
                                            "BIGGEST_SECURITY_MIRROR,DEBIAN_FRONTEND"]
    os.environ["DEBIAN_FRONTEND"] = "noninteractive"
    if missing:
        say(PROGRAM, f"installing {' '.join(missing)}")
        run([*as_root, "apt-get", "update"])
        run([*as_root, "apt-get", "install", "-y", "--no-install-recommends", *missing])
    user = processes.output(["id", "-un"])
    for kind, option in (("subuid", "--add-subuids"), ("subgid", "--add-subgids")):
        with open(f"/etc/{kind}", encoding="utf-8") as ids:
            if not any(line.startswith(f"{user}:") for line in ids):
                run([*as_root, "usermod", option, SUBORDINATE_IDS, user])


class Run:
    """The phases of one CI run, sharing its work folder."""

    def __init__(self, work):
        self.work = work
        os.environ["BIGGEST_TARBALLS"] = os.path.join(work, "tarballs")

    def path(self, *names):
        return os.path.join(self.work, *names)

    def checks_here(self):
        with processes.slot():
            run([os.path.join(settings.CI, "checks")])

    def checks_in_fresh_root(self):
        """The same checks in a fresh root of the release that .ci/roles
        names, with its compilers and tools, in a clone of the commit."""
        release = settings.role("checks")
        say(PROGRAM, f"the checks of the code in a fresh root of {release.codename}")
        clone = self.path("checks-source")
        run(["git", "clone", "--quiet", settings.SOURCE, clone])
        root = self.path("checks-root")
        os.makedirs(root)
        roots.mmdebstrap(release, root, "--variant=apt",
                         "--include=cmake,make,g++,clang,binutils,libgtest-dev,libbenchmark-dev,clang-tidy,"
                         "clang-format,cppcheck,valgrind,groff-base,time,git,dpkg-dev,ca-certificates",
                         f"--customize-hook=copy-in {clone} /")
        with processes.slot():
            roots.run_in(root, "/checks-source", ["sh", "-c", "git config --global --add safe.directory"
                                                  " /checks-source && .ci/checks"], {"HOME": "/root"},
                         hostname="checks")

    def release(self):
        run([os.path.join(settings.CI, "build-release"), self.path("release")])

    def reprotest(self):
        run([os.path.join(settings.CI, "reprotest-release"), self.path("release")])

    def check_release(self):
        run([os.path.join(settings.CI, "check-release"), self.path("release")])

    def failing_source(self):
        """A clone of the commit whose configure fails for arm64 on purpose,
        and that builds the release of .ci/roles' failing alone."""
        clone = self.path("failing-source")
        run(["git", "clone", "--quiet", settings.SOURCE, clone])
        with open(os.path.join(clone, "CMakeLists.txt"), "a", encoding="utf-8") as cmake:
            cmake.write('if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")\n'
                        '  message(FATAL_ERROR "biggest: this build fails on purpose")\nendif()\n')
        release = settings.role("failing")
        with open(os.path.join(clone, ".ci", "releases"), "w", encoding="utf-8") as releases:
            releases.write(f"{release.codename} {release.number} {' '.join(release.architectures)}\n")
        run(["git", "-C", clone, "-c", "user.name=ci", "-c", "user.email=ci@biggest.invalid", "commit", "--quiet",
             "--all", "--message=Fail on arm64"])
        return clone, release

    def stopped_build(self, name, architecture, stop=None):
        """.ci/build-release of the failing source for ARCHITECTURE, in a
        mount namespace and a TMPDIR of its own; STOP, given the log, stops
        it. Its exit status and its log; it fails unless it left nothing
        running, mounted (looked for in its namespace) or in its TMPDIR."""
        clone = self.path("failing-source")
        out, tmp, log, mounts = (self.path(f"{name}{suffix}") for suffix in ("", "-tmp", ".log", ".mounts"))
        os.mkdir(tmp)
        command = ["unshare", "--mount", "--propagation", "private", "/usr/bin/python3", "-c",
                   "import subprocess, sys; status = subprocess.run(sys.argv[2:]).returncode; "
                   "open(sys.argv[1], 'w').write(subprocess.run(['findmnt', '--raw', '--noheadings', '--output',"
                   " 'TARGET'], capture_output=True, text=True).stdout); sys.exit(status)",
                   mounts, os.path.join(clone, ".ci", "build-release"), out, architecture]
        environment = dict(os.environ, TMPDIR=tmp)
        if stop is None:
            status = run(command, env=environment, log=log, check=False)
        else:
            with open(log, "wb") as output:
                process = subprocess.Popen(command, env=environment, stdout=output, stderr=subprocess.STDOUT,
                                           start_new_session=True)
            try:
                stop(process, log)
                status = process.wait(timeout=processes.GRACE + 60)
            finally:
                if process.poll() is None:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        problems = []
        left = subprocess.run(["pgrep", "-a", "-f", out], capture_output=True, text=True, check=False).stdout
        if left:
            problems.append(f"processes still run:\n{left}")
        with open(mounts, encoding="utf-8") as found:
            mounted = [line for line in found if out in line or tmp in line]
        if mounted:
            problems.append(f"mounts are left: {''.join(mounted)}")
        if os.listdir(tmp):
            problems.append(f"files are left in its TMPDIR: {' '.join(os.listdir(tmp))}")
        if problems:
            with open(log, encoding="utf-8", errors="replace") as lines:
                sys.stdout.write(lines.read())
            raise processes.Failed(f"the {name} build: " + "; ".join(problems))
        with open(log, encoding="utf-8", errors="replace") as lines:
            return status, lines.read()

    def failing_build(self):
        """A release build that fails stops cleanly: its arm64 package and
        portable builds fail, each is named with its log, and nothing is
        left behind."""
        _, release = self.failing_source()
        status, said = self.stopped_build("failing", "arm64")
        package_log = self.path("failing", release.codename,
                                f"biggest_{settings.version()}~deb{release.number}_arm64.build")
        wanted = [f"build-release: the build of {release.codename} arm64 failed; the end of its log, {package_log}:",
                  f"build-release: the portable build failed; the end of its log, {self.path('failing', 'portable')}/"]
        missing = [line for line in wanted if line not in said]
        if status != 1 or missing or not os.path.getsize(package_log):
            sys.stdout.write(said)
            raise processes.Failed(f"the build that fails on purpose exited {status}, without: {missing}")
        say(PROGRAM, "the build that fails on purpose exits 1, names each failed build, and leaves nothing behind")

    def terminated_build(self):
        """TERM to .ci/build-release alone, in the middle of its sbuild
        builds, stops it cleanly."""
        release = settings.role("failing")

        def stop(process, log):
            deadline = time.monotonic() + 900
            while time.monotonic() < deadline and process.poll() is None:
                with open(log, encoding="utf-8", errors="replace") as lines:
                    if f"building {release.codename} {settings.native()}" in lines.read():
                        break
                time.sleep(1)
            # Into the build: sbuild has unpacked its root and installs
            # the build dependencies.
            time.sleep(30)
            build_release = subprocess.run(["pgrep", "-f", "-o", "build-release"], capture_output=True, text=True,
                                           check=False).stdout.split()
            children = subprocess.run(["pgrep", "-P", str(process.pid)], capture_output=True, text=True,
                                      check=False).stdout.split()
            target = children[0] if children else build_release[0]
            say(PROGRAM, f"TERM to build-release ({target}) as it builds")
            os.kill(int(target), signal.SIGTERM)

        status, said = self.stopped_build("terminated", settings.native(), stop)
        if status == 0:
            sys.stdout.write(said)
            raise processes.Failed("the build stopped by TERM exited 0")
        say(PROGRAM, f"TERM to build-release as it builds: it exits {status}, and leaves nothing behind")

    def binnmu(self):
        from debian.debian_support import Version
        native = settings.native()
        run([os.path.join(settings.CI, "build-release"), "--binnmu=1", self.path("binnmu"), native],
            log=self.path("binnmu.log"))
        versions = sorted((processes.output(["dpkg-deb", "--field", deb, "Version"]) for deb in glob.glob(
            self.path("*", "*", f"biggest_*_{native}.deb"))), key=Version)
        say(PROGRAM, f"the versions: {' '.join(versions)}")
        wanted = [f"{settings.version()}~deb{release.number}{binnmu}" for release in settings.releases()
                  for binnmu in ("", "+b1")]
        if versions != wanted or len(set(versions)) != len(versions):
            raise processes.Failed(f"not each release's version and its binNMU's, in order: {versions}")
        for deb in glob.glob(self.path("binnmu", "*", f"biggest_*_{native}.deb")):
            version = processes.output(["dpkg-deb", "--field", deb, "Version"])
            changelog = processes.output(
                ["sh", "-c", f"dpkg-deb --fsys-tarfile \"$1\" | tar --extract --to-stdout"
                 f" ./usr/share/doc/biggest/changelog.{native}.gz | gzip -dc", "sh", deb])
            entry = changelog.splitlines()[0]
            say(PROGRAM, f"{os.path.basename(deb)} starts its changelog with: {entry}")
            if not entry.startswith(f"biggest ({version}) "):
                raise processes.Failed(f"{os.path.basename(deb)}'s changelog starts with {entry}")
        machine = settings.architecture(native).machine
        if not os.path.exists(self.path("binnmu", "portable", f"biggest-{settings.version()}+b1-{machine}-linux.tar.xz")):
            raise processes.Failed(f"no portable binary biggest-{settings.version()}+b1-{machine}-linux.tar.xz")

    def apt_repository(self):
        run([os.path.join(settings.CI, "check-publish"), self.path("release"), self.path("binnmu")])

    def image(self):
        run([os.path.join(settings.CI, "check-image"), self.path("release"), self.path("binnmu")])


def main():
    started = time.monotonic()
    install()

    def body(cleanups):
        work = tempfile.mkdtemp(prefix="ci.")
        cleanups.callback(shutil.rmtree, work, ignore_errors=True)
        ci = Run(work)
        processes.side_by_side(PROGRAM, [("checks", [ci.checks_here, ci.checks_in_fresh_root]),
                                         ("release", [ci.release])])
        processes.side_by_side(PROGRAM, [("reprotest", [ci.reprotest]),
                                         ("checks", [ci.check_release, ci.failing_build, ci.terminated_build]),
                                         ("publishing", [ci.binnmu, ci.apt_repository, ci.image])])
        say(PROGRAM, f"all passed in {time.monotonic() - started:.0f} s")
    processes.main(PROGRAM, body)


if __name__ == "__main__":
    main()
