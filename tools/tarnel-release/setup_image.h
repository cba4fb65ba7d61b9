// What the release tool reads of a setup program file: the kind of image, the build record the
// setup program keeps in it, and its payload, found by the setup's own code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/error.h"
#include "agent/payload/payload.h"
#include "agent/platform/platform.h"

namespace release {

// imageKind names the program image `f` holds: "PE", "ELF", or "" for anything else.
std::string_view imageKind(const platform::File& f);

// BuildInfo is the build record of a setup program (agent/cmd/tarnel-setup/build_info.h).
struct BuildInfo {
  std::string version;
  std::string baseURL;
};

// buildInfo finds the build record in `f`, or nothing when `f` is no setup program.
base::Result<std::optional<BuildInfo>> buildInfo(const platform::File& f);

// SetupFile is an opened setup: the file, its size and where the payload must end.
struct SetupFile {
  platform::File file;
  uint64_t size = 0;
  uint64_t archiveLimit = 0;  // below `size` when a certificate table follows
};

base::Result<SetupFile> openSetup(const std::string& path);

// readEntry is the content of the payload entry `e`, unpacked by the setup's own code.
base::Result<std::string> readEntry(const payload::Archive& z, const payload::ZipEntry& e);

}  // namespace release
