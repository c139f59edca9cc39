// SPDX-License-Identifier: MIT
// Creates one dynamic UBI volume over the whole free space of a UBI device:
// what ubimkvol does, for a guest whose busybox has none.
//   ubi_mkvol /dev/ubi0 NAME BYTES
#include <fcntl.h>
#include <mtd/ubi-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4 || std::strlen(argv[2]) > UBI_MAX_VOLUME_NAME) {
    std::fprintf(stderr, "usage: ubi_mkvol /dev/ubiN NAME BYTES\n");
    return 2;
  }
  ubi_mkvol_req request;
  std::memset(&request, 0, sizeof request);
  request.vol_id = UBI_VOL_NUM_AUTO;
  request.alignment = 1;
  request.bytes = std::strtoll(argv[3], nullptr, 10);
  request.vol_type = UBI_DYNAMIC_VOLUME;
  request.name_len = static_cast<short>(std::strlen(argv[2]));
  std::strcpy(request.name, argv[2]);
  const int fd = open(argv[1], O_RDONLY);
  if (fd < 0 || ioctl(fd, UBI_IOCMKVOL, &request) != 0) {
    std::fprintf(stderr, "ubi_mkvol: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  close(fd);
  return 0;
}
