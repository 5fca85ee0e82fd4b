// Ports coming and going while Velbrin refreshes: a child of the driver keeps
// changing the serial-port map and the COM-port devices while the driver
// clicks "Lister" and "Tous COM" hundreds of times.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <vector>

#include "fixtures.h"
#include "program.h"
#include "scenario.h"

namespace {

constexpr int REFRESHES = 400;
// A churn whose driver died stops by itself.
constexpr DWORD CHURN_LIMIT_MS = 120000;
constexpr unsigned long MIN_CHANGES = 2000;
constexpr unsigned long MIN_DEVICE_CHANGES = 100;
constexpr int WRONG_NAMES_SHOWN = 10;

// The names the churn uses. The first digit fixes the length (1: two digits,
// 2: four, 3: three), so no name is the start of another: a name cut short,
// run on or pieced from two is in neither set. No map name is a device's, so
// a list from the other source shows too.
Names MapNames()
{
    Names names;
    for (int i = 10; i <= 19; ++i) {
        names.push_back("COM" + std::to_string(i));
    }
    for (int i = 2000; i <= 2029; ++i) {
        names.push_back("COM" + std::to_string(i));
    }
    return names;
}

Names DeviceNames()
{
    Names names;
    for (int i = 300; i <= 309; ++i) {
        names.push_back("COM" + std::to_string(i));
    }
    return names;
}

// xorshift32: the same sequence every run, for each thread its own.
class Random {
public:
    explicit Random(unsigned seed) : state_(seed) {}
    size_t Below(size_t bound)
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_ % bound;
    }

private:
    unsigned state_;
};

// Counted by the churn's threads and read by its first one.
struct Changes {
    std::atomic<unsigned long> added{0};
    std::atomic<unsigned long> removed{0};
    std::atomic<unsigned long> rewritten{0};
    std::atomic<unsigned long> errors{0};
    unsigned long Total() const { return added + removed + rewritten; }
};

struct Churn {
    HANDLE stop;
    DWORD start;
    Changes map;
    Changes devices;

    bool Stopped() const
    {
        return WaitForSingleObject(stop, 0) != WAIT_TIMEOUT || GetTickCount() - start > CHURN_LIMIT_MS;
    }
};

void CountError(Changes *changes, const std::string &what)
{
    if (++changes->errors <= 5) {
        std::printf("churn: %s failed\n", what.c_str());
    }
}

std::string WithError(const char *call, LONG error)
{
    return std::string(call) + " (error " + std::to_string(error) + ")";
}

DWORD WINAPI ChurnMap(void *param)
{
    auto *churn = static_cast<Churn *>(param);
    HKEY key;
    const LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, SERIAL_MAP_KEY, 0, KEY_SET_VALUE, &key);
    if (opened != ERROR_SUCCESS) {
        CountError(&churn->map, WithError("RegOpenKeyExA SERIALCOMM", opened));
        return 1;
    }
    const Names names = MapNames();
    std::vector<bool> present(names.size(), false);
    Random random(0x5EED1);
    while (!churn->Stopped()) {
        const size_t slot = random.Below(names.size());
        char value[32];
        std::snprintf(value, sizeof value, "\\Device\\VelbrinChurn%02u", static_cast<unsigned>(slot));
        if (present[slot] && random.Below(4) != 0) {
            const LONG result = RegDeleteValueA(key, value);
            if (result == ERROR_SUCCESS) {
                present[slot] = false;
                ++churn->map.removed;
            } else {
                CountError(&churn->map, WithError("RegDeleteValueA", result));
            }
        } else {
            // A new value holds its own name; one that is there gets any
            // other. Half are REG_BINARY with no NUL, which come back as
            // stored (a REG_SZ read gets a NUL added where the buffer has
            // room), so a shorter text lands on the bytes a longer one left
            // in the reader's buffer.
            const std::string &text = present[slot] ? names[random.Below(names.size())] : names[slot];
            const bool binary = random.Below(2) != 0;
            const LONG result = RegSetValueExA(key, value, 0, binary ? REG_BINARY : REG_SZ,
                                               reinterpret_cast<const BYTE *>(text.c_str()),
                                               static_cast<DWORD>(text.size() + (binary ? 0 : 1)));
            if (result == ERROR_SUCCESS) {
                ++(present[slot] ? churn->map.rewritten : churn->map.added);
                present[slot] = true;
            } else {
                CountError(&churn->map, WithError("RegSetValueExA", result));
            }
        }
        // The server is shared with the program: leave it room to answer.
        Sleep(1);
    }
    RegCloseKey(key);
    return 0;
}

DWORD WINAPI ChurnDevices(void *param)
{
    auto *churn = static_cast<Churn *>(param);
    const Names names = DeviceNames();
    std::vector<bool> present(names.size(), false);
    Random random(0x5EED2);
    while (!churn->Stopped()) {
        const size_t slot = random.Below(names.size());
        char id[32];
        std::snprintf(id, sizeof id, "ROOT\\VELBRIN\\CHURN%02u", static_cast<unsigned>(slot));
        if (present[slot]) {
            if (RemoveDevice(id)) {
                ++churn->devices.removed;
            } else {
                CountError(&churn->devices, std::string("RemoveDevice ") + id);
            }
            present[slot] = false;
        } else {
            // The description names a port of the map: a program that listed
            // it instead of the friendly name would show a map name.
            const std::string friendly = "Churn Serial Port (" + names[slot] + ")";
            if (AddDevice(id, {"Churn Serial Port COM2029", friendly.c_str()})) {
                ++churn->devices.added;
            } else {
                CountError(&churn->devices, std::string("AddDevice ") + id);
            }
            present[slot] = true;
        }
    }
    return 0;
}

struct Seen {
    std::set<std::string> names;
    size_t largest = 0;
    int wrong = 0;
};

// Every name must be one the churn gave the source that was clicked.
void CheckNames(const Names &list, const std::set<std::string> &allowed, const char *source, int refresh, Seen *seen)
{
    for (const std::string &name : list) {
        seen->names.insert(name);
        if (allowed.count(name) == 0 && ++seen->wrong <= WRONG_NAMES_SHOWN) {
            std::printf("refresh %d, %s: \"%s\" is none of the churn's names for it; list %s\n", refresh, source,
                        name.c_str(), Join(list).c_str());
        }
    }
    seen->largest = std::max(seen->largest, list.size());
}

// The totals from the churn's last line.
bool ParseChurn(const std::string &output, unsigned long *map_changes, unsigned long *device_changes)
{
    const size_t at = output.rfind("churn: ");
    unsigned long added, removed, rewritten;
    return at != std::string::npos &&
           std::sscanf(output.c_str() + at,
                       "churn: %lu map changes (%lu added, %lu removed, %lu rewritten), %lu device", map_changes,
                       &added, &removed, &rewritten, device_changes) == 5;
}

// REFRESHES at least, and on until the churn has made its least changes
// (ENOUGH set), which takes longer on a slow machine; never past its limit.
void RefreshDuringChurn(Program &program, HANDLE enough, Seen *seen)
{
    const Names map = MapNames(), devices = DeviceNames();
    const std::set<std::string> map_names(map.begin(), map.end()), device_names(devices.begin(), devices.end());
    const DWORD start = GetTickCount();
    const auto more = [&](int done) {
        return done < REFRESHES ||
               (WaitForSingleObject(enough, 0) == WAIT_TIMEOUT && GetTickCount() - start < CHURN_LIMIT_MS);
    };
    int done = 0;
    for (; more(done); ++done) {
        const bool lister = done % 2 == 0;
        const char *source = lister ? "\"Lister\"" : "\"Tous COM\"";
        DWORD_PTR ignored;
        const bool clicked = SendMessageTimeoutA(program.Item(lister ? IDC_LIST_PRESENT : IDC_LIST_ALL), BM_CLICK, 0,
                                                 0, SMTO_NORMAL, TIMEOUT_MS, &ignored) != 0;
        const DWORD error = GetLastError();
        if (!Expect(clicked, "refresh %d: %s got no answer in %lu ms (error %lu)", done, source, TIMEOUT_MS, error) ||
            !Expect(program.Running(), "refresh %d: the program ended after %s", done, source)) {
            break;
        }
        const bool answers =
            SendMessageTimeoutA(program.Dialog(), WM_NULL, 0, 0, SMTO_NORMAL, TIMEOUT_MS, &ignored) != 0;
        if (!Expect(answers, "refresh %d: the dialog does not answer after %s", done, source)) {
            break;
        }
        CheckNames(program.ReadList(), lister ? device_names : map_names, source, done, seen);
    }
    std::printf("hotplug: %d refreshes in %lu ms; %zu distinct names seen, largest list %zu\n", done,
                GetTickCount() - start, seen->names.size(), seen->largest);
}

// Hundreds of refreshes, alternating "Lister" and "Tous COM", during the
// churn: the program must keep answering, show only whole names the churn
// used, from the source clicked, and end with 0. The churn ends (or is
// killed) before the runner removes what it left.
void Hotplug(const char *, const std::string &path, const Names &)
{
    if (!SeedSerialMap({}) || !SeedDevices({})) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        return;
    }
    char stop_name[64], enough_name[64];
    std::snprintf(stop_name, sizeof stop_name, "VelbrinChurnStop%lu", GetCurrentProcessId());
    std::snprintf(enough_name, sizeof enough_name, "VelbrinChurnEnough%lu", GetCurrentProcessId());
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, stop_name);
    DWORD error = GetLastError();
    if (!Expect(stop != nullptr, "CreateEvent failed (error %lu)", error)) {
        return;
    }
    HANDLE enough = CreateEventA(nullptr, TRUE, FALSE, enough_name);
    error = GetLastError();
    if (!Expect(enough != nullptr, "CreateEvent failed (error %lu)", error)) {
        CloseHandle(stop);
        return;
    }
    Seen seen;
    {
        StartedProcess churn;
        const bool started =
            StartDriverChild(churn, std::string("churn ") + stop_name + " " + enough_name);
        if (!Expect(started, "the churn did not start")) {
            CloseHandle(stop);
            CloseHandle(enough);
            return;
        }
        RefreshDuringChurn(program, enough, &seen);
        SetEvent(stop);
        DWORD code = 1;
        const bool ended = churn.Wait(30000, &code);
        const std::string &output = churn.Output();
        std::printf("%s", output.c_str());
        Expect(ended && code == 0, "the churn %s (exit code %lu)", ended ? "failed" : "did not stop", code);
        unsigned long map_changes = 0, device_changes = 0;
        if (Expect(ParseChurn(output, &map_changes, &device_changes), "no figures from the churn")) {
            const unsigned long total = map_changes + device_changes;
            Expect(total >= MIN_CHANGES, "the churn made %lu changes, want at least %lu", total, MIN_CHANGES);
            Expect(device_changes >= MIN_DEVICE_CHANGES, "the churn made %lu device changes, want at least %lu",
                   device_changes, MIN_DEVICE_CHANGES);
        }
    }
    CloseHandle(stop);
    CloseHandle(enough);
    Expect(seen.wrong == 0, "%d names shown were none of the churn's names for the source clicked", seen.wrong);
    // Without that, the refreshes proved nothing about the churn.
    const Names map = MapNames(), devices = DeviceNames();
    const auto seen_any = [&seen](const Names &names) {
        return std::any_of(names.begin(), names.end(), [&seen](const std::string &n) { return seen.names.count(n); });
    };
    Expect(seen_any(map), "no map name was ever shown");
    Expect(seen_any(devices), "no device name was ever shown");
    if (!program.Running()) {
        return;
    }
    // Once it is over, both lists are exact again.
    if (SeedSerialMap(TextValues({"COM1", "COM2"})) &&
        SeedDevices({{"Communications Port", "Communications Port (COM7)"}})) {
        program.Click(IDC_LIST_PRESENT);
        ExpectList(program.ReadList(), {"COM7"}, "\"Lister\" after the churn");
        program.Click(IDC_LIST_ALL);
        ExpectList(program.ReadList(), {"COM1", "COM2"}, "\"Tous COM\" after the churn");
    }
    program.Quit();
}

// velbrin_e2e churn <stop event> <enough event>: adds and removes map
// values and devices until the stop event is set, sets the enough event
// once it has made the least changes the scenario wants, then prints how
// many of each it changed.
int ChurnChild(const Names &arguments)
{
    if (arguments.size() != 2) {
        std::printf("usage: velbrin_e2e churn <stop event> <enough event>\n");
        return 2;
    }
    const std::string &stop_event = arguments[0];
    Churn churn;
    churn.stop = OpenEventA(SYNCHRONIZE, FALSE, stop_event.c_str());
    if (churn.stop == nullptr) {
        std::printf("churn: no event %s (error %lu)\n", stop_event.c_str(), GetLastError());
        return 1;
    }
    HANDLE enough = OpenEventA(EVENT_MODIFY_STATE, FALSE, arguments[1].c_str());
    if (enough == nullptr) {
        std::printf("churn: no event %s (error %lu)\n", arguments[1].c_str(), GetLastError());
        return 1;
    }
    churn.start = GetTickCount();
    HANDLE threads[] = {CreateThread(nullptr, 0, ChurnMap, &churn, 0, nullptr),
                        CreateThread(nullptr, 0, ChurnDevices, &churn, 0, nullptr)};
    if (threads[0] == nullptr || threads[1] == nullptr) {
        std::printf("churn: CreateThread failed (error %lu)\n", GetLastError());
        return 1;
    }
    bool told = false;
    while (WaitForMultipleObjects(2, threads, TRUE, 10) == WAIT_TIMEOUT) {
        if (!told && churn.map.Total() + churn.devices.Total() >= MIN_CHANGES &&
            churn.devices.Total() >= MIN_DEVICE_CHANGES) {
            told = SetEvent(enough) != 0;
        }
    }
    CloseHandle(enough);
    CloseHandle(threads[0]);
    CloseHandle(threads[1]);
    CloseHandle(churn.stop);
    std::printf("churn: %lu map changes (%lu added, %lu removed, %lu rewritten), %lu device changes "
                "(%lu added, %lu removed), %lu errors in %lu ms\n",
                churn.map.Total(), churn.map.added.load(), churn.map.removed.load(), churn.map.rewritten.load(),
                churn.devices.Total(), churn.devices.added.load(), churn.devices.removed.load(),
                churn.map.errors + churn.devices.errors, GetTickCount() - churn.start);
    return churn.map.errors + churn.devices.errors == 0 ? 0 : 1;
}

}  // namespace

// SCENARIOS and MODES: this theme's rows of scenarios.txt.
#include "scenario_tables/hotplug.h"

const RegisteredTheme THEME(SCENARIOS, MODES);
