// Every conversion writes exactly the properties its catalogue table names, each with
// the table's value type and every list item in the table's shape: the tool names the
// values and the result extraction reads them by these tables, so a property written
// at another number or of another shape would be misread, not rejected.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "context/property_catalogue.h"
#include "model/bt_conversion.h"
#include "model/download_context.h"
#include "model/emule_conversion.h"
#include "model/http_conversion.h"

namespace qv::test {
namespace {

// ---- value shapes ---------------------------------------------------------------------

// The end of the one shape element starting at pos; npos when it is not closed.
size_t ElementEnd(std::string_view shape, size_t pos) {
  // A letter is an element of one character, so "is" ends at 1. Brackets are scanned to their
  // partner: in "s[(ii)]" the element at 1 ends at 7. The caller must pass a pos inside the shape,
  // as the character there is read unchecked.
  if (shape[pos] != '[' && shape[pos] != '(') return pos + 1;
  std::vector<char> open;
  for (size_t i = pos; i < shape.size(); ++i) {
    const char c = shape[i];
    // The stack holds the closing brackets still awaited, innermost last, so a crossed pair such
    // as "[(ii])" is refused instead of being counted as balanced.
    if (c == '[' || c == '(') open.push_back(c == '[' ? ']' : ')');
    if (c == ']' || c == ')') {
      if (open.empty() || open.back() != c) return std::string_view::npos;
      open.pop_back();
      // An empty stack means that the bracket opened at pos is closed. What follows belongs to the
      // next element and is not looked at.
      if (open.empty()) return i + 1;
    }
  }
  return std::string_view::npos;
}

// Why v does not have the shape element (the notation of property_catalogue.h); empty
// when it has it.
std::string Mismatch(const PropertyValue& v, std::string_view shape) {
  // A shape must be exactly one element: "ii" ends at 1 of 2 and is refused, and npos for an
  // unclosed bracket never equals the size. The empty test has to come first, since ElementEnd
  // reads the character at 0.
  if (shape.empty() || ElementEnd(shape, 0) != shape.size()) {
    return "malformed shape \"" + std::string(shape) + "\"";
  }
  uint16_t want = 0;
  switch (shape[0]) {
    case 'i':
      want = kValueInt;
      break;
    case 'd':
      want = kValueDouble;
      break;
    case 's':
      want = kValueString;
      break;
    case 'r':
      want = kValueRawData;
      break;
    case '[':
    case '(':
      want = kValueList;
      break;
    default:
      return "malformed shape \"" + std::string(shape) + "\"";
  }
  // The type is settled before the items, so the GetAt calls below run on list values alone.
  if (v.TypeCode != want) {
    return "type " + std::to_string(v.TypeCode) + " where " + std::string(shape) + " belongs";
  }
  // Strips the outer brackets: "[(ii)]" gives "(ii)". A single letter and "()" both give an empty
  // text, and the branches below tell them apart by shape[0].
  const std::string_view inner = shape.size() > 2 ? shape.substr(1, shape.size() - 2) : "";
  if (shape[0] == '[') {
    if (inner.empty()) return "malformed shape \"[]\"";
    // GetAt returns null past the last item, which ends the loop. An empty list therefore matches
    // whatever item shape is given, and an unknown letter inside the brackets is reported only
    // when there is an item to compare.
    for (uint32_t i = 0; const PropertyValue* item = v.GetAt(i); ++i) {
      if (std::string why = Mismatch(*item, inner); !why.empty()) {
        return "item " + std::to_string(i) + ": " + why;
      }
    }
  } else if (shape[0] == '(') {
    // i counts items while pos counts characters. For "(s[(ii)])" the inner text is "s[(ii)]":
    // item 0 takes characters 0 to 1 and item 1 takes 1 to 7.
    uint32_t i = 0;
    for (size_t pos = 0; pos < inner.size(); ++i) {
      // The check at the top has shown the brackets to be balanced, and pos moves by whole
      // elements, so end cannot be npos here.
      const size_t end = ElementEnd(inner, pos);
      const PropertyValue* item = v.GetAt(i);
      if (!item) return "no item " + std::to_string(i) + " for " + std::string(shape);
      if (std::string why = Mismatch(*item, inner.substr(pos, end - pos)); !why.empty()) {
        return "item " + std::to_string(i) + ": " + why;
      }
      pos = end;
    }
    // Once the shape is used up, one more item is one too many. For "()" the loop does not run and
    // i stays 0, so a single item is enough to fail.
    if (v.GetAt(i)) return "more than the " + std::to_string(i) + " items of " + std::string(shape);
  }
  return {};
}

// The whole shape of a catalogued property: a list always written empty is "()".
std::string ShapeOf(const PropertyInfo& p) {
  switch (p.type) {
    case kValueInt:
      return "i";
    case kValueDouble:
      return "d";
    case kValueString:
      return "s";
    case kValueRawData:
      return "r";
    case kValueList:
      return p.items.empty() ? "()" : "[" + std::string(p.items) + "]";
  }
  // Mismatch knows no shape "?", so a table entry of another type is reported as malformed and
  // does not pass unnoticed.
  return "?";
}

// The check must be able to fail: a table of values against shapes, both ways.
TEST(PropertyShape, TellsMatchingFromMismatchingValues) {
  auto list = [](std::vector<PropertyValue*> items) {
    auto* l = new ListValue(true);
    for (PropertyValue* item : items) l->Add(item);
    return l;
  };
  auto range = [&](int64_t o, int64_t n) { return list({new IntValue(o), new IntValue(n)}); };
  struct Case {
    const char* name;
    // A function and not a value, so that each case builds its own value when its turn comes and
    // the loop can release it.
    std::function<PropertyValue*()> value;
    const char* shape;
    bool matches;
  };
  const Case cases[] = {
      {"IntIsI", [] { return new IntValue(5); }, "i", true},
      {"IntIsNoString", [] { return new IntValue(5); }, "s", false},
      {"RawDataIsNoString", [] { return new RawDataValue("x"); }, "s", false},
      {"PairInOrder",
       [&] {
         return list({new IntValue(1), new StringValue("h")});
       },
       "(is)", true},
      {"PairSwapped",
       [&] {
         return list({new IntValue(1), new StringValue("h")});
       },
       "(si)", false},
      {"ExtraItem",
       [&] {
         // "(i)" is used up after item 0, and GetAt(1) still finds the string.
         return list({new IntValue(1), new StringValue("h")});
       },
       "(i)", false},
      {"MissingItem",
       [&] {
         return list({new IntValue(1), new StringValue("h")});
       },
       "(iss)", false},
      {"EveryItemARange",
       [&] {
         return list({range(0, 1), range(8, 2)});
       },
       "[(ii)]", true},
      {"OneItemNoRange",
       [&] {
         // The second item holds one integer where "(ii)" wants two, so the reason reads "item 1:
         // no item 1 for (ii)".
         return list({range(0, 1), list({new IntValue(8)})});
       },
       "[(ii)]", false},
      {"EmptyListHasAnyItemShape", [&] { return list({}); }, "[(ii)]", true},
      {"EmptyListIsEmpty", [&] { return list({}); }, "()", true},
      {"FilledListIsNotEmpty", [&] { return list({new IntValue(0)}); }, "()", false},
      {"NestedSource",
       [&] {
         return list({list({new StringValue("k"), list({range(0, 4096)})})});
       },
       "[(s[(ii)])]", true},
      {"NestedSourceWithBadRange",
       [&] {
         // The fault lies three levels down: item 0 is the pair, its item 1 the list of ranges,
         // and that list's item 0 is an integer where "(ii)" belongs. Each level of recursion puts
         // its own item number in front.
         return list({list({new StringValue("k"), list({new IntValue(0)})})});
       },
       "[(s[(ii)])]", false},
      {"UnclosedShape", [&] { return list({}); }, "[(ii)", false},
      {"UnknownLetter", [] { return new IntValue(0); }, "x", false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<PropertyValue> v(c.value());
    // An empty reason means a match, so malformed shapes count as mismatches too and need no
    // separate column.
    EXPECT_EQ(Mismatch(*v, c.shape).empty(), c.matches) << c.name << ": " << Mismatch(*v, c.shape);
  }
}

// ---- converted maps against the tables ---------------------------------------------------

std::array<uint8_t, 20> Hash(uint8_t fill) {
  std::array<uint8_t, 20> h;
  h.fill(fill);
  return h;
}

ByteRangeList Ranges(std::initializer_list<ByteRange> ranges) {
  ByteRangeList list;
  for (const ByteRange& r : ranges) list.Add(r);
  return list;
}

// Records with something in every list, so that item shapes are looked at, and records
// with nothing, so that the empty forms are too.
bool ConvertHttp(DownloadContext& c, bool filled) {
  HttpTaskRecord r;
  if (filled) {
    r.FileSize = 100000;
    r.Url = "http://example.com/a.zip";
    r.SecondUrlText = "second";
    r.BlockSize = 4096;
    r.BlockHashes = {{0, Hash(1)}, {3, Hash(2)}};
    r.Ranges = Ranges({{0, 8192}, {16384, 8192}});
    r.SourceRanges["http://mirror/a.zip"] = Ranges({{0, 8192}});
    r.LegacyCounter = 77;
  }
  return ConvertHttpTask(c, r);
}

bool ConvertEmule(DownloadContext& c, bool filled) {
  EmuleTaskRecord r;
  // The link and the hash text belong to the context and not to the record, so they are set for
  // the empty record as well.
  c.Ed2kLink = u"ed2k://|file|a.avi|20000|000102030405060708090A0B0C0D0E0F|/";
  c.Ed2kHashText = u"000102030405060708090A0B0C0D0E0F";
  if (filled) {
    r.FileSize = 20000;
    r.UnverifiedRanges = {{0, 8192}};
    r.VerifiedRanges = {{8192, 4096}};
    r.Sources = {{0, "peer", 1, {{0, 8192}}}};
    r.HashList[{0, 1}] = Hash(3);
    r.HashList[{1, 0}] = Hash(4);
    r.HashVector = {{0, Hash(5)}};
  }
  return ConvertEmuleTask(c, r);
}

bool ConvertBt(DownloadContext& c, bool filled) {
  TorrentInfo& t = c.Torrent;
  t.PieceLength = 4096;
  t.InfoHash.assign(20, '\x2a');
  uint64_t offset = 0;
  // Two files laid end to end: the first at offset 0, the second at 12288. The running offset ends
  // at 20480, which then serves as the total length.
  for (uint64_t length : {12288u, 8192u}) {
    TorrentFileEntry e;
    // Taken before push_back, so the index equals the position the entry is about to get.
    e.Index = static_cast<uint32_t>(t.Files.size());
    e.FileName = t.Files.Keep("f" + std::to_string(e.Index));
    e.Offset = offset;
    e.Length = length;
    offset += length;
    t.Files.push_back(e);
  }
  t.FileCount = static_cast<uint32_t>(t.Files.size());
  t.TotalLength = offset;
  // 20480 bytes in pieces of 4096 make 5 pieces, each with a hash of 20 bytes. A change to the
  // file lengths or the piece length must be carried over here.
  t.Pieces.assign(5 * 20, 'p');
  BtTaskRecord r;
  r.TotalSize = offset;
  if (filled) {
    // File 0 is complete, in step with the verified range below, which covers exactly its 12288
    // bytes. The unverified range is the first piece of file 1.
    c.CompletedFiles = {0};
    r.VerifiedRanges = Ranges({{0, 12288}});
    r.UnverifiedRanges = Ranges({{12288, 4096}});
    r.SourceRanges["peer"] = Ranges({{0, 4096}});
    r.FileBlockHashes[{0, 2}] = Hash(6);
    // One entry for each of the two files, and the second keeps its default state. The list must
    // be sized before entry 0 is assigned.
    r.FileHashes.resize(2);
    r.FileHashes[0].Hash = Hash(7);
  }
  return ConvertBtTask(c, r);
}

TEST(ConvertedProperties, AgreeWithTheCatalogue) {
  struct Case {
    const char* name;
    uint32_t kind;
    bool (*convert)(DownloadContext&, bool);
  };
  const Case cases[] = {
      {"Http", kKindHttp, ConvertHttp},
      {"Emule", kKindEmule, ConvertEmule},
      {"Bt", kKindBt, ConvertBt},
  };
  for (const Case& c : cases) {
    for (bool filled : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (filled ? " filled" : " empty"));
      DownloadContext context(u"/dl/a.zip.np", u"/dl/a.zip.np.cfg", u"");
      ASSERT_TRUE(c.convert(context, filled));
      ASSERT_EQ(context.GetTaskType(), c.kind);
      for (size_t section = 0; section < kSectionCount; ++section) {
        const PropertyMap& map = context.Image.Maps()[section];
        const std::span<const PropertyInfo> table = PropertiesOf(section, c.kind);
        ASSERT_EQ(map.size(), table.size()) << "section " << section;
        for (const PropertyInfo& p : table) {
          auto it = map.find(KeyOf(p.number));
          ASSERT_NE(it, map.end()) << p.name;
          EXPECT_EQ(Mismatch(*it->second, ShapeOf(p)), "")
              << "section " << section << " " << p.name;
        }
      }
      if (filled) {
        // Items were there to be looked at: each filled list property has one.
        for (size_t section : {kSectionOfKind, kSectionCommon}) {
          for (const PropertyInfo& p : PropertiesOf(section, c.kind)) {
            if (p.items.empty()) continue;
            EXPECT_NE(context.Image.Maps()[section].at(KeyOf(p.number))->GetAt(0), nullptr) << p.name;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv::test
