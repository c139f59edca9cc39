// SPDX-License-Identifier: MIT
// Sets up the device-mapper log-writes target in the test guest through the
// ioctls the kernel documents (linux/dm-ioctl.h), so the guest needs no
// dmsetup and no libdevmapper:
//
//   dm_log_writes create NAME DATA_DEV LOG_DEV   prints the new device's path
//   dm_log_writes mark NAME TEXT                 adds a mark to the log
//   dm_log_writes remove NAME                    removes it (the log's super
//                                                block then counts every entry)
//
// One line on stderr and status 1 when the kernel refuses.
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kBufferSize = 16384;

// The ioctl block: the header, then what each command carries after it.
struct Request {
  alignas(8) unsigned char bytes[kBufferSize];
  dm_ioctl* header() { return reinterpret_cast<dm_ioctl*>(bytes); }
  unsigned char* payload() { return bytes + sizeof(dm_ioctl); }
};

void Start(Request* request, const char* name) {
  std::memset(request->bytes, 0, sizeof request->bytes);
  dm_ioctl* io = request->header();
  io->version[0] = DM_VERSION_MAJOR;
  io->version[1] = 0;
  io->version[2] = 0;
  io->data_size = kBufferSize;
  io->data_start = sizeof(dm_ioctl);
  std::snprintf(io->name, sizeof io->name, "%s", name);
}

bool Call(int control, unsigned long command, Request* request, const char* what) {
  if (ioctl(control, command, request->bytes) == 0) return true;
  std::fprintf(stderr, "dm_log_writes: %s failed: %s\n", what, std::strerror(errno));
  return false;
}

bool Create(int control, const char* name, const char* data_dev, const char* log_dev) {
  const int data = open(data_dev, O_RDONLY | O_CLOEXEC);
  std::uint64_t bytes = 0;
  if (data < 0 || ioctl(data, BLKGETSIZE64, &bytes) != 0) {
    std::fprintf(stderr, "dm_log_writes: cannot size %s: %s\n", data_dev, std::strerror(errno));
    return false;
  }
  close(data);
  Request request;
  Start(&request, name);
  if (!Call(control, DM_DEV_CREATE, &request, "DM_DEV_CREATE")) return false;
  const dev_t device = static_cast<dev_t>(request.header()->dev);

  Start(&request, name);
  request.header()->target_count = 1;
  dm_target_spec* target = reinterpret_cast<dm_target_spec*>(request.payload());
  target->sector_start = 0;
  target->length = bytes / 512;
  std::snprintf(target->target_type, sizeof target->target_type, "log-writes");
  char* params = reinterpret_cast<char*>(target + 1);
  std::snprintf(params, 512, "%s %s", data_dev, log_dev);
  if (!Call(control, DM_TABLE_LOAD, &request, "DM_TABLE_LOAD")) return false;

  Start(&request, name);  // suspend without DM_SUSPEND_FLAG: resume, the table live
  if (!Call(control, DM_DEV_SUSPEND, &request, "resuming")) return false;
  std::printf("/dev/dm-%u\n", minor(device));
  return true;
}

bool Mark(int control, const char* name, const char* text) {
  Request request;
  Start(&request, name);
  dm_target_msg* message = reinterpret_cast<dm_target_msg*>(request.payload());
  message->sector = 0;
  std::snprintf(message->message, 256, "mark %s", text);
  return Call(control, DM_TARGET_MSG, &request, "mark");
}

bool Remove(int control, const char* name) {
  Request request;
  Start(&request, name);
  return Call(control, DM_DEV_REMOVE, &request, "DM_DEV_REMOVE");
}

}  // namespace

int main(int argc, char** argv) {
  const int control = open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    std::fprintf(stderr, "dm_log_writes: cannot open /dev/mapper/control: %s\n",
                 std::strerror(errno));
    return 1;
  }
  bool ok = false;
  if (argc == 5 && std::strcmp(argv[1], "create") == 0) {
    ok = Create(control, argv[2], argv[3], argv[4]);
  } else if (argc == 4 && std::strcmp(argv[1], "mark") == 0) {
    ok = Mark(control, argv[2], argv[3]);
  } else if (argc == 3 && std::strcmp(argv[1], "remove") == 0) {
    ok = Remove(control, argv[2]);
  } else {
    std::fprintf(stderr,
                 "usage: dm_log_writes create NAME DATA_DEV LOG_DEV | mark NAME TEXT | remove "
                 "NAME\n");
  }
  close(control);
  return ok ? 0 : 1;
}
