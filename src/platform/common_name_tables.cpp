/*
 * Classifies reparse tags and recognises reserved Windows device names, from fixed tables and
 * rules without asking the system. A tag is looked up in the table first, and one not listed there
 * is judged by IsNameSurrogate alone. The device check reduces a name to its base in capitals
 * before it compares.
 */
#include "platform/name_tables.h"

#include <string>

namespace qv::platform {
namespace {

// Each kLink row has the bit 0x20000000 set, the one Windows uses to mark name surrogates, and no
// other row has it. The kSpecial rows are the ones that bit cannot tell apart from data, so they
// depend on being listed here.
constexpr KnownReparseTag kTags[] = {
    {0xA0000003u, "MOUNT_POINT", ReparseKind::kLink},
    {0xC0000004u, "HSM", ReparseKind::kData},
    {0x80000005u, "DRIVE_EXTENDER", ReparseKind::kData},
    {0x80000006u, "HSM2", ReparseKind::kData},
    {0x80000007u, "SIS", ReparseKind::kData},
    {0x80000008u, "WIM", ReparseKind::kData},
    {0x80000009u, "CSV", ReparseKind::kData},
    {0x8000000Au, "DFS", ReparseKind::kData},
    {0x8000000Bu, "FILTER_MANAGER", ReparseKind::kData},
    {0xA000000Cu, "SYMLINK", ReparseKind::kLink},
    {0xA0000010u, "IIS_CACHE", ReparseKind::kLink},
    {0x80000012u, "DFSR", ReparseKind::kData},
    {0x80000013u, "DEDUP", ReparseKind::kData},
    {0x80000014u, "NFS", ReparseKind::kData},
    {0x80000015u, "FILE_PLACEHOLDER", ReparseKind::kData},
    {0x80000017u, "WOF", ReparseKind::kData},
    {0x80000018u, "WCI", ReparseKind::kData},
    {0x90001018u, "WCI_1", ReparseKind::kData},
    {0xA0000019u, "GLOBAL_REPARSE", ReparseKind::kLink},
    {0x9000001Au, "CLOUD", ReparseKind::kData},
    {0x9000101Au, "CLOUD_1", ReparseKind::kData},
    {0x9000201Au, "CLOUD_2", ReparseKind::kData},
    {0x9000301Au, "CLOUD_3", ReparseKind::kData},
    {0x9000401Au, "CLOUD_4", ReparseKind::kData},
    {0x9000501Au, "CLOUD_5", ReparseKind::kData},
    {0x9000601Au, "CLOUD_6", ReparseKind::kData},
    {0x9000701Au, "CLOUD_7", ReparseKind::kData},
    {0x9000801Au, "CLOUD_8", ReparseKind::kData},
    {0x9000901Au, "CLOUD_9", ReparseKind::kData},
    {0x9000A01Au, "CLOUD_A", ReparseKind::kData},
    {0x9000B01Au, "CLOUD_B", ReparseKind::kData},
    {0x9000C01Au, "CLOUD_C", ReparseKind::kData},
    {0x9000D01Au, "CLOUD_D", ReparseKind::kData},
    {0x9000E01Au, "CLOUD_E", ReparseKind::kData},
    {0x9000F01Au, "CLOUD_F", ReparseKind::kData},
    {0x8000001Bu, "APPEXECLINK", ReparseKind::kSpecial},
    {0x9000001Cu, "PROJFS", ReparseKind::kData},
    {0xA000001Du, "LX_SYMLINK", ReparseKind::kLink},
    {0x8000001Eu, "STORAGE_SYNC", ReparseKind::kData},
    {0xA000001Fu, "WCI_TOMBSTONE", ReparseKind::kLink},
    {0x80000020u, "UNHANDLED", ReparseKind::kData},
    {0x80000021u, "ONEDRIVE", ReparseKind::kData},
    {0xA0000022u, "PROJFS_TOMBSTONE", ReparseKind::kLink},
    {0x80000023u, "AF_UNIX", ReparseKind::kSpecial},
    {0x80000024u, "LX_FIFO", ReparseKind::kSpecial},
    {0x80000025u, "LX_CHR", ReparseKind::kSpecial},
    {0x80000026u, "LX_BLK", ReparseKind::kSpecial},
    {0xA0001027u, "WCI_LINK_1", ReparseKind::kLink},
    {0xA0000028u, "DATALESS_CIM", ReparseKind::kLink},
};

// Folds ASCII letters only; other units pass unchanged, which is enough because the reserved words
// are ASCII.
char16_t Upper(char16_t u) {
  return u >= u'a' && u <= u'z' ? char16_t(u - 32) : u;
}

// The last three values are the superscript digits one, two and three, which Windows also accepts
// after COM and LPT. Zero is not in the range.
bool IsDeviceDigit(char16_t d) {
  return (d >= u'1' && d <= u'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
}

}  // namespace

std::span<const KnownReparseTag> KnownReparseTags() {
  return kTags;
}

ReparseKind KindOfReparseTag(uint32_t tag) {
  for (const KnownReparseTag& known : kTags) {
    if (known.tag == tag) return known.kind;
  }
  return IsNameSurrogate(tag) ? ReparseKind::kLink : ReparseKind::kData;
}

// Expects a single name, not a path, since separators are not split off. For "nul .txt" the cut at
// the dot leaves "nul ", the trimming "nul" and the folding "NUL", so the result is true. A name
// that starts with a dot has an empty base and gives false.
bool IsDeviceName(std::u16string_view name) {
  // What Windows 10 and earlier compare: the name up to its first dot or colon, without
  // the spaces that end it.
  std::u16string_view base = name.substr(0, name.find_first_of(u".:"));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  std::u16string b;
  for (char16_t u : base) b.push_back(Upper(u));
  if (b == u"CON" || b == u"PRN" || b == u"AUX" || b == u"NUL" || b == u"CONIN$" ||
      b == u"CONOUT$") {
    return true;
  }
  // The length test comes first, so reading the fourth unit is always in range; "COM1" matches,
  // while "COM10" and "COM0" do not.
  return b.size() == 4 && (b.starts_with(u"COM") || b.starts_with(u"LPT")) && IsDeviceDigit(b[3]);
}

}  // namespace qv::platform
