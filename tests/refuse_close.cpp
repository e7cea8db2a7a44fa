// Usage: refuse_close ERRNO PROGRAM [ARGUMENT...]
//
// Runs PROGRAM with every close of descriptor 1 failing with the error number
// ERRNO, as on an NFS or FUSE file system that accepts a write and refuses it
// only when the file is closed. The refusal is a seccomp filter, which PROGRAM
// inherits across exec. Exits 77 when this kernel cannot filter system calls.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

constexpr int kCannotFilter = 77;

#if defined(__x86_64__)
constexpr unsigned int kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned int kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "refuse_close knows the system-call architecture of x86-64 and AArch64 only"
#endif

constexpr sock_filter load(std::size_t offset)
{
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned int>(offset));
}

constexpr sock_filter skipUnlessEqual(unsigned int value, unsigned char skip)
{
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip);
}

constexpr sock_filter answer(unsigned int action)
{
    return BPF_STMT(BPF_RET | BPF_K, action);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: refuse_close ERRNO PROGRAM [ARGUMENT...]\n";
        return 2;
    }
    const unsigned int error = static_cast<unsigned int>(std::stoul(argv[1]));

    // The low half of args[0] is the descriptor on a little-endian machine.
    std::array<sock_filter, 8> filter = {
        load(offsetof(seccomp_data, arch)),
        skipUnlessEqual(kArchitecture, 5),
        load(offsetof(seccomp_data, nr)),
        skipUnlessEqual(__NR_close, 3),
        load(offsetof(seccomp_data, args[0])),
        skipUnlessEqual(STDOUT_FILENO, 1),
        answer(SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
        answer(SECCOMP_RET_ALLOW),
    };
    const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("refuse_close: cannot install a seccomp filter");
        return kCannotFilter;
    }
    execv(argv[2], argv + 2);
    std::perror(argv[2]);
    return 127;
}
