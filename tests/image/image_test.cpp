// Reads the built Windows image: header fields, the import table, and the one
// resource, the dialog template, compared byte for byte with its layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "resource.h"

namespace {

// Loads the linked executable from disk and checks its raw bytes without running it. main stores
// both paths before the tests start, and SetUp parses the file afresh for each test into an Image,
// whose section list turns image-relative addresses into file offsets. The import and resource
// tests walk their tables through those offsets, while the entry point is compared with an address
// taken from the linker's map. The dialog is compared with a template built here field by field,
// so a change to its layout, texts or styles must be made in ExpectedMainDialog too.
std::string g_exe_path;
std::string g_map_path;

using Bytes = std::vector<uint8_t>;

// A section can be larger in memory than in the file, so the two sizes may differ. Offset goes by
// file_size, since bytes past it have no place in the file.
struct Section {
    std::string name;
    uint32_t rva, virtual_size, file_offset, file_size;
};

// A parsed PE32 image; every read is bounds-checked against the file.
struct Image {
    Bytes file;
    uint32_t pe = 0;
    std::vector<Section> sections;
    // Set only at the end of LoadImage, so an early return there leaves it false and SetUp stops
    // the test.
    bool ok = false;

    // Gives 0 past the end, so the wider reads need no checks of their own and a walk that stops
    // at a zero field also stops at the end of a cut-off file.
    uint32_t U8(uint32_t at) const { return at < file.size() ? file[at] : 0; }
    uint32_t U16(uint32_t at) const { return U8(at) | U8(at + 1) << 8; }
    uint32_t U32(uint32_t at) const { return U16(at) | U16(at + 2) << 16; }
    // The optional header follows the 4-byte signature and the 20-byte file header.
    uint32_t Optional() const { return pe + 24; }
    // 96 is the directories' offset in a PE32 optional header; PE32+ has them elsewhere. Each
    // takes 8 bytes, address first; index 1 is the imports, index 2 the resources.
    uint32_t DataDirectoryRva(int index) const { return U32(Optional() + 96 + 8 * index); }

    // File offset of an address relative to the image base; 0 when outside.
    uint32_t Offset(uint32_t rva) const
    {
        // For example, with rva 0x2000 and file_offset 0x400, address 0x2010 gives 0x400 + 0x10 =
        // 0x410.
        for (const Section &s : sections) {
            if (rva >= s.rva && rva < s.rva + s.file_size) {
                return s.file_offset + (rva - s.rva);
            }
        }
        return 0;
    }
    std::string AsciiAt(uint32_t rva) const
    {
        std::string text;
        // An address outside the sections has offset 0 and so gives an empty string.
        for (uint32_t at = Offset(rva); at != 0 && at < file.size() && file[at] != 0; ++at) {
            text += static_cast<char>(file[at]);
        }
        return text;
    }
};

Image LoadImage()
{
    Image image;
    std::ifstream in(g_exe_path, std::ios::binary);
    image.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (image.file.size() < 0x200 || image.U16(0) != 0x5A4D) {
        return image;
    }
    // The DOS header keeps the file offset of the PE signature at 0x3C. An offset past the end
    // reads as 0 below and is rejected.
    image.pe = image.U32(0x3C);
    if (image.U32(image.pe) != 0x00004550) {
        return image;
    }
    const uint32_t count = image.U16(image.pe + 6);
    // The section table lies right behind the optional header, whose size is taken from the file
    // header; each entry is 40 bytes.
    const uint32_t table = image.Optional() + image.U16(image.pe + 20);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = table + 40 * i;
        Section s;
        // A name that uses all 8 bytes has no NUL, so the loop needs both limits.
        for (uint32_t k = 0; k < 8 && image.U8(at + k) != 0; ++k) {
            s.name += static_cast<char>(image.U8(at + k));
        }
        s.virtual_size = image.U32(at + 8);
        s.rva = image.U32(at + 12);
        s.file_size = image.U32(at + 16);
        s.file_offset = image.U32(at + 20);
        image.sections.push_back(s);
    }
    image.ok = true;
    return image;
}

class ImageTest : public testing::Test {
protected:
    void SetUp() override
    {
        image = LoadImage();
        // A fatal failure in SetUp keeps the test body from running, so the tests can use image
        // without looking at ok.
        ASSERT_TRUE(image.ok) << g_exe_path << " is missing or not a PE image: build the win32 preset first";
    }
    Image image;
};

TEST_F(ImageTest, IsASmall32BitGuiProgramWithoutTimestamp)
{
    EXPECT_LE(image.file.size(), 6144u);
    EXPECT_EQ(image.U16(image.pe + 4), 0x014Cu) << "machine: i386";
    EXPECT_EQ(image.U32(image.pe + 8), 0u) << "no timestamp in the header";
    EXPECT_EQ(image.U16(image.Optional()), 0x010Bu) << "PE32";
    EXPECT_EQ(image.U16(image.Optional() + 68), 2u) << "subsystem: Windows GUI";
    EXPECT_NE(image.U16(image.pe + 22) & 0x0002, 0u) << "executable image";
}

TEST_F(ImageTest, StartsInAppEntry)
{
    // The linker's map gives AppEntry's address; the image must start there.
    std::ifstream map(g_map_path);
    ASSERT_TRUE(map) << g_map_path;
    uint64_t app_entry = 0;
    for (std::string line; std::getline(map, line);) {
        const size_t name = line.find("AppEntry@0");
        const size_t address = line.find("0x");
        // Takes only lines with an address in front of the name; if several match, the last one
        // counts.
        if (name != std::string::npos && address != std::string::npos && address < name) {
            app_entry = std::stoull(line.substr(address), nullptr, 16);
        }
    }
    ASSERT_NE(app_entry, 0u) << "AppEntry not in the map";
    const uint32_t image_base = image.U32(image.Optional() + 28);
    const uint32_t entry_rva = image.U32(image.Optional() + 16);
    // The header holds the entry point relative to the image base, the map an absolute address:
    // base 0x400000 and entry 0x1000 would match 0x401000.
    EXPECT_EQ(image_base + entry_rva, app_entry);
}

TEST_F(ImageTest, ImportsExactlyTheAnsiCallsItUses)
{
    std::map<std::string, std::set<std::string>> imports;
    uint32_t descriptor = image.Offset(image.DataDirectoryRva(1));
    ASSERT_NE(descriptor, 0u);
    // Descriptors are 20 bytes each; one with a zero name address closes the list.
    for (; image.U32(descriptor + 12) != 0; descriptor += 20) {
        std::string dll = image.AsciiAt(image.U32(descriptor + 12));
        for (char &c : dll) {
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        uint32_t thunks = image.U32(descriptor);  // the lookup table
        if (thunks == 0) {
            // In the file, before loading, the address table holds the same entries as the lookup
            // table and can stand in for it.
            thunks = image.U32(descriptor + 16);
        }
        for (uint32_t at = image.Offset(thunks); at != 0 && image.U32(at) != 0; at += 4) {
            const uint32_t entry = image.U32(at);
            ASSERT_EQ(entry & 0x80000000u, 0u) << dll << " imports by ordinal";
            // A 2-byte hint precedes the name.
            imports[dll].insert(image.AsciiAt(entry + 2));
        }
    }
    const std::map<std::string, std::set<std::string>> expected = {
        {"KERNEL32.DLL", {"GetModuleHandleA", "ExitProcess", "VirtualAlloc", "VirtualFree"}},
        {"USER32.DLL", {"DialogBoxParamA", "EndDialog", "GetDlgItem", "LoadIconA", "SetClassLongA", "SendMessageA"}},
        {"ADVAPI32.DLL", {"RegOpenKeyExA", "RegEnumValueA", "RegCloseKey"}},
        {"SETUPAPI.DLL",
         {"SetupDiGetClassDevsA", "SetupDiEnumDeviceInfo", "SetupDiGetDeviceRegistryPropertyA",
          "SetupDiDestroyDeviceInfoList"}},
    };
    // Comparing whole maps makes an added import fail just like a missing one.
    EXPECT_EQ(imports, expected);
}

// ---- the resource -------------------------------------------------------------

struct ResourceEntry {
    uint32_t type, id, language;
    Bytes data;
};

// Walks the three levels of the resource directory (type, name, language).
std::vector<ResourceEntry> ReadResources(const Image &image)
{
    std::vector<ResourceEntry> found;
    const uint32_t root_rva = image.DataDirectoryRva(2);
    const uint32_t root = image.Offset(root_rva);
    if (root == 0) {
        return found;
    }
    struct Entry {
        uint32_t id;
        uint32_t target;  // offset from the root; high bit: a subdirectory
    };
    auto entries = [&](uint32_t directory) {
        std::vector<Entry> list;
        // Named and numbered entries are counted separately but lie in one array behind the
        // 16-byte directory header.
        const uint32_t n = image.U16(root + directory + 12) + image.U16(root + directory + 14);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t at = root + directory + 16 + 8 * i;
            list.push_back({image.U32(at), image.U32(at + 4)});
        }
        return list;
    };
    for (const Entry &type : entries(0)) {
        for (const Entry &name : entries(type.target & 0x7FFFFFFF)) {
            for (const Entry &language : entries(name.target & 0x7FFFFFFF)) {
                const uint32_t data_entry = root + (language.target & 0x7FFFFFFF);
                // Unlike the directory offsets, this address is relative to the image base and not
                // to the root, so it goes through Offset.
                const uint32_t at = image.Offset(image.U32(data_entry));
                const uint32_t size = image.U32(data_entry + 4);
                ResourceEntry r = {type.id, name.id, language.id, {}};
                // Data outside the file leaves an entry without bytes, so the resource still
                // counts and the comparison of its contents fails.
                if (at != 0 && at + size <= image.file.size()) {
                    r.data.assign(image.file.begin() + at, image.file.begin() + at + size);
                }
                found.push_back(r);
            }
        }
    }
    return found;
}

// Builds a DLGTEMPLATEEX field by field, as the dialog's layout gives it.
class TemplateBytes {
public:
    // Low byte first, with bits above 16 dropped: 0x0100 becomes 00 01.
    void Word(uint32_t v) { bytes_.push_back(v & 0xFF), bytes_.push_back((v >> 8) & 0xFF); }
    void Dword(uint32_t v) { Word(v & 0xFFFF), Word(v >> 16); }
    void Text(const char *ascii)
    {
        for (; *ascii != 0; ++ascii) {
            Word(static_cast<uint8_t>(*ascii));
        }
        Word(0);
    }
    void AlignDword()
    {
        while (bytes_.size() % 4 != 0) {
            bytes_.push_back(0);
        }
    }
    void Control(uint32_t class_ordinal, uint32_t id, const char *text, int x, int y, int cx, int cy,
                 uint32_t style)
    {
        // Each control starts on a 4-byte boundary. The padding goes in front, so none follows the
        // last control; the 78 bytes before the first one are padded to 80.
        AlignDword();
        Dword(0);  // help identifier
        Dword(0);  // extended style
        Dword(style);
        Word(x), Word(y), Word(cx), Word(cy);
        Dword(id);
        // 0xFFFF says that a class ordinal follows instead of a class name.
        Word(0xFFFF), Word(class_ordinal);
        Text(text);
        Word(0);  // no creation data
    }
    const Bytes &bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

Bytes ExpectedMainDialog()
{
    TemplateBytes t;
    t.Word(1), t.Word(0xFFFF);  // DLGTEMPLATEEX version 1
    t.Dword(0);                 // help identifier
    t.Dword(0);                 // extended style
    t.Dword(0x90C808C8);
    t.Word(4);                  // controls
    t.Word(0), t.Word(0), t.Word(158), t.Word(125);
    t.Word(0);                  // no menu
    t.Word(0);                  // the predefined dialog class
    t.Text("Velbrin");
    t.Word(8), t.Word(400);     // points, weight
    t.Word(0x0100);             // not italic, DEFAULT_CHARSET
    t.Text("MS Shell Dlg");
    const uint32_t kButton = 0x0080, kListBox = 0x0083, kIdCancel = 2;
    // The order is part of the compared bytes and is also the tab order. The number of controls
    // must match the 4 written above.
    t.Control(kButton, IDC_LIST_PRESENT, "Lister", 86, 11, 50, 17, 0x50010000);
    t.Control(kButton, IDC_LIST_ALL, "Tous COM", 86, 52, 50, 17, 0x50010000);
    t.Control(kButton, kIdCancel, "Quitter", 86, 97, 50, 17, 0x50010000);
    t.Control(kListBox, IDC_PORT_LIST, "", 0, 0, 62, 124, 0x50A10101);
    return t.bytes();
}

TEST_F(ImageTest, TheOneResourceIsTheFrenchMainDialogTemplate)
{
    const std::vector<ResourceEntry> resources = ReadResources(image);
    // Fatal, because the checks below read element 0.
    ASSERT_EQ(resources.size(), 1u);
    EXPECT_EQ(resources[0].type, 5u) << "RT_DIALOG";
    EXPECT_EQ(resources[0].id, static_cast<uint32_t>(IDD_MAIN));
    EXPECT_EQ(resources[0].language, 1036u) << "French (France)";
    EXPECT_EQ(resources[0].data, ExpectedMainDialog());
}

}  // namespace

int main(int argc, char **argv)
{
    // Takes the test library's own flags out of argv first, so that argc then counts the program
    // name and the two paths.
    testing::InitGoogleTest(&argc, argv);
    if (argc != 3) {
        fprintf(stderr, "usage: image_test Velbrin.exe Velbrin.map\n");
        return 2;
    }
    g_exe_path = argv[1];
    g_map_path = argv[2];
    return RUN_ALL_TESTS();
}
