#include "harness.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time neither shortens nor stretches a
// timeout.
long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A file that cannot be opened reads as an empty string, so callers cannot tell a missing file
// from an empty one. Binary mode keeps line endings as the child wrote them.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Shared by the whole process, so two runs in one workspace never get the same output file name.
std::atomic<int> fileCounter{0};

// ---- JSON reader ----------------------------------------------------------

struct Reader {
    // Keeps a reference to the text, not a copy: the string must outlive the Reader.
    explicit Reader(const std::string& text) : s(text) {}
    const std::string& s;
    size_t i = 0;
    std::string why;

    void space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
    }
    // Always returns false, so a caller can record the reason and give up in one statement.
    // Callers pass a false result up untouched, so the innermost reason and its offset survive.
    bool fail(const std::string& w) {
        why = w + " at offset " + std::to_string(i);
        return false;
    }
    // Moves i only on a match, so value() can try one word after another from the same place. i
    // must not lie beyond the end of the text, or compare() throws.
    bool literal(const char* word) {
        size_t n = std::strlen(word);
        if (s.compare(i, n, word) != 0) return false;
        i += n;
        return true;
    }
    bool string(std::string* out) {
        if (i >= s.size() || s[i] != '"') return fail("expected a string");
        ++i;
        out->clear();
        // The loop ends at a closing quote or at the end of the text; the check after it tells the
        // two apart.
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c == '\\') {
                if (i >= s.size()) return fail("unfinished escape");
                char e = s[i++];
                switch (e) {
                    case 'n': *out += '\n'; break;
                    case 't': *out += '\t'; break;
                    case 'u':
                        if (i + 4 > s.size()) return fail("short \\u escape");
                        *out += static_cast<char>(std::strtol(s.substr(i, 4).c_str(), nullptr, 16));
                        i += 4;
                        break;
                    default: *out += e;
                }
            } else {
                *out += c;
            }
        }
        if (i >= s.size()) return fail("unterminated string");
        ++i;
        return true;
    }
    // Recursive descent: the first character after white space picks the kind, and i ends just
    // behind the value. Pass a freshly constructed v, since null sets no field and false sets only
    // the type.
    bool value(Json* v) {
        space();
        if (i >= s.size()) return fail("expected a value");
        char c = s[i];
        if (c == '{') {
            v->type = Json::Object;
            ++i;
            space();
            // The empty object is settled before the loop, because the loop insists on a key at
            // each pass.
            if (i < s.size() && s[i] == '}') return ++i, true;
            for (;;) {
                space();
                std::string key;
                if (!string(&key)) return false;
                space();
                if (i >= s.size() || s[i] != ':') return fail("expected ':'");
                ++i;
                if (!value(&v->members[key])) return false;
                space();
                // After a comma another key must follow, so {"a":1,} fails with "expected a
                // string".
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < s.size() && s[i] == '}') return ++i, true;
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v->type = Json::Array;
            ++i;
            space();
            if (i < s.size() && s[i] == ']') return ++i, true;
            for (;;) {
                // The element is added first and parsed in place. Nested values grow their own
                // lists, not this one, so the pointer stays valid during the recursion.
                v->items.emplace_back();
                if (!value(&v->items.back())) return false;
                space();
                // A comma demands another value: [1,] fails with "unexpected character at offset
                // 3", the place of the bracket.
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < s.size() && s[i] == ']') return ++i, true;
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v->type = Json::String;
            return string(&v->text);
        }
        if (literal("true")) {
            v->type = Json::Bool;
            v->boolean = true;
            return true;
        }
        if (literal("false")) {
            v->type = Json::Bool;
            return true;
        }
        if (literal("null")) return true;
        size_t start = i;
        while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '-' ||
                                s[i] == '+' || s[i] == '.' || s[i] == 'e' || s[i] == 'E'))
            ++i;
        if (start == i) return fail("unexpected character");
        v->type = Json::Number;
        // The spelling of the input is kept beside the converted number, so str() gives back 1.50
        // as 1.50 and not as 1.5.
        v->text = s.substr(start, i - start);
        v->number = std::strtod(v->text.c_str(), nullptr);
        return true;
    }
};

// ---- Starting a program ---------------------------------------------------

std::atomic<int> injectedFailures{0};
std::atomic<unsigned long> injectedError{0};
std::atomic<int> retryFirstMs{200}, retryMaxMs{2000};

// An injected refusal, if the harness's own tests asked for one: its code, or 0.
unsigned long takeInjectedFailure() {
    int left = injectedFailures.load();
    while (left > 0)
        if (injectedFailures.compare_exchange_weak(left, left - 1)) return injectedError.load();
    return 0;
}

// Runs attempt() until it succeeds (returns 0), fails with a code that is
// not transient, or has been tried kStartAttempts times; waits 200 ms after
// the first failure, doubling up to 2 s. The code of the last attempt, and
// the number of attempts.
template <class Attempt>
unsigned long startWithRetries(Attempt attempt, int* attempts) {
    int delayMs = retryFirstMs.load();
    const int maxMs = retryMaxMs.load();
    for (int n = 1;; ++n) {
        unsigned long error = takeInjectedFailure();
        if (error == 0) error = attempt();
        *attempts = n;
        if (error == 0 || !transientStartError(error) || n == kStartAttempts) return error;
        sleepMs(delayMs);
        delayMs = delayMs * 2 > maxMs ? maxMs : delayMs * 2;
    }
}

#if defined(_WIN32)
std::string errorText(unsigned long error) {
    char text[256] = {};
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(error), 0, text, sizeof(text), nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) --n;
    return "Win32 error " + std::to_string(error) + (n > 0 ? " (" + std::string(text, n) + ")" : "");
}
#else
std::string errorText(unsigned long error) {
    return "errno " + std::to_string(error) + " (" + std::strerror(static_cast<int>(error)) + ")";
}
#endif

// "cannot start PROGRAM: CreateProcess failed, Win32 error 8 (...), after 6 attempts"
std::string startFailure(const std::string& program, const char* call, unsigned long error,
                         int attempts) {
    std::string line = "cannot start " + program + ": " + call + " failed, " + errorText(error);
    if (attempts > 1) line += ", after " + std::to_string(attempts) + " attempts";
    return line;
}

#if defined(_WIN32)
std::string quoteArg(const std::string& a) {
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
    std::string q = "\"";
    size_t slashes = 0;
    for (char c : a) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') {
            q.append(slashes * 2 + 1, '\\');
        } else {
            q.append(slashes, '\\');
        }
        slashes = 0;
        q += c;
    }
    q.append(slashes * 2, '\\');
    return q + "\"";
}

// The handle is inheritable so that the child can use it as a standard stream. Sharing for reading
// and writing lets slurp() open a log that the child still holds open.
HANDLE inheritableFile(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    return ::CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The job that every started program joins: it ends them all when this test
// program ends, however it ends (its time limit stops it, a test crashes).
// Without it a simulator that a stopped test left running would keep the
// handles it inherited, ctest's output pipe among them, and ctest would wait
// for it until the entry's own time limit. nullptr if the system gives none.
HANDLE childrenJob() {
    static HANDLE job = [] {
        HANDLE j = ::CreateJobObjectA(nullptr, nullptr);
        if (j == nullptr) return j;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits,
                                       sizeof(limits))) {
            ::CloseHandle(j);
            return HANDLE(nullptr);
        }
        return j;
    }();
    return job;
}

// One attempt: the standard handles, then CreateProcess. 0, or the Win32
// error of the call that failed, taken right after it.
DWORD spawnOnce(const std::string& program, const std::vector<std::string>& args,
                const std::string& outPath, const std::string& errPath, PROCESS_INFORMATION* pi,
                const std::string& inPath) {
    std::string cmd = quoteArg(program);
    for (const auto& a : args) cmd += " " + quoteArg(a);
    HANDLE handles[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    auto closeAll = [&] {
        for (HANDLE& h : handles)
            if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    };
    const std::string paths[3] = {inPath.empty() ? "NUL" : inPath, outPath, errPath};
    for (int k = 0; k < 3; ++k) {
        handles[k] = inheritableFile(paths[k], k != 0);
        if (handles[k] == INVALID_HANDLE_VALUE) {
            DWORD error = ::GetLastError();
            closeAll();
            return error != 0 ? error : ERROR_GEN_FAILURE;
        }
    }
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = handles[0];
    si.hStdOutput = handles[1];
    si.hStdError = handles[2];
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    // Suspended until it is in the job, so that nothing it starts escapes it.
    HANDLE job = childrenJob();
    BOOL ok = ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE,
                               job != nullptr ? CREATE_SUSPENDED : 0, nullptr, nullptr, &si, pi);
    DWORD error = ok ? 0 : ::GetLastError();
    if (ok && job != nullptr) {
        // A program the job cannot take still runs; it is only not ended with us.
        ::AssignProcessToJobObject(job, pi->hProcess);
        ::ResumeThread(pi->hThread);
    }
    closeAll();
    return ok ? 0 : (error != 0 ? error : ERROR_GEN_FAILURE);
}

// Starts the program, trying again after a transient refusal. On failure the
// line that says why is in *why.
bool spawn(const std::string& program, const std::vector<std::string>& args,
           const std::string& outPath, const std::string& errPath, PROCESS_INFORMATION* pi,
           int* attempts, unsigned long* startError, std::string* why,
           const std::string& inPath = std::string()) {
    *startError = startWithRetries(
        [&] { return static_cast<unsigned long>(spawnOnce(program, args, outPath, errPath, pi, inPath)); },
        attempts);
    if (*startError == 0) return true;
    *why = startFailure(program, "CreateProcess", *startError, *attempts);
    return false;
}
#else
// Starts the program with XDG_RUNTIME_DIR set, trying fork again after a
// transient refusal. The child does only what is safe between fork and exec
// in a process with threads (its arguments and environment are made before
// the fork); should exec fail, it writes "cannot start PROGRAM: exec failed,
// errno N" on its standard error and exits with 127. -1 when fork failed,
// with the line that says why in *why.
pid_t spawn(const std::string& runtimeDir, const std::string& program,
            const std::vector<std::string>& args, const std::string& outPath,
            const std::string& errPath, int* attempts, unsigned long* startError,
            std::string* why, const std::string& inPath = std::string()) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtimeDir};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string inFile = inPath.empty() ? "/dev/null" : inPath;
    const std::string failed = "cannot start " + program + ": exec failed, errno ";
    pid_t pid = -1;
    *startError = startWithRetries(
        [&]() -> unsigned long {
            pid = ::fork();
            if (pid < 0) return static_cast<unsigned long>(errno != 0 ? errno : EAGAIN);
            if (pid > 0) return 0;
            int in = ::open(inFile.c_str(), O_RDONLY);
            int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in >= 0 && out >= 0 && err >= 0 && ::dup2(in, 0) == 0 && ::dup2(out, 1) == 1 &&
                ::dup2(err, 2) == 2)
                ::execve(program.c_str(), argv.data(), envp.data());
            const int code = errno;
            char digits[12];
            int n = 0;
            for (int v = code; n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
            const int fd = err >= 0 ? err : 2;
            (void)!::write(fd, failed.data(), failed.size());
            while (n > 0) (void)!::write(fd, &digits[--n], 1);
            (void)!::write(fd, "\n", 1);
            ::_exit(127);
        },
        attempts);
    if (*startError == 0) return pid;
    *why = startFailure(program, "fork", *startError, *attempts);
    return -1;
}

// Follows the shell's convention for a child ended by a signal: SIGKILL, number 9, gives 137.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}
#endif

}  // namespace

// The codes for which a start is tried again: the system is short, for a
// moment, of what a loaded machine runs out of and gets back as the load
// passes (memory, commit, quota, process or thread slots, open files), or
// another process holds a file that the start opens (the program itself, a
// standard handle's file) for a moment. Under Wine, a new process that fails
// while it starts itself up (its loader, its first mappings, its talk with
// the Wine server) comes back as an internal error, seen on a loaded machine;
// nothing of the program ran, so it too is tried again. Any other code (no
// such file, not a program, access denied, a bad argument) fails the same way
// every time and is reported at once.
bool transientStartError(unsigned long error) {
#if defined(_WIN32)
    switch (error) {
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_TOO_MANY_OPEN_FILES:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_MAX_THRDS_REACHED:
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_NONPAGED_SYSTEM_RESOURCES:
        case ERROR_PAGED_SYSTEM_RESOURCES:
        case ERROR_WORKING_SET_QUOTA:
        case ERROR_PAGEFILE_QUOTA:
        case ERROR_COMMITMENT_LIMIT:
        case ERROR_NOT_ENOUGH_QUOTA:
        case ERROR_INTERNAL_ERROR:
            return true;
        default:
            return false;
    }
#else
    // fork: EAGAIN (process or thread limit, or a moment's shortage), ENOMEM.
    return error == EAGAIN || error == ENOMEM;
#endif
}

void failNextStarts(int count, unsigned long error) {
    injectedError.store(error);
    injectedFailures.store(count);
}

void setStartRetryWaits(int firstMs, int maxMs) {
    retryFirstMs.store(firstMs > 0 ? firstMs : 200);
    retryMaxMs.store(maxMs > 0 ? maxMs : 2000);
}

// A missing key yields a shared default value instead of an error, so lookups can be chained, as
// in j["a"]["b"], without testing each step.
const Json& Json::operator[](const std::string& key) const {
    static const Json none;
    auto it = members.find(key);
    return it == members.end() ? none : it->second;
}

// Meant for comparing and printing, not for writing JSON: strings lose their quotes, so
// [1,"a",true] gives [1,a,true], and an object is cut to a fixed mark.
std::string Json::str() const {
    switch (type) {
        case Null: return "null";
        case Bool: return boolean ? "true" : "false";
        case Number:
        case String: return text;
        case Array: {
            std::string s = "[";
            for (size_t k = 0; k < items.size(); ++k) s += (k ? "," : "") + items[k].str();
            return s + "]";
        }
        case Object: return "{...}";
    }
    return "";
}

// The text must hold exactly one value. On failure *out may already hold the part that was read,
// and *why is written only then.
bool parseJson(const std::string& text, Json* out, std::string* why) {
    Reader r(text);
    *out = Json{};
    if (!r.value(out)) {
        *why = r.why;
        return false;
    }
    r.space();
    // Only white space may follow the value: "{} x" is refused with offset 3.
    if (r.i != text.size()) {
        *why = "text after the value at offset " + std::to_string(r.i);
        return false;
    }
    return true;
}

std::string programPath(const std::string& name) {
#if defined(_WIN32)
    char self[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string dir = self;
    // Keeps the directory with its separator. Without a separator, npos + 1 wraps to 0 and the
    // directory is empty.
    dir = dir.substr(0, dir.find_last_of("\\/") + 1);
    return dir + name + ".exe";
#else
    // readlink writes no terminating zero, so the length comes from its result. The programs are
    // looked for beside the test binary: /build/bin/tests and icctool give /build/bin/icctool.
    char self[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    // If the link cannot be read, "./x" is cut to "./" below, which makes the current directory
    // the place to look.
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    return dir + name;
#endif
}

Workspace::Workspace() {
#if defined(_WIN32)
    char tmp[MAX_PATH] = {};
    ::GetTempPathA(MAX_PATH, tmp);
    // A name may be left over from an earlier process with the same id, so a failed creation moves
    // on to the next counter value. The limit stops the loop when the temporary directory itself
    // is unusable.
    for (int k = 0;; ++k) {
        std::string d = std::string(tmp) + "icc-e2e-" + std::to_string(::GetCurrentProcessId()) +
                        "-" + std::to_string(fileCounter++);
        if (::CreateDirectoryA(d.c_str(), nullptr)) {
            dir_ = d;
            break;
        }
        if (k > 1000) std::abort();
    }
#else
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/icc-e2e-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
#endif
}

Workspace::~Workspace() {
    // With an error code, remove_all reports a file it cannot delete through ec instead of
    // throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string Workspace::file(const std::string& name) const {
#if defined(_WIN32)
    return dir_ + "\\" + name;
#else
    return dir_ + "/" + name;
#endif
}

void Workspace::write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string Workspace::read(const std::string& name) const { return slurp(file(name)); }

namespace {

// With ICC_E2E_JSON_DIR set, every standard output line of an icctool run
// with --json goes to DIR/objects-PID.jsonl, and every line that a run added
// to its --record file to DIR/records-PID.jsonl, for the schema check that
// follows the tests (validate_json.py).
void collectJson(const std::string& program, const std::vector<std::string>& args,
                 const std::string& out) {
    static std::mutex lock;
    static std::map<std::string, size_t> recordSeen;  // bytes of each record file taken
    const char* dir = std::getenv("ICC_E2E_JSON_DIR");
    if (dir == nullptr || dir[0] == '\0') return;
    const std::string name = std::filesystem::path(program).stem().string();
    if (name != "icctool") return;
    bool json = false;
    std::string record;
    for (size_t i = 0; i < args.size(); ++i) {
        // Arguments after "--" are not options of the tool, so a "--json" there does not count.
        if (args[i] == "--") break;
        if (args[i] == "--json") json = true;
        if (args[i] == "--record" && i + 1 < args.size()) record = args[i + 1];
    }
#if defined(_WIN32)
    const std::string pid = std::to_string(::GetCurrentProcessId());
#else
    const std::string pid = std::to_string(::getpid());
#endif
    // Guards recordSeen and also the appending, so lines from parallel threads do not mix in the
    // shared files.
    std::lock_guard<std::mutex> hold(lock);
    if (json) {
        std::ofstream o(std::string(dir) + "/objects-" + pid + ".jsonl",
                        std::ios::binary | std::ios::app);
        o << out;
        // Ends an unfinished last line, so that the next run's first object starts on a line of
        // its own.
        if (!out.empty() && out.back() != '\n') o << '\n';
    }
    std::error_code ec;
    // The child starts in this process's working directory, so a relative record path names the
    // same file here.
    if (!record.empty() && std::filesystem::is_regular_file(record, ec)) {
        std::string text = slurp(record);
        size_t& seen = recordSeen[record];
        if (seen > text.size()) seen = 0;  // a new file of the same name
        std::ofstream o(std::string(dir) + "/records-" + pid + ".jsonl",
                        std::ios::binary | std::ios::app);
        // Copies just what is new: with 300 bytes seen and 450 in the file, the last 150 go out.
        // If the file shrank to 120, seen was reset to 0 and all 120 are copied. The reset also
        // keeps substr from throwing on a start beyond the end.
        o << text.substr(seen);
        seen = text.size();
    }
}

}  // namespace

Proc runProgram(const Workspace& ws, const std::string& program,
               const std::vector<std::string>& args, int timeoutMs,
               const std::string& stdinPath) {
    Proc r;
    int n = fileCounter++;
    std::string outPath = ws.file("run" + std::to_string(n) + ".out");
    std::string errPath = ws.file("run" + std::to_string(n) + ".err");
    auto start = Clock::now();
#if defined(_WIN32)
    PROCESS_INFORMATION pi{};
    if (!spawn(program, args, outPath, errPath, &pi, &r.startAttempts, &r.startError, &r.err,
               stdinPath))
        return r;
    if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
        r.timedOut = true;
        ::TerminateProcess(pi.hProcess, 255);
        ::WaitForSingleObject(pi.hProcess, INFINITE);
    }
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    r.exitCode = static_cast<int>(code);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
#else
    pid_t pid = spawn(ws.dir(), program, args, outPath, errPath, &r.startAttempts,
                      &r.startError, &r.err, stdinPath);
    if (pid < 0) return r;
    int status = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (msSince(start) > timeoutMs) {
            r.timedOut = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        sleepMs(2);
    }
    r.exitCode = exitCodeOf(status);
#endif
    r.elapsedMs = msSince(start);
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    collectJson(program, args, r.out);
    return r;
}

struct Background::Impl {
#if defined(_WIN32)
    PROCESS_INFORMATION pi{};
    bool live = false;
#else
    pid_t pid = -1;
#endif
    int exitCode = -1;
    int startAttempts = 0;
    unsigned long startError = 0;
};

Background::Background(const Workspace& ws, const std::string& program,
                       const std::vector<std::string>& args, const std::string& logName)
    : impl_(new Impl), logPath_(ws.file(logName)) {
    std::string outPath = ws.file(logName + ".out");
    std::string why;
#if defined(_WIN32)
    impl_->live = spawn(program, args, outPath, logPath_, &impl_->pi, &impl_->startAttempts,
                        &impl_->startError, &why);
#else
    impl_->pid = spawn(ws.dir(), program, args, outPath, logPath_, &impl_->startAttempts,
                       &impl_->startError, &why);
#endif
    // Nothing was started: the log says why, for the test that shows it.
    if (!why.empty()) ws.write(logName, why + "\n");
}

int Background::startAttempts() const { return impl_->startAttempts; }
unsigned long Background::startError() const { return impl_->startError; }

Background::~Background() { stop(); }

// More than a query: the first call after the child's end reaps it, stores the exit code and frees
// the handles. Later calls return false at once and never touch a pid or handle that the system
// may have given to another process.
bool Background::running() {
#if defined(_WIN32)
    if (!impl_->live) return false;
    if (::WaitForSingleObject(impl_->pi.hProcess, 0) == WAIT_OBJECT_0) {
        DWORD code = 0;
        ::GetExitCodeProcess(impl_->pi.hProcess, &code);
        impl_->exitCode = static_cast<int>(code);
        ::CloseHandle(impl_->pi.hProcess);
        ::CloseHandle(impl_->pi.hThread);
        impl_->live = false;
        return false;
    }
    return true;
#else
    if (impl_->pid <= 0) return false;
    int status = 0;
    if (::waitpid(impl_->pid, &status, WNOHANG) == impl_->pid) {
        impl_->exitCode = exitCodeOf(status);
        impl_->pid = -1;
        return false;
    }
    return true;
#endif
}

bool Background::waitFor(const std::string& text, int timeoutMs) {
    auto start = Clock::now();
    for (;;) {
        // The whole log is read again each time, so text written before this call, or written in
        // several pieces, is found too.
        if (log().find(text) != std::string::npos) return true;
        // The child may have written the text and exited after the log was read above, so the log
        // gets one last look.
        if (!running()) return log().find(text) != std::string::npos;
        if (msSince(start) > timeoutMs) return false;
        sleepMs(10);
    }
}

int Background::wait(int timeoutMs) {
    auto start = Clock::now();
    while (running()) {
        // A timeout leaves the child running; the caller decides what to do with it.
        if (msSince(start) > timeoutMs) return -1;
        sleepMs(5);
    }
    return impl_->exitCode;
}

void Background::stop() {
    // A child that has ended is reaped here and gets no signal, so a second stop(), such as the
    // one from the destructor, does nothing.
    if (!running()) return;
#if defined(_WIN32)
    ::TerminateProcess(impl_->pi.hProcess, 0);
    ::WaitForSingleObject(impl_->pi.hProcess, INFINITE);
    // Called for its side effect: it stores the exit code, closes the handles and clears live.
    running();
#else
    ::kill(impl_->pid, SIGTERM);
    // SIGTERM gives the child five seconds to finish by itself. A result of -1 alone does not
    // prove a timeout, so the pid is checked as well: it is still positive only if the child was
    // not reaped.
    if (wait(5000) < 0 && impl_->pid > 0) {
        ::kill(impl_->pid, SIGKILL);
        int status = 0;
        ::waitpid(impl_->pid, &status, 0);
        impl_->pid = -1;
    }
#endif
}

std::string Background::log() const { return slurp(logPath_); }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace e2e
