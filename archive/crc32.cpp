// CRC-32 through the library the build found (WYR_CRC32_LIBDEFLATE or WYR_CRC32_ZLIB).
#include "archive/crc32.h"

#if defined(WYR_CRC32_LIBDEFLATE)
#include <libdeflate.h>
#elif defined(WYR_CRC32_ZLIB)
#include <zlib.h>
#endif

#include <algorithm>

// The checksum code is chosen at compile time, libdeflate before zlib; with neither, this returns
// false and UpdateCrc32 hands crc back unchanged.
bool ArchiveBuiltIn() {
#if defined(WYR_CRC32_LIBDEFLATE) || defined(WYR_CRC32_ZLIB)
  return true;
#else
  return false;
#endif
}

uint32_t UpdateCrc32(uint32_t crc, const void* data, size_t count) {
#if defined(WYR_CRC32_LIBDEFLATE)
  return libdeflate_crc32(crc, data, count);
#elif defined(WYR_CRC32_ZLIB)
  // zlib takes 32-bit lengths.
  const auto* bytes = static_cast<const Bytef*>(data);
  uLong value = crc;
  while (count > 0) {
    // 3 GiB go in as three pieces of 1 GiB, each continuing from the value before.
    const uInt n = static_cast<uInt>(std::min<size_t>(count, 1u << 30));
    value = crc32(value, bytes, n);
    bytes += n;
    count -= n;
  }
  return static_cast<uint32_t>(value);
#else
  (void)data;
  (void)count;
  return crc;
#endif
}
