// The Windows file operations' two tables, checked on every system: which reparse tags
// are links, special files or data, and which last names some Windows reads as a device.
#include "platform/name_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qv::test {
namespace {

using qv::platform::ReparseKind;

// A table entry that contradicts the name-surrogate bit would make a link pass for data
// (moved, copied through) or data pass for a link (skipped, its progress orphaned).
TEST(ReparseTags, TableAgreesWithTheNameSurrogateBit) {
  std::set<uint32_t> seen;
  for (const qv::platform::KnownReparseTag& t : qv::platform::KnownReparseTags()) {
    SCOPED_TRACE(t.name);
    EXPECT_TRUE(seen.insert(t.tag).second) << "listed twice";
    // Every documented tag is Microsoft's (bit 31) and a surrogate exactly when a link.
    EXPECT_NE(t.tag & 0x80000000u, 0u);
    EXPECT_EQ(qv::platform::IsNameSurrogate(t.tag), t.kind == ReparseKind::kLink);
    EXPECT_EQ(qv::platform::KindOfReparseTag(t.tag), t.kind);
  }
}

struct TagCase {
  const char* what;
  uint32_t tag;
  ReparseKind kind;
};

const TagCase kTags[] = {
    {"deduplicated", 0x80000013u, ReparseKind::kData},
    {"WOF-compressed", 0x80000017u, ReparseKind::kData},
    {"cloud placeholder", 0x9000001Au, ReparseKind::kData},
    {"cloud placeholder, provider flags 7", 0x9000701Au, ReparseKind::kData},
    {"OneDrive", 0x80000021u, ReparseKind::kData},
    {"HSM", 0xC0000004u, ReparseKind::kData},
    {"symbolic link", 0xA000000Cu, ReparseKind::kLink},
    {"junction", 0xA0000003u, ReparseKind::kLink},
    {"WSL symbolic link", 0xA000001Du, ReparseKind::kLink},
    {"app execution alias", 0x8000001Bu, ReparseKind::kSpecial},
    {"WSL socket", 0x80000023u, ReparseKind::kSpecial},
    {"WSL FIFO", 0x80000024u, ReparseKind::kSpecial},
    {"WSL character device", 0x80000025u, ReparseKind::kSpecial},
    {"WSL block device", 0x80000026u, ReparseKind::kSpecial},
    // Tags in no table: the bit alone decides.
    {"unknown filter's tag", 0x8000ABCDu, ReparseKind::kData},
    {"unknown third-party tag", 0x0000ABCDu, ReparseKind::kData},
    {"unknown surrogate", 0xA000ABCDu, ReparseKind::kLink},
    {"surrogate bit alone", 0x20000000u, ReparseKind::kLink},
};

TEST(ReparseTags, KindOfEachTag) {
  for (const TagCase& c : kTags) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qv::platform::KindOfReparseTag(c.tag), c.kind);
  }
}

struct DeviceCase {
  const char16_t* name;
  bool device;  // on some Windows version, in the plain path form
};

const DeviceCase kDevices[] = {
    {u"CON", true},
    {u"con.txt", true},
    {u"CON.bt.np", true},
    {u"nul.txt.bt.np", true},
    {u"COM1.log.bt.np", true},
    {u"aux .txt.bt.np", true},
    {u"Nul  .tar.gz", true},
    {u"PRN", true},
    {u"aux", true},
    {u"COM1", true},
    {u"lpt9.bt.np", true},
    {u"COM\u00B9", true},
    {u"LPT\u00B3", true},
    {u"CONIN$", true},
    {u"conout$.txt", true},
    {u"COM1:stream", true},
    {u"NUL.", true},
    {u"COM0", false},
    {u"COM10", false},
    {u"CONSOLE", false},
    {u"xCON", false},
    {u" CON", false},
    {u"CON_x.bt.np", false},
    {u"COM\u00B4", false},
    {u"CONIN", false},
    {u"", false},
};

TEST(DeviceNames, WidestRuleOfAnyWindowsVersion) {
  for (const DeviceCase& c : kDevices) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.name)));
    EXPECT_EQ(qv::platform::IsDeviceName(c.name), c.device);
  }
}

}  // namespace
}  // namespace qv::test
