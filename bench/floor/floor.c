/* The floor of a CGI request: a minimal C program that writes the response header and copies one
 * page file to standard output, and nothing else. The request benchmarks measure Quillmere against
 * it. The page is the file named by the first argument, or "page.html" in the working directory. */
#include <fcntl.h>
#include <unistd.h>

static int writeAll(const char *data, ssize_t size) {
  while (size > 0) {
    ssize_t written = write(1, data, (size_t)size);
    if (written <= 0) return 0;
    data += written;
    size -= written;
  }
  return 1;
}

int main(int argc, char **argv) {
  static const char header[] = "content-type: text/html\n\n";
  static char buffer[1 << 16];
  int page = open(argc > 1 ? argv[1] : "page.html", O_RDONLY);
  if (!writeAll(header, sizeof header - 1) || page < 0) return 1;
  for (;;) {
    ssize_t got = read(page, buffer, sizeof buffer);
    if (got <= 0) return got < 0;
    if (!writeAll(buffer, got)) return 1;
  }
}
