// The device set of the COM-port interface class, whose members and their
// two text properties a test scripts.
#ifndef VELBRIN_FAKE_DEVICE_SET_H
#define VELBRIN_FAKE_DEVICE_SET_H

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fake {

struct Device {
    std::optional<std::string> description;    // the bytes stored, NUL included if wanted
    std::optional<std::string> friendly_name;
    bool fetch_fails = false;                  // SetupDiEnumDeviceInfo fails at this index
};

struct PropertyRead {
    DWORD index;
    DWORD property;
    DWORD buffer_size;
    bool type_null;
};

struct DeviceSet {
    bool create_fails = false;
    bool keep_buffer_tail = false;       // leave the buffer past the stored bytes as it was
    std::vector<Device> devices;

    int creates = 0;
    int destroys = 0;
    int bad_handle_calls = 0;
    int bad_record_calls = 0;            // a record whose cbSize is not the record's size
    GUID class_guid = {};
    bool enumerator_null = false;
    bool parent_null = false;
    DWORD flags = 0;
    std::vector<DWORD> fetches;          // indexes asked for
    std::vector<PropertyRead> property_reads;
};

DeviceSet &devices();
void ResetDeviceSet();  // the script and the record emptied, no set open

}  // namespace fake

#endif  // VELBRIN_FAKE_DEVICE_SET_H
