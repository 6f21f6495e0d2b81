// The active narrow ("ANSI") code page and the multibyte scanning it drives.
//
// Windows-form paths are narrow texts in the active code page. In the
// double-byte code pages (932 Japanese, 936 Simplified Chinese, 949 Korean,
// 950 Traditional Chinese) a lead byte starts a two-byte character whose
// second byte may be any value from 0x40 up, the backslash 0x5C included, so
// every scan for a separator has to step character by character. Every other
// code page is stepped byte by byte (in UTF-8 no byte of a multibyte sequence
// is below 0x80, so a backslash byte is always a backslash).
//
// The active code page comes from the code set of the locale the environment
// names (LC_ALL, LC_CTYPE, LANG), read without touching the process's own
// locale; KSN_ACP (a decimal number such as "932") forces it.
#ifndef KSNUP_HOST_CODE_PAGE_H_
#define KSNUP_HOST_CODE_PAGE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace host {

inline constexpr uint32_t kCodePageUtf8 = 65001;
inline constexpr uint32_t kCodePageWestern = 1252;

class CodePage {
 public:
  explicit constexpr CodePage(uint32_t number) : number_(number) {}

  uint32_t number() const { return number_; }
  bool isDoubleByte() const;
  bool isLeadByte(unsigned char byte) const;

  // The position of the character after the one that starts at `pos`. A
  // lead byte directly before the end of the text is a character of its own,
  // so the step never passes the end.
  std::size_t next(std::string_view text, std::size_t pos) const;
  // The position after `count` characters from `pos`, at most text.size().
  std::size_t advance(std::string_view text, std::size_t pos, std::size_t count) const;
  // The first character at or after `pos` (a character boundary) that is the
  // single byte `c`; npos when there is none. A trail byte equal to `c`
  // never matches.
  std::size_t find(std::string_view text, char c, std::size_t pos = 0) const;
  // The last such character at or after `from`; npos when there is none.
  std::size_t findLast(std::string_view text, char c, std::size_t from = 0) const;

 private:
  uint32_t number_;
};

// The code page of a locale code set name as nl_langinfo(CODESET) gives it
// ("SHIFT_JIS", "GBK", "EUC-KR", "BIG5", "UTF-8", ...); 1252 for a name
// without a better match.
uint32_t codePageOfCodeSet(std::string_view codeSet);

// KSN_ACP when it holds a decimal code page number, else the code page of
// the environment's locale. KSN_ACP and the locale variables are asked on
// every call; the locale's code set is loaded once for each setting.
CodePage activeCodePage();

}  // namespace host

#endif  // KSNUP_HOST_CODE_PAGE_H_
