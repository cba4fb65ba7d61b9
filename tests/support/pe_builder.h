// Program files for tests of the code that reads their headers: small PE images, with the
// offsets a test bends named, and the certificate table that signing appends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

// Where peImage puts its headers: the PE signature (the DOS header's e_lfanew), the file
// header's size of the optional header, the optional header, and the section's bytes, which
// run to the image's end.
inline constexpr size_t peSignatureAt = 0x80;
inline constexpr size_t optionalHeaderSizeAt = peSignatureAt + 4 + 16;
inline constexpr size_t optionalHeaderAt = peSignatureAt + 4 + 20;
inline constexpr size_t peSectionAt = 0x200;

// The optional header's magic numbers.
inline constexpr uint16_t pe32Magic = 0x10B;
inline constexpr uint16_t pe32PlusMagic = 0x20B;

// peImage is a small x64 PE image of 1 KiB: DOS header, PE signature, file header, an
// optional header of `magic` with `directories` data directory entries, and some section
// bytes.
std::string peImage(uint16_t magic = pe32PlusMagic, uint32_t directories = 16);

// setCertificateEntry writes data directory entry 4 of a PE32+ image made by peImage.
void setCertificateEntry(std::string& image, uint32_t offset, uint32_t size);

// certificateTable stands in for a signature. It holds a ZIP end record of its own, which a
// reader that looked past the payload's limit would find first.
std::string certificateTable();

// signedProgram is `program`, which begins with a PE32+ image made by peImage, as signing
// leaves it: `pad` zero bytes, then certificateTable(), whose offset and size the certificate
// table entry records. Without `pad`, it pads to the next 8-byte boundary, as signing does.
std::string signedProgram(std::string program, size_t pad);
std::string signedProgram(std::string program);

}  // namespace testsupport
