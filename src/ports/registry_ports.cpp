/*
 * Lists the serial ports recorded in the registry by walking the map key's values by index and
 * passing their data through ExtractPortName and AppendPortName into the caller's region, which
 * ClosePortList ends however the loop stops.
 */
#include "ports/registry_ports.h"

#include "ports/port_list.h"

namespace {

constexpr DWORD REG_NAME_CHARS = 256;  // with the name's NUL
constexpr DWORD REG_DATA_BYTES = 256;

}  // namespace

DWORD EnumRegistryPorts(char *region)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return 0;
    }
    PortListWriter writer;
    BeginPortList(&writer, region);
    char value_name[REG_NAME_CHARS];  // read only because the call needs it
    BYTE data[REG_DATA_BYTES];
    for (DWORD index = 0;; ++index) {
        // Both sizes are in-out: the call replaces the capacity with the size it stored, so
        // without this reset a short value would shrink the room offered to the next.
        DWORD name_chars = REG_NAME_CHARS;
        DWORD data_bytes = REG_DATA_BYTES;
        const LONG result =
            RegEnumValueA(key, index, value_name, &name_chars, nullptr, nullptr, data, &data_bytes);
        if (result == ERROR_MORE_DATA) {
            continue;  // too long for the buffers: skip it, the ports after it still count
        }
        if (result != ERROR_SUCCESS) {
            break;
        }
        if (data_bytes > REG_DATA_BYTES) {
            data_bytes = REG_DATA_BYTES;
        }
        const char *name;
        const DWORD length = ExtractPortName(reinterpret_cast<const char *>(data), data_bytes, &name);
        if (length != 0 && !AppendPortName(&writer, name, length)) {
            break;
        }
    }
    const DWORD count = ClosePortList(&writer);
    RegCloseKey(key);
    return count;
}
