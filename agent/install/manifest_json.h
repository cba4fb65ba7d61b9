// The manifest's JSON decoder: checkManifest decodes a verified manifest with it, and the release
// tool reads the manifests of the trees it writes with it.
#pragma once

#include <string_view>

#include "agent/base/error.h"
#include "agent/install/manifest.h"

namespace install {

// maxManifestDepth is how deeply arrays and objects may nest in a manifest. The parser recurses
// once per level, so the limit bounds the stack it takes.
inline constexpr size_t maxManifestDepth = 1000;

// decodeManifest decodes one JSON text into a fresh Manifest. Keys match exactly, else under
// Unicode simple case folding; unknown keys are skipped; a repeated key is decoded again, and a
// repeated "artifacts" replaces the list; null leaves a field as it was, empties the list and
// makes an empty Entry in it. Invalid UTF-8 and unpaired surrogates become U+FFFD. The error
// says what is wrong and at which byte offset.
base::Result<Manifest> decodeManifest(std::string_view bytes);

}  // namespace install
