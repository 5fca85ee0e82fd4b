// Scripted in-memory stand-ins for the platform calls the program makes.
// Each fake records its calls so tests can assert order, bounds and releases.
// Buffers the fakes fill hold misleading text ("COM9...") past the bytes they
// store, so a read past the stored length shows up as a wrong name.
#ifndef VELBRIN_FAKE_PLATFORM_H
#define VELBRIN_FAKE_PLATFORM_H

#include <csetjmp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace fake {

// Fills [begin, end) with the repeating text "COM9".
void FillMisleading(void *begin, size_t size);

// ---- registry -------------------------------------------------------------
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

// ---- device set -----------------------------------------------------------
struct Device {
    std::optional<std::string> description;    // the bytes stored, NUL included if wanted
    std::optional<std::string> friendly_name;
    bool fetch_fails = false;                  // SetupDiEnumDeviceInfo fails at this index
};

// A device property text as the system stores it: the text and its NUL.
inline std::string Text(const std::string &s) { return s + std::string(1, '\0'); }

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

// ---- allocator ------------------------------------------------------------
struct Allocation {
    SIZE_T size;
    DWORD type;
    DWORD protect;
    bool address_null;
};

struct Allocator {
    bool fail = false;
    bool no_access = false;               // the region faults on any read or write
    std::vector<Allocation> allocations;
    std::vector<void *> bases;            // every base handed out
    std::vector<void *> frees;            // bases given to VirtualFree with size 0, MEM_RELEASE
    int bad_frees = 0;                    // any other VirtualFree call
    int live = 0;
};

// ---- list box and dialog manager -------------------------------------------
struct Message {
    HWND window;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    std::string text;                     // LB_ADDSTRING: the text as the list box copied it
};

struct Ui {
    std::vector<std::string> entries;     // the list box's content
    std::vector<int> refuse_adds;         // 0-based LB_ADDSTRING calls to answer with LB_ERRSPACE
    int adds = 0;
    std::vector<Message> messages;        // every SendMessageA, in order

    // dialog manager: DialogBoxParamA sends WM_INITDIALOG, then the script's
    // messages until EndDialog is called; dialog_fails makes it return -1 at once
    bool dialog_fails = false;
    std::vector<std::pair<UINT, WPARAM>> dialog_script;
    std::vector<INT_PTR> proc_results;    // what the procedure returned, per message
    std::vector<std::string> calls;       // platform calls by name, in order
    HINSTANCE dialog_instance = nullptr;
    LPCSTR dialog_template = nullptr;
    HWND dialog_owner = nullptr;
    DLGPROC dialog_proc = nullptr;
    LPARAM dialog_param = 0;
    INT_PTR dialog_result = 0;            // what DialogBoxParamA returns
    std::vector<int> dlg_item_ids;
    HWND set_class_window = nullptr;
    int set_class_index = 0;
    LONG set_class_value = 0;
    HINSTANCE load_icon_instance = nullptr;
    LPCSTR load_icon_name = nullptr;
    std::vector<INT_PTR> end_dialog_results;
    std::optional<UINT> exit_code;
    std::jmp_buf *exit_jump = nullptr;    // ExitProcess longjmps here
};

// Fixed handles the fakes hand out.
HWND DialogWindow();
HWND ListBoxWindow();
HINSTANCE ModuleHandle();
HICON ApplicationIcon();

Registry &registry();
DeviceSet &devices();
Allocator &allocator();
Ui &ui();

// Puts every fake back to its empty state, releasing what a test left allocated.
void Reset();

}  // namespace fake

#endif  // VELBRIN_FAKE_PLATFORM_H
