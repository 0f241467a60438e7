// Windows-internal: what volumes and files vouch for (file ids, local or remote), for stale part files and the sweep.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "conversion/nt_files_windows.hpp"

namespace prtconv {

// A file's identity (volume serial number and 128-bit file id where the file system has one, else
// the 64-bit index) and its number of names.
struct file_identity {
    FILE_ID_INFO id{};
    DWORD links = 0;
};

// Nothing where the file system reports no id (some network shares), which then proves nothing.
std::optional<file_identity> identity_of(HANDLE file);

bool same_identity(const std::optional<file_identity>& a, const std::optional<file_identity>& b);

// Only NTFS and ReFS on a local volume give each file one volume serial number and file id for its
// whole life and no other file the same.
bool keeps_identities(HANDLE file);

// Whether the volume that holds an open file is reached through the network (a share, a redirector):
// other machines may reach it too, and their processes are not this machine's to ask about.
bool on_remote_volume(HANDLE file);

// Wine's descriptor paths (Z:\dev\stdin, Z:\proc\self\fd\0) lead to descriptors of its server on no drive,
// whose names nothing can tell.
bool tells_nothing(HANDLE file);

// A path opened for its attributes only, which no sharing refuses; links followed or not.
unique_handle open_attributes(const std::wstring& path, bool follow_links);

}  // namespace prtconv
