// The registry as one key whose values a test scripts: RegOpenKeyExA records
// the path it is given and opens that key whatever the path.
#ifndef VELBRIN_FAKE_REGISTRY_H
#define VELBRIN_FAKE_REGISTRY_H

#include <string>
#include <vector>

#include "platform/platform.h"

namespace fake {

struct RegistryValue {
    std::string name;
    std::string data;               // stored as given: add a NUL yourself for a text
    LONG result = ERROR_SUCCESS;    // a value can be made to fail with this result
};

struct RegistryCall {
    DWORD index;
    DWORD name_chars_in;            // size fields as the caller set them
    DWORD data_bytes_in;
    bool reserved_null;
    bool type_null;
};

struct Registry {
    LONG open_result = ERROR_SUCCESS;
    std::vector<RegistryValue> values;   // in index order
    bool keep_buffer_tail = false;       // leave both buffers past the stored bytes as they were

    int opens = 0;
    int closes = 0;
    int bad_handle_calls = 0;            // reads or closes with a key that is not open
    HKEY open_root = nullptr;
    std::string open_path;
    DWORD open_options = 0;
    REGSAM open_access = 0;
    std::vector<RegistryCall> reads;
};

Registry &registry();
void ResetRegistry();  // the script and the record emptied, the key closed

}  // namespace fake

#endif  // VELBRIN_FAKE_REGISTRY_H
