// The platform's own reading of path components, as the commit and the job rely on it.
#include "base/name_rules.h"

#include <gtest/gtest.h>

#include "base/paths.h"

namespace qv::test {
namespace {

#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Each row carries the answer for both platforms, but a build checks only the column kWindows
// selects, so a wrong value in the other column goes unnoticed there.
struct ComponentCase {
  const char16_t* component;
  bool onWindows;
  bool onPosix;
};

// On Windows a trailing dot or space is enough to make a component true, as in "a." or " ", while
// on POSIX only ".." is. Leading or inner dots, as in ".a" and "a..b", count on neither.
const ComponentCase kComponents[] = {
    {u"..", true, true},     {u"...", true, false}, {u"a.", true, false},
    {u". .", true, false},   {u" ", true, false},   {u".a", false, false},
    {u"a..b", false, false}, {u"a", false, false},  {u"..a", false, false},
};

TEST(NameRules, ComponentsThatLeaveOrAlias) {
  for (const ComponentCase& c : kComponents) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.component)));
    EXPECT_EQ(ComponentLeavesOrAliases(c.component), kWindows ? c.onWindows : c.onPosix);
  }
}

TEST(NameRules, SeparatorUnits) {
  EXPECT_TRUE(IsSeparatorUnit(u'/'));
  // On POSIX a backslash is an ordinary character in a file name, so it may split a path on
  // Windows only.
  EXPECT_EQ(IsSeparatorUnit(u'\\'), kWindows);
  EXPECT_FALSE(IsSeparatorUnit(u':'));
  EXPECT_TRUE(IsSeparatorUnit(kSeparator));
}

struct FolderCase {
  const char16_t* folder;
  const char16_t* onWindows;
  const char16_t* onPosix;
};

// On Windows "ab" stays bare just as "D:" does, so the exception does not depend on a colon, and
// "/var/cfg/" still gains a backslash. On POSIX only the empty folder stays without a final slash.
const FolderCase kFolders[] = {
    {u"", u"", u""},
    {u"D:", u"D:", u"D:/"},
    {u"ab", u"ab", u"ab/"},
    {u"/", u"/", u"/"},
    {u"C:\\cfg", u"C:\\cfg\\", u"C:\\cfg/"},
    {u"C:\\cfg\\", u"C:\\cfg\\", u"C:\\cfg\\/"},
    {u"/var/cfg", u"/var/cfg\\", u"/var/cfg/"},
    {u"/var/cfg/", u"/var/cfg/\\", u"/var/cfg/"},
};

TEST(NameRules, FolderEndsWithASeparator) {
  for (const FolderCase& c : kFolders) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.folder)));
    EXPECT_EQ(FolderWithSeparator(c.folder), kWindows ? c.onWindows : c.onPosix);
  }
}

}  // namespace
}  // namespace qv::test
