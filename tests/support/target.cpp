/*
 * Finds the program under test once per process, runs it natively or through wine, and hands out
 * serial port names that tests can point at a device path. Target::get reads the environment on
 * first use. run and start build the command line through command, which adds Wine's environment
 * to the options they take by value. PortSlot claims a COM name by taking an exclusive flock on
 * its lock file, and point_at re-points that name's link. Two free text filters strip Wine's line
 * ends and its own message lines.
 */
#include "target.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace orvtest {

// COM names mapped by tests/wine/wine-prefix.sh; keep the two in step.
constexpr int kFirstWinePort = 5;
// Inclusive: COM5 to COM24, twenty slots, so at most twenty Wine tests can hold a port at once.
constexpr int kLastWinePort = 24;

const Target &Target::get() {
  // Initialised on the first call only; if the lambda throws, the next call tries again, as with
  // any function-local static. An exe name longer than four characters that ends in ".exe" selects
  // Wine, with the root built in as ORVUP_WINE_ROOT.
  static const Target target = [] {
    Target t;
    const char *exe = std::getenv("ORVUP_EXE");
    if (!exe || !*exe)
      throw std::runtime_error("ORVUP_EXE is not set: run the end-to-end tests through ctest");
    t.exe_ = exe;
    if (t.exe_.size() > 4 && t.exe_.compare(t.exe_.size() - 4, 4, ".exe") == 0)
      t.wine_root_ = ORVUP_WINE_ROOT;
    return t;
  }();
  return target;
}

std::string crlf_to_lf(const std::string &s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a \r directly before \n is dropped: "a\r\r\nb" becomes "a\r\nb", and a \r at the very
    // end stays.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
      continue;
    out.push_back(s[i]);
  }
  return out;
}

void Target::add_wine_env(ProcessOptions &opts) const {
  opts.env["WINEPREFIX"] = wine_root_ + "/prefix";
  opts.env["WINEDEBUG"] = "-all";
  opts.env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winedbg.exe=d";
  opts.unset_env.push_back("DISPLAY");
  opts.unset_env.push_back("WAYLAND_DISPLAY");
}

std::vector<std::string> Target::command(const std::vector<std::string> &args, ProcessOptions &opts) const {
  std::vector<std::string> argv;
  if (wine()) {
    // Changes opts in place. run and start take opts by value, so the caller's copy is left as it
    // was.
    add_wine_env(opts);
    argv.push_back("wine");
  }
  argv.push_back(exe_);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ProcessResult Target::run(const std::vector<std::string> &args, ProcessOptions opts) const {
  const std::vector<std::string> argv = command(args, opts);
  ProcessResult r = run_process(argv, opts);
  if (wine()) {
    r.out = crlf_to_lf(r.out);
    r.err = crlf_to_lf(r.err);
  }
  return r;
}

std::unique_ptr<RunningProcess> Target::start(const std::vector<std::string> &args, ProcessOptions opts,
                                              OutputSink sink) const {
  const std::vector<std::string> argv = command(args, opts);
  return std::make_unique<RunningProcess>(argv, opts, sink);
}

PortSlot::PortSlot() {
  const Target &t = Target::get();
  // Natively the slot holds nothing, and name_ stays empty until point_at sets it to the device
  // path.
  if (!t.wine())
    return;
  for (int n = kFirstWinePort; n <= kLastWinePort; ++n) {
    const std::string base = t.wine_root() + "/ports/COM" + std::to_string(n);
    // O_CREAT makes the lock file on first use. O_CLOEXEC keeps started processes from inheriting
    // the descriptor and so holding the lock past this object.
    const int fd = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
      continue;
    // Non-blocking, so a slot held by another test is skipped rather than waited for. The
    // descriptor stays open and keeps the lock until the destructor closes it.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock_fd_ = fd;
      name_ = "COM" + std::to_string(n);
      link_ = base;
      return;
    }
    close(fd);
  }
  throw std::runtime_error("no free COM port slot in the Wine prefix");
}

PortSlot::~PortSlot() {
  // Removes the link but leaves the lock file; closing the descriptor releases the lock.
  if (!link_.empty())
    unlink(link_.c_str());
  if (lock_fd_ >= 0)
    close(lock_fd_);
}

void PortSlot::point_at(const std::string &device_path) {
  if (link_.empty()) {
    name_ = device_path;
    return;
  }
  // Replace the link in one step, so the program never finds it missing.
  const std::string tmp = link_ + ".new";
  // symlink fails on an existing name, so a leftover .new is removed first.
  unlink(tmp.c_str());
  if (symlink(device_path.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link_.c_str()) != 0)
    throw std::runtime_error("cannot point " + link_ + " at " + device_path);
}

std::string without_wine_lines(const std::string &text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    // Each line runs up to and including its newline, so kept lines keep it. A last line shorter
    // than six bytes cannot match and is kept.
    if (text.compare(at, 6, "wine: ") != 0)
      out += text.substr(at, end - at);
    at = end;
  }
  return out;
}

} // namespace orvtest
