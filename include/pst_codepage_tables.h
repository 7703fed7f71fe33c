// The Windows code page that 8-bit text of a store or a message file is in
// when the text does not say it: the ANSI code page of a locale, and the
// Windows code page of an internet code page's family.  Data only, shared by
// the filter (a store's code page) and the host (a .msg file's); not
// installed.
#pragma once

#include <cstdint>

namespace pst_codepages {

struct LanguageCodepage {
  uint16_t language;  // primary language id (the LCID's low 10 bits), or a whole LANGID
  uint16_t codepage;
};

// The default ANSI code page of each locale, from Microsoft's National
// Language Support locale table ("Language Identifiers and Locales", the
// ANSI code page column; the same values GetLocaleInfo gives for
// LOCALE_IDEFAULTANSICODEPAGE).  Every locale of a primary language shares
// its code page except those in kByLanguageId; locales whose code page is
// Unicode only (Armenian, Georgian, the Indic languages, ...) are absent.
constexpr LanguageCodepage kByPrimaryLanguage[] = {
    {0x01, 1256}, {0x02, 1251}, {0x03, 1252}, {0x05, 1250}, {0x06, 1252}, {0x07, 1252},
    {0x08, 1253}, {0x09, 1252}, {0x0A, 1252}, {0x0B, 1252}, {0x0C, 1252}, {0x0D, 1255},
    {0x0E, 1250}, {0x0F, 1252}, {0x10, 1252}, {0x11, 932},  {0x12, 949},  {0x13, 1252},
    {0x14, 1252}, {0x15, 1250}, {0x16, 1252}, {0x17, 1252}, {0x18, 1250}, {0x19, 1251},
    {0x1B, 1250}, {0x1C, 1250}, {0x1D, 1252}, {0x1E, 874},  {0x1F, 1254}, {0x20, 1256},
    {0x21, 1252}, {0x22, 1251}, {0x23, 1251}, {0x24, 1250}, {0x25, 1257}, {0x26, 1257},
    {0x27, 1257}, {0x28, 1251}, {0x29, 1256}, {0x2A, 1258}, {0x2D, 1252}, {0x2E, 1252},
    {0x2F, 1251}, {0x32, 1252}, {0x34, 1252}, {0x35, 1252}, {0x36, 1252}, {0x38, 1252},
    {0x3B, 1252}, {0x3C, 1252}, {0x3E, 1252}, {0x3F, 1251}, {0x40, 1251}, {0x41, 1252},
    {0x42, 1250}, {0x44, 1251}, {0x56, 1252}, {0x62, 1252}, {0x64, 1252}, {0x68, 1252},
    {0x6A, 1252}, {0x6C, 1252}, {0x6D, 1251}, {0x6E, 1252}, {0x6F, 1252}, {0x70, 1252},
    {0x7A, 1252}, {0x7C, 1252}, {0x7E, 1252}, {0x80, 1256}, {0x82, 1252}, {0x83, 1252},
    {0x84, 1252}, {0x85, 1251}, {0x86, 1252}, {0x87, 1252}, {0x88, 1252}, {0x8C, 1256},
    {0x92, 1256},
};

// Languages whose locales differ: Chinese (Traditional 950, Simplified 936),
// the Latin and Cyrillic locales of Serbian, Bosnian, Azeri and Uzbek, and
// Mongolian in Cyrillic.
constexpr LanguageCodepage kByLanguageId[] = {
    {0x0404, 950},  {0x0804, 936},  {0x0C04, 950},  {0x1004, 936},  {0x1404, 950},  {0x041A, 1250},
    {0x081A, 1250}, {0x0C1A, 1251}, {0x101A, 1250}, {0x141A, 1250}, {0x181A, 1250}, {0x1C1A, 1251},
    {0x201A, 1251}, {0x241A, 1250}, {0x281A, 1251}, {0x2C1A, 1250}, {0x301A, 1251}, {0x042C, 1254},
    {0x082C, 1251}, {0x0443, 1254}, {0x0843, 1251}, {0x0450, 1251},
};

// The Windows code page of an internet code page's family ([MS-OXCMAIL]
// readers send and receive in these): the ISO, EUC, KOI8 and ISO-2022
// encodings of one script map to that script's Windows code page, and the
// Windows code pages to themselves.  US-ASCII, ISO-8859-1, ISO-8859-15,
// UTF-8 and the like name no script: they say nothing.
constexpr struct {
  uint32_t internet;
  uint16_t codepage;
} kByInternetCodepage[] = {
    {50220, 932},  {50221, 932},  {50222, 932},  {51932, 932},  {20932, 932},  {932, 932},
    {936, 936},    {20936, 936},  {52936, 936},  {54936, 936},  {950, 950},    {51949, 949},
    {50225, 949},  {949, 949},    {28595, 1251}, {20866, 1251}, {21866, 1251}, {1251, 1251},
    {28592, 1250}, {1250, 1250},  {28597, 1253}, {1253, 1253},  {28599, 1254}, {1254, 1254},
    {28598, 1255}, {38598, 1255}, {1255, 1255},  {28596, 1256}, {1256, 1256},  {28594, 1257},
    {28603, 1257}, {1257, 1257},  {874, 874},    {28601, 874},  {1258, 1258},
};

// The ANSI code page of a locale (an LCID); 0 when it has none.
inline uint32_t AnsiCodepageOfLocale(uint32_t lcid) {
  const uint16_t langId = static_cast<uint16_t>(lcid & 0xFFFF);
  for (const LanguageCodepage& e : kByLanguageId)
    if (e.language == langId) return e.codepage;
  const uint16_t primary = langId & 0x3FF;
  for (const LanguageCodepage& e : kByPrimaryLanguage)
    if (e.language == primary) return e.codepage;
  return 0;
}

// The Windows code page of an internet code page's family; 0 when it names none.
inline uint32_t WindowsCodepageOfInternet(uint32_t internetCodepage) {
  for (const auto& e : kByInternetCodepage)
    if (e.internet == internetCodepage) return e.codepage;
  return 0;
}

}  // namespace pst_codepages
