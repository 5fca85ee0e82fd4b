// The benchmark: reports times and never fails on one. A refresh against the
// same calls made directly, and the start against trivial programs' starts.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "dialog_layout.h"
#include "fixtures.h"
#include "program.h"
#include "scenario.h"
#include "wine_paths.h"

namespace {

constexpr int NAMES = 100;
constexpr int REFRESH_RUNS = 20;
constexpr int START_RUNS = 20;

double g_ms_per_tick = 0;

double NowMs()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) * g_ms_per_tick;
}

struct Summary {
    double median;
    double min;
};

Summary Summarise(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    return {n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2, times.front()};
}

void Row(const char *what, size_t runs, const Summary &s)
{
    std::printf("| %s | %zu | %.1f ms | %.1f ms |\n", what, runs, s.median, s.min);
}

// Handles the driver's own messages, so its dialog paints outside the timings.
void Pump()
{
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageA(&message);
    }
}

// Both sides idle before the next timing: Velbrin paints in its own process
// after a click has returned.
void Settle()
{
    Pump();
    Sleep(100);
    Pump();
}

INT_PTR CALLBACK DirectProc(HWND, UINT, WPARAM, LPARAM)
{
    return FALSE;
}

// What a refresh of "Tous COM" asks of the platform, made directly: the
// values hold the names themselves, so no name is searched for.
void DirectRefresh(HWND list)
{
    static char packed[4096];
    SendMessageA(list, LB_RESETCONTENT, 0, 0);
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SERIAL_MAP_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    char *end = packed;
    DWORD count = 0;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD name_chars = sizeof name;
        BYTE data[256];
        DWORD data_bytes = sizeof data;
        if (RegEnumValueA(key, index, name, &name_chars, nullptr, nullptr, data, &data_bytes) != ERROR_SUCCESS) {
            break;
        }
        if (end + data_bytes > packed + sizeof packed) {
            break;
        }
        CopyMemory(end, data, data_bytes);
        end += data_bytes;
        ++count;
    }
    RegCloseKey(key);
    for (const char *text = packed; count != 0; --count) {
        SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
        text += lstrlenA(text) + 1;
    }
}

// One row pair: a refresh of that many registry names clicked in Velbrin,
// and the same platform work done directly.
void BenchRefresh(Program &program, HWND direct_list, int count)
{
    std::vector<std::string> names;
    std::vector<SerialMapValue> values;
    for (int i = 1; i <= count; ++i) {
        names.push_back("COM" + std::to_string(i));
        char value_name[16];
        std::snprintf(value_name, sizeof value_name, "v%05d", i);
        values.push_back(TextValue(value_name, names.back()));
    }
    if (!SeedSerialMap(values)) {
        return;
    }
    const HWND button = program.Item(IDC_LIST_ALL);
    // Once each before timing, so both lists hold the names when emptied.
    SendMessageA(button, BM_CLICK, 0, 0);
    DirectRefresh(direct_list);
    Settle();
    ExpectList(program.ReadList(), names, "\"Tous COM\"");
    Expect(SendMessageA(direct_list, LB_GETCOUNT, 0, 0) == count, "the direct fill does not hold the seeded values");
    // Taken in turns, so a change in the machine's load hits both alike.
    std::vector<double> clicked, direct;
    for (int run = 0; run < REFRESH_RUNS; ++run) {
        double start = NowMs();
        SendMessageA(button, BM_CLICK, 0, 0);
        clicked.push_back(NowMs() - start);
        Settle();
        start = NowMs();
        DirectRefresh(direct_list);
        direct.push_back(NowMs() - start);
        Settle();
    }
    const Summary c = Summarise(clicked);
    const Summary d = Summarise(direct);
    const std::string what = "Refresh of " + std::to_string(count) + " registry names";
    Row((what + ": BM_CLICK on \"Tous COM\" in Velbrin").c_str(), clicked.size(), c);
    Row((what + ": the same calls made directly by the driver").c_str(), direct.size(), d);
    if (d.median > 0 && d.min > 0) {
        std::printf("| Ratio Velbrin / direct, %d names | | %.3f | %.3f |\n", count, c.median / d.median,
                    c.min / d.min);
    }
}

// Milliseconds from CreateProcess to a visible window with that caption, or
// to the end of the process when caption is null; negative on failure. The
// process is ended once it is measured.
double TimeStart(const std::string &path, const char *caption)
{
    StartedProcess process;
    const double start = NowMs();
    if (!process.Start(path, "")) {
        return -1;
    }
    if (caption == nullptr) {
        DWORD code = 0;
        return process.Wait(TIMEOUT_MS, &code) ? NowMs() - start : -1;
    }
    while (NowMs() - start < TIMEOUT_MS) {
        if (FindVisibleWindow(process.Id(), caption) != nullptr) {
            return NowMs() - start;
        }
        if (WaitForSingleObject(process.Handle(), 1) == WAIT_OBJECT_0) {
            break;
        }
    }
    std::printf("bench: %s showed no window \"%s\"\n", path.c_str(), caption);
    return -1;
}

// The trivial programs are built next to the driver.
std::string BesideDriver(const char *name)
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of('\\') + 1) + name;
}

struct StartMeasure {
    const char *what;
    std::string path;
    const char *caption;  // null: timed to the end of the process
    std::vector<double> times;
};

void BenchStart(const std::string &velbrin)
{
    const char *caption = MainDialogLayout().caption;
    StartMeasure measures[] = {
        {"CreateProcess to Velbrin's dialog visible", velbrin, caption, {}},
        // The same template under the dialog manager's default procedure: the
        // floor of showing this dialog.
        {"CreateProcess to a trivial dialog from the same template visible",
         BesideDriver("velbrin_trivial_dialog.exe"), caption, {}},
        // And with Velbrin's DLLs loaded too: the floor of its start.
        {"CreateProcess to the trivial dialog importing Velbrin's DLLs visible",
         BesideDriver("velbrin_trivial_dialog_imports.exe"), caption, {}},
        {"CreateProcess to a trivial program's window visible", BesideDriver("velbrin_trivial_window.exe"),
         "Trivial", {}},
        {"CreateProcess to the end of a program that only exits", BesideDriver("velbrin_trivial_exit.exe"), nullptr,
         {}},
    };
    // In turns, so a change in the machine's load hits all alike.
    for (int run = 0; run < START_RUNS; ++run) {
        for (StartMeasure &m : measures) {
            const double time = TimeStart(m.path, m.caption);
            if (!Expect(time >= 0, "%s: not measured", m.what)) {
                return;
            }
            m.times.push_back(time);
        }
    }
    std::vector<Summary> summaries;
    for (const StartMeasure &m : measures) {
        summaries.push_back(Summarise(m.times));
        Row(m.what, m.times.size(), summaries.back());
    }
    std::printf("| Ratio Velbrin / trivial dialog | | %.3f | %.3f |\n", summaries[0].median / summaries[1].median,
                summaries[0].min / summaries[1].min);
    std::printf("| Ratio Velbrin / trivial dialog importing its DLLs | | %.3f | %.3f |\n",
                summaries[0].median / summaries[2].median, summaries[0].min / summaries[2].min);
    std::printf("| Ratio Velbrin / trivial window | | %.3f | %.3f |\n", summaries[0].median / summaries[3].median,
                summaries[0].min / summaries[3].min);
}

void Bench(const char *, const std::string &path, const Names &)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    g_ms_per_tick = 1000.0 / static_cast<double>(frequency.QuadPart);
    if (!SeedDevices({})) {
        return;
    }
    std::printf("| Measure | Runs | Median | Min |\n|---|---|---|---|\n");
    BenchStart(WindowsPath(path));

    // Velbrin's layout with its list box alone, not centred: the same font,
    // size and list box style, so the list box paints the same pixels.
    DialogLayout layout = MainDialogLayout();
    layout.caption = "Direct";
    layout.style &= ~static_cast<DWORD>(DS_CENTER);
    layout.controls.erase(std::remove_if(layout.controls.begin(), layout.controls.end(),
                                         [](const ControlLayout &c) { return c.id != IDC_PORT_LIST; }),
                          layout.controls.end());
    const std::vector<WORD> direct_template = BuildDialogTemplate(layout);
    const HWND direct = CreateDialogIndirectParamA(
        GetModuleHandleA(nullptr), reinterpret_cast<LPCDLGTEMPLATEA>(direct_template.data()), nullptr, DirectProc, 0);
    Expect(direct != nullptr, "no dialog for the direct fill (error %lu)", GetLastError());
    Program program(path);
    if (direct == nullptr || !program.Start()) {
        if (direct != nullptr) {
            DestroyWindow(direct);
        }
        return;
    }
    const HWND direct_list = GetDlgItem(direct, IDC_PORT_LIST);
    RECT ours, theirs;
    GetClientRect(direct_list, &ours);
    GetClientRect(program.Item(IDC_PORT_LIST), &theirs);
    std::printf("bench: list boxes of %ldx%ld (Velbrin) and %ldx%ld (direct) pixels\n", theirs.right, theirs.bottom,
                ours.right, ours.bottom);
    Expect(EqualRect(&ours, &theirs), "the direct list box is not the size of Velbrin's");
    BenchRefresh(program, direct_list, 0);
    BenchRefresh(program, direct_list, NAMES);
    DestroyWindow(direct);
    program.Quit();
}

}  // namespace

// SCENARIOS and MODES: this theme's rows of scenarios.txt.
#include "scenario_tables/timing.h"

const RegisteredTheme THEME(SCENARIOS, MODES);
