// The artifact files of a publish: planned from the command line, checked before any slow
// work, compared with what the version's folder serves already, staged outside the served tree
// and moved into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/error.h"
#include "agent/install/manifest.h"
#include "tools/tarnel-release/artifact_files.h"
#include "tools/tarnel-release/progress.h"
#include "tools/tarnel-release/secrets.h"
#include "tools/tarnel-release/shared.h"

namespace release {

// Artifact is one file to publish and how it is served.
struct Artifact {
  std::string file;    // as given
  std::string name;    // its file name, which --zstd and --mode refer to
  std::string served;  // the name on the server: `name`, plus ".zst" when compressed
  bool compress = false;
  uint32_t mode = 0;
  uint64_t size = 0;     // of the file as given
  Served input;          // the digest of the file as given
  bool kept = false;     // the version's folder serves it already, with the same content
  install::Entry entry;  // as the manifest lists it, once served
  // Whether --allow-key-material names it, and the private key block it holds then.
  bool keyMaterialAllowed = false;
  std::optional<KeyBlock> keyBlock;
};

// ArtifactOptions are the command line's words about the artifacts.
struct ArtifactOptions {
  std::vector<std::string> files;
  std::vector<std::string> zstd;   // artifact names to serve compressed
  std::vector<std::string> modes;  // NAME=OCTAL
  // Artifacts, by name or as given, that may hold a private key block.
  std::vector<std::string> keyMaterial;
};

// planArtifacts names every artifact and refuses names that clients could not fetch or store,
// names two artifacts would share on a client, and a release the setup cannot install.
base::Result<std::vector<Artifact>> planArtifacts(const ArtifactOptions& o);

// checkFiles refuses a file that is missing, not a regular file, larger than setups accept,
// or named as the private release key; it notes each file's size.
base::Status checkFiles(std::vector<Artifact>& list);

// digestInputs reads every file once: its digest, and a refusal when it holds a private key
// block and --allow-key-material does not name it.
base::Status digestInputs(std::vector<Artifact>& list, Progress& progress);

// matchPublished compares the artifacts with what `dir`, the version's folder, serves already:
// one served under the same name with the same content is kept as it is; other content there,
// or the same artifact served the other way (compressed or not), is refused.
base::Status matchPublished(std::vector<Artifact>& list, const std::string& dir,
                            Progress& progress);

// stageArtifacts writes every artifact that is not kept into `staging` as it will be served.
base::Status stageArtifacts(std::vector<Artifact>& list, const std::string& staging, int level,
                            Progress& progress);

// placeArtifacts moves the staged artifacts into `dir`.
base::Status placeArtifacts(const std::vector<Artifact>& list, const std::string& staging,
                            const std::string& dir, const Lines& say);

// servedNames are the artifacts' names on the server.
std::vector<std::string> servedNames(const std::vector<Artifact>& list);

}  // namespace release
