// Values that name the running platform. Nothing else in the code base
// spells these out; the Windows build has its own counterparts.
#pragma once

#include <string_view>

namespace kestro::platform {

// Operating-system name in the system snapshot, runtime status, sign-in
// body and wire client ("windows" on Windows).
inline constexpr std::string_view kOsName = "linux";
// The program's file name and the suffix of executables.
inline constexpr std::string_view kExeName = "kestro";
inline constexpr std::string_view kExeSuffix = "";
// Install package file name; the placeholder is the version.
inline constexpr std::string_view kPackageNameFormat = "kestro-{}-linux-x64.pkg";
// The release download file below the download base ("windows-x64.zip" on Windows).
inline constexpr std::string_view kReleaseDownloadFile = "linux-x64.zip";
// The platform word in user-facing texts ("Windows" on Windows).
inline constexpr std::string_view kPlatformWord = "Linux";
// Separator of PATH-like lists.
inline constexpr char kPathListSeparator = ':';

}  // namespace kestro::platform
