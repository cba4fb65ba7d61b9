// The ZIP format's numbers, shared by the setup's reader and the release tool's writer: record
// signatures and fixed lengths, the fields at fixed offsets that both sides use, flags,
// methods, creator systems and attribute bits (APPNOTE.TXT).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace payload::zip {

// Record signatures.
inline constexpr uint32_t localSignature = 0x04034b50;
inline constexpr uint32_t descriptorSignature = 0x08074b50;
inline constexpr uint32_t centralSignature = 0x02014b50;
inline constexpr uint32_t endSignature = 0x06054b50;
inline constexpr uint32_t end64Signature = 0x06064b50;
inline constexpr uint32_t locatorSignature = 0x07064b50;

// Fixed lengths of the records, before their variable fields.
inline constexpr size_t localLen = 30;
inline constexpr size_t centralLen = 46;
inline constexpr size_t endLen = 22;
inline constexpr size_t end64Len = 56;
inline constexpr size_t locatorLen = 20;

// Local header fields.
inline constexpr size_t localNameLen = 26;
inline constexpr size_t localExtraLen = 28;

// Central directory header fields.
inline constexpr size_t centralMadeBy = 4;
inline constexpr size_t centralFlags = 8;
inline constexpr size_t centralMethod = 10;
inline constexpr size_t centralCrc = 16;
inline constexpr size_t centralCompressedSize = 20;
inline constexpr size_t centralSize = 24;
inline constexpr size_t centralNameLen = 28;
inline constexpr size_t centralExtraLen = 30;
inline constexpr size_t centralCommentLen = 32;
inline constexpr size_t centralExternalAttrs = 38;
inline constexpr size_t centralLocalHeader = 42;

// End record fields.
inline constexpr size_t endRecords = 10;
inline constexpr size_t endDirectorySize = 12;
inline constexpr size_t endDirectoryOffset = 16;

// ZIP64 locator and end record fields.
inline constexpr size_t locatorEnd64Offset = 8;
inline constexpr size_t end64Records = 32;
inline constexpr size_t end64DirectorySize = 40;
inline constexpr size_t end64DirectoryOffset = 48;

// General purpose flags and methods.
inline constexpr uint16_t flagEncrypted = 1 << 0;
inline constexpr uint16_t flagDescriptor = 1 << 3;
inline constexpr uint16_t flagUtf8 = 1 << 11;
inline constexpr uint16_t methodStored = 0;
inline constexpr uint16_t methodDeflated = 8;

// The upper byte of "version made by": the system whose attributes the entry carries.
inline constexpr uint8_t creatorDos = 0;
inline constexpr uint8_t creatorUnix = 3;
inline constexpr uint8_t creatorNtfs = 11;
inline constexpr uint8_t creatorVfat = 14;
inline constexpr uint8_t creatorMac = 19;

// External attributes: the MS-DOS directory bit, and the Unix file type in the upper half.
inline constexpr uint32_t dosDirectory = 0x10;
inline constexpr uint32_t unixTypeMask = 0xF000;
inline constexpr uint32_t unixDirectory = 0x4000;

// The extra field that holds ZIP64 sizes and offsets.
inline constexpr uint16_t zip64ExtraTag = 0x0001;

// A 16- or 32-bit field holding all ones says that the ZIP64 record holds the value.
inline constexpr uint16_t max16 = std::numeric_limits<uint16_t>::max();
inline constexpr uint32_t max32 = std::numeric_limits<uint32_t>::max();

}  // namespace payload::zip
