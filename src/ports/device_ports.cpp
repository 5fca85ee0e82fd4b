#include "ports/device_ports.h"

#include "ports/port_list.h"

// {86E0D1E0-8089-11D0-9CE4-08003E301F73}, defined here so no GUID library is linked.
const GUID GUID_DEVINTERFACE_COMPORT = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

namespace {

// Shared by both property reads. The size is part of what the program lists:
// a description or friendly name that needs more, with its NUL, is skipped,
// never cut short (so a port number is never shown truncated). Not MAX_PATH.
constexpr DWORD PROPERTY_BUFFER_SIZE = 264;

}  // namespace

DWORD EnumDevicePorts(char *region)
{
    HDEVINFO devices = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (devices == INVALID_HANDLE_VALUE) {
        return 0;
    }
    PortListWriter writer;
    BeginPortList(&writer, region);
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    BYTE property[PROPERTY_BUFFER_SIZE];
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        // A device counts only when both its description and its friendly name
        // can be read. The description is never searched, but its read is no
        // leftover: a device without a readable one is skipped. The friendly
        // name then overwrites it.
        DWORD stored = PROPERTY_BUFFER_SIZE;
        if (!SetupDiGetDeviceRegistryPropertyA(devices, &device, SPDRP_DEVICEDESC, nullptr, property,
                                               PROPERTY_BUFFER_SIZE, &stored)) {
            continue;
        }
        stored = PROPERTY_BUFFER_SIZE;
        if (!SetupDiGetDeviceRegistryPropertyA(devices, &device, SPDRP_FRIENDLYNAME, nullptr, property,
                                               PROPERTY_BUFFER_SIZE, &stored)) {
            continue;
        }
        // The text ends within the bytes this read stored, so a longer
        // description left behind it is never searched.
        if (stored > PROPERTY_BUFFER_SIZE) {
            stored = PROPERTY_BUFFER_SIZE;
        }
        const char *name;
        const DWORD length = ExtractPortName(reinterpret_cast<const char *>(property), stored, &name);
        if (length != 0 && !AppendPortName(&writer, name, length)) {
            break;
        }
    }
    const DWORD count = ClosePortList(&writer);
    SetupDiDestroyDeviceInfoList(devices);
    return count;
}
