// Windows identities: file ids, the volume's file system and whether it is local, as the system reports them.
#include "conversion/identities_windows.hpp"

#include <winternl.h>

#include <cstdint>
#include <cstring>

namespace prtconv {

namespace {

constexpr ULONG remote_device = 0x10;  // FILE_REMOTE_DEVICE, which only the driver headers declare

// The name of the file system that holds an open file, asked with the volume's serial number, as Wine
// names a file system even where no volume answers for it.
std::optional<std::wstring> file_system_name(HANDLE file) {
    wchar_t name[MAX_PATH + 1] = L"";
    DWORD serial = 0;
    if (!::GetVolumeInformationByHandleW(file, nullptr, 0, &serial, nullptr, nullptr, name, MAX_PATH + 1))
        return std::nullopt;
    return name;
}

// The device behind an open file's volume; nothing where the system does not say.
std::optional<FILE_FS_DEVICE_INFORMATION> device_of(HANDLE file) {
    FILE_FS_DEVICE_INFORMATION device{};
    IO_STATUS_BLOCK io{};
    if (!NT_SUCCESS(::NtQueryVolumeInformationFile(file, &io, &device, sizeof device, FileFsDeviceInformation)))
        return std::nullopt;
    return device;
}

}  // namespace

std::optional<file_identity> identity_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (file == nullptr || !::GetFileInformationByHandle(file, &info)) return std::nullopt;
    file_identity identity;
    identity.links = info.nNumberOfLinks;
    if (!::GetFileInformationByHandleEx(file, FileIdInfo, &identity.id, sizeof identity.id)) {
        identity.id.VolumeSerialNumber = info.dwVolumeSerialNumber;
        const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow;
        std::memcpy(identity.id.FileId.Identifier, &index, sizeof index);
    }
    static const FILE_ID_128 none{};
    if (std::memcmp(&identity.id.FileId, &none, sizeof none) == 0) return std::nullopt;
    return identity;
}

bool same_identity(const std::optional<file_identity>& a, const std::optional<file_identity>& b) {
    return a && b && a->id.VolumeSerialNumber == b->id.VolumeSerialNumber &&
           std::memcmp(&a->id.FileId, &b->id.FileId, sizeof a->id.FileId) == 0;
}

// FAT and exFAT number files by where their entries lie, and a share reports what its server chooses.
bool keeps_identities(HANDLE file) {
    const std::optional<std::wstring> name = file_system_name(file);
    if (!name || on_remote_volume(file)) return false;
    return *name == L"NTFS" || *name == L"ReFS";
}

// A volume that does not say what it is counts as remote: nothing on it is taken for this machine's alone.
bool on_remote_volume(HANDLE file) {
    const std::optional<FILE_FS_DEVICE_INFORMATION> device = device_of(file);
    return !device || device->DeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM ||
           (device->Characteristics & remote_device) != 0;
}

bool tells_nothing(HANDLE file) { return !identity_of(file) && !file_system_name(file); }

unique_handle open_attributes(const std::wstring& path, bool follow_links) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return own(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING, flags, nullptr));
}

}  // namespace prtconv
