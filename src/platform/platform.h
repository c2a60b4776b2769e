// Our own stand-ins for the operating-system services the engine was designed
// against: sleep, clock, executable folder, dynamic loading, temporary and
// configuration folders, INI files, child processes, graphics adapters and
// text conversion. The still-picture layer has its own header (still_picture.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/utf16.h"

namespace kw::platform {

// Sleeps for `ms` milliseconds (0 yields).
void SleepMs(int ms);
// Monotonic clock in milliseconds; only differences mean anything.
int64_t MonotonicMs();
// Monotonic clock in microseconds.
int64_t MonotonicUs();

// The clock and sleep that SleepMs and Monotonic* go through: the system's, or one
// a test puts in its place so that pacing runs on a clock of its own (a test clock
// typically advances its time when asked to sleep). Called from any thread.
class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t NowUs() = 0;
    virtual void SleepMs(int ms) = 0;
};
// Puts `clock` (owned by the caller, alive until replaced) in place of the system's
// for the whole process; null restores the system's.
void SetClockForTest(Clock *clock);

// Folders the engine looks in. Tests point each at a temporary folder.
enum class Folder { Executable, Temp, Config };
// Overrides a folder for this process; null or empty restores the system's.
void SetFolderOverride(Folder which, const char *path);
// Folder of the running executable (from /proc/self/exe), without a trailing '/'.
std::string ExecutableDir();
// $TMPDIR or /tmp.
std::string TempDir();
// $XDG_CONFIG_HOME or ~/.config.
std::string ConfigDir();

// Makes a private folder (mode 0700) below TempDir(); empty on failure.
std::string MakePrivateTempDir(const char *prefix = "kerrow");
// Removes a folder and everything in it; true when it is gone.
bool RemoveTree(const std::string &dir);
// Creates a folder and its parents; true when it exists afterwards.
bool MakeDirs(const std::string &dir);

// Loads a sibling library from the executable's folder (dlopen, RTLD_NOW | RTLD_LOCAL).
// `file_name` is the plain file name, for example "libPondra.so". Null when absent.
void *LoadSiblingLibrary(const char *file_name);
void *FindSymbol(void *library, const char *name);
void CloseLibrary(void *library);
// Owns a loaded library; closing it is the platform layer's.
struct LibraryClose { void operator()(void *library) const { CloseLibrary(library); } };
using LibraryPtr = std::unique_ptr<void, LibraryClose>;

// Private profile (INI) files. A missing file, section or key gives the default;
// a value that is not a number reads as its leading digits (none: 0).
int IniReadInt(const std::string &path, const char *section, const char *key, int default_value);
std::string IniReadString(const std::string &path, const char *section, const char *key,
                          const char *default_value);
// Writes or replaces one key, creating the file and section as needed.
bool IniWriteString(const std::string &path, const char *section, const char *key, const char *value);
bool IniWriteInt(const std::string &path, const char *section, const char *key, int value);

// Starts `argv[0]` with the argument vector (no shell), standard streams on
// /dev/null, and waits for it. Gives its exit status, or -1 when it could not be
// started, was killed by a signal or ran past `timeout_ms` (0: no limit; it is
// then killed).
int RunProcess(const std::vector<std::string> &argv, int timeout_ms = 0);

// Copies `bytes` bytes from `src` to `dst` (not overlapping) and gives the memory of
// `src` back to the system as it goes, so that a large block moved to a new home is
// never held twice. `src` holds nothing afterwards: it is only to be freed.
void MoveBytes(void *dst, void *src, size_t bytes);

// Graphics adapters found on the system (display-class PCI devices).
struct GraphicsAdapter {
    std::string description;
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;
};
std::vector<GraphicsAdapter> ListGraphicsAdapters();
// Replaces the adapter list for tests; `use` false returns to the system's.
void SetGraphicsAdaptersForTest(bool use, const std::vector<GraphicsAdapter> &adapters = {});
constexpr uint32_t kVendorNvidia = 0x10DE;
constexpr uint32_t kVendorAmd = 0x1002;
constexpr uint32_t kVendorIntel = 0x8086;

// UTF-8 to UTF-16 (char16_t); false on invalid UTF-8, an encoded surrogate or a
// null pointer. The other direction, Utf16ToUtf8, is in platform/utf16.h.
bool Utf8ToUtf16(const char *text, std::u16string &out);

}  // namespace kw::platform
