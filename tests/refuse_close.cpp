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

// The system-call architecture that the kernel reports for this program, so
// that the filter matches its calls and no others.
#if defined(__x86_64__) && defined(__LP64__)
constexpr unsigned int kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned int kArchitecture = AUDIT_ARCH_I386;
#elif defined(__aarch64__) && defined(__AARCH64EL__)
constexpr unsigned int kArchitecture = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARMEL__)
constexpr unsigned int kArchitecture = AUDIT_ARCH_ARM;
#elif defined(__mips__) && defined(__MIPSEL__) && _MIPS_SIM == _ABI64
constexpr unsigned int kArchitecture = AUDIT_ARCH_MIPSEL64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned int kArchitecture = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr unsigned int kArchitecture = AUDIT_ARCH_S390X;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned int kArchitecture = AUDIT_ARCH_RISCV64;
#elif defined(__loongarch__) && __loongarch_grlen == 64
constexpr unsigned int kArchitecture = AUDIT_ARCH_LOONGARCH64;
#else
#error "refuse_close does not know the system-call architecture of this target"
#endif

// seccomp_data holds each argument as 64 bits in the machine's byte order.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::size_t kLowHalf = 0;
#else
constexpr std::size_t kLowHalf = 4;
#endif
constexpr std::size_t kHighHalf = 4 - kLowHalf;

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

    // close(1): the architecture, the call, then both halves of its descriptor.
    std::array<sock_filter, 10> filter = {
        load(offsetof(seccomp_data, arch)),
        skipUnlessEqual(kArchitecture, 7),
        load(offsetof(seccomp_data, nr)),
        skipUnlessEqual(__NR_close, 5),
        load(offsetof(seccomp_data, args[0]) + kLowHalf),
        skipUnlessEqual(STDOUT_FILENO, 3),
        load(offsetof(seccomp_data, args[0]) + kHighHalf),
        skipUnlessEqual(0, 1),
        answer(SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
        answer(SECCOMP_RET_ALLOW),
    };
    const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("refuse_close: cannot install a seccomp filter");
        return kCannotFilter;
    }
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    return 127;
}
