// Whole-process Base64 driver, the counterpart of `base64 -w0 FILE` and `base64 -d FILE`:
//   orvex_base64 [-d] FILE      writes the text (or the decoded bytes) to standard output.
#include "Utils/Base64.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Fills buf with up to n bytes (short only at the end of the file); -1 on error.
ssize_t readFull(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool writeAll(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(1, c, n);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  const bool decode = argc == 3 && std::strcmp(argv[1], "-d") == 0;
  if (argc != 2 && !decode) {
    std::fprintf(stderr, "usage: %s [-d] FILE\n", argv[0]);
    return 2;
  }
  const int fd = ::open(argv[argc - 1], O_RDONLY);
  if (fd < 0) {
    std::perror(argv[argc - 1]);
    return 1;
  }
  // Whole groups per block (3 bytes in, 4 characters out), so the blocks' texts join into one.
  const size_t block = (decode ? 4 : 3) << 15;
  std::vector<unsigned char> in(block + 1);
  std::vector<unsigned char> out(block / 3 * 4 + 1);
  ssize_t n;
  while ((n = readFull(fd, in.data(), block)) > 0) {
    int w;
    if (decode) {
      in[static_cast<size_t>(n)] = 0;
      w = Orvex::Utils::base64Decode(out.data(), reinterpret_cast<const char*>(in.data()));
    } else {
      w = Orvex::Utils::base64Encode(reinterpret_cast<char*>(out.data()), in.data(), static_cast<int>(n)) - 1;
    }
    if (!writeAll(out.data(), static_cast<size_t>(w))) return 1;
  }
  ::close(fd);
  return n < 0 ? 1 : 0;
}
