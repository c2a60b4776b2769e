/*
 * Gives the engine one layer over Linux for time, folders, sibling libraries, INI files, child
 * processes, display adapters and UTF-8 conversion. Clock, folder and adapter queries look first
 * for a replacement set by the caller and otherwise ask the system. The groups meet in a few
 * places: libraries are loaded from the executable's folder, and private folders are made inside
 * the temporary one. Each group with shared state has its own mutex, or an atomic pointer for the
 * clock, and no function here holds two of these mutexes at once.
 */
#include "platform/platform.h"
#include "platform/utf16.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kw::platform {

namespace {
// Null selects the system clock. The object is not owned, so it must outlive any call that may
// still be using it.
std::atomic<Clock *> g_test_clock{nullptr};

// Zero or less gives up the processor without a timed wait.
void SystemSleepMs(int ms) {
    if (ms <= 0) {
        sched_yield();
        return;
    }
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    // tv_nsec has to stay below one second: 1500 ms become 1 s and 500000000 ns.
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // On a signal nanosleep stores the time left in ts, so the loop sleeps the remainder instead
    // of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Counts from an arbitrary start and does not jump when the wall clock is set, so differences
// between readings are what carries meaning.
int64_t SystemMonotonicUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}  // namespace

void SetClockForTest(Clock *clock) { g_test_clock.store(clock); }

void SleepMs(int ms) {
    // Loaded once into a local, so a concurrent SetClockForTest cannot turn the pointer null
    // between test and call.
    if (Clock *c = g_test_clock.load()) return c->SleepMs(ms);
    SystemSleepMs(ms);
}

int64_t MonotonicUs() {
    if (Clock *c = g_test_clock.load()) return c->NowUs();
    return SystemMonotonicUs();
}

int64_t MonotonicMs() { return MonotonicUs() / 1000; }

// ------------------------------------------------------------------ folders

namespace {
std::mutex g_folder_mutex;
// Indexed by the value of Folder, which must therefore stay within 0 to 2. An empty entry means no
// override.
std::string g_folder_override[3];

// Returns a copy, so callers work on it after the lock is released.
std::string Override(Folder which) {
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    return g_folder_override[static_cast<int>(which)];
}

std::string StripSlash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}
}  // namespace

void SetFolderOverride(Folder which, const char *path) {
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    // A null or empty path removes the override.
    g_folder_override[static_cast<int>(which)] = (path && *path) ? StripSlash(path) : std::string();
}

std::string ExecutableDir() {
    std::string o = Override(Folder::Executable);
    if (!o.empty()) return o;
    char buf[4096];
    // readlink writes no terminating zero, so one byte of the buffer is held back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string p(buf);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/app" the slash is at 0 and the substring below would be empty, so the root is returned
    // explicitly.
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string TempDir() {
    std::string o = Override(Folder::Temp);
    if (!o.empty()) return o;
    const char *t = getenv("TMPDIR");
    if (t && *t) return StripSlash(t);
    return "/tmp";
}

std::string ConfigDir() {
    std::string o = Override(Folder::Config);
    if (!o.empty()) return o;
    const char *x = getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is passed over and HOME is tried next.
    if (x && *x == '/') return StripSlash(x);
    const char *home = getenv("HOME");
    if (home && *home) return StripSlash(std::string(home) + "/.config");
    return TempDir();
}

std::string MakePrivateTempDir(const char *prefix) {
    std::string tmpl = TempDir() + "/" + (prefix ? prefix : "kerrow") + "-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, zero-terminated
    // copy. The folder it makes is open to the current user alone; an empty result reports
    // failure.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return std::string();
    return std::string(buf.data());
}

namespace {
// remove handles files and empty folders alike. A nonzero result makes nftw stop at the first
// entry that cannot be removed.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }
}  // namespace

bool RemoveTree(const std::string &dir) {
    if (dir.empty() || dir == "/") return false;
    // FTW_DEPTH visits contents before their folder, which must be empty to be removed. FTW_PHYS
    // does not follow symbolic links, so a link goes but its target stays.
    nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    struct stat st;
    // Success is judged by the path being gone, so a folder that never existed also gives true.
    return stat(dir.c_str(), &st) != 0;
}

bool MakeDirs(const std::string &dir) {
    if (dir.empty()) return false;
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips a leading slash: "/a/b" makes "/a" and then "/a/b". Results
        // of mkdir are ignored because parents usually exist; the final stat decides.
        pos = dir.find('/', pos + 1);
        cur = dir.substr(0, pos);
        if (!cur.empty()) mkdir(cur.c_str(), 0755);
    }
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ------------------------------------------------------------------ libraries

namespace {

// The dynamic loader serialises its loads and closes with a lock of its own that
// ThreadSanitizer cannot see; the engine loads and closes siblings on several threads
// at once (probes beside decoders), so they go one at a time under this lock too, which
// costs nothing more and keeps the loader's bookkeeping visibly ordered.
std::mutex g_library_mutex;

}  // namespace

void *LoadSiblingLibrary(const char *file_name) {
    // A name with a slash is refused, which keeps the load inside the executable's folder.
    if (!file_name || !*file_name || strchr(file_name, '/')) return nullptr;
    std::string path = ExecutableDir() + "/" + file_name;
    std::lock_guard<std::mutex> lock(g_library_mutex);
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call; RTLD_LOCAL keeps
    // the library's symbols out of the lookup for other libraries.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void *FindSymbol(void *library, const char *name) {
    if (!library || !name) return nullptr;
    return dlsym(library, name);
}

// dlopen counts its loads, so each successful load needs one close. Addresses from FindSymbol must
// not be used after the last one.
void CloseLibrary(void *library) {
    if (!library) return;
    std::lock_guard<std::mutex> lock(g_library_mutex);
    dlclose(library);
}

// ------------------------------------------------------------------ INI files

namespace {
// Held over the whole read, change and rename in IniWriteString, so two threads cannot lose each
// other's entries.
std::mutex g_ini_mutex;

std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool SameName(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// The caller holds g_ini_mutex. The first matching key wins, and a later section of the same name
// is searched too if the earlier one lacks the key. value is untouched when the result is false.
bool IniLookup(const std::string &path, const char *section, const char *key, std::string &value) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    bool in_section = false;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t[0] == '[') {
            size_t close = t.find(']');
            // For "[Video]" the bracket is at 6 and the name is the 5 characters from 1. A header
            // without a closing bracket ends the current section.
            in_section = close != std::string::npos && SameName(Trim(t.substr(1, close - 1)), section);
            continue;
        }
        if (!in_section) continue;
        // Splits at the first equals sign, so "a=b=c" has the value "b=c".
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        if (SameName(Trim(t.substr(0, eq)), key)) {
            value = Trim(t.substr(eq + 1));
            return true;
        }
    }
    return false;
}
}  // namespace

std::string IniReadString(const std::string &path, const char *section, const char *key,
                          const char *default_value) {
    std::lock_guard<std::mutex> lock(g_ini_mutex);
    std::string v;
    // A key that is present with nothing after the equals sign yields that empty value, not the
    // default.
    if (section && key && IniLookup(path, section, key, v)) return v;
    return default_value ? default_value : "";
}

int IniReadInt(const std::string &path, const char *section, const char *key, int default_value) {
    std::string v;
    {
        std::lock_guard<std::mutex> lock(g_ini_mutex);
        if (!section || !key || !IniLookup(path, section, key, v)) return default_value;
    }
    // Leading sign and digits, like the profile reader the design used.
    const char *p = v.c_str();
    bool neg = false;
    if (*p == '-' || *p == '+') neg = (*p++ == '-');
    // The loop stops once n reaches INT32_MAX, so 64 bits cannot overflow; 99999999999 is clamped
    // to 2147483647. "-5x" gives -5, and text without leading digits gives 0 rather than the
    // default.
    int64_t n = 0;
    while (*p >= '0' && *p <= '9' && n < INT32_MAX) n = n * 10 + (*p++ - '0');
    if (n > INT32_MAX) n = INT32_MAX;
    return static_cast<int>(neg ? -n : n);
}

bool IniWriteString(const std::string &path, const char *section, const char *key, const char *value) {
    if (!section || !key || !value) return false;
    std::lock_guard<std::mutex> lock(g_ini_mutex);
    std::vector<std::string> lines;
    {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
    }
    std::string entry = std::string(key) + "=" + value;
    bool in_section = false, done = false;
    // Index just after the section's last non-blank line, or -1 while the section is not found.
    // With "[a]", "x=1", a blank line and "[b]", a new key for a goes in at 2, before the blank
    // line.
    int section_end = -1;
    for (size_t i = 0; i < lines.size() && !done; ++i) {
        std::string t = Trim(lines[i]);
        if (!t.empty() && t[0] == '[') {
            // Only the first matching section is edited. Lookup also takes the first match, so the
            // new entry is the one read back.
            if (in_section) break;
            size_t close = t.find(']');
            in_section = close != std::string::npos && SameName(Trim(t.substr(1, close - 1)), section);
            if (in_section) section_end = static_cast<int>(i) + 1;
            continue;
        }
        if (!in_section) continue;
        if (!t.empty()) section_end = static_cast<int>(i) + 1;
        size_t eq = t.find('=');
        if (eq != std::string::npos && SameName(Trim(t.substr(0, eq)), key)) {
            lines[i] = entry;
            done = true;
        }
    }
    if (!done) {
        if (section_end >= 0) {
            lines.insert(lines.begin() + section_end, entry);
        } else {
            lines.push_back(std::string("[") + section + "]");
            lines.push_back(entry);
        }
    }
    // Write beside the file and rename, so a reader never sees half a file.
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    {
        // The block closes the stream before the rename. The process id in the name keeps two
        // processes from sharing one temporary file.
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) return false;
        for (auto &l : lines) out << l << "\n";
        if (!out.good()) {
            unlink(tmp.c_str());
            return false;
        }
    }
    // rename swaps the file in one step; if it fails, the old file is still whole and the
    // temporary one is removed.
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool IniWriteInt(const std::string &path, const char *section, const char *key, int value) {
    return IniWriteString(path, section, key, std::to_string(value).c_str());
}

// ------------------------------------------------------------------ processes

void MoveBytes(void *dst, void *src, size_t bytes) {
    // Copies in 4 MiB steps and gives source pages back after each, so a large move does not hold
    // two full copies in memory. The ranges must not overlap, and the source contents are not to
    // be used afterwards.
    constexpr size_t kStep = size_t(4) << 20;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    auto *d = static_cast<uint8_t *>(dst);
    auto *s = static_cast<uint8_t *>(src);
    // Whole pages of the source, from the first page that lies inside it.
    uintptr_t released = (uintptr_t(s) + page - 1) & ~(page - 1);
    for (size_t done = 0; done < bytes;) {
        const size_t n = bytes - done < kStep ? bytes - done : kStep;
        memcpy(d + done, s + done, n);
        done += n;
        // Rounded down to keep a page that is only partly copied. With 4096-byte pages, a source
        // at 0x1010 and 0x2000 bytes done, the pages from 0x2000 to 0x3000 are released.
        const uintptr_t upto = (uintptr_t(s) + done) & ~(page - 1);
        // A short move can end before the first whole page; the test also keeps the unsigned
        // difference from wrapping.
        if (upto > released) {
            madvise(reinterpret_cast<void *>(released), upto - released, MADV_DONTNEED);
            released = upto;
        }
    }
}

// Returns the child's exit code, or -1 if it cannot start, is ended by a signal or runs out of
// time. A timeout of 0 or less waits without limit. argv[0] must be a path, as PATH is not
// searched.
int RunProcess(const std::vector<std::string> &argv, int timeout_ms) {
    if (argv.empty() || argv[0].empty()) return -1;
    std::vector<char *> args;
    // The pointers borrow the strings in argv, which stay alive for the whole call.
    for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads end of file at once and its output is discarded, so it cannot stall on the
    // parent's streams.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;

    int status = 0;
    // A child runs on the system's clock, whatever clock the engine's pacing uses.
    int64_t deadline = timeout_ms > 0 ? SystemMonotonicUs() / 1000 + timeout_ms : 0;
    for (;;) {
        // With a deadline this polls and gets 0 while the child runs; without one it blocks until
        // the child ends.
        pid_t w = waitpid(pid, &status, deadline ? WNOHANG : 0);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return -1;
        if (deadline && SystemMonotonicUs() / 1000 > deadline) {
            kill(pid, SIGKILL);
            // The killed child still has to be collected, or it would remain as a zombie.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        if (deadline) SystemSleepMs(2);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

// ------------------------------------------------------------------ adapters

namespace {
std::mutex g_adapter_mutex;
// Kept apart from the list so that an empty list can stand for a machine without adapters.
bool g_adapter_test = false;
std::vector<GraphicsAdapter> g_adapter_list;

// Base 16 accepts the 0x prefix: "0x030000" becomes 0x030000. An unreadable file gives 0, which as
// a class makes the device be skipped.
uint32_t ReadHex(const std::string &path) {
    std::ifstream in(path);
    std::string s;
    if (!(in >> s)) return 0;
    return static_cast<uint32_t>(strtoul(s.c_str(), nullptr, 16));
}
}  // namespace

void SetGraphicsAdaptersForTest(bool use, const std::vector<GraphicsAdapter> &adapters) {
    std::lock_guard<std::mutex> lock(g_adapter_mutex);
    g_adapter_test = use;
    g_adapter_list = adapters;
}

std::vector<GraphicsAdapter> ListGraphicsAdapters() {
    {
        std::lock_guard<std::mutex> lock(g_adapter_mutex);
        if (g_adapter_test) return g_adapter_list;
    }
    std::vector<GraphicsAdapter> out;
    const char *root = "/sys/bus/pci/devices";
    DIR *d = opendir(root);
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = std::string(root) + "/" + e->d_name;
        uint32_t cls = ReadHex(base + "/class");
        // The top byte of the 24-bit PCI class is the base class: 0x030000 and 0x030200 both give
        // 3, while 0x040300 gives 4 and is skipped.
        if ((cls >> 16) != 0x03) continue;  // display controller
        GraphicsAdapter a;
        a.vendor_id = ReadHex(base + "/vendor");
        a.device_id = ReadHex(base + "/device");
        a.description = e->d_name;
        out.push_back(a);
    }
    closedir(d);
    return out;
}

// ------------------------------------------------------------------ text

bool Utf8ToUtf16(const char *text, std::u16string &out) {
    // Cleared first, but invalid text can leave the part converted so far, so out counts only when
    // the result is true.
    out.clear();
    if (!text) return false;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        uint32_t c;
        int extra;
        // The lead byte tells how many bytes follow. E2 82 AC starts with 2 and two to come, then
        // grows to 0x82 and 0x20AC.
        if (*p < 0x80) { c = *p; extra = 0; }
        else if ((*p & 0xE0) == 0xC0) { c = *p & 0x1F; extra = 1; }
        else if ((*p & 0xF0) == 0xE0) { c = *p & 0x0F; extra = 2; }
        else if ((*p & 0xF8) == 0xF0) { c = *p & 0x07; extra = 3; }
        else return false;
        ++p;
        for (int i = 0; i < extra; ++i, ++p) {
            // The terminating zero is no continuation byte either, so a sequence cut off at the
            // end stops here without reading past it.
            if ((*p & 0xC0) != 0x80) return false;
            c = (c << 6) | (*p & 0x3F);
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
        if (c >= 0x10000) {
            // 0x1F600 leaves 0xF600; its upper bits give 0xD83D and its lower ten give 0xDE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return true;
}

}  // namespace kw::platform
