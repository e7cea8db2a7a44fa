// Runs the built biggest as a separate process, with its standard streams,
// arguments, environment and signals set up as each case needs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// From the command line: the programs under test, and the emulator that
// runs them when they are built for another machine (empty when native).
std::string biggestPath;
std::string refuseClosePath;
std::vector<std::string> emulator;

// A child that has not ended by then is taken to be waiting for input.
constexpr auto kHangLimit = std::chrono::seconds(30);

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    void close() noexcept
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

struct Pipe {
    Fd read;
    Fd write;
};

Pipe makePipe()
{
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    return {Fd(fds[0]), Fd(fds[1])};
}

Fd openFile(const char* path, int flags)
{
    Fd fd(::open(path, flags | O_CLOEXEC));
    if (fd.get() < 0) {
        fail(path);
    }
    return fd;
}

void writeAll(int fd, const std::string& bytes)
{
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        fail("write");
    }
}

// An unnamed regular file holding `contents`, its offset at the start.
Fd makeTempFile(const std::string& contents)
{
    std::string path = testing::TempDir() + "biggest-test-XXXXXX";
    Fd fd(::mkostemp(path.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        fail("mkostemp");
    }
    ::unlink(path.c_str());
    writeAll(fd.get(), contents);
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
        fail("lseek");
    }
    return fd;
}

// Reads until end of file; from the start of the file when `fromStart`.
std::string readAll(int fd, bool fromStart = false)
{
    if (fromStart && ::lseek(fd, 0, SEEK_SET) != 0) {
        fail("lseek");
    }
    std::string bytes;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) {
            return bytes;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("read");
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

// What a child's standard stream is: one of these, or a descriptor of the test's.
constexpr int kClosed = -1;   // closed in the child
constexpr int kCaptured = -2; // a pipe that the test reads after the child ends
constexpr int kDevNull = -3;  // /dev/null

struct Launch {
    std::vector<std::string> wrapper;            // runs biggest, when not empty
    std::vector<std::string> args;               // after argv[0]
    std::optional<std::vector<std::string>> env; // the test's own when unset
    int in = kDevNull;
    int out = kCaptured;
    int err = kCaptured;
    bool sigpipeIgnored = false; // otherwise SIGPIPE has its default action
};

struct Outcome {
    std::string ending; // "exit status N", "killed by signal N" or "hung"
    std::string out;
    std::string err;
};

std::string describeEnding(int waitStatus)
{
    if (WIFEXITED(waitStatus)) {
        return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
    }
    if (WIFSIGNALED(waitStatus)) {
        return "killed by signal " + std::to_string(WTERMSIG(waitStatus));
    }
    return "wait status " + std::to_string(waitStatus);
}

std::vector<char*> pointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

Outcome run(const Launch& launch)
{
    Fd devNull = openFile("/dev/null", O_RDWR);
    Pipe outPipe = makePipe();
    Pipe errPipe = makePipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto wire = [&](int childFd, int source, const Fd& capture) {
        switch (source) {
        case kClosed:
            posix_spawn_file_actions_addclose(&actions, childFd);
            break;
        case kCaptured:
            posix_spawn_file_actions_adddup2(&actions, capture.get(), childFd);
            break;
        case kDevNull:
            posix_spawn_file_actions_adddup2(&actions, devNull.get(), childFd);
            break;
        default:
            posix_spawn_file_actions_adddup2(&actions, source, childFd);
            break;
        }
    };
    wire(STDIN_FILENO, launch.in, devNull);
    wire(STDOUT_FILENO, launch.out, outPipe.write);
    wire(STDERR_FILENO, launch.err, errPipe.write);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    if (!launch.sigpipeIgnored) {
        sigaddset(&signals, SIGPIPE);
    }
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argStrings;
    if (!launch.wrapper.empty()) {
        argStrings = emulator;
        argStrings.insert(argStrings.end(), launch.wrapper.begin(), launch.wrapper.end());
    }
    argStrings.insert(argStrings.end(), emulator.begin(), emulator.end());
    argStrings.push_back(biggestPath);
    argStrings.insert(argStrings.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> envStrings;
    if (launch.env.has_value()) {
        envStrings = *launch.env;
    }
    std::vector<char*> argv = pointersTo(argStrings);
    std::vector<char*> envp = pointersTo(envStrings);

    pid_t pid = 0;
    // The emulator may be named without a path, and is then looked up in PATH.
    const int spawnError =
        posix_spawnp(&pid, argStrings.front().c_str(), &actions, &attributes, argv.data(),
                     launch.env.has_value() ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        errno = spawnError;
        fail("cannot run " + argStrings.front());
    }
    outPipe.write.close();
    errPipe.write.close();

    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    int waitStatus = 0;
    for (;;) {
        const pid_t ended = ::waitpid(pid, &waitStatus, WNOHANG);
        if (ended == pid) {
            outcome.ending = describeEnding(waitStatus);
            break;
        }
        if (ended < 0 && errno != EINTR) {
            fail("waitpid");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &waitStatus, 0);
            outcome.ending = "hung";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    outcome.out = readAll(outPipe.read.get());
    outcome.err = readAll(errPipe.read.get());
    return outcome;
}

void expectTwentyOne(const Outcome& outcome)
{
    EXPECT_EQ(outcome.ending, "exit status 0");
    EXPECT_EQ(outcome.out, "21\n");
    EXPECT_EQ(outcome.err, "");
}

std::string writeError(int error)
{
    return std::string("biggest: write error: ") + std::strerror(error) + "\n";
}

TEST(Program, WritesExactlyTwentyOneAndALineFeed)
{
    const Outcome outcome = run({});
    expectTwentyOne(outcome);
    EXPECT_EQ(outcome.out, std::string("\x32\x31\x0a"));
}

TEST(Program, IgnoresItsArguments)
{
    std::vector<std::string> many;
    many.reserve(2000);
    for (int i = 0; i < 2000; ++i) {
        many.push_back(std::to_string(i - 1000));
    }
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"options", {"--help", "--version", "-h", "-v", "--", "-"}},
        {"numbers", {"1", "99", "-2147483648", "2147483648", "0x7fffffff"}},
        {"empty strings", {"", "", ""}},
        {"bytes that are not UTF-8", {"\xff\xfe", "\xc3\x28", "\x80"}},
        {"a file name", {"/dev/full"}},
        {"one argument of 100000 bytes", {std::string(100000, '9')}},
        {"2000 arguments", many},
    };
    for (const auto& [what, args] : cases) {
        SCOPED_TRACE(what);
        Launch launch;
        launch.args = args;
        expectTwentyOne(run(launch));
    }
}

TEST(Program, IgnoresItsEnvironment)
{
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"no environment at all", {}},
        {"locale variables", {"LC_ALL=en_US.UTF-8", "LANG=de_DE.UTF-8"}},
        {"variables of POSIX tools", {"POSIXLY_CORRECT=1", "COLUMNS=1", "TERM=dumb"}},
    };
    for (const auto& [what, env] : cases) {
        SCOPED_TRACE(what);
        Launch launch;
        launch.env = env;
        expectTwentyOne(run(launch));
    }
}

TEST(Program, RunsWithStandardInputClosedOrEmpty)
{
    const Fd emptyFile = makeTempFile("");
    const std::vector<std::pair<const char*, int>> cases = {
        {"closed", kClosed},
        {"/dev/null", kDevNull},
        {"an empty file", emptyFile.get()},
    };
    for (const auto& [what, in] : cases) {
        SCOPED_TRACE(what);
        Launch launch;
        launch.in = in;
        expectTwentyOne(run(launch));
    }
}

TEST(Program, LeavesAFileOnStandardInputUnread)
{
    const Fd input = makeTempFile("5 99 -3\n");
    Launch launch;
    launch.in = input.get();
    expectTwentyOne(run(launch));
    // The child shared this open file: had it read, the offset would have moved.
    EXPECT_EQ(::lseek(input.get(), 0, SEEK_CUR), 0);
}

TEST(Program, LeavesAPipeOnStandardInputUnread)
{
    Pipe input = makePipe();
    writeAll(input.write.get(), "5 99 -3\n");
    Launch launch;
    launch.in = input.read.get();
    expectTwentyOne(run(launch));
    input.write.close();
    EXPECT_EQ(readAll(input.read.get()), "5 99 -3\n");
}

TEST(Program, DoesNotWaitForASilentPipeOnStandardInput)
{
    // The write end stays open and empty, so a read would block until the
    // hang limit kills the child.
    const Pipe input = makePipe();
    Launch launch;
    launch.in = input.read.get();
    expectTwentyOne(run(launch));
}

TEST(Program, WritesExactlyThreeBytesToARegularFile)
{
    const Fd output = makeTempFile("");
    Launch launch;
    launch.out = output.get();
    const Outcome outcome = run(launch);
    EXPECT_EQ(outcome.ending, "exit status 0");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(readAll(output.get(), true), "21\n");
}

TEST(Program, ReportsAnOutputThatCannotBeWritten)
{
    const Fd devFull = openFile("/dev/full", O_WRONLY);
    Pipe readerGone = makePipe();
    readerGone.read.close();

    struct Case {
        const char* what;
        int out;
        int err;
        bool sigpipeIgnored;
        std::string ending;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"standard output closed", kClosed, kCaptured, false, "exit status 1", writeError(EBADF)},
        {"a full device", devFull.get(), kCaptured, false, "exit status 1", writeError(ENOSPC)},
        {"a pipe with no reader, SIGPIPE ignored", readerGone.write.get(), kCaptured, true,
         "exit status 1", writeError(EPIPE)},
        {"a pipe with no reader", readerGone.write.get(), kCaptured, false,
         "killed by signal " + std::to_string(SIGPIPE), ""},
        {"standard output and standard error closed", kClosed, kClosed, false, "exit status 1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Launch launch;
        launch.out = c.out;
        launch.err = c.err;
        launch.sigpipeIgnored = c.sigpipeIgnored;
        const Outcome outcome = run(launch);
        EXPECT_EQ(outcome.ending, c.ending);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.message);
    }
}

// Marks a test that cannot run here as skipped, saying why, or as failed
// where it must run: natively, with BIGGEST_TESTS_MUST_RUN set. Under
// emulation it is skipped always, as nothing there can make it run.
void skipOrFail(const std::string& why)
{
    const char* insist = std::getenv("BIGGEST_TESTS_MUST_RUN");
    if (!emulator.empty()) {
        GTEST_SKIP() << "under user-mode emulation (" << emulator.front() << "): " << why;
    }
    if (insist != nullptr && *insist != '\0') {
        FAIL() << why;
    }
    GTEST_SKIP() << why;
}

TEST(Program, ReportsAnOutputRefusedWhenItIsClosed)
{
    for (const int error : {EIO, EDQUOT, ENOSPC}) {
        SCOPED_TRACE(std::strerror(error));
        Launch launch;
        launch.wrapper = {refuseClosePath, std::to_string(error)};
        const Outcome outcome = run(launch);
        if (outcome.ending == "exit status 77") {
            skipOrFail(outcome.err);
            return;
        }
        EXPECT_EQ(outcome.ending, "exit status 1");
        EXPECT_EQ(outcome.out, "21\n");
        EXPECT_EQ(outcome.err, writeError(error));
    }
}

// Makes sure descriptors 0 to 2 are open, so that no descriptor the tests
// open lands on one of them and is mistaken for a standard stream.
void openStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) != fd) {
            fail("/dev/null");
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    try {
        testing::InitGoogleTest(&argc, argv);
        if (argc >= 3) {
            biggestPath = argv[1];
            refuseClosePath = argv[2];
            emulator.assign(argv + 3, argv + argc);
        } else if (!GTEST_FLAG_GET(list_tests)) {
            std::cerr << "usage: program_test [GoogleTest options] PATH-OF-BIGGEST "
                         "PATH-OF-REFUSE-CLOSE [EMULATOR [ARGUMENT...]]\n";
            return 2;
        }
        openStandardStreams();
        // Writes into a child's pipe must fail with EPIPE here, not end the tests.
        if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
            fail("signal");
        }
        return RUN_ALL_TESTS();
    } catch (const std::exception& e) {
        std::cerr << "program_test: " << e.what() << '\n';
        return 1;
    }
}
