#include "board-text.h"
#include "boards.h"
#include "console.h"
#include "functions.h"
#include "interrupt.h"
#include "options.h"
#include "ports.h"
#include "update-io.h"
#include "update-screen.h"

#include <cstdio>
#include <cstring>
#include <string>

int action_list_ports() {
  char *list = serial_find_ports();
  std::printf("Available serial ports:\n");
  bool any = false;
  for (const char *name = list; name && *name; name += std::strlen(name) + 1) {
    std::printf("  %s\n", safe_to_show(name).c_str());
    any = true;
  }
  if (!any)
    std::printf("  (none found)\n");
  string_list_free(list);
  return 0;
}

// --port auto and --port serial:SERIAL stand for the port of one I/O board
// connected; the update is then run on that port, and nothing is opened
// when no board or several match.
bool choose_port() {
  std::string serial;
  if (port_choice_parse(options.port, &serial) == PORT_CHOICE_NAME)
    return true;
  char *ports = serial_find_ports();
  std::string port;
  const bool chosen = port_choose(options.port, boards_find(), ports, &port);
  string_list_free(ports);
  if (chosen)
    copy_cut(options.port, sizeof options.port, port.c_str());
  return chosen;
}

int main(int argc, char **argv) {
  console_claim_standard_streams();
  interrupt_install();
  console_init();
  if (!options_load(argc, argv))
    return -1;

  std::printf("orvup v%s\n", orvup_version);
  // The banner heads the run's log: an action's first message may go to
  // standard error, which a shared log would otherwise show before it.
  std::fflush(stdout);
  int status = 0;
  switch (options.action) {
  case ACTION_UPDATE_SCREEN:
    status = choose_port() ? action_update_screen() : -1;
    break;
  case ACTION_UPDATE_IO:
    status = choose_port() ? action_update_io() : -1;
    break;
  case ACTION_LIST_BOARDS:
    status = action_list_boards();
    break;
  case ACTION_LIST_PORTS:
    status = action_list_ports();
    break;
  default:
    break;
  }
  // The port and any file on the drive are released by now.
  interrupt_cleanup_done();
  return status;
}
