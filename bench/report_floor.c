/* The floor of a search that writes a report: reads FILE in 1 MiB blocks and counts its line
 * feeds as fast as `limit r` does, then writes REPORT, the report a search made of it, to
 * standard output from a mapping in 1 MiB writes, so that only the copy into the output is paid
 * for it. Built with -O3 -march=native, the count runs in vector lanes.
 *   report_floor FILE REPORT > out
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static unsigned char block[1 << 20];

/* Line feeds counted in 64 byte lanes of 8 bits, emptied before they can overflow: the
 * compiler makes vector code of it, where a count a byte at a time into one word spent 0.111 s
 * a GiB against limit.c's 0.012 s. */
static size_t count_line_feeds(const unsigned char *bytes, size_t count) {
  size_t total = 0, at = 0;
  while (count - at >= 64) {
    unsigned char lanes[64] = {0};
    const size_t stop = at + (count - at) / 64 * 64 < at + 255 * 64 ? at + (count - at) / 64 * 64
                                                                      : at + 255 * 64;
    for (; at < stop; at += 64) {
      for (int lane = 0; lane < 64; ++lane) {
        lanes[lane] += bytes[at + lane] == '\n';
      }
    }
    for (int lane = 0; lane < 64; ++lane) {
      total += lanes[lane];
    }
  }
  for (; at < count; ++at) {
    total += bytes[at] == '\n';
  }
  return total;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: report_floor FILE REPORT\n");
    return 2;
  }
  const int in = open(argv[1], O_RDONLY);
  if (in < 0) { perror(argv[1]); return 2; }
  size_t line_feeds = 0;
  for (ssize_t got; (got = read(in, block, sizeof block)) > 0;) {
    line_feeds += count_line_feeds(block, (size_t)got);
  }
  close(in);
  const int report = open(argv[2], O_RDONLY);
  struct stat status;
  if (report < 0 || fstat(report, &status) != 0) { perror(argv[2]); return 2; }
  const size_t size = (size_t)status.st_size;
  const char *bytes = size == 0 ? NULL : mmap(NULL, size, PROT_READ, MAP_PRIVATE, report, 0);
  if (size != 0 && bytes == MAP_FAILED) { perror("mmap"); return 2; }
  for (size_t done = 0; done < size;) {
    const size_t part = size - done < sizeof block ? size - done : sizeof block;
    const ssize_t written = write(1, bytes + done, part);
    if (written <= 0) { perror("write"); return 1; }
    done += (size_t)written;
  }
  fprintf(stderr, "%zu line feeds\n", line_feeds);
  return 0;
}
