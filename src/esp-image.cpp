/*
 * Checks an ESP32 application image the way the chip's bootloader reads it, and records what it
 * found in an esp_image_report_t. esp_image_read clears the report and calls read_image.
 * read_image checks, in order, the UF2 and 0xE9 magics, the header length, the chip id, the
 * segment count, each segment (read_segments with check_segment), the XOR checksum and, when the
 * header asks for it, the SHA-256 digest. It stops at the first failure with its verdict. Only an
 * image that passes every check gets its application description read and its warnings set.
 * esp_image_reason and esp_image_warning then turn the report's verdict and warning bits into the
 * text shown to the user.
 */
#include "esp-image.h"

#include "functions.h"

#include "sha256.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kHeaderSize = 24;
constexpr size_t kSegmentHeaderSize = 8;
// The checksum starts from this seed, and every segment byte is XORed in, so segments holding only
// zero bytes need 0xEF stored.
constexpr uint8_t kChecksumSeed = 0xEF;
constexpr uint32_t kUf2Magic = 0x0A324655; // "UF2\n"
constexpr uint32_t kAppDescMagic = 0xABCD5432;

// esp_app_desc_t: magic, secure_version, two reserved words, then the texts.
constexpr size_t kDescVersion = 16;
constexpr size_t kDescProjectName = 48;
constexpr size_t kDescTime = 80;
constexpr size_t kDescDate = 96;
constexpr size_t kDescIdfVersion = 112;
// This is the end of the idf_version field (112 + 32): a first segment shorter than this cannot
// hold the whole description.
constexpr size_t kDescTextsEnd = 144;

// The ESP32's address ranges that the cache maps onto flash: a segment
// loaded there is read from flash at run time, as an application's code and
// constants are; a bootloader has none.
bool mapped_from_flash(uint32_t address) {
  // Example: 0x3F400020 (in DROM) and 0x400D0018 (in IROM) give true; 0x3FFB0000 lies in DRAM,
  // which is loaded by copying, so it gives false.
  return (address >= 0x3F400000 && address < 0x3F800000) || (address >= 0x400D0000 && address < 0x40400000);
}

// The flash cache maps the image in pages of this size: a segment's bytes
// must lie at the same place in their page as its load address does in its.
constexpr uint32_t kMmuPage = 0x10000;

// Where the bootloader copies a segment that is not mapped from flash: DRAM,
// IRAM (from 0x40078000 in a single-core build), RTC fast memory as IRAM and
// as DRAM, RTC slow memory. Below 0x10000000 it copies nothing (padding).
struct LoadRegion {
  uint32_t low, high;
};
// Each region runs from low up to but not including high, and a segment must lie wholly within one
// of them.
constexpr LoadRegion kLoadRegions[] = {{0x3FFAE000, 0x40000000},
                                       {0x40078000, 0x400A0000},
                                       {0x400C0000, 0x400C2000},
                                       {0x3FF80000, 0x3FF82000},
                                       {0x50000000, 0x50002000}};
constexpr uint32_t kNotLoadedBelow = 0x10000000;

bool loadable(uint32_t address, uint32_t length) {
  // Empty segments, segments below 0x10000000 and flash-mapped ones all pass; only segments the
  // bootloader copies into RAM are range-checked.
  if (length == 0 || address < kNotLoadedBelow || mapped_from_flash(address))
    return true;
  // Computed in 64 bits so address + length cannot wrap: 0xFFFFFFF0 + 0x20 gives 0x100000010,
  // which is past every region.
  const uint64_t end = static_cast<uint64_t>(address) + length;
  for (const LoadRegion &region : kLoadRegions)
    if (address >= region.low && end <= region.high)
      return true;
  return false;
}

// The bootloader's rules for one segment's header, in its order. OK when it
// takes the segment.
esp_image_verdict_t check_segment(const esp_image_segment_t &s) {
  // The first rule broken becomes the verdict, so a flash segment of length 6 reports LENGTH, not
  // UNMAPPABLE.
  if (s.length % 4 != 0)
    return ESP_IMAGE_SEGMENT_LENGTH;
  // Example: a load address of 0x3F400020 with its bytes at file offset 0x20 agrees, since both
  // give 0x0020; the same segment at offset 0x30 does not.
  if (mapped_from_flash(s.load_address) && s.offset % kMmuPage != s.load_address % kMmuPage)
    return ESP_IMAGE_SEGMENT_UNMAPPABLE;
  if (!loadable(s.load_address, s.length))
    return ESP_IMAGE_SEGMENT_LOAD_RANGE;
  return ESP_IMAGE_OK;
}

// XOR of every byte, eight at a time: the checksum covers up to 6 MiB.
uint8_t xor_bytes(const uint8_t *p, size_t n) {
  uint64_t wide = 0;
  size_t i = 0;
  // memcpy reads each 8-byte word whatever its alignment. Byte order does not matter, because all
  // eight bytes of wide are folded together afterwards.
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    wide ^= word;
  }
  uint8_t x = 0;
  for (int shift = 0; shift < 64; shift += 8)
    x ^= static_cast<uint8_t>(wide >> shift);
  // The last n % 8 bytes, which fill no whole word, are XORed one at a time.
  for (; i < n; ++i)
    x ^= p[i];
  return x;
}

// Copies at most field_size bytes, stopping at the first NUL, and always writes a terminator, so
// dest must hold field_size + 1 chars.
void copy_text(char *dest, const uint8_t *field, size_t field_size) {
  size_t n = 0;
  while (n < field_size && field[n] != 0)
    ++n;
  std::memcpy(dest, field, n);
  dest[n] = '\0';
}

// The description is taken only when its texts lie wholly inside the first
// segment; a segment too short to hold them has none.
void read_app_desc(const uint8_t *bytes, esp_image_report_t *r) {
  const esp_image_segment_t &first = r->segments[0];
  // Example: a first segment of 100 bytes is shorter than 144, so has_app_desc stays false and
  // read_image sets the NO_APP_DESC warning.
  if (first.length < kDescTextsEnd || read_le32(bytes + first.offset) != kAppDescMagic)
    return;
  const uint8_t *d = bytes + first.offset;
  esp_app_desc_text_t *t = &r->app_desc;
  t->secure_version = read_le32(d + 4);
  // Passing sizeof - 1 (32 for version) lets a field with no NUL fill the array and still leaves
  // room for its terminator.
  copy_text(t->version, d + kDescVersion, sizeof t->version - 1);
  copy_text(t->project_name, d + kDescProjectName, sizeof t->project_name - 1);
  copy_text(t->time, d + kDescTime, sizeof t->time - 1);
  copy_text(t->date, d + kDescDate, sizeof t->date - 1);
  copy_text(t->idf_version, d + kDescIdfVersion, sizeof t->idf_version - 1);
  r->has_app_desc = true;
}

// The segment table. False, with the verdict set, when a segment runs past
// the end of the file or the bootloader would refuse it.
bool read_segments(const uint8_t *bytes, size_t size, esp_image_report_t *r, size_t *end) {
  // Segment headers follow the 24-byte image header, and each segment's bytes come right after its
  // own 8-byte header.
  size_t at = kHeaderSize;
  for (uint32_t i = 0; i < r->segment_count; ++i) {
    // at never exceeds size here. It starts at 24, after the header length was checked, and later
    // moves only to the end of a segment found to fit, so this subtraction cannot wrap.
    if (size - at < kSegmentHeaderSize) {
      r->bad_segment = i;
      r->bad_segment_end = at + kSegmentHeaderSize;
      r->verdict = ESP_IMAGE_SEGMENT_PAST_END;
      return false;
    }
    esp_image_segment_t *s = &r->segments[i];
    s->load_address = read_le32(bytes + at);
    s->length = read_le32(bytes + at + 4);
    // The header fields are stored before the checks, so a refused segment's values stay in the
    // report for segment_reason.
    s->offset = at + kSegmentHeaderSize;
    if (const esp_image_verdict_t rule = check_segment(*s); rule != ESP_IMAGE_OK) {
      r->bad_segment = i;
      r->verdict = rule;
      return false;
    }
    // Tested after the bootloader rules. A segment that is both too long for the file and
    // misaligned reports the rule, and bad_segment_end is left as the reset left it.
    if (size - s->offset < s->length) {
      r->bad_segment = i;
      r->bad_segment_end = static_cast<uint64_t>(s->offset) + s->length;
      r->verdict = ESP_IMAGE_SEGMENT_PAST_END;
      return false;
    }
    ++r->segments_read;
    if (mapped_from_flash(s->load_address))
      ++r->flash_segments;
    // The next segment header starts right after this segment's bytes; after the last segment, at
    // marks where the padding begins.
    at = s->offset + s->length;
  }
  *end = at;
  return true;
}

esp_image_verdict_t check_digest(const uint8_t *bytes, size_t size, esp_image_report_t *r) {
  // The digest sits right after the checksum byte and covers every byte from 0 up to image_end,
  // the checksum included.
  r->digest_offset = r->image_end;
  if (size - r->digest_offset < SHA256_SIZE)
    return ESP_IMAGE_DIGEST_MISSING;
  std::memcpy(r->digest_stored, bytes + r->digest_offset, SHA256_SIZE);
  if (!sha256(bytes, r->image_end, r->digest_computed))
    return ESP_IMAGE_DIGEST_FAILED;
  // image_end moves past the digest even when the digests differ, so the report shows where the
  // image ends.
  r->image_end += SHA256_SIZE;
  return std::memcmp(r->digest_stored, r->digest_computed, SHA256_SIZE) == 0 ? ESP_IMAGE_OK : ESP_IMAGE_DIGEST_MISMATCH;
}

esp_image_verdict_t read_image(const uint8_t *bytes, size_t size, esp_image_report_t *r) {
  // A UF2 file is recognised before the 0xE9 test, so it gets its own verdict rather than the
  // NOT_E9 warning.
  if (size >= 4 && read_le32(bytes) == kUf2Magic)
    return ESP_IMAGE_UF2;
  // Any other first byte, or an empty file, returns before every further check, with only the
  // warning bit set.
  if (size == 0 || bytes[0] != ESP_IMAGE_MAGIC) {
    r->warnings = ESP_IMAGE_WARN_NOT_E9;
    return ESP_IMAGE_NOT_E9;
  }
  if (size < kHeaderSize)
    return ESP_IMAGE_SHORT_HEADER;
  r->segment_count = bytes[1];
  r->entry_address = read_le32(bytes + 4);
  r->chip_id = read_le16(bytes + 12);
  r->hash_appended = bytes[23] != 0;
  // The chip first: an image for another chip is the wrong file, whatever
  // else is wrong with it.
  if (r->chip_id != ESP_CHIP_ESP32)
    return ESP_IMAGE_OTHER_CHIP;
  // At most 16 segments fit in segments[]; a count of 0 or above 16 is refused before any segment
  // is read.
  if (r->segment_count == 0 || r->segment_count > ESP_IMAGE_MAX_SEGMENTS)
    return ESP_IMAGE_BAD_SEGMENT_COUNT;
  size_t end = 0;
  if (!read_segments(bytes, size, r, &end))
    return r->verdict;

  // Example: segments ending at 100 give 111, the last byte of the padding up to 112. Segments
  // ending at 112, already aligned, give 127, so the padding is 1 to 16 bytes with the checksum as
  // its last byte.
  r->checksum_offset = end + 15 - end % 16; // the last byte of the padding to 16
  if (r->checksum_offset >= size)
    return ESP_IMAGE_CHECKSUM_PAST_END;
  uint8_t sum = kChecksumSeed;
  // Only segment bytes are summed; headers and padding are left out.
  for (uint32_t i = 0; i < r->segment_count; ++i)
    sum ^= xor_bytes(bytes + r->segments[i].offset, r->segments[i].length);
  r->checksum_computed = sum;
  r->checksum_stored = bytes[r->checksum_offset];
  r->image_end = r->checksum_offset + 1;
  if (r->checksum_stored != r->checksum_computed)
    return ESP_IMAGE_CHECKSUM_MISMATCH;
  if (r->hash_appended) {
    const esp_image_verdict_t digest = check_digest(bytes, size, r);
    if (digest != ESP_IMAGE_OK)
      return digest;
  }

  // Only an image that passed every check reaches this point, so a refused image has no
  // description and no warnings beyond NOT_E9.
  read_app_desc(bytes, r);
  if (!r->has_app_desc)
    r->warnings |= ESP_IMAGE_WARN_NO_APP_DESC;
  if (r->flash_segments == 0)
    r->warnings |= ESP_IMAGE_WARN_NO_FLASH_SEGMENT;
  return ESP_IMAGE_OK;
}

void hex_digest(char *dest, const uint8_t *digest) {
  // Each byte becomes two lower-case hex digits, so dest needs 2 * SHA256_SIZE + 1 chars, as
  // esp_image_reason gives it.
  for (size_t i = 0; i < SHA256_SIZE; ++i)
    format_cut(dest + 2 * i, 3, "%02x", digest[i]);
}

void segment_reason(const esp_image_report_t *r, char *dest, size_t dest_size) {
  const esp_image_segment_t &s = r->segments[r->bad_segment];
  // The message numbers segments from 1: bad_segment 0 is shown as segment 1 of N.
  const unsigned n = r->bad_segment + 1;
  switch (r->verdict) {
  case ESP_IMAGE_SEGMENT_LENGTH:
    format_cut(dest, dest_size,
               "segment %u of %u is %u bytes long, not a multiple of 4; the bootloader loads whole 32-bit words and "
               "refuses it",
               n, r->segment_count, s.length);
    break;
  case ESP_IMAGE_SEGMENT_UNMAPPABLE:
    format_cut(dest, dest_size,
               "segment %u of %u is mapped from flash at 0x%08x, but its bytes lie at offset 0x%llx in the file; the "
               "flash cache maps 64 KiB pages, so the two must be equal modulo 0x10000 (here 0x%04x and 0x%04x)",
               n, r->segment_count, s.load_address, static_cast<unsigned long long>(s.offset),
               static_cast<unsigned>(s.load_address % kMmuPage), static_cast<unsigned>(s.offset % kMmuPage));
    break;
  default: // ESP_IMAGE_SEGMENT_LOAD_RANGE
    format_cut(dest, dest_size,
               "segment %u of %u loads at 0x%08x-0x%08llx, neither mapped from flash nor inside the ESP32's DRAM, IRAM "
               "or RTC memory; the bootloader refuses it (bad load address range)",
               n, r->segment_count, s.load_address, static_cast<unsigned long long>(s.load_address) + s.length);
    break;
  }
}

} // namespace

esp_image_verdict_t esp_image_read(const uint8_t *bytes, size_t size, esp_image_report_t *out) {
  *out = esp_image_report_t{};
  // file_size and first_bytes are set for every verdict. A file shorter than 4 bytes leaves the
  // rest of first_bytes zero from the reset.
  out->file_size = size;
  if (size > 0)
    std::memcpy(out->first_bytes, bytes, size < 4 ? size : 4);
  // read_image fills fields only as far as it gets; the fields of later steps stay zero.
  out->verdict = read_image(bytes, size, out);
  return out->verdict;
}

// NOT_E9 is not a refusal: such a file is read no further but is still accepted.
bool esp_image_refused(esp_image_verdict_t verdict) { return verdict != ESP_IMAGE_OK && verdict != ESP_IMAGE_NOT_E9; }

// Maps the header's chip id to a chip name. Any id not listed gives null, and esp_image_reason
// then shows only the number.
const char *esp_chip_name(uint16_t chip_id) {
  switch (chip_id) {
  case 0:
    return "ESP32";
  case 2:
    return "ESP32-S2";
  case 5:
    return "ESP32-C3";
  case 9:
    return "ESP32-S3";
  case 12:
    return "ESP32-C2";
  case 13:
    return "ESP32-C6";
  case 16:
    return "ESP32-H2";
  case 18:
    return "ESP32-P4";
  default:
    return nullptr;
  }
}

void esp_image_reason(const esp_image_report_t *r, char *dest, size_t dest_size) {
  // A zero-sized dest is left untouched; otherwise it starts empty, which is all that OK and
  // NOT_E9 leave in it.
  if (dest_size == 0)
    return;
  dest[0] = '\0';
  const auto size = static_cast<unsigned long long>(r->file_size);
  switch (r->verdict) {
  case ESP_IMAGE_OK:
  case ESP_IMAGE_NOT_E9:
    break;
  case ESP_IMAGE_UF2:
    format_cut(dest, dest_size, "it is a UF2 file, the I/O board's firmware; pass it with --io-fw");
    break;
  case ESP_IMAGE_SHORT_HEADER:
    format_cut(dest, dest_size, "it is only %llu bytes, shorter than the 24-byte image header", size);
    break;
  case ESP_IMAGE_OTHER_CHIP:
    if (const char *name = esp_chip_name(r->chip_id))
      format_cut(dest, dest_size, "it is built for the %s (chip id %u); the screen board is an ESP32 (chip id 0)", name,
                 r->chip_id);
    else
      format_cut(dest, dest_size, "it is built for chip id %u; the screen board is an ESP32 (chip id 0)", r->chip_id);
    break;
  case ESP_IMAGE_BAD_SEGMENT_COUNT:
    format_cut(dest, dest_size, "its header gives %u segments; an image has 1 to 16", r->segment_count);
    break;
  case ESP_IMAGE_SEGMENT_PAST_END:
    format_cut(dest, dest_size,
               "segment %u of %u runs past the end of the file: it needs %llu bytes, the file has %llu",
               r->bad_segment + 1, r->segment_count, static_cast<unsigned long long>(r->bad_segment_end), size);
    break;
  case ESP_IMAGE_SEGMENT_LENGTH:
  case ESP_IMAGE_SEGMENT_UNMAPPABLE:
  case ESP_IMAGE_SEGMENT_LOAD_RANGE:
    segment_reason(r, dest, dest_size);
    break;
  case ESP_IMAGE_CHECKSUM_PAST_END:
    format_cut(dest, dest_size, "the file ends at %llu bytes, before its checksum byte at offset %llu", size,
               static_cast<unsigned long long>(r->checksum_offset));
    break;
  case ESP_IMAGE_CHECKSUM_MISMATCH:
    format_cut(dest, dest_size, "checksum mismatch: stored 0x%02x, computed 0x%02x", r->checksum_stored,
               r->checksum_computed);
    break;
  case ESP_IMAGE_DIGEST_MISSING:
    format_cut(dest, dest_size, "its header promises a SHA-256 digest at offset %llu, but the file ends at %llu bytes",
               static_cast<unsigned long long>(r->digest_offset), size);
    break;
  case ESP_IMAGE_DIGEST_MISMATCH: {
    // Whole: a damaged digest may differ from the right one in its last digit.
    char stored[2 * SHA256_SIZE + 1], computed[2 * SHA256_SIZE + 1];
    hex_digest(stored, r->digest_stored);
    hex_digest(computed, r->digest_computed);
    format_cut(dest, dest_size, "SHA-256 mismatch: stored %s, computed %s", stored, computed);
    break;
  }
  case ESP_IMAGE_DIGEST_FAILED:
    format_cut(dest, dest_size, "its SHA-256 digest could not be computed on this system");
    break;
  }
}

void esp_image_warning(const esp_image_report_t *r, esp_image_warning_t warning, char *dest, size_t dest_size) {
  if (dest_size == 0)
    return;
  dest[0] = '\0';
  // warning is one bit, and nothing is written unless that bit is set in the report.
  if (!(r->warnings & warning))
    return;
  switch (warning) {
  case ESP_IMAGE_WARN_NOT_E9:
    format_cut(dest, dest_size,
               "does not start with the ESP32 image byte 0xE9 (it starts with 0x%02x); sending it unchanged, as "
               "for a pre-encrypted image",
               r->first_bytes[0]);
    break;
  case ESP_IMAGE_WARN_NO_APP_DESC:
    format_cut(dest, dest_size,
               "has no application description (its first segment does not start with 0xABCD5432): it looks "
               "like a bootloader, not an application");
    break;
  case ESP_IMAGE_WARN_NO_FLASH_SEGMENT:
    format_cut(dest, dest_size,
               "has none of its %u segments mapped from flash (all load into RAM): it looks like a bootloader, "
               "not an application",
               r->segment_count);
    break;
  }
}
