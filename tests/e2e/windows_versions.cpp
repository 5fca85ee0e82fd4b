// Velbrin under each Windows version Wine presents: the version a process
// started after the change sees, Velbrin's own, and both lists.
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <cstring>

#include "fixtures.h"
#include "program.h"
#include "scenario.h"
#include "windows_versions.h"

extern "C" NTSTATUS NTAPI RtlGetVersion(RTL_OSVERSIONINFOW *info);

namespace {

struct WindowsVersion {
    const char *wine_name;
    // The version itself: what RtlGetVersion and the PEB give every process.
    DWORD major, minor;
    // Its builds, from first_build and below end_build (0: no bound): 10 and
    // 11 are both 10.0, and only the build tells them apart.
    DWORD first_build, end_build;
    // GetVersionEx: from 8.1 on, Windows (and Wine after it) reports 8, 6.2,
    // to a program whose manifest does not name the later version. Neither
    // Velbrin nor the driver has a manifest.
    DWORD compat_major, compat_minor;
    // The first Wine (its major version) that presents it, 0 for any that
    // the tests run on; an earlier one takes the name for an unknown one and
    // presents its default.
    int first_wine;
    // The prefixes that present it: XP was 32-bit, XP x64 is 5.2.
    const char *prefixes;
};

// The one list of versions, windows_versions.txt, where the host build
// reads it too.
const WindowsVersion VERSIONS[] = {WINDOWS_VERSIONS};

bool InBuilds(const WindowsVersion &version, DWORD build)
{
    return build >= version.first_build && (version.end_build == 0 || build < version.end_build);
}

const char WINE_KEY[] = "Software\\Wine";
const char VERSION_VALUE[] = "Version";

// HKCU\Software\Wine "Version" for the life of this object: the value it held
// (or its absence) comes back at the end, whatever the checks found.
class VersionOverride {
public:
    VersionOverride() { known_ = Read(&saved_); }
    ~VersionOverride() { Restore(); }

    bool Set(const char *name)
    {
        // A value that could not be read could not be put back.
        Expect(known_, "could not read HKCU\\%s %s", WINE_KEY, VERSION_VALUE);
        if (!known_) {
            return false;
        }
        changed_ = true;
        const LONG result = RegSetKeyValueA(HKEY_CURRENT_USER, WINE_KEY, VERSION_VALUE, REG_SZ, name,
                                            static_cast<DWORD>(std::strlen(name) + 1));
        Expect(result == ERROR_SUCCESS, "could not set HKCU\\%s %s (error %ld)", WINE_KEY, VERSION_VALUE, result);
        return result == ERROR_SUCCESS;
    }

    void Restore()
    {
        if (!changed_) {
            return;
        }
        changed_ = false;
        LONG result;
        if (saved_.present) {
            result = RegSetKeyValueA(HKEY_CURRENT_USER, WINE_KEY, VERSION_VALUE, saved_.type, saved_.data.data(),
                                     static_cast<DWORD>(saved_.data.size()));
        } else {
            result = RegDeleteKeyValueA(HKEY_CURRENT_USER, WINE_KEY, VERSION_VALUE);
            if (result == ERROR_FILE_NOT_FOUND) {
                result = ERROR_SUCCESS;
            }
        }
        Value now;
        const bool same = Read(&now) && now.present == saved_.present &&
                          (!now.present || (now.type == saved_.type && now.data == saved_.data));
        Expect(result == ERROR_SUCCESS && same, "HKCU\\%s %s not restored (error %ld)", WINE_KEY, VERSION_VALUE,
               result);
        std::printf("HKCU\\%s %s restored: %s\n", WINE_KEY, VERSION_VALUE,
                    saved_.present ? std::string(saved_.data.c_str()).c_str() : "(absent)");
    }

private:
    struct Value {
        bool present = false;
        DWORD type = REG_NONE;
        std::string data;
    };

    // False when the value is neither there nor known to be absent.
    static bool Read(Value *value)
    {
        DWORD size = 0;
        LONG result = RegGetValueA(HKEY_CURRENT_USER, WINE_KEY, VERSION_VALUE, RRF_RT_ANY | RRF_NOEXPAND,
                                   &value->type, nullptr, &size);
        if (result == ERROR_FILE_NOT_FOUND) {
            value->present = false;
            return true;
        }
        if (result != ERROR_SUCCESS) {
            return false;
        }
        value->data.assign(size, '\0');
        result = RegGetValueA(HKEY_CURRENT_USER, WINE_KEY, VERSION_VALUE, RRF_RT_ANY | RRF_NOEXPAND, &value->type,
                              &value->data[0], &size);
        value->data.resize(size);
        value->present = result == ERROR_SUCCESS;
        return value->present;
    }

    bool known_ = false;
    bool changed_ = false;
    Value saved_;
};

struct Reported {
    DWORD major, minor, build;
};

// What a process of the driver started now sees: the versions a program
// gets when it starts after the change.
bool ReportOfFreshProcess(Reported *rtl, Reported *compat)
{
    StartedProcess child;
    DWORD code = 1;
    const bool reported = StartDriverChild(child, "os_version") && child.Wait(TIMEOUT_MS, &code) && code == 0;
    if (!Expect(reported, "os_version child failed (exit code %lu): %s", code, child.Output().c_str())) {
        return false;
    }
    const char *line = std::strstr(child.Output().c_str(), "os_version: RtlGetVersion");
    const bool read = line != nullptr &&
                      std::sscanf(line, "os_version: RtlGetVersion %lu.%lu.%lu GetVersionEx %lu.%lu.%lu", &rtl->major,
                                  &rtl->minor, &rtl->build, &compat->major, &compat->minor, &compat->build) == 6;
    if (!Expect(read, "os_version child printed %s", child.Output().c_str())) {
        return false;
    }
    std::printf("%s", line);
    return true;
}

// The version fields of a 32-bit PEB, from OSMajorVersion on.
struct PebVersion {
    ULONG major;
    ULONG minor;
    USHORT build;
    USHORT csd;
    ULONG platform;
};
constexpr SIZE_T PEB32_OS_VERSION = 0xA4;
// The driver is 32-bit like Velbrin, so the PEB it is given is the one
// Velbrin itself reads, even under WoW64.
static_assert(sizeof(void *) == 4, "the PEB offsets are those of a 32-bit process");

bool ReadPebVersion(HANDLE process, PebVersion *version)
{
    PROCESS_BASIC_INFORMATION basic = {};
    NTSTATUS status = NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, nullptr);
    if (!Expect(status == 0 && basic.PebBaseAddress != nullptr,
                "NtQueryInformationProcess(ProcessBasicInformation): status %#lx", status)) {
        return false;
    }
    SIZE_T got = 0;
    const bool read = ReadProcessMemory(process, reinterpret_cast<const char *>(basic.PebBaseAddress) + PEB32_OS_VERSION,
                                        version, sizeof *version, &got) &&
                      got == sizeof *version;
    const DWORD error = GetLastError();
    if (!Expect(read, "ReadProcessMemory of the PEB at %p failed (error %lu)", basic.PebBaseAddress, error)) {
        return false;
    }
    // Under WoW64 the process has a 64-bit PEB too, and this query tells it
    // is there: Windows gives the 32-bit PEB's address, Wine 8 gives 1 for
    // another process. The PEB read above is still the 32-bit one.
    BOOL self_wow64 = FALSE, wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &self_wow64);
    IsWow64Process(process, &wow64);
    ULONG_PTR wow64_info = 0;
    status = NtQueryInformationProcess(process, ProcessWow64Information, &wow64_info, sizeof wow64_info, nullptr);
    std::printf("Velbrin's PEB at %p, WoW64 %s (ProcessWow64Information %#lx)\n", basic.PebBaseAddress,
                wow64 ? "yes" : "no", static_cast<unsigned long>(wow64_info));
    Expect(wow64 == self_wow64, "Velbrin %s WoW64 and the driver %s", wow64 ? "runs under" : "does not run under",
           self_wow64 ? "does" : "does not");
    Expect(status == 0 && (wow64_info != 0) == (wow64 != FALSE),
           "ProcessWow64Information gives %#lx (status %#lx) for a process %s WoW64",
           static_cast<unsigned long>(wow64_info), status, wow64 ? "under" : "not under");
    return true;
}

void CheckProgramVersion(const Program &program, const WindowsVersion &want)
{
    PebVersion peb = {};
    if (!ReadPebVersion(program.Process().Handle(), &peb)) {
        return;
    }
    std::printf("Velbrin's PEB: %lu.%lu.%u platform %lu service pack %u.%u\n", peb.major, peb.minor, peb.build,
                peb.platform, HIBYTE(peb.csd), LOBYTE(peb.csd));
    Expect(peb.major == want.major && peb.minor == want.minor, "Velbrin's PEB gives %lu.%lu, want %lu.%lu",
           peb.major, peb.minor, want.major, want.minor);
    Expect(InBuilds(want, peb.build), "Velbrin's PEB gives build %u, not one of %s", peb.build, want.wine_name);
    Expect(peb.platform == VER_PLATFORM_WIN32_NT, "Velbrin's PEB gives platform %lu", peb.platform);
}

void CheckVersion(const WindowsVersion &want, const std::string &path)
{
    Reported rtl = {}, compat = {};
    if (ReportOfFreshProcess(&rtl, &compat)) {
        Expect(rtl.major == want.major && rtl.minor == want.minor, "RtlGetVersion gives %lu.%lu, want %lu.%lu",
               rtl.major, rtl.minor, want.major, want.minor);
        Expect(InBuilds(want, rtl.build), "RtlGetVersion gives build %lu, not one of %s", rtl.build, want.wine_name);
        Expect(compat.major == want.compat_major && compat.minor == want.compat_minor,
               "GetVersionEx gives %lu.%lu, want %lu.%lu", compat.major, compat.minor, want.compat_major,
               want.compat_minor);
    }
    // Other ports on each side, so a mix-up of the sources shows.
    const Names registry = {"COM3", "COM11"};
    const Names devices = {"COM4", "COM12"};
    if (!SeedSerialMap(TextValues(registry)) ||
        !SeedDevices({{"Communications Port", "Communications Port (COM4)"},
                      {"USB Serial Device", "USB Serial Port (COM12)"}})) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        return;
    }
    CheckProgramVersion(program, want);
    program.Click(IDC_LIST_PRESENT);
    ExpectList(program.ReadList(), devices, "\"Lister\"");
    program.Click(IDC_LIST_ALL);
    ExpectList(program.ReadList(), registry, "\"Tous COM\"");
    program.Quit();
}

// The prefix this driver runs in, by the names of the table above.
const char *ThisPrefix()
{
    BOOL wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow64);
    return wow64 ? PREFIX_WOW64 : PREFIX_32_BIT;
}

// Sets the prefix's HKCU\Software\Wine "Version" to the version named (Wine's
// name, "winxp", "win10"...), checks what the system reports in processes
// started after the change and that Velbrin lists both sources, then puts
// the value back as it was.
void WindowsVersionScenario(const char *, const std::string &path, const Names &parameters)
{
    if (!Expect(parameters.size() == 1, "give one Windows version, as Wine names it")) {
        return;
    }
    for (const WindowsVersion &version : VERSIONS) {
        if (parameters[0] == version.wine_name) {
            Context context("%s", version.wine_name);
            Expect(std::strstr(version.prefixes, ThisPrefix()) != nullptr, "not presented in a %s prefix",
                   ThisPrefix());
            VersionOverride override;
            if (override.Set(version.wine_name)) {
                CheckVersion(version, path);
            }
            override.Restore();
            return;
        }
    }
    Expect(false, "no Windows version named %s", parameters[0].c_str());
}

// Prints what RtlGetVersion and GetVersionEx give this fresh process.
int OsVersionChild(const Names &)
{
    RTL_OSVERSIONINFOEXW rtl = {};
    rtl.dwOSVersionInfoSize = sizeof rtl;
    if (RtlGetVersion(reinterpret_cast<RTL_OSVERSIONINFOW *>(&rtl)) != 0) {
        std::printf("os_version: RtlGetVersion failed\n");
        return 1;
    }
    OSVERSIONINFOA compat = {};
    compat.dwOSVersionInfoSize = sizeof compat;
    if (!GetVersionExA(&compat)) {
        std::printf("os_version: GetVersionEx failed (error %lu)\n", GetLastError());
        return 1;
    }
    char csd[128] = "";
    WideCharToMultiByte(CP_ACP, 0, rtl.szCSDVersion, -1, csd, sizeof csd, nullptr, nullptr);
    std::printf("os_version: RtlGetVersion %lu.%lu.%lu GetVersionEx %lu.%lu.%lu (platform %lu, \"%s\")\n",
                rtl.dwMajorVersion, rtl.dwMinorVersion, rtl.dwBuildNumber, compat.dwMajorVersion,
                compat.dwMinorVersion, compat.dwBuildNumber, rtl.dwPlatformId, csd);
    return 0;
}

}  // namespace

// SCENARIOS and MODES: this theme's rows of scenarios.txt.
#include "scenario_tables/windows_versions.h"

const RegisteredTheme THEME(SCENARIOS, MODES);
