// Every name a download's files carry, and the rules that read a kind or a form back
// from such a name. Nothing else in the library or the tool spells a suffix; the tests
// and writers/ do, as the view from outside.
//
//   kind          legacy temp  current temp  legacy config  current config
//   1 HTTP/FTP    np           qvnp          np.cfg         qvnp.cfg
//   2 eMule       emule.np     emule.qvnp    emule.np.cfg   qvemule.cfg
//   3 BitTorrent  bt.np        bt.qvnp       bt.cfg         qvbt.cfg
//
// A dot separates a suffix from what precedes it (Dotted). A BitTorrent download has one
// temporary file per file of its torrent (the torrent's file name + ".bt.np") and one
// configuration named after the info-hash in the host's configuration folder; the others
// keep their configuration beside their temporary file, under the same base name.
//
// Every comparison is an exact comparison of UTF-16 units: case matters. Every kind is
// read from the file name alone (FileNameOf: what follows the last separator), so the
// name of a folder never decides what the download in it is. Within the file name a
// suffix's text may stand anywhere; the order of the tests decides between kinds.
#pragma once

#include <string>
#include <string_view>

#include "base/task_kind.h"

namespace qv {

struct KindSuffixes {
  std::u16string_view legacyTemp;
  std::u16string_view currentTemp;
  std::u16string_view legacyConfig;
  std::u16string_view currentConfig;
};

// The row of kind; kKindNone and any number above kKindBt give the row of empty suffixes.
const KindSuffixes& SuffixesOf(uint32_t kind);

// The file a BitTorrent download's torrent is kept in ends with this.
inline constexpr std::u16string_view kTorrentSuffix = u".torrent";

// stem + "." + suffix.
std::u16string Dotted(std::u16string_view stem, std::u16string_view suffix);

// The temporary name of a torrent's file in form: its path beside the .torrent (stem)
// with ".bt.np" or ".bt.qvnp"; stem itself for form None.
std::u16string BtTempName(std::u16string_view stem, TempForm form);

// What follows the last separator of path (base/paths.h LastSeparator: on Windows '\'
// and '/'), or the whole path when it has none.
std::u16string_view FileNameOf(std::u16string_view path);

// The form of a temporary name, by its ending alone: Current when it ends with "qvnp"
// (which every current temporary suffix ends with), otherwise Legacy when it ends with
// "np" (which every legacy one ends with), otherwise None. A download's context takes its
// form by this rule too (DownloadContext), so that a name the naming rules call legacy is
// never read as a context file. The kind of a name of either form is KindOfTempName.
TempForm FormOfTempName(std::u16string_view path);

// The kind of a temporary name that is of form (kKindNone when FormOfTempName says
// otherwise): the first of eMule, BitTorrent, HTTP/FTP whose temporary suffix of that
// form stands anywhere within the file name. "a.zip.emule.np" is eMule although it holds
// "np" too; "x.emule.qvnp.bt.qvnp" is eMule as well.
TaskKind KindOfTempName(std::u16string_view path, TempForm form);

// The temporary path less its suffix and the one unit before it (normally the dot,
// whatever it is): "D:\dl\a.zip.np" gives "D:\dl\a.zip", "D:\dl\abcnp" "D:\dl\ab". The
// suffix is the one of the name's form and kind (FormOfTempName, KindOfTempName), except
// that a current name whose file name holds "bt.qvnp" is cut there whatever its kind; it
// is cut at its last occurrence. Empty for form None, and when the suffix starts the path.
std::u16string TempBaseName(const std::u16string& tempPath);

// What follows the last kSeparator of TempBaseName: the name of the file being
// downloaded, as a torrent lists it. Only kSeparator counts here (on Windows a slash does
// not, unlike FileNameOf): torrent entries are matched by this name. Empty when the base
// name has no kSeparator or ends with one.
std::u16string TaskFileNameOf(const std::u16string& tempPath);

// The kind whose legacy configuration a path names, the reader the legacy pipeline
// chooses: ".np.cfg" within the file name gives HTTP/FTP, ".emule.np.cfg" eMule,
// ".bt.cfg" BitTorrent, each later test overriding an earlier match. kKindNone when none
// matches. The job decides by IsBtConfigPath whether to look for a torrent first; for
// every configuration path the naming rules build the two agree.
TaskKind KindOfLegacyConfigPath(std::u16string_view cfgPath);

// True when the file name of a configuration path holds "bt.cfg" (which "qvbt.cfg" holds
// too): the download is a BitTorrent one, whose configuration is found through its
// torrent. The legacy pipeline's choice of reader is KindOfLegacyConfigPath.
bool IsBtConfigPath(std::u16string_view cfgPath);

}  // namespace qv
