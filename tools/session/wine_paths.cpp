#include "wine_paths.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

std::vector<std::string> Utf8Arguments()
{
    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; wide != nullptr && i < count; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(size > 1 ? size - 1 : 0, '\0');
        if (size > 1) {
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, &text[0], size, nullptr, nullptr);
        }
        arguments.push_back(text);
    }
    LocalFree(wide);
    return arguments;
}

std::string WindowsPath(const std::string &path)
{
    if (path.empty() || path[0] != '/') {
        return path;
    }
    // Wine's own name of a Unix path: on the nearest drive above it (the
    // Wine session maps one to the tree's top), where Z: would put the whole
    // Unix path in and could pass MAX_PATH. kernel32 exports it under Wine.
    using DosFileName = WCHAR *(CDECL *)(const char *);
    const auto dos_file_name = reinterpret_cast<DosFileName>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
    if (dos_file_name == nullptr) {
        std::printf("%s is a Unix path, and this is no Wine to name it\n", path.c_str());
        return "";
    }
    WCHAR *name = dos_file_name(path.c_str());
    if (name == nullptr) {
        std::printf("Wine has no Windows name of %s (error %lu)\n", path.c_str(), GetLastError());
        return "";
    }
    char result[MAX_PATH];
    BOOL lossy = FALSE;
    const int length =
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, result, sizeof result, nullptr, &lossy);
    HeapFree(GetProcessHeap(), 0, name);
    if (length == 0 || lossy) {
        std::printf("the Windows name of %s is over %d characters, or has letters that the ANSI code page lacks\n",
                    path.c_str(), MAX_PATH - 1);
        return "";
    }
    return result;
}
