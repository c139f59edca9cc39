// SPDX-License-Identifier: MIT
#include "crash_replay/flash_chip.h"

#include <dirent.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "crash_replay/profile_check.h"

namespace flash_states {

// Moves raw flash images, page by page, between an MTD character device or a dump file and memory,
// and handles the small file, tracing and kernel module operations around that. ReadFlash is the
// main path: OpenChip opens the device and has GeometryOf fill the geometry, which then sizes the
// image and addresses each page for ReadRawPage. The helpers below it leave their reason in errno,
// so Errno must run before another call can change it.
std::string FileDigest(const std::string& path) {
  std::string bytes;
  bool exists = false;
  if (!profile_check::ReadWhole(path, &bytes, &exists) || !exists) return "";
  const std::uint64_t digest =
      Digest(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Sixteen zero-padded hex digits for 64 bits, plus the terminating NUL.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  return hex;
}

bool FilesOf(const std::string& dir, std::vector<std::string>* names) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return false;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(listing);
  // readdir returns entries in no fixed order, so sorting makes listings comparable. Names already
  // in *names are kept and sorted in with the new ones.
  std::sort(names->begin(), names->end());
  return true;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool GeometryOf(int mtd, Geometry* geometry, std::string* error) {
  mtd_info_user info = {};
  if (ioctl(mtd, MEMGETINFO, &info) != 0) {
    *error = Errno("MEMGETINFO");
    return false;
  }
  // The divisions below must come out whole: 128 KiB blocks of 2048-byte pages give 64 pages per
  // block, and 8 MiB of them 64 blocks. The ECC fields of *geometry are not touched.
  if (info.writesize == 0 || info.erasesize % info.writesize != 0 ||
      info.size % info.erasesize != 0) {
    *error = "an odd geometry";
    return false;
  }
  geometry->page_size = info.writesize;
  geometry->oob_size = info.oobsize;
  geometry->pages_per_block = info.erasesize / info.writesize;
  geometry->blocks = info.size / info.erasesize;
  return true;
}

bool ParseGeometry(const char* text, Geometry* geometry) {
  unsigned page = 0, spare = 0, pages = 0, blocks = 0;
  char end = 0;
  // The trailing %c catches leftover text: "2048:64:64:64" converts four fields, "2048:64:64:64x"
  // five, and is refused. ecc_step and ecc_bytes are read from *geometry, so the caller must have
  // set them. The whole flash, spare bytes included, may take at most 1 GiB; here 2112 * 64 * 64
  // is 8,650,752 bytes. On failure *geometry stays as it was.
  if (std::sscanf(text, "%u:%u:%u:%u%c", &page, &spare, &pages, &blocks, &end) != 4 ||
      page == 0 || pages == 0 || blocks == 0 || page % geometry->ecc_step != 0 ||
      spare < page / geometry->ecc_step * geometry->ecc_bytes || (page + spare) % 16 != 0 ||
      std::size_t{page + spare} * pages * blocks > (std::size_t{1} << 30)) {
    return false;
  }
  geometry->page_size = page;
  geometry->oob_size = spare;
  geometry->pages_per_block = pages;
  geometry->blocks = blocks;
  return true;
}

namespace {

// A request (mtd_read_req or mtd_write_req) for one page, data and spare,
// raw: as the chip holds it, no ECC applied.
template <typename Request>
Request RawPage(const Geometry& g, std::size_t page, const unsigned char* raw) {
  Request request = {};
  // The device address counts data bytes only, while an image in memory counts the spare too: with
  // 2048 + 64 bytes, page 3 starts at 6144 on the chip but at 6336 in the image.
  request.start = static_cast<std::uint64_t>(page) * g.page_size;
  request.len = g.page_size;
  request.ooblen = g.oob_size;
  request.usr_data = reinterpret_cast<std::uintptr_t>(raw);
  // The spare bytes follow the data directly, so raw must span page_size + oob_size bytes.
  request.usr_oob = reinterpret_cast<std::uintptr_t>(raw + g.page_size);
  request.mode = MTD_OPS_RAW;
  return request;
}

}  // namespace

bool ReadRawPage(int mtd, const Geometry& g, std::size_t page, unsigned char* raw) {
  mtd_read_req request = RawPage<mtd_read_req>(g, page, raw);
  return ioctl(mtd, MEMREAD, &request) == 0;
}

bool WriteRawPage(int mtd, const Geometry& g, std::size_t page, const unsigned char* raw) {
  mtd_write_req request = RawPage<mtd_write_req>(g, page, raw);
  return ioctl(mtd, MEMWRITE, &request) == 0;
}

bool AllErased(const unsigned char* raw, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (raw[i] != 0xff) return false;
  }
  return true;
}

bool ReadTrace(const std::string& path, const Geometry& geometry, Log* log) {
  std::string text;
  bool exists = false;
  std::string error;
  if (!profile_check::ReadWhole(path, &text, &exists) || !exists) {
    error = "cannot read " + path;
  } else if (ParseTrace(text, geometry, log, &error)) {
    return true;
  }
  std::fprintf(stderr, "flash_states: %s: %s\n", path.c_str(), error.c_str());
  return false;
}

int OpenChip(const std::string& mtd_path, Geometry* geometry) {
  const int mtd = open(mtd_path.c_str(), O_RDONLY | O_CLOEXEC);
  // Composed at once, while errno is still that of open; it is used only if open failed, since
  // GeometryOf replaces it with its own reason.
  std::string error = Errno("open " + mtd_path);
  if (mtd >= 0 && GeometryOf(mtd, geometry, &error)) return mtd;
  std::fprintf(stderr, "flash_states: %s\n", error.c_str());
  if (mtd >= 0) close(mtd);
  return -1;
}

bool ReadFlash(const std::string& path, Geometry* geometry, Image* flash) {
  struct stat st;
  // Anything but a character device, a failed stat included, is taken as a dump file and reported
  // below if it cannot be read.
  if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    const int mtd = OpenChip(path, geometry);
    if (mtd < 0) return false;
    flash->assign(geometry->bytes(), 0xff);
    for (std::size_t page = 0; page < geometry->pages(); ++page) {
      if (!ReadRawPage(mtd, *geometry, page, flash->data() + page * geometry->raw_page())) {
        std::fprintf(stderr, "flash_states: %s\n",
                     Errno(path + ": reading page " + std::to_string(page)).c_str());
        close(mtd);
        return false;
      }
    }
    close(mtd);
    return true;
  }
  std::string bytes;
  bool exists = false;
  if (!profile_check::ReadWhole(path, &bytes, &exists) || !exists) {
    std::fprintf(stderr, "flash_states: cannot read %s\n", path.c_str());
    return false;
  }
  // A dump carries no geometry of its own, so its size is checked against the caller's.
  if (bytes.size() != geometry->bytes()) {
    std::fprintf(stderr, "flash_states: %s: %zu bytes, not a flash of %zu\n", path.c_str(),
                 bytes.size(), geometry->bytes());
    return false;
  }
  flash->assign(bytes.begin(), bytes.end());
  return true;
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // close comes first so that the descriptor is released even after a failed write, and its own
  // failure counts too.
  return close(fd) == 0 && written;
}

bool SaveDigests(const std::string& path, const Image& flash, const Geometry& geometry) {
  if (WriteWhole(path, PageDigests(flash, geometry))) return true;
  std::fprintf(stderr, "flash_states: %s\n", Errno("writing " + path).c_str());
  return false;
}

bool Tell(const std::string& name, const std::string& text, int flags) {
  const int fd = open((kTracing + name).c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close may overwrite errno, so the value write left is put back for the caller.
  const int error = errno;
  close(fd);
  errno = error;
  return written;
}

bool LoadChip(const std::string& module, const char* parameters) {
  const int fd = open(module.c_str(), O_RDONLY | O_CLOEXEC);
  // Without a descriptor the load is skipped and errno keeps the reason open gave.
  const bool loaded = fd >= 0 && syscall(SYS_finit_module, fd, parameters, 0) == 0;
  const int error = errno;
  if (fd >= 0) close(fd);
  errno = error;
  return loaded;
}

// With O_NONBLOCK a module still in use makes the call fail at once.
bool UnloadChip() { return syscall(SYS_delete_module, "nandsim", O_NONBLOCK) == 0; }

}  // namespace flash_states
