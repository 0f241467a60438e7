// Test helper: prints the version information and the application manifest embedded in an executable.
// Usage: prtconv_resources EXE
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Converts a null-terminated wide string to UTF-8; with length -1 the returned size counts the
// terminator, so L"Ab" gives size 3 and the result "Ab" once the trailing null is dropped below.
std::string utf8(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
    bytes.resize(bytes.size() - 1);
    return bytes;
}

// Each 32-bit half packs two 16-bit parts, high part first: most 0x00010002 and least 0x00030004
// print as 1.2.3.4.
void print_version(const char* label, DWORD most, DWORD least) {
    std::printf("%s %lu.%lu.%lu.%lu\n", label, most >> 16U, most & 0xFFFFU, least >> 16U, least & 0xFFFFU);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: prtconv_resources EXE\n", stderr);
        return 2;
    }
    // Bytes as they are: no CR before each LF.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    DWORD ignored = 0;
    // A size of zero is not rejected here; it is tested together with the two calls below, so
    // every failure gives the same message.
    const DWORD size = ::GetFileVersionInfoSizeA(argv[1], &ignored);
    std::vector<char> version(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root path "\\" yields the fixed block holding the numeric versions and the file type.
    if (size == 0 || !::GetFileVersionInfoA(argv[1], 0, size, version.data()) ||
        !::VerQueryValueW(version.data(), L"\\", reinterpret_cast<void**>(&fixed), &length)) {
        std::fprintf(stderr, "prtconv_resources: no version information: error %lu\n", ::GetLastError());
        return 1;
    }
    print_version("FILEVERSION", fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    print_version("PRODUCTVERSION", fixed->dwProductVersionMS, fixed->dwProductVersionLS);
    std::printf("FILETYPE %lu\n", fixed->dwFileType);
    for (const wchar_t* name : {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName", L"LegalCopyright",
                                L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
        wchar_t* value = nullptr;
        // Only the string table for language 0409 with code page 04B0 is read; a name missing from
        // it is skipped without output.
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        if (::VerQueryValueW(version.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
            std::printf("%s: %s\n", utf8(name).c_str(), utf8(value).c_str());
    }
    // Loaded as a data file and image resource only, so the executable's code never runs while its
    // resources are read.
    const HMODULE module =
        ::LoadLibraryExA(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    // Type 24 is the manifest resource type and ID 1 the manifest of an executable.
    const HRSRC manifest = module ? ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) : nullptr;
    if (!manifest) {
        std::fprintf(stderr, "prtconv_resources: no application manifest: error %lu\n", ::GetLastError());
        return 1;
    }
    const auto* bytes = static_cast<const char*>(::LockResource(::LoadResource(module, manifest)));
    std::printf("manifest:\n");
    // Written with fwrite and the resource's own size, since the manifest bytes need not end in a
    // null.
    std::fwrite(bytes, 1, ::SizeofResource(module, manifest), stdout);
    return 0;
}
