// An open file descriptor that is closed when it goes out of scope.
#pragma once

#include "platform/platform.h"

namespace resort {

class TDescriptor {
 public:
  explicit TDescriptor(int fd = -1) : Fd(fd) {}
  ~TDescriptor() { Close(); }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;

  int Get() const { return Fd; }
  bool IsOpen() const { return Fd >= 0; }
  // Closes now; gives 0 or -errno (0 when nothing was open).
  int Close() {
    if (Fd < 0) return 0;
    int result = Platform().Close(Fd);
    Fd = -1;
    return result;
  }

 private:
  int Fd;
};

}  // namespace resort
