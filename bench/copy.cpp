// The floor of a small run: reads the five tables of quorel/stat/ whole and writes each under
// its new name, unsorted, with nothing else a run does (no lock, no checks, no sync, no
// renames). Linked statically, so that it pays no dynamic loading either.
//   copy            (in the directory that holds quorel/stat/)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

bool Copy(const char* from, const char* to) {
  const int in = ::open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat status;
  if (::fstat(in, &status) != 0) return false;
  const size_t size = static_cast<size_t>(status.st_size);
  char* bytes = static_cast<char*>(std::malloc(size ? size : 1));
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(in, bytes + got, size - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  ::close(in);
  const int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return false;
  size_t put = 0;
  while (put < size) {
    const ssize_t n = ::write(out, bytes + put, size - put);
    if (n <= 0) return false;
    put += static_cast<size_t>(n);
  }
  std::free(bytes);
  return ::close(out) == 0;
}

}  // namespace

int main() {
  static const char* const tables[][2] = {
      {"quorel/stat/winners.txt", "quorel/stat/nwin.txt"},
      {"quorel/stat/scores.txt", "quorel/stat/nscores.txt"},
      {"quorel/stat/modscore.txt", "quorel/stat/nmod.txt"},
      {"quorel/stat/numgames.txt", "quorel/stat/nnumg.txt"},
      {"quorel/stat/winnum.txt", "quorel/stat/nnwin.txt"},
  };
  for (const auto& table : tables) {
    if (!Copy(table[0], table[1])) {
      std::perror(table[0]);
      return 1;
    }
  }
  return 0;
}
