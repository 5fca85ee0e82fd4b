#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "measures.h"
#include "program.h"

namespace {

constexpr int NAMES = 100;
constexpr int REFRESH_RUNS = 20;
constexpr int START_RUNS = 20;
constexpr DWORD DIALOG_STYLE = 0x90C808C8;  // Velbrin's template
constexpr DWORD LIST_STYLE = 0x50A10101;    // LBS_NOTIFY|LBS_NOINTEGRALHEIGHT|WS_VSCROLL|WS_BORDER|WS_TABSTOP

int g_failures = 0;
double g_ms_per_tick = 0;

void Fail(const char *what)
{
    ++g_failures;
    std::printf("FAIL: %s\n", what);
}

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

// Velbrin's template with its list box alone, not centred: the same font,
// size and list box style, so the list box paints the same pixels.
std::vector<WORD> DirectTemplate()
{
    std::vector<WORD> t;
    const auto dword = [&t](DWORD value) {
        t.push_back(LOWORD(value));
        t.push_back(HIWORD(value));
    };
    const auto text = [&t](const char *s) {
        while (*s != '\0') {
            t.push_back(static_cast<WORD>(*s++));
        }
        t.push_back(0);
    };
    t.push_back(1);       // DLGTEMPLATEEX version
    t.push_back(0xFFFF);  // and signature
    dword(0);             // help id
    dword(0);             // extended style
    dword(DIALOG_STYLE & ~DS_CENTER);
    t.push_back(1);  // controls
    t.push_back(0);
    t.push_back(0);
    t.push_back(158);
    t.push_back(125);
    t.push_back(0);  // no menu
    t.push_back(0);  // the predefined dialog class
    text("Direct");
    t.push_back(8);
    t.push_back(FW_NORMAL);
    t.push_back(MAKEWORD(FALSE, DEFAULT_CHARSET));
    text("MS Shell Dlg");
    if (t.size() % 2 != 0) {
        t.push_back(0);  // each control starts on a DWORD
    }
    dword(0);
    dword(0);
    dword(LIST_STYLE);
    t.push_back(0);
    t.push_back(0);
    t.push_back(62);
    t.push_back(124);
    dword(ID_PORT_LIST);
    t.push_back(0xFFFF);
    t.push_back(0x0083);  // ListBox
    t.push_back(0);       // no text
    t.push_back(0);       // no creation data
    return t;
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
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) {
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
        Fail("could not seed the serial-port map");
        return;
    }
    const HWND button = program.Item(ID_TOUS_COM);
    // Once each before timing, so both lists hold the names when emptied.
    SendMessageA(button, BM_CLICK, 0, 0);
    DirectRefresh(direct_list);
    Settle();
    if (program.ReadList() != names) {
        Fail("\"Tous COM\" does not list the seeded values");
    }
    if (SendMessageA(direct_list, LB_GETCOUNT, 0, 0) != count) {
        Fail("the direct fill does not hold the seeded values");
    }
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
// to the end of the process when caption is null; negative on failure.
double TimeStart(const std::string &path, const char *caption)
{
    std::string command = "\"" + path + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    const double start = NowMs();
    if (!CreateProcessA(path.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        std::printf("bench: could not start %s (error %lu)\n", path.c_str(), GetLastError());
        return -1;
    }
    double elapsed = -1;
    if (caption == nullptr) {
        if (WaitForSingleObject(info.hProcess, 10000) == WAIT_OBJECT_0) {
            elapsed = NowMs() - start;
        }
    } else {
        HWND found = nullptr;
        while (NowMs() - start < 10000) {
            found = FindVisibleWindow(info.dwProcessId, caption);
            if (found != nullptr) {
                elapsed = NowMs() - start;
                break;
            }
            if (WaitForSingleObject(info.hProcess, 1) == WAIT_OBJECT_0) {
                break;
            }
        }
        if (found != nullptr) {
            PostMessageA(found, WM_CLOSE, 0, 0);
        }
    }
    if (WaitForSingleObject(info.hProcess, 10000) != WAIT_OBJECT_0) {
        TerminateProcess(info.hProcess, 1);
        WaitForSingleObject(info.hProcess, 5000);
        elapsed = -1;
    }
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    if (elapsed < 0) {
        std::printf("bench: %s showed no window \"%s\" or did not end\n", path.c_str(), caption ? caption : "");
    }
    return elapsed;
}

// The trivial programs are built next to the driver.
std::string BesideDriver(const char *name)
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of('\\') + 1) + name;
}

void BenchStart(const std::string &velbrin)
{
    const std::string window = BesideDriver("velbrin_trivial_window.exe");
    const std::string exit = BesideDriver("velbrin_trivial_exit.exe");
    std::vector<double> velbrin_times, window_times, exit_times;
    for (int run = 0; run < START_RUNS; ++run) {
        const double v = TimeStart(velbrin, "Velbrin");
        const double w = TimeStart(window, "Trivial");
        const double e = TimeStart(exit, nullptr);
        if (v < 0 || w < 0 || e < 0) {
            Fail("a start was not measured");
            return;
        }
        velbrin_times.push_back(v);
        window_times.push_back(w);
        exit_times.push_back(e);
    }
    const Summary v = Summarise(velbrin_times);
    const Summary w = Summarise(window_times);
    Row("CreateProcess to Velbrin's dialog visible", velbrin_times.size(), v);
    Row("CreateProcess to a trivial program's window visible", window_times.size(), w);
    Row("CreateProcess to the end of a program that only exits", exit_times.size(), Summarise(exit_times));
    std::printf("| Ratio Velbrin / trivial window | | %.3f | %.3f |\n", v.median / w.median, v.min / w.min);
}

}  // namespace

int Bench(const std::string &path)
{
    g_failures = 0;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    g_ms_per_tick = 1000.0 / static_cast<double>(frequency.QuadPart);
    if (!SeedDevices({})) {
        Fail("could not remove the devices");
        return g_failures;
    }
    std::printf("| Measure | Runs | Median | Min |\n|---|---|---|---|\n");
    BenchStart(WindowsPath(path));

    const std::vector<WORD> direct_template = DirectTemplate();
    const HWND direct = CreateDialogIndirectParamA(
        GetModuleHandleA(nullptr), reinterpret_cast<LPCDLGTEMPLATEA>(direct_template.data()), nullptr, DirectProc, 0);
    Program program(path);
    if (direct == nullptr || !program.Start()) {
        Fail("no dialog for the direct fill, or Velbrin did not start");
        if (direct != nullptr) {
            DestroyWindow(direct);
        }
        return g_failures;
    }
    const HWND direct_list = GetDlgItem(direct, ID_PORT_LIST);
    RECT ours, theirs;
    GetClientRect(direct_list, &ours);
    GetClientRect(program.Item(ID_PORT_LIST), &theirs);
    std::printf("bench: list boxes of %ldx%ld (Velbrin) and %ldx%ld (direct) pixels\n", theirs.right, theirs.bottom,
                ours.right, ours.bottom);
    if (!EqualRect(&ours, &theirs)) {
        Fail("the direct list box is not the size of Velbrin's");
    }
    BenchRefresh(program, direct_list, 0);
    BenchRefresh(program, direct_list, NAMES);
    DestroyWindow(direct);
    program.Click(IDCANCEL);
    DWORD code = 1;
    if (!program.WaitForExit(10000, &code) || code != 0) {
        Fail("Velbrin did not end with 0 after \"Quitter\"");
    }
    return g_failures;
}
