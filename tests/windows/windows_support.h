// What the Windows-only tests need of Win32 beyond the seam: attributes, holders of a file and
// the strings that Win32 takes.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace resort::test {

inline std::wstring Wide(const std::string& text) {
  int length = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
  wide.resize(static_cast<size_t>(length - 1));
  return wide;
}

inline std::string Narrow(const std::wstring& wide) {
  int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), length, nullptr, nullptr);
  text.resize(static_cast<size_t>(length - 1));
  return text;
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
  THolder(const std::string& path, DWORD access, DWORD share, bool inheritable = false)
      : THolder(Wide(path), access, share, inheritable) {}
  THolder(const std::wstring& path, DWORD access, DWORD share, bool inheritable = false) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    Handle = ::CreateFileW(path.c_str(), access, share, inheritable ? &inherit : nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  ~THolder() { Close(); }
  THolder(const THolder&) = delete;
  THolder& operator=(const THolder&) = delete;
  bool IsOpen() const { return Handle != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return Handle; }
  void Close() {
    if (IsOpen()) ::CloseHandle(Handle);
    Handle = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE Handle = INVALID_HANDLE_VALUE;
};

// The \\?\ form of a full path, which no call limits to MAX_PATH: for paths past it.
inline std::wstring LongForm(const std::string& full) {
  std::wstring wide = L"\\\\?\\" + Wide(full);
  for (wchar_t& c : wide) c = c == L'/' ? L'\\' : c;
  return wide;
}

// Makes a directory and each missing one on its way; `full` is its full path (C:\...).
inline void MakeDirectories(const std::string& full) {
  const std::wstring path = LongForm(full);
  const size_t root = path.find(L'\\', 4);  // the root's separator, after \\?\C:
  for (size_t at = root; at != std::wstring::npos; at = path.find(L'\\', at + 1)) {
    if (at > root) ::CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
  }
  ::CreateDirectoryW(path.c_str(), nullptr);
}

// A file's bytes written and read through a path that may be in the \\?\ form.
inline bool WriteWideFile(const std::wstring& path, const std::string& bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool done =
      ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size();
  return ::CloseHandle(file) && done;
}

inline std::optional<std::string> ReadWideFile(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  DWORD got = 0;
  while (::ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
  ::CloseHandle(file);
  return bytes;
}

// Removes a directory and everything in it; `directory` may be in the \\?\ form.
inline void RemoveTreeUnder(const std::wstring& directory) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW((directory + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = directory + L"\\" + name;
      ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTreeUnder(path);
      } else {
        ::DeleteFileW(path.c_str());
      }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  ::RemoveDirectoryW(directory.c_str());
}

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
