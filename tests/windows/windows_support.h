// What the Windows-only tests need of Win32 beyond the seam: attributes, holders of a file and
// the strings that Win32 takes.
#pragma once

#include <windows.h>

#include <string>

namespace resort::test {

inline std::wstring Wide(const std::string& text) {
  int length = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
  wide.resize(static_cast<size_t>(length - 1));
  return wide;
}

inline DWORD Attributes(const std::string& path) {
  return ::GetFileAttributesW(Wide(path).c_str());
}

inline void SetAttributes(const std::string& path, DWORD attributes) {
  ::SetFileAttributesW(Wide(path).c_str(), attributes);
}

// A handle of the test's own on a file, closed with the object.
class THolder {
 public:
  THolder(const std::string& path, DWORD access, DWORD share, bool inheritable = false) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    Handle = ::CreateFileW(Wide(path).c_str(), access, share, inheritable ? &inherit : nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  ~THolder() { Close(); }
  THolder(const THolder&) = delete;
  THolder& operator=(const THolder&) = delete;
  bool IsOpen() const { return Handle != INVALID_HANDLE_VALUE; }
  void Close() {
    if (IsOpen()) ::CloseHandle(Handle);
    Handle = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE Handle = INVALID_HANDLE_VALUE;
};

// Clears the read-only attribute of everything under a directory, so that it can be removed.
inline void ClearReadOnlyUnder(const std::wstring& directory) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW((directory + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = directory + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ClearReadOnlyUnder(path);
    } else if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
      const DWORD rest = found.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
      ::SetFileAttributesW(path.c_str(), rest ? rest : FILE_ATTRIBUTE_NORMAL);
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

}  // namespace resort::test
