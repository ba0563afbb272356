// Whole-process MD5 driver, the counterpart of `md5sum FILE` and `openssl dgst -md5 FILE`:
//   orvex_md5 FILE      prints the 32 lowercase hex digits
#include "Utils/Md5.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  Orvex::Utils::CMd5 md5;
  std::vector<unsigned char> buf(1 << 17);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) md5.update(buf.data(), static_cast<unsigned>(n));
  ::close(fd);
  if (n < 0) return 1;
  char hex[33] = {0};
  md5.hex(hex);
  std::printf("%s\n", hex);
  return 0;
}
