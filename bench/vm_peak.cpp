// Runs a command and prints the peak of its address space and of its resident memory (VmPeak
// and VmHWM, as /proc shows them just before the process ends, in KB) and its exit status:
//   vm_peak COMMAND [ARG...]      prints "VmPeak-KB VmHWM-KB status"
// The command's main thread is traced (ptrace) only to stop it as it ends, while its memory is
// still there to be read; its other threads run untraced. A command that executes another
// program (taskset) gives that program's figures.
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

long Figure(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vm_peak COMMAND [ARG...]\n");
    return 2;
  }
  const pid_t child = fork();
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    _exit(127);
  }
  long peak = -1, resident = -1;
  bool options = false;
  for (;;) {
    int status;
    if (waitpid(child, &status, 0) != child) return 1;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      std::printf("%ld %ld %d\n", peak, resident,
                  WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      return 0;
    }
    int deliver = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      peak = Figure(child, "VmPeak");
      resident = Figure(child, "VmHWM");
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
      // a later exec: nothing to deliver
    } else if (WSTOPSIG(status) == SIGTRAP && !options) {
      // Stopped at the first exec.
      ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC);
      options = true;
    } else {
      deliver = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, child, nullptr, deliver);
  }
}
