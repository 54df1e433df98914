// The text of a path as the layer hands it to Windows: full, and verbatim
// ("\\?\") once it is too long for the classic limit, which Wine does not
// keep (it takes long paths either way), so it is checked here as text.
#include <windows.h>
// After windows.h:
#include <doctest.h>

#include <string>

#include "store_files_windows.h"
#include "support.h"

namespace layer_test {
namespace {

using vaultkeep::os::windows::system_path;

std::wstring current_directory() {
  wchar_t buffer[32768];
  const DWORD length = GetCurrentDirectoryW(32768, buffer);
  REQUIRE(length > 0);
  REQUIRE(length < 32768);
  return std::wstring(buffer, length);
}

std::wstring joined(const std::wstring& directory, const std::wstring& name) {
  return directory.ends_with(L'\\') ? directory + name : directory + L"\\" + name;
}

TEST_CASE("system_path gives the full path, verbatim from 248 characters on") {
  const std::wstring here = current_directory();
  // Absolute paths of 247 and 248 characters: CreateDirectoryW takes at most
  // 247 (260 less room for a short name).
  const std::wstring under_limit = L"C:\\" + std::wstring(247 - 3, L'a');
  const std::wstring at_limit = L"C:\\" + std::wstring(248 - 3, L'a');
  const std::wstring deep = L"C:\\" + std::wstring(200, L'b') + L"\\" + std::wstring(100, L'c');
  const std::wstring share = L"\\\\server\\share\\" + std::wstring(250, L'd');
  struct Case {
    std::wstring given;
    std::wstring expected;
  };
  const Case cases[] = {
      {L"", L""},
      {L"C:\\store\\credentials.bin", L"C:\\store\\credentials.bin"},
      {L"C:/store/credentials.bin", L"C:\\store\\credentials.bin"},
      {L"C:\\store\\sub\\..\\.\\credentials.bin", L"C:\\store\\credentials.bin"},
      {L"credentials.bin", joined(here, L"credentials.bin")},
      {L"\\\\server\\share\\credentials.bin", L"\\\\server\\share\\credentials.bin"},
      {under_limit, under_limit},
      {at_limit, L"\\\\?\\" + at_limit},
      // Verbatim paths are not resolved by Windows: resolved here first.
      {deep + L"\\sub\\..\\credentials.bin", L"\\\\?\\" + deep + L"\\credentials.bin"},
      {L"C:/" + deep.substr(3), L"\\\\?\\" + deep},
      {share, L"\\\\?\\UNC\\server\\share\\" + std::wstring(250, L'd')},
      {std::wstring(300, L'e'), L"\\\\?\\" + joined(here, std::wstring(300, L'e'))},
      // Verbatim paths and devices stay as they are.
      {L"\\\\?\\C:\\store\\..\\credentials.bin", L"\\\\?\\C:\\store\\..\\credentials.bin"},
      {L"\\\\.\\NUL", L"\\\\.\\NUL"},
  };
  for (const Case& known : cases) {
    CAPTURE(text(Path(known.given)));
    CHECK(text(Path(system_path(Path(known.given)))) == text(Path(known.expected)));
  }
}

}  // namespace
}  // namespace layer_test
