// CRC-32 of the bytes of an archive's entry, computed as they go out, by libdeflate (for its
// speed) or zlib, whichever the build found. Without either the archive is not built in.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether this build can make archives at all.
bool ArchiveBuiltIn();

// The CRC-32 (ISO-HDLC, as zip and gzip use it) of `crc`'s bytes followed by these `count`;
// 0 is the CRC of no bytes. Only where ArchiveBuiltIn().
uint32_t UpdateCrc32(uint32_t crc, const void* data, size_t count);
