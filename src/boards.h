#pragma once
// The I/O boards connected, known by their USB identity: the --boards list
// and the boards that --port auto and --port serial:SERIAL stand for.
#include "usb-id.h"

#include <string>
#include <vector>

// One line of the --boards list, without its indent and line end:
// "/dev/ttyACM0  serial E6616407E3496E28  USB 1-2.3  Orvane I/O", a board
// in BOOTSEL by its drive ("RPI-RP2 drive E:  ..."); what is not known is
// left out. Text from the device is shown escaped.
std::string board_describe(const board_t &board);

// Prints the I/O boards connected (--boards). Always 0.
int action_list_boards();

// Turns what --port says into the port to open, among `boards`: a port name
// is kept as it is; "auto" and "serial:SERIAL" become the one board's port.
// False after an ERROR on standard error when no board or several match
// (`ports_present` is the port list, shown when no board is there).
bool port_choose(const char *arg, const std::vector<board_t> &boards, const char *ports_present, std::string *port);
