// Lead-byte tables of the double-byte code pages and the choice of the
// active code page.
#include "host/code_page.h"

#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

namespace host {
namespace {

struct CodeSetName {
  const char* name;  // upper case, without '-' and '_'
  uint32_t codePage;
};

// Spellings must be stored as normalisedCodeSet leaves them, or they never match. It drops only
// '-' and '_', so "ANSI_X3.4-1968" arrives as "ANSIX3.41968", with its point.
constexpr CodeSetName kCodeSets[] = {
    {"SHIFTJIS", 932},      {"SJIS", 932},       {"CP932", 932},     {"WINDOWS31J", 932},
    {"MSKANJI", 932},       {"GBK", 936},        {"GB2312", 936},    {"CP936", 936},
    {"EUCCN", 936},         {"GB18030", 936},    {"EUCKR", 949},     {"CP949", 949},
    {"UHC", 949},           {"BIG5", 950},       {"BIG5HKSCS", 950}, {"CP950", 950},
    {"EUCJP", 51932},       {"UTF8", kCodePageUtf8},
    {"ANSIX3.41968", 20127}, {"ASCII", 20127},   {"USASCII", 20127}, {"KOI8R", 20866},
    {"ISO88591", 28591},    {"ISO88592", 28592}, {"ISO88595", 28595}, {"ISO88597", 28597},
    {"ISO88599", 28599},    {"ISO885915", 28605},
};

std::string normalisedCodeSet(std::string_view codeSet) {
  std::string out;
  for (char c : codeSet) {
    if (c == '-' || c == '_') continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

// "CP1251" and "WINDOWS1251" name the Windows code pages themselves.
uint32_t windowsNumberedCodeSet(const std::string& name) {
  std::string_view digits;
  if (name.rfind("WINDOWS", 0) == 0) digits = std::string_view(name).substr(7);
  else if (name.rfind("CP", 0) == 0) digits = std::string_view(name).substr(2);
  // The size test comes first, so an empty view is never indexed. "WINDOWS1252" leaves "1252" and
  // gives 1250 + 2 = 1252; "CP437" gives 0, meaning no match.
  if (digits.size() != 4 || digits.substr(0, 3) != "125" || !std::isdigit(digits[3])) return 0;
  return 1250 + static_cast<uint32_t>(digits[3] - '0');
}

// A forced code page: decimal digits only, 1 to 65535.
uint32_t forcedCodePage() {
  const char* value = std::getenv("KSN_ACP");
  if (value == nullptr || *value == '\0') return 0;
  uint32_t number = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    number = number * 10 + static_cast<uint32_t>(*p - '0');
    // Testing after every digit keeps a long value from wrapping round: the number never exceeds
    // 655359 before it is refused.
    if (number > 65535) return 0;
  }
  return number;
}

// The code set of the locale the environment names; the process's own
// locale (what setlocale chose, often "C") says nothing about the user's.
uint32_t loadedCodePage() {
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return kCodePageWestern;
  const char* codeSet = nl_langinfo_l(CODESET, locale);
  uint32_t number = codeSet != nullptr ? codePageOfCodeSet(codeSet) : kCodePageWestern;
  freelocale(locale);
  return number;
}

// The variable that decides the character type category, as newlocale()
// looks for it: LC_ALL, then LC_CTYPE, then LANG, the first one not empty.
std::string_view localeSetting() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// Loading a locale reads its files from disk, and every path mapping asks
// for the code page: it is loaded once for each setting the environment
// has had, not once per question. The setting is compared each time, so a
// program (or a test) that changes its environment still gets its answer.
uint32_t environmentCodePage() {
  struct Known {
    std::mutex mutex;
    bool loaded = false;
    std::string setting;
    uint32_t codePage = kCodePageWestern;
  };
  static Known* known = new Known;  // never destroyed: threads may ask during exit
  const std::string_view setting = localeSetting();
  try {
    std::lock_guard<std::mutex> hold(known->mutex);
    if (!known->loaded || known->setting != setting) {
      known->setting.assign(setting);  // first: a throw leaves the pair as it was
      known->codePage = loadedCodePage();
      known->loaded = true;
    }
    return known->codePage;
  } catch (...) {
    return loadedCodePage();  // out of memory for the setting: ask the locale itself
  }
}

}  // namespace

// Keep these numbers in step with isLeadByte: find takes a plain byte search when this is false,
// and would then match trail bytes.
bool CodePage::isDoubleByte() const {
  return number_ == 932 || number_ == 936 || number_ == 949 || number_ == 950;
}

bool CodePage::isLeadByte(unsigned char byte) const {
  switch (number_) {
    case 932:
      // The gap from 0xA0 to 0xDF holds the single-byte katakana, which must not swallow the byte
      // after them.
      return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    case 936:
    case 949:
    case 950:
      return byte >= 0x81 && byte <= 0xFE;
    default:
      return false;
  }
}

std::size_t CodePage::next(std::string_view text, std::size_t pos) const {
  if (pos >= text.size()) return text.size();
  // A lead byte that ends the text counts as one character, so the result never passes the end.
  if (isLeadByte(static_cast<unsigned char>(text[pos])) && pos + 1 < text.size()) return pos + 2;
  return pos + 1;
}

std::size_t CodePage::advance(std::string_view text, std::size_t pos, std::size_t count) const {
  for (; count > 0 && pos < text.size(); --count) pos = next(text, pos);
  return pos < text.size() ? pos : text.size();
}

std::size_t CodePage::find(std::string_view text, char c, std::size_t pos) const {
  if (!isDoubleByte()) return pos >= text.size() ? std::string_view::npos : text.find(c, pos);
  // `pos` must be the start of a character. In 932 a trail byte can equal a backslash: for 83 5C
  // 5C the walk goes from 0 to 2 and finds the backslash at 2, not 1.
  for (; pos < text.size(); pos = next(text, pos)) {
    if (text[pos] == c) return pos;
  }
  return std::string_view::npos;
}

std::size_t CodePage::findLast(std::string_view text, char c, std::size_t from) const {
  std::size_t last = std::string_view::npos;
  // Searches forwards because a trail byte cannot be told from a character when coming from
  // behind. Going on at pos + 1 needs `c` to be a single-byte character.
  for (std::size_t pos = find(text, c, from); pos != std::string_view::npos;
       pos = find(text, c, pos + 1)) {
    last = pos;
  }
  return last;
}

uint32_t codePageOfCodeSet(std::string_view codeSet) {
  std::string name = normalisedCodeSet(codeSet);
  for (const CodeSetName& entry : kCodeSets) {
    if (name == entry.name) return entry.codePage;
  }
  // Zero means no match here, so unknown names end as the Western code page.
  if (uint32_t windows = windowsNumberedCodeSet(name)) return windows;
  return kCodePageWestern;
}

CodePage activeCodePage() {
  // A forced number wins without a table lookup; unset, malformed or "0" falls through to the
  // locale.
  if (uint32_t forced = forcedCodePage()) return CodePage(forced);
  return CodePage(environmentCodePage());
}

}  // namespace host
