/*
 * Parses the two text forms a USB identity arrives in, sysfs hex attributes and Windows instance
 * IDs, and decides which identities are I/O boards and how a --port value is read. `hex4`
 * underlies both parsers, and `lower` underlies every comparison that ignores letter case. That
 * folding is ASCII only, so any other byte must match exactly.
 */
#include "usb-id.h"

#include <cstring>

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(const char *text, const char *prefix) {
  // Stops at the prefix's end, so a text shorter than the prefix fails on its NUL before anything
  // past it is read.
  for (; *prefix; ++text, ++prefix)
    if (lower(*text) != lower(*prefix))
      return false;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// Exactly four hex digits at `p`.
bool hex4(const char *p, uint16_t *out) {
  unsigned value = 0;
  // A NUL is not a hex digit, so "2e8" fails at index 3 without reading beyond the string.
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(p[i]);
    if (v < 0)
      return false;
    value = value << 4 | static_cast<unsigned>(v);
  }
  *out = static_cast<uint16_t>(value);
  return true;
}

} // namespace

bool usb_parse_hex16(const char *text, uint16_t *out) {
  const char *p = text;
  while (*p == ' ' || *p == '\t')
    ++p;
  uint16_t value;
  if (!hex4(p, &value))
    return false;
  p += 4;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
    ++p;
  if (*p)
    return false;
  *out = value;
  return true;
}

bool usb_parse_instance_id(const char *instance_id, usb_identity_t *out, bool *is_interface) {
  // USB\VID_vvvv&PID_pppp[&MI_nn]\rest
  const char *p = instance_id;
  if (!starts_with_nocase(p, "USB\\VID_"))
    return false;
  p += 8;
  uint16_t vid, pid;
  // Offsets from just after "USB\VID_": vid at 0-3, "&PID_" at 4-8, pid at 9-12, hence the skip of
  // 13.
  if (!hex4(p, &vid) || !starts_with_nocase(p + 4, "&PID_") || !hex4(p + 9, &pid))
    return false;
  p += 13;
  bool interface = false;
  if (starts_with_nocase(p, "&MI_")) {
    interface = true;
    p += 4;
    // Any number of interface digits is skipped, none included.
    while (hex_value(*p) >= 0)
      ++p;
  }
  // Exactly one backslash, then a non-empty last part with no further backslash:
  // "USB\VID_2E8A&PID_000A\" fails.
  if (*p != '\\' || !p[1] || std::strchr(p + 1, '\\'))
    return false;
  out->vendor_id = vid;
  out->product_id = pid;
  // A device without a serial number of its own gets one made up by Windows,
  // with '&' in it ("6&1A2B3C&0&2"); a USB serial number has none.
  out->serial = interface || std::strchr(p + 1, '&') ? std::string() : std::string(p + 1);
  *is_interface = interface;
  return true;
}

bool usb_is_io_board(const usb_identity_t &id) {
  // 0x2E8A/0x000A is a board; 0x2E8A/0x0003 is the boot ROM, which is found as a drive instead.
  return id.vendor_id == USB_VENDOR_RASPBERRY_PI && id.product_id != USB_PRODUCT_RP2040_BOOTSEL;
}

bool usb_serial_equal(const std::string &a, const std::string &b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i]))
      return false;
  return true;
}

port_choice_t port_choice_parse(const char *arg, std::string *serial) {
  // Exact and case-sensitive: "AUTO" is taken as a port name.
  if (std::strcmp(arg, "auto") == 0)
    return PORT_CHOICE_AUTO;
  // "serial:" alone gives PORT_CHOICE_SERIAL with an empty serial.
  if (std::strncmp(arg, "serial:", 7) == 0) {
    *serial = arg + 7;
    return PORT_CHOICE_SERIAL;
  }
  return PORT_CHOICE_NAME;
}
