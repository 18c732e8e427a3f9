// The error of a step above the OS seam: none, or an error number of <cerrno> (or
// SystemErrorBase + a system's own code, see platform.h).
//
// The seam's calls give an error as a negated number; ErrorOf turns such a result into a TError,
// and it is the one place where the two forms meet. A TError neither converts from an int nor to
// one, so comparing it with a seam result (or with a number of the wrong sign) does not compile:
// compare it with Errno<ENOENT> and its kin.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace resort {

class [[nodiscard]] TError {
 public:
  constexpr TError() = default;

  // The error of a positive number of <cerrno>, named at compile time: Errno<ENOENT>.
  template <int Number>
  static constexpr TError Of() {
    static_assert(Number > 0, "an error number of <cerrno> is positive");
    return TError(Number);
  }

  // True when there is an error.
  constexpr explicit operator bool() const { return Number != 0; }
  constexpr bool operator==(const TError&) const = default;

  // The error number (0 for none), for a message or for a test's diagnostics.
  constexpr int GetNumber() const { return Number; }
  // The words of the error, the same on every system.
  const char* GetText() const { return ErrorText(Number); }

 private:
  friend constexpr TError ErrorOf(int64_t result);
  constexpr explicit TError(int number) : Number(number) {}
  int Number = 0;
};

// No error, and the error of each number of <cerrno> the run tells apart.
inline constexpr TError NoError;
template <int Number>
inline constexpr TError Errno = TError::Of<Number>();

// The error of a seam call's result: none for 0 or a byte count, else the negated number.
constexpr TError ErrorOf(int64_t result) {
  return result < 0 ? TError(static_cast<int>(-result)) : TError();
}

// The error of a step that makes calls on several files, and the file it met it on: the path
// as the run's lines show it ("quorel/stat/nwin.txt"), which whoever made it keeps alive (a name
// of the layout, a table's own); nothing is copied or allocated.
class [[nodiscard]] TFileError {
 public:
  constexpr TFileError() = default;
  constexpr TFileError(const char* path, TError error)
      : Path(error ? path : nullptr), Error(error) {}

  constexpr explicit operator bool() const { return static_cast<bool>(Error); }
  constexpr TError GetError() const { return Error; }
  // nullptr when there is no error.
  constexpr const char* GetPath() const { return Path; }

 private:
  const char* Path = nullptr;
  TError Error;
};

}  // namespace resort
