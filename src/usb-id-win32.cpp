#include "drive.h"
#include "functions.h"
#include "ports-win32.h"
#include "ports.h"
#include "usb-id.h"

#include <cfgmgr32.h>
#include <setupapi.h>

#include <cstring>
#include <map>
#include <string>

// Everything here reads the system's device database: none of it blocks,
// none of it opens a port, and it sees only devices present at the moment.

namespace {

std::string registry_property(HDEVINFO set, SP_DEVINFO_DATA *dev, DWORD property) {
  char text[512];
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyA(set, dev, property, &type, reinterpret_cast<BYTE *>(text), sizeof(text) - 1,
                                         nullptr) ||
      (type != REG_SZ && type != REG_MULTI_SZ))
    return std::string();
  text[sizeof(text) - 1] = '\0';
  return text;
}

std::string port_name_of(HDEVINFO set, SP_DEVINFO_DATA *dev) {
  HKEY key = SetupDiOpenDevRegKey(set, dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
  if (key == INVALID_HANDLE_VALUE)
    return std::string();
  char name[64];
  DWORD len = sizeof(name) - 1;
  const LONG rc = RegQueryValueExA(key, "PortName", nullptr, nullptr, reinterpret_cast<BYTE *>(name), &len);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS)
    return std::string();
  name[len < sizeof(name) - 1 ? len : sizeof(name) - 1] = '\0';
  return name;
}

// The identity of one COM port's device: its own instance ID, or, for one
// interface of a composite USB device (the board's CDC interface), its
// parent's, which carries the serial number and sits on the USB port.
bool identity_of(HDEVINFO set, SP_DEVINFO_DATA *dev, usb_identity_t *out) {
  char instance[MAX_DEVICE_ID_LEN + 1];
  if (!SetupDiGetDeviceInstanceIdA(set, dev, instance, sizeof instance, nullptr))
    return false;
  bool is_interface = false;
  usb_identity_t id;
  if (!usb_parse_instance_id(instance, &id, &is_interface))
    return false;
  id.manufacturer = registry_property(set, dev, SPDRP_MFG);
  id.product = registry_property(set, dev, SPDRP_DEVICEDESC);
  id.location = registry_property(set, dev, SPDRP_LOCATION_INFORMATION);
  DEVINST parent = 0;
  char parent_id[MAX_DEVICE_ID_LEN + 1];
  if (is_interface && CM_Get_Parent(&parent, dev->DevInst, 0) == CR_SUCCESS &&
      CM_Get_Device_IDA(parent, parent_id, sizeof parent_id, 0) == CR_SUCCESS) {
    usb_identity_t device;
    bool parent_is_interface = false;
    if (usb_parse_instance_id(parent_id, &device, &parent_is_interface) && !parent_is_interface) {
      id.serial = device.serial;
      char location[256];
      ULONG size = sizeof location;
      ULONG type = 0;
      if (CM_Get_DevNode_Registry_PropertyA(parent, CM_DRP_LOCATION_INFORMATION, &type, location, &size, 0) ==
          CR_SUCCESS)
        id.location = std::string(location, strnlen(location, sizeof location));
    }
  }
  *out = id;
  return true;
}

// The identity of every COM-port interface present, by COM name.
std::map<std::string, usb_identity_t> com_identities() {
  std::map<std::string, usb_identity_t> found;
  HDEVINFO set =
      SetupDiGetClassDevsA(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE)
    return found;
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof(dev);
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &dev); ++index) {
    const std::string name = port_name_of(set, &dev);
    usb_identity_t id;
    if (!name.empty() && identity_of(set, &dev, &id))
      found.emplace(name, id);
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

} // namespace

bool port_usb_identity(const char *port, usb_identity_t *out) {
  const std::map<std::string, usb_identity_t> ids = com_identities();
  const auto it = ids.find(port);
  if (it == ids.end())
    return false;
  *out = it->second;
  return true;
}

std::vector<board_t> boards_find() {
  std::vector<board_t> boards;
  const std::map<std::string, usb_identity_t> ids = com_identities();
  char *ports = serial_find_ports();
  for (const char *port = ports; port && *port; port += std::strlen(port) + 1) {
    const auto it = ids.find(port);
    if (it != ids.end() && usb_is_io_board(it->second))
      boards.push_back(board_t{port, std::string(), it->second});
  }
  string_list_free(ports);
  // Which USB device a drive letter belongs to is not read here: every
  // RPI-RP2 drive is taken for a board in BOOTSEL.
  char *drives = bootsel_find_mounts();
  for (const char *drive = drives; drive && *drive; drive += std::strlen(drive) + 1)
    boards.push_back(board_t{std::string(), drive, usb_identity_t{}});
  string_list_free(drives);
  return boards;
}
