// Short undeclared names for measuring charset detection: random names made of the most
// common characters of a script (for the alphabets, of common words; the Latin ones carry
// a letter outside ASCII in every word), a file extension appended, encoded by ICU. Every (script,
// length) cell has its own fixed seed, so a cell draws the same names whatever else is generated.
// POSIX only (ICU).
#pragma once

#include <unicode/ucnv.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qv::test {

struct NameScript {
  const char* charset;  // ICU's name for the encoding the names are written in
  uint32_t codePage;    // the Windows code page a detector should report
  // Characters drawn one at a time, or (when words is set) words separated by spaces.
  std::vector<std::u16string> units;
  bool words;
};

inline const std::vector<NameScript>& NameScripts() {
  auto chars = [](const std::u16string& s) {
    std::vector<std::u16string> v;
    for (char16_t c : s) v.emplace_back(1, c);
    return v;
  };
  static const std::vector<NameScript> scripts = {
      {"GBK", 936,
       chars(u"的一是不了人我在有他这为之大来以个中上们到说国和地也子时道出而要于就下得可你年生"
             u"自会那后能对着事其里所去行过家十用发天如然作方成者多日都三小军二无同么经法当起与"
             u"好看学进种将还分此心前面又定见只主没公从知民样"),
       false},
      {"Big5", 950,
       chars(u"的一是不了人我在有他這為之大來以個中上們到說國和地也子時道出而要於就下得可你年生"
             u"自會那後能對著事其裡所去行過家十用發天如然作方成者多日都三小軍二無同麼經法當起與"
             u"好看學進種將還分此心前面又定見只主沒公從知民樣"),
       false},
      {"Shift_JIS", 932,
       chars(u"のにはをたがでしてとなるれいかもあうすこまらっさんだよりくけどやアイスンルトクリラー"
             u"シタ日人年大本中出上子生自分事行見月時今新前手気高"),
       false},
      {"EUC-KR", 949,
       chars(u"이의가는을에하고다지서한기도사리대자나로인정아시수일부어우보여요게해전주성상그만방"
             u"영화제"),
       false},
      {"windows-1251",
       1251,
       {u"и",      u"в",     u"не",    u"на",      u"я",      u"быть",    u"он",      u"с",
        u"что",    u"а",     u"по",    u"это",     u"она",    u"этот",    u"к",       u"но",
        u"они",    u"мы",    u"как",   u"из",      u"у",      u"который", u"то",      u"за",
        u"свой",   u"весь",  u"год",   u"от",      u"так",    u"о",       u"для",     u"ты",
        u"же",     u"все",   u"тот",   u"мочь",    u"вы",     u"человек", u"такой",   u"его",
        u"только", u"или",   u"ещё",   u"себя",    u"один",   u"уже",     u"до",      u"время",
        u"если",   u"сам",   u"когда", u"другой",  u"вот",    u"наш",     u"мой",     u"знать",
        u"при",    u"дело",  u"жизнь", u"кто",     u"первый", u"очень",   u"два",     u"день",
        u"новый",  u"рука",  u"раз",   u"где",     u"там",    u"под",     u"после",   u"работа",
        u"без",    u"самый", u"слово", u"большой", u"место",  u"фильм",   u"музыка",  u"альбом",
        u"сезон",  u"серия", u"книга", u"война",   u"мир",    u"часть",   u"сборник", u"песни"},
       true},
      {"windows-1252",
       1252,
       {u"Café",    u"Misérables", u"Amélie",   u"crème",  u"brûlée",  u"été",     u"Müller",
        u"Übung",   u"für",        u"Straße",   u"schön",  u"España",  u"niño",    u"canción",
        u"corazón", u"São",        u"ação",     u"Noël",   u"Beyoncé", u"Björk",   u"Mötley",
        u"Crüe",    u"déjà",       u"naïve",    u"über",   u"Größe",   u"Señor",   u"año",
        u"música",  u"película",   u"français", u"à",      u"élève",   u"Zürich",  u"Köln",
        u"Citroën", u"façade",     u"fiancée",  u"garçon", u"Håkon",   u"Øresund", u"Ísland"},
       true},
      {"windows-1250",
       1250,
       {u"Łódź",     u"zdjęcia", u"Příliš", u"žluťoučký", u"kůň",   u"Kraków", u"Gdańsk",
        u"świat",    u"życie",   u"część",  u"Čeština",   u"Szőke", u"több",   u"és",
        u"piosenki", u"wakacje", u"łąka",   u"dźwięk",    u"Brno",  u"hudba",  u"píseň",
        u"město",    u"ďábel",   u"Dvořák", u"Šťastný",   u"Győr",  u"Pécs",   u"kép"},
       true},
  };
  return scripts;
}

inline std::u16string RandomName(const NameScript& script, int chars, std::mt19937& rng) {
  static const char16_t* const kExtensions[] = {u".mkv", u".mp4", u".avi", u".rar",
                                                u".zip", u".pdf", u".txt", u".mp3"};
  std::u16string name;
  while (name.size() < static_cast<size_t>(chars)) {
    if (script.words && !name.empty()) name += u' ';
    name += script.units[rng() % script.units.size()];
  }
  name.resize(static_cast<size_t>(chars));
  // A name never ends in the space before a cut-off word.
  if (name.back() == u' ') name.back() = script.units[rng() % script.units.size()][0];
  return name + kExtensions[rng() % 8];
}

// The text in the given charset; empty when a character has no form there.
inline std::string EncodeAs(const char* charset, const std::u16string& text) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(charset, &err);
  if (U_FAILURE(err)) return std::string();
  ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  std::string out(text.size() * 4 + 8, '\0');
  int32_t n = ucnv_fromUChars(cnv, out.data(), static_cast<int32_t>(out.size()), text.data(),
                              static_cast<int32_t>(text.size()), &err);
  ucnv_close(cnv);
  if (U_FAILURE(err)) return std::string();
  out.resize(static_cast<size_t>(n));
  return out;
}

// count names of the given length (in characters, before the extension): the text and its
// encoded bytes.
struct CorpusName {
  std::u16string text;
  std::string bytes;
};
inline std::vector<CorpusName> ShortNames(const NameScript& script, int chars, int count) {
  std::mt19937 rng(script.codePage * 100u + static_cast<uint32_t>(chars));
  std::vector<CorpusName> names;
  for (int i = 0; i < count; ++i) {
    CorpusName n;
    n.text = RandomName(script, chars, rng);
    n.bytes = EncodeAs(script.charset, n.text);
    names.push_back(std::move(n));
  }
  return names;
}

}  // namespace qv::test
