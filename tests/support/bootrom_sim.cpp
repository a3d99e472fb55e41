/*
 * Simulates the boot ROM's BOOTSEL drive. enter_bootsel mounts a tmpfs on the folder, and a worker
 * thread started by the constructor looks at the drive's files every few milliseconds, judging
 * each with uf2_read. Once a file completes a download, a reboot is scheduled reboot_ms later. At
 * that time leave_bootsel unmounts the drive, counts the flash and records the file, and the board
 * is replugged after port_return_ms. mu_ guards all state, and cv_ wakes both the worker and
 * callers of the wait methods.
 */
#include "bootrom_sim.h"

#include "uf2.h"

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sys/mount.h>
#include <sys/stat.h>

namespace orvtest {
namespace {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// How often the ROM looks at its drive: the real one sees each block as it
// is written; a look every few milliseconds is close enough.
constexpr int kLookMs = 5;

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

BootRom::BootRom(std::string folder, BoardSim *board, BootRomScript script)
    : folder_(std::move(folder)), board_(board), script_(std::move(script)) {
  mkdir(folder_.c_str(), 0755);
  thread_ = std::thread([this] { run(); });
}

BootRom::~BootRom() {
  {
    std::lock_guard lk(mu_);
    // stopping_ is set under the lock so that run's wait predicates see it once cv_ wakes them.
    stopping_ = true;
  }
  cv_.notify_all();
  // The thread is joined before unmounting, so no look at the folder runs during or after the
  // unmount.
  thread_.join();
  // A drive still mounted here is removed without counting as a flash.
  std::lock_guard lk(mu_);
  if (mounted_) {
    if (script_.before_unmount)
      script_.before_unmount();
    umount2(folder_.c_str(), MNT_DETACH);
  }
}

bool BootRom::enter_bootsel() {
  // The board is unplugged before mu_ is taken, so the lock is not held during that call.
  if (board_)
    board_->unplug();
  std::lock_guard lk(mu_);
  // Entering again while mounted keeps the drive and its files.
  if (mounted_)
    return true;
  const std::string opts = "size=" + std::to_string(script_.size_kib) + "k,mode=0755";
  if (mount("tmpfs", folder_.c_str(), "tmpfs", 0, opts.c_str()) != 0)
    return false;
  std::ofstream(folder_ + "/.windows-label") << "RPI-RP2"; // what Wine reads as the volume label
  mounted_ = true;
  // Reset so that wait_file sees only files written to this mount.
  largest_file_ = 0;
  if (script_.after_mount && !script_.after_mount())
    return false;
  // Wakes run from its wait for a mount.
  cv_.notify_all();
  return true;
}

bool BootRom::in_bootsel() const {
  std::lock_guard lk(mu_);
  return mounted_;
}

int BootRom::flashes() const {
  std::lock_guard lk(mu_);
  return flashes_;
}

bool BootRom::wait_flashes(int n, int timeout_ms) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return flashes_ >= n; });
}

bool BootRom::wait_file(long size, int timeout_ms) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return largest_file_ >= size; });
}

std::string BootRom::flashed_name() const {
  std::lock_guard lk(mu_);
  return flashed_name_;
}

std::string BootRom::flashed_bytes() const {
  std::lock_guard lk(mu_);
  return flashed_bytes_;
}

int64_t BootRom::completed_at_ms() const {
  std::lock_guard lk(mu_);
  return completed_at_ms_;
}

int64_t BootRom::left_at_ms() const {
  std::lock_guard lk(mu_);
  return left_at_ms_;
}

// Called with mu_ held.
bool BootRom::look_at_files() {
  DIR *d = opendir(folder_.c_str());
  if (!d)
    return false;
  bool complete = false;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == ".windows-label")
      continue;
    const std::string bytes = read_all(folder_ + "/" + name);
    if (static_cast<long>(bytes.size()) > largest_file_) {
      largest_file_ = static_cast<long>(bytes.size());
      // Wakes wait_file callers whenever a larger file appears.
      cv_.notify_all();
    }
    uf2_report_t report;
    // A file whose blocks are out of step with the flash sectors completes
    // too: the ROM reboots, with pages of it wrong.
    if (uf2_rom_completes(uf2_read(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &report))) {
      pending_name_ = name;
      pending_bytes_ = bytes;
      complete = true;
      // The first completing file found wins; the rest are not read in this pass.
      break;
    }
  }
  closedir(d);
  return complete;
}

// Called with mu_ held: the reboot after a flash.
void BootRom::leave_bootsel() {
  if (script_.before_unmount)
    script_.before_unmount();
  umount2(folder_.c_str(), MNT_DETACH);
  mounted_ = false;
  // Back to -1 so that the next mount looks for a download again.
  due_ms_ = -1;
  ++flashes_;
  flashed_name_ = pending_name_;
  flashed_bytes_ = pending_bytes_;
  left_at_ms_ = now_ms();
  cv_.notify_all();
}

void BootRom::run() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (!mounted_) {
      cv_.wait(lk, [&] { return stopping_ || mounted_; });
      continue;
    }
    // Files are looked at only while no reboot is pending. With hangs set, no reboot is ever
    // scheduled. With reboot_ms 1000 and completion at 5000 ms, the drive leaves at the first look
    // at or after 6000 ms.
    if (due_ms_ < 0 && look_at_files() && !script_.hangs) {
      completed_at_ms_ = now_ms();
      due_ms_ = completed_at_ms_ + script_.reboot_ms;
    }
    if (due_ms_ >= 0 && now_ms() >= due_ms_) {
      leave_bootsel();
      if (board_ && script_.port_returns) {
        // Waits on stopping_ so that the destructor is not held up by port_return_ms.
        cv_.wait_for(lk, std::chrono::milliseconds(script_.port_return_ms), [&] { return stopping_; });
        if (stopping_)
          break;
        // mu_ is released so that code run by replug may take it.
        lk.unlock();
        board_->replug();
        lk.lock();
      }
      continue;
    }
    // Sleeps kLookMs between looks and wakes early only to stop.
    cv_.wait_for(lk, std::chrono::milliseconds(kLookMs), [&] { return stopping_; });
  }
}

} // namespace orvtest
