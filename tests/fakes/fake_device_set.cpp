/*
 * Plays a SetupAPI device set out of a scripted vector. Creating opens the set, enumeration stamps
 * the member index into the caller's record, property reads use that stamp to find the device, and
 * destroying closes the set. One global object holds both the script and the record of calls,
 * which is written before the checks so that refused calls show up too.
 */
#include "fakes/fake_device_set.h"

#include <cstring>

#include "fakes/fake_buffers.h"

namespace fake {
namespace {

DeviceSet g_devices;
HDEVINFO const kDeviceSet = reinterpret_cast<HDEVINFO>(static_cast<uintptr_t>(0xde51));
// Each successful create returns the same handle value, so this flag is what tells an open set
// from a destroyed one.
bool g_set_open = false;

}  // namespace

DeviceSet &devices() { return g_devices; }

void ResetDeviceSet()
{
    g_devices = DeviceSet();
    g_set_open = false;
}

}  // namespace fake

using namespace fake;

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID *ClassGuid, LPCSTR Enumerator, HWND hwndParent, DWORD Flags)
{
    ++g_devices.creates;
    // Read without a null check: a caller must pass a class GUID here.
    g_devices.class_guid = *ClassGuid;
    g_devices.enumerator_null = Enumerator == nullptr;
    g_devices.parent_null = hwndParent == nullptr;
    g_devices.flags = Flags;
    if (g_devices.create_fails) {
        return INVALID_HANDLE_VALUE;
    }
    g_set_open = true;
    return kDeviceSet;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData)
{
    g_devices.fetches.push_back(MemberIndex);
    if (DeviceInfoSet != kDeviceSet || !g_set_open) {
        ++g_devices.bad_handle_calls;
        return FALSE;
    }
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        ++g_devices.bad_record_calls;
        return FALSE;
    }
    // The end of the list and a scripted failure look alike to the caller, and the record is left
    // as it was.
    if (MemberIndex >= g_devices.devices.size() || g_devices.devices[MemberIndex].fetch_fails) {
        return FALSE;
    }
    DeviceInfoData->DevInst = MemberIndex;  // which member the property reads are about
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, LPDWORD PropertyRegDataType,
                                              LPBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                              LPDWORD RequiredSize)
{
    g_devices.property_reads.push_back(
        {DeviceInfoData->DevInst, Property, PropertyBufferSize, PropertyRegDataType == nullptr});
    if (DeviceInfoSet != kDeviceSet || !g_set_open) {
        ++g_devices.bad_handle_calls;
        return FALSE;
    }
    // DevInst has to be the index a successful fetch stored; the range check keeps any other value
    // from indexing past the vector.
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA) || DeviceInfoData->DevInst >= g_devices.devices.size()) {
        ++g_devices.bad_record_calls;
        return FALSE;
    }
    const Device &device = g_devices.devices[DeviceInfoData->DevInst];
    const std::optional<std::string> *value = nullptr;
    if (Property == SPDRP_DEVICEDESC) {
        value = &device.description;
    } else if (Property == SPDRP_FRIENDLYNAME) {
        value = &device.friendly_name;
    }
    if (value == nullptr || !value->has_value()) {
        return FALSE;  // ERROR_INVALID_DATA: the device has no such property
    }
    const std::string &bytes = **value;
    if (RequiredSize != nullptr) {
        *RequiredSize = static_cast<DWORD>(bytes.size());
    }
    // Only the stored bytes count, with or without a NUL: 264 of them fit a 264-byte buffer, 265
    // do not and leave the buffer untouched.
    if (bytes.size() > PropertyBufferSize) {
        return FALSE;  // ERROR_INSUFFICIENT_BUFFER
    }
    // The real call changes only the stored bytes; by default the fake also
    // fills the rest with misleading text so that a read past them shows.
    if (!g_devices.keep_buffer_tail) {
        FillMisleading(PropertyBuffer, PropertyBufferSize);
    }
    // Must follow the fill, which covers the whole buffer. No NUL is added, so a value scripted
    // without one arrives unterminated.
    std::memcpy(PropertyBuffer, bytes.data(), bytes.size());
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    ++g_devices.destroys;
    if (DeviceInfoSet != kDeviceSet || !g_set_open) {
        ++g_devices.bad_handle_calls;
        return FALSE;
    }
    g_set_open = false;
    return TRUE;
}
