// The driver as the test scripts start it: "visible" tells whether a window
// is up (tests/scripts), "serial_map" prints the serial-port map
// (system_map.sh): where the scripts would otherwise read the wording of
// xwininfo and of Wine's reg. What a Wine session itself runs (its held
// process, run.sh's dialog) is tools/session's.
#include <windows.h>

#include <cstdio>
#include <utility>

#include "scenario.h"

namespace {

BOOL CALLBACK FindCaption(HWND window, LPARAM param)
{
    auto *search = reinterpret_cast<std::pair<const char *, bool> *>(param);
    char caption[64] = "";
    GetWindowTextA(window, caption, sizeof caption);
    if (lstrcmpA(caption, search->first) == 0 && IsWindowVisible(window)) {
        search->second = true;
        return FALSE;
    }
    return TRUE;
}

// Exit code 0 when a visible top-level window of this desktop, of any
// process, has the caption given, 1 when none has.
int Visible(const Names &arguments)
{
    if (arguments.size() != 1) {
        std::printf("usage: velbrin_e2e visible <caption>\n");
        return 2;
    }
    std::pair<const char *, bool> search(arguments[0].c_str(), false);
    EnumWindows(FindCaption, reinterpret_cast<LPARAM>(&search));
    return search.second ? 0 : 1;
}

// The text of each REG_SZ value of the serial-port map, one a line, in the
// order the registry enumerates them; nothing when there is no map.
int SerialMap(const Names &arguments)
{
    if (!arguments.empty()) {
        std::printf("usage: velbrin_e2e serial_map\n");
        return 2;
    }
    HKEY key;
    LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key);
    if (result == ERROR_FILE_NOT_FOUND) {
        return 0;
    }
    if (result != ERROR_SUCCESS) {
        std::fprintf(stderr, "serial_map: the map cannot be opened (error %ld)\n", result);
        return 1;
    }
    for (DWORD i = 0;; ++i) {
        char name[256], data[257];
        DWORD name_size = sizeof name, data_size = sizeof data - 1, type = REG_NONE;
        result = RegEnumValueA(key, i, name, &name_size, nullptr, &type, reinterpret_cast<BYTE *>(data), &data_size);
        if (result != ERROR_SUCCESS) {
            break;
        }
        if (type == REG_SZ) {
            data[data_size] = '\0';
            std::printf("%s\n", data);
        }
    }
    RegCloseKey(key);
    if (result != ERROR_NO_MORE_ITEMS) {
        std::fprintf(stderr, "serial_map: the map cannot be read (error %ld)\n", result);
        return 1;
    }
    return 0;
}

}  // namespace

// SCENARIOS and MODES: this theme's rows of scenarios.txt.
#include "scenario_tables/session.h"

const RegisteredTheme THEME(SCENARIOS, MODES);
