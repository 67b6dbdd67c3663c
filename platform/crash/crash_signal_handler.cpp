#include "platform/crash/crash_signal_handler.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/crash/signal_safe_writer.h"

namespace Kestro::Crash {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr std::size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
// Room for the report writer and for the handlers we chain to afterwards
// (the sanitizers' among them) on a stack that overflowed.
constexpr std::size_t kAltStackSize = 256 * 1024;
constexpr int kMaxFrames = 64;

struct sigaction g_Previous[kSignalCount];
std::atomic<bool> g_Installed{false};
std::atomic<const CrashTarget*> g_Target{nullptr};
std::atomic<const std::string*> g_Scope{nullptr};
// The thread writing the report; 0 while none.
std::atomic<long> g_CrashingThread{0};
void* g_AltStack = nullptr;

// Published scopes are never freed: a crashing thread may be reading any of
// them. They change a handful of times per run.
std::mutex g_ScopeMutex;
std::vector<std::unique_ptr<std::string>>& RetainedScopes() {
    static auto* scopes = new std::vector<std::unique_ptr<std::string>>();
    return *scopes;
}

const char* SignalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        case SIGSYS: return "SIGSYS";
        default: return "unknown";
    }
}

void RestorePreviousHandlers() {
    for (std::size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_Previous[i], nullptr);
}

void WriteReport(const CrashTarget& target, int sig, const siginfo_t* info, long tid) {
    mkdir(target.tmpDir.c_str(), 0700);
    mkdir(target.attachmentsDir.c_str(), 0700);
    const int fd = open(target.reportFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    {
        SignalSafeWriter out(fd);
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        out.Raw("{\"event_id\":");
        out.JsonString(target.reportId.c_str());
        out.Raw(",\"kind\":\"crash\",\"level\":\"fatal\",\"timestamp\":");
        out.Signed(now.tv_sec);
        out.Raw(",\"signal\":{\"number\":");
        out.Signed(sig);
        out.Raw(",\"name\":");
        out.JsonString(SignalName(sig));
        out.Raw(",\"code\":");
        out.Signed(info != nullptr ? info->si_code : 0);
        out.Raw(",\"address\":\"");
        out.Hex(info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
        out.Raw("\"},\"thread_id\":");
        out.Signed(tid);
        out.Raw(",\"backtrace\":[");
        void* frames[kMaxFrames];
        const int count = backtrace(frames, kMaxFrames);
        for (int i = 0; i < count; ++i) {
            if (i > 0) out.Raw(",");
            out.Raw("\"");
            out.Hex(reinterpret_cast<std::uintptr_t>(frames[i]));
            out.Raw("\"");
        }
        out.Raw("]");
        const std::string* scope = g_Scope.load();
        if (scope != nullptr && !scope->empty()) {
            out.Raw(",");
            out.Raw(scope->data(), scope->size());
        }
        out.Raw("}\n");
        out.Flush();
    }
    close(fd);
    CopyFileTail("/proc/self/maps", target.modulesFile.c_str(), 4 * 1024 * 1024);
    for (const auto& [from, to] : target.attachments) {
        CopyFileTail(from.c_str(), to.c_str(), target.maxAttachmentBytes);
    }
    // Only a complete report gets its final name: an upload never sees half
    // of one.
    rename(target.tmpDir.c_str(), target.finalDir.c_str());
}

void OnCrashSignal(int sig, siginfo_t* info, void*) {
    const int savedErrno = errno;
    const long tid = syscall(SYS_gettid);
    long expected = 0;
    if (!g_CrashingThread.compare_exchange_strong(expected, tid)) {
        if (expected != tid) {
            // Another thread is writing the report and will end the process.
            for (;;) pause();
        }
        // Writing the report crashed: give up on it and let the earlier
        // handlers (or the default action) take the fault.
        RestorePreviousHandlers();
        if (info == nullptr || info->si_code <= 0) raise(sig);
        errno = savedErrno;
        return;
    }
    if (const CrashTarget* target = g_Target.load(); target != nullptr) {
        WriteReport(*target, sig, info, tid);
    }
    RestorePreviousHandlers();
    // A fault comes back when the instruction runs again and reaches the
    // earlier handler; a signal sent by raise/kill/abort must be sent again.
    if (info == nullptr || info->si_code <= 0) raise(sig);
    errno = savedErrno;
}

}  // namespace

bool InstallCrashHandler(const CrashTarget* target) {
    if (g_Installed.load()) return false;
    // The first backtrace() loads the unwinder (dlopen, malloc); do it here
    // rather than in the handler.
    void* warmUp[2];
    backtrace(warmUp, 2);

    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 &&
        ((current.ss_flags & SS_DISABLE) != 0 || current.ss_size < kAltStackSize)) {
        void* stack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (stack != MAP_FAILED) {
            stack_t ours{};
            ours.ss_sp = stack;
            ours.ss_size = kAltStackSize;
            if (sigaltstack(&ours, nullptr) == 0) {
                g_AltStack = stack;
            } else {
                munmap(stack, kAltStackSize);
            }
        }
    }

    g_Target.store(target);
    g_CrashingThread.store(0);
    struct sigaction action {};
    action.sa_sigaction = OnCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (sigaction(kSignals[i], &action, &g_Previous[i]) != 0) {
            for (std::size_t j = 0; j < i; ++j) sigaction(kSignals[j], &g_Previous[j], nullptr);
            g_Target.store(nullptr);
            return false;
        }
    }
    g_Installed.store(true);
    return true;
}

void RemoveCrashHandler() {
    if (!g_Installed.exchange(false)) return;
    RestorePreviousHandlers();
    g_Target.store(nullptr);
    if (g_AltStack != nullptr) {
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == g_AltStack) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
            munmap(g_AltStack, kAltStackSize);
        }
        // Otherwise someone else replaced it and the mapping may still be in
        // use as a signal stack: leave it.
        g_AltStack = nullptr;
    }
}

void PublishScope(std::string members) {
    std::lock_guard lock(g_ScopeMutex);
    auto owned = std::make_unique<std::string>(std::move(members));
    g_Scope.store(owned.get());
    RetainedScopes().push_back(std::move(owned));
}

}  // namespace Kestro::Crash
