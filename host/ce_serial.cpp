// Serial devices on Linux: termios on the configured device paths.
#include "host/ce_serial.h"

#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/host_text.h"
#include "host/pac_hardware.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr int kPorts = 41;
constexpr int32_t kHandleBase = 0x10000;  // keeps handles clear of 0 and -1
// Handles of devices played inside the driver: past every file descriptor's handle.
constexpr int32_t kDeviceHandleBase = 0x7F000000;

constexpr const char* kMapFile = "serial_ports.txt";
constexpr const char* kMapPath = "\\System_Disk\\Trelvane\\serial_ports.txt";

// A port's device path, and whether it came from the map file (replaced when the file
// changes) or from the program itself (stands until the program changes it).
struct Mapping {
  std::string path;
  bool from_file = false;
};

// The map file as last read: which file (ROOT may change) and its state then.
struct FileState {
  std::string path;
  bool present = false;
  struct timespec mtime {};
  off_t size = 0;
  ino_t inode = 0;
};

std::mutex g_map_lock;
Mapping g_map[kPorts];

// Devices played inside the driver, and whether each is open (one user at a time).
std::mutex g_device_lock;
HostSerialDevice* g_devices[kPorts] = {};
bool g_device_open[kPorts] = {};

// The device behind a handle, or null for a file-descriptor handle.
HostSerialDevice* device_of(int32_t handle) {
  if (handle < kDeviceHandleBase || handle >= kDeviceHandleBase + kPorts) return nullptr;
  std::lock_guard<std::mutex> lock(g_device_lock);
  int port = handle - kDeviceHandleBase;
  return g_device_open[port] ? g_devices[port] : nullptr;
}

// The field file may give the device new values or faults; it is looked at from here too, so
// that a controller with no boards still reads it.
uint32_t device_now() {
  uint32_t now = GetTickCount();
  host_pac_poll_field_file(now);
  return now;
}
FileState g_file;
bool g_file_read = false;

// Takes "comN = path" lines into the ports not mapped yet, marked as the file's or the
// program's; g_map_lock held.
int load_text_locked(const char* text, bool from_file) {
  int taken = 0;
  for (const std::string& raw : host_text::lines(text)) {
    std::string line = raw.substr(0, raw.find('#'));
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = host_text::lower(host_text::trim(line.substr(0, eq)));
    std::string path = host_text::trim(line.substr(eq + 1));
    uint64_t port = 0;
    if (key.size() < 4 || key.size() > 5 || key.compare(0, 3, "com") != 0 ||
        !host_text::parse_uint(key.substr(3), kPorts - 1, &port) || path.empty()) {
      std::fprintf(stderr, "%s: line not used: %s\n", kMapFile, raw.c_str());
      continue;
    }
    if (g_map[port].path.empty()) {
      g_map[port] = Mapping{path, from_file};
      ++taken;
    }
  }
  return taken;
}

// The installation's port map, read again at an open after it was changed, replaced or
// removed: a plant engineer who moves a port to another device expects the next open to
// find it there, as a device plugged in is found on the controller. g_map_lock held.
void refresh_map_file_locked() {
  char mapped[4096];
  FileState now;
  struct stat st {};
  if (host_map_path(kMapPath, mapped, sizeof mapped) == 0) {
    now.path = mapped;
    if (::stat(mapped, &st) == 0 && S_ISREG(st.st_mode)) {
      now.present = true;
      now.mtime = st.st_mtim;
      now.size = st.st_size;
      now.inode = st.st_ino;
    }
  }
  if (g_file_read && now.path == g_file.path && now.present == g_file.present &&
      now.mtime.tv_sec == g_file.mtime.tv_sec && now.mtime.tv_nsec == g_file.mtime.tv_nsec &&
      now.size == g_file.size && now.inode == g_file.inode)
    return;
  g_file = now;
  g_file_read = true;
  for (Mapping& m : g_map)
    if (m.from_file) m = Mapping{};
  std::string text;
  if (now.present && host_text::read_file(now.path, &text)) load_text_locked(text.c_str(), true);
}

int fd_of(int32_t handle) {
  return handle >= kHandleBase && handle < kDeviceHandleBase ? handle - kHandleBase : -1;
}

// "COMn:" with one or two digits, or "$device\COMn": the port number, -1 when malformed.
int parse_device_name(const char* name) {
  if (!name) return -1;
  const char* p = name;
  bool device_form = false;
  if (std::strncmp(p, "$device\\", 8) == 0) {
    p += 8;
    device_form = true;
  }
  if (std::strncmp(p, "COM", 3) != 0) return -1;
  p += 3;
  int port = 0, digits = 0;
  while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 3) {
    port = port * 10 + (*p - '0');
    ++p;
    ++digits;
  }
  if (digits == 0 || digits > 2) return -1;
  if (device_form ? *p != '\0' : (p[0] != ':' || p[1] != '\0')) return -1;
  return port < kPorts ? port : -1;
}

speed_t speed_of(uint32_t baud) {
  switch (baud) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return 0;
  }
}

}  // namespace

int ce_serial_map_port(int port, const char* path) {
  if (port < 0 || port >= kPorts) return 1;
  std::lock_guard<std::mutex> lock(g_map_lock);
  g_map[port] = Mapping{path ? path : "", false};
  return 0;
}

int ce_serial_load_map(const char* text) {
  std::lock_guard<std::mutex> lock(g_map_lock);
  return load_text_locked(text, false);
}

int32_t ce_serial_open(const char* device_name) {
  int port = parse_device_name(device_name);
  if (port < 0) return CE_SERIAL_INVALID;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_map_lock);
    refresh_map_file_locked();
    path = g_map[port].path;
  }
  if (path.empty()) {
    HostSerialDevice* device = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_device_lock);
      if (!g_devices[port] || g_device_open[port]) return CE_SERIAL_INVALID;
      device = g_devices[port];
      g_device_open[port] = true;
    }
    if (device->open()) return kDeviceHandleBase + port;
    std::lock_guard<std::mutex> lock(g_device_lock);
    g_device_open[port] = false;
    return CE_SERIAL_INVALID;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return CE_SERIAL_INVALID;
  // Opened without sharing, as the controller does.
  if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) {
    ::close(fd);
    return CE_SERIAL_INVALID;
  }
  return kHandleBase + fd;
}

int ce_serial_close(int32_t handle) {
  if (HostSerialDevice* d = device_of(handle)) {
    d->close();
    std::lock_guard<std::mutex> lock(g_device_lock);
    g_device_open[handle - kDeviceHandleBase] = false;
    return 1;
  }
  int fd = fd_of(handle);
  return fd >= 0 && ::close(fd) == 0 ? 1 : 0;
}

int ce_serial_set_line(int32_t handle, const CeSerialLine* line) {
  if (!line) return 0;
  HostSerialDevice* d = device_of(handle);
  int fd = fd_of(handle);
  if (!d && fd < 0) return 0;
  speed_t speed = speed_of(line->baud);
  if (speed == 0) return 0;
  tcflag_t size;
  switch (line->data_bits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return 0;
  }
  // 1.5 stop bits exist only with 5 data bits (where two stop bits mean one and a half).
  if (line->stop_bits == 1 && line->data_bits != 5) return 0;
  if (line->stop_bits > 2 || line->parity > 4) return 0;
  if (d) return d->set_line(*line) ? 1 : 0;
  termios tio;
  if (::tcgetattr(fd, &tio) != 0) return 0;
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  tio.c_cflag |= size | CREAD | CLOCAL;
  if (line->stop_bits != 0) tio.c_cflag |= CSTOPB;
  switch (line->parity) {
    case 1: tio.c_cflag |= PARENB | PARODD; break;
    case 2: tio.c_cflag |= PARENB; break;
    case 3: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case 4: tio.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return 0;
  if (line->dtr_rts) {
    // A pseudo-terminal has no modem lines: that failure is harmless.
    int bits = TIOCM_DTR | TIOCM_RTS;
    (void)::ioctl(fd, TIOCMBIS, &bits);
  }
  return 1;
}

int ce_serial_purge(int32_t handle, uint32_t flags) {
  bool rx = flags & (CE_PURGE_RXABORT | CE_PURGE_RXCLEAR);
  bool tx = flags & (CE_PURGE_TXABORT | CE_PURGE_TXCLEAR);
  if (HostSerialDevice* d = device_of(handle)) {
    d->purge(rx, tx);
    return 1;
  }
  int fd = fd_of(handle);
  if (fd < 0) return 0;
  int how = rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH;
  if (!rx && !tx) return 1;
  if (::tcflush(fd, how) == 0) return 1;
  return errno == ENOTTY || errno == EINVAL ? 1 : 0;
}

int ce_serial_waiting(int32_t handle) {
  if (HostSerialDevice* d = device_of(handle)) return int(d->waiting(device_now()) & 0x7FFFFFFF);
  int fd = fd_of(handle);
  if (fd < 0) return -1;
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return -1;
  return n;
}

int ce_serial_read(int32_t handle, void* buffer, uint32_t n) {
  if (HostSerialDevice* d = device_of(handle)) {
    if (n == 0) return 0;
    if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
    return int(d->read(static_cast<uint8_t*>(buffer), n, device_now()));
  }
  int fd = fd_of(handle);
  if (fd < 0) return -1;
  if (n == 0) return 0;
  ssize_t r = ::read(fd, buffer, n);
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  return static_cast<int>(r);
}

int ce_serial_descriptor(int32_t handle) { return fd_of(handle); }

int ce_serial_write(int32_t handle, const void* data, uint32_t n) {
  if (HostSerialDevice* d = device_of(handle)) {
    if (n == 0) return 0;
    if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
    d->write(static_cast<const uint8_t*>(data), n, device_now());
    return int(n);
  }
  int fd = fd_of(handle);
  if (fd < 0) return -1;
  if (n == 0) return 0;
  ssize_t r = ::write(fd, data, n);
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  return static_cast<int>(r);
}

int ce_serial_attach_device(int port, HostSerialDevice* device) {
  if (port < 0 || port >= kPorts) return 1;
  std::lock_guard<std::mutex> lock(g_device_lock);
  g_devices[port] = device;
  g_device_open[port] = false;
  return 0;
}

HostSerialDevice* ce_serial_device_at(int port) {
  if (port < 0 || port >= kPorts) return nullptr;
  std::lock_guard<std::mutex> lock(g_device_lock);
  return g_devices[port];
}
