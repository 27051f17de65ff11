// Looking properties up by section, kind and number: the common section whatever the
// kind, the section of kind by the kind, nothing outside the tables.
#include "context/property_catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qv::test {
namespace {

TEST(PropertyCatalogue, FindsBySectionKindAndNumber) {
  struct Case {
    size_t section;
    uint32_t kind;
    uint32_t number;
    const char* name;  // null: no such property
  };
  const Case cases[] = {
      {kSectionCommon, kKindHttp, CommonProperty::kTaskType, "TaskType"},
      {kSectionCommon, kKindNone, CommonProperty::kTaskType, "TaskType"},
      {kSectionCommon, 7, CommonProperty::kSourceRanges, "SourceRanges"},
      {kSectionCommon, kKindBt, CommonProperty::kSourceRanges + 1, nullptr},
      {kSectionCommon, kKindBt, 0, nullptr},
      {kSectionOfKind, kKindHttp, HttpProperty::kUrl, "Url"},
      {kSectionOfKind, kKindHttp, HttpProperty::kBlockHashes, "BlockHashes"},
      // Properties only the current engine writes are not in the conversion's table.
      {kSectionOfKind, kKindHttp, HttpProperty::kHttpFlags, nullptr},
      {kSectionOfKind, kKindHttp, HttpProperty::kHttpText, nullptr},
      {kSectionOfKind, kKindEmule, EmuleProperty::kEd2kLink, "Ed2kLink"},
      {kSectionOfKind, kKindEmule, EmuleProperty::kUnknownList8, "UnknownList8"},
      {kSectionOfKind, kKindEmule, EmuleProperty::kUnknownList8 + 1, nullptr},
      {kSectionOfKind, kKindBt, BtProperty::kInfoHashHex, "InfoHashHex"},
      {kSectionOfKind, kKindBt, BtProperty::kFileStates, "FileStates"},
      {kSectionOfKind, kKindBt, BtProperty::kFileStates + 1, nullptr},
      {kSectionOfKind, kKindBt, 0, nullptr},
      {kSectionOfKind, kKindNone, 1, nullptr},
      {kSectionOfKind, 4, 1, nullptr},
      {kSectionUnknown0, kKindHttp, 1, nullptr},
      {kSectionCount, kKindHttp, 1, nullptr},
  };
  for (const Case& c : cases) {
    const PropertyInfo* p = FindProperty(c.section, c.kind, c.number);
    const std::string where = "section " + std::to_string(c.section) + " kind " +
                              std::to_string(c.kind) + " number " + std::to_string(c.number);
    if (c.name == nullptr) {
      EXPECT_EQ(p, nullptr) << where;
      continue;
    }
    ASSERT_NE(p, nullptr) << where;
    EXPECT_STREQ(p->name, c.name) << where;
    EXPECT_EQ(p->number, c.number) << where;
  }
}

// The tool prints these names as the properties' keys: within a section of one kind
// each names one property.
TEST(PropertyCatalogue, NamesAreUniqueWithinASection) {
  for (uint32_t kind : {kKindHttp, kKindEmule, kKindBt}) {
    for (size_t section = 0; section < kSectionCount; ++section) {
      std::set<std::string> names;
      for (const PropertyInfo& p : PropertiesOf(section, kind)) {
        EXPECT_TRUE(names.insert(p.name).second) << p.name << " twice in section " << section;
      }
    }
  }
}

}  // namespace
}  // namespace qv::test
