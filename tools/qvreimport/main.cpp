// qvreimport: migrates, scans and inspects unfinished downloads of the older engine.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "export.h"
#include "output.h"
#include "platform/call_scope.h"
#include "platform_tool/console.h"
#include "verify.h"

#ifndef QV_VERSION
// Used when the build defines no version, so that --version prints "qvreimport unknown".
#define QV_VERSION "unknown"
#endif

namespace {

// A count of parallel jobs, refused with a message that says what is wanted.
CLI::Validator JobCount() {
  // CLI11 takes an empty string as acceptance and any other as the message of a parse error, which
  // main prints before it returns the usage status. "NUMBER" is the type shown in the help.
  return CLI::Validator(
      [](std::string& value) -> std::string {
        size_t used = 0;
        unsigned long n = 0;
        try {
          // stoul stops at the first character it cannot use and reports in used how many it took:
          // "8x" gives 1 of 2 and is refused below. It throws on text without a number and on one
          // too large, which the handler turns into used = 0.
          n = std::stoul(value, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        // The minus sign needs its own test because stoul accepts it and wraps the value: where
        // unsigned long has 64 bits, "-18446744073709551615" becomes 1, which is within the range.
        if (used == 0 || used != value.size() || value[0] == '-' || n < 1 || n > 256) {
          return "wants a whole number from 1 to 256, not '" + value + "'";
        }
        return {};
      },
      "NUMBER");
}

}  // namespace

// Parses the command line into one options struct per command, then runs the chosen command with
// the standard output diverted. Whatever ends the program before StartOutput, such as help, the
// version or a usage error, prints through the ordinary streams. After it, the command's status is
// settled first, then the output is flushed and checked, and the diverted text is taken last.
int main(int rawArgc, char** rawArgv) {
  // The text services of the library's code that the tool runs outside a migration call
  // (discovery, the backup's plan, verify, export): made once for this thread, as a call
  // makes them once for itself, instead of once per name.
  qv::platform::CallScope toolScope;
  // Every argument as UTF-8, whatever the system's code page.
  std::vector<std::string> arguments = qv::platform::ProgramArguments(rawArgc, rawArgv);
  // These point into the strings of arguments, which must therefore neither be changed nor go away
  // before parsing is over. The null at the end keeps the convention that argv[argc] is null, and
  // is left out of argc.
  std::vector<char*> pointers;
  for (std::string& a : arguments) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());
  char** argv = pointers.data();

  CLI::App app{"Migrates unfinished downloads of the older engine to the current form."};
  app.set_version_flag("--version", std::string("qvreimport ") + QV_VERSION);
  // Exactly one command has to be given, which is what lets run below test them one by one in any
  // order.
  app.require_subcommand(1);
  app.footer(qvtool::kExitStatusHelp);

  // CLI11 keeps references to the fields bound below and fills them during parse, so each options
  // struct has to live in main beside app, and holds its defaults until then.
  qvtool::MigrateOptions migrate;
  CLI::App* m = app.add_subcommand("migrate", "Migrate one download (one library call).");
  m->add_option("TEMP_PATH", migrate.tempPath, "Temporary file of the download")->required();
  m->add_option("--config-dir", migrate.configDir,
                "Folder of the legacy BitTorrent configuration files");
  m->add_flag("--json", migrate.json, "Print the result as one JSON object");
  m->footer(qvtool::kMigrateExitStatusHelp);

  qvtool::ScanOptions scan;
  CLI::App* s = app.add_subcommand("scan", "Find and migrate every download under a folder.");
  s->add_option("FOLDER", scan.folder, "Folder to search")->required();
  s->add_option("--config-dir", scan.configDir,
                "Folder of the legacy BitTorrent configuration files");
  s->add_option("--backup", scan.backupDir,
                "Save what the run changes into this folder first (see rollback)");
  s->add_flag("--dry-run", scan.dryRun, "Report what each download is; change nothing");
  s->add_flag("--json", scan.json, "One JSON object per download (JSON Lines)");
  s->add_option("--jobs", scan.jobs,
                "Downloads migrated in parallel, 1 to 256 (default: cores, at most 8)")
      ->check(JobCount());
  s->footer(std::string(
                "Each download's line is printed when it finishes, the summary at the end. "
                "Ctrl-C stops taking new downloads, lets the calls under way finish and prints "
                "the summary (exit status 130); a second Ctrl-C ends at once.\n\n") +
            qvtool::kScanExitStatusHelp);

  qvtool::InspectOptions inspect;
  CLI::App* i =
      app.add_subcommand("inspect", "Decode a context file, legacy configuration or .torrent.");
  i->add_option("FILE", inspect.file, "File to decode")->required();
  i->add_option("--torrent", inspect.torrent, "The .torrent of a .bt.cfg, to show its conversion");
  i->add_flag("--json", inspect.json, "Print one JSON document");
  i->footer(qvtool::kInspectExitStatusHelp);

  qvtool::SampleOptions sample;
  CLI::App* sa = app.add_subcommand("sample", "Write a realistic set of legacy downloads.");
  sa->add_option("FOLDER", sample.folder,
                 "Folder to write into (created; its downloads and btconfig must be new or empty)")
      ->required();
  // The range is checked while parsing, so 0 or 100001 ends as a usage error before anything is
  // written.
  sa->add_option("--copies", sample.copies, "Number of sets, each in its own subfolder")
      ->check(CLI::Range(1u, 100000u));
  sa->footer(qvtool::kSampleExitStatusHelp);

  qvtool::VerifyOptions verify;
  CLI::App* v = app.add_subcommand(
      "verify", "Check migrated downloads' claims against their data on disk (reads only).");
  v->add_option("PATH", verify.paths, "Folders, or current-form temporary files")->required();
  v->add_option("--config-dir", verify.configDir, "Folder of the BitTorrent context files");
  v->add_flag("--json", verify.json, "One JSON object per download (JSON Lines)");
  v->add_flag("--all", verify.all, "Also list whole pieces present and correct but not claimed");
  v->add_option("--jobs", verify.jobs, "Threads reading and hashing (default: cores, at most 8)")
      ->check(JobCount());
  v->footer(qvtool::kVerifyExitStatusHelp);

  qvtool::ExportOptions exportOptions;
  CLI::App* x = app.add_subcommand(
      "export", "Write an open client's resume files for migrated downloads (proven progress only).");
  x->add_option("PATH", exportOptions.paths, "Folders, or current-form temporary files")
      ->required();
  x->add_option("--to", exportOptions.client, "qbittorrent, transmission, libtorrent, aria2 or amule")
      ->required()
      ->check(CLI::IsMember({"qbittorrent", "transmission", "libtorrent", "aria2", "amule"}));
  x->add_option("--into", exportOptions.into, "Folder the client's files go into")->required();
  x->add_option("--config-dir", exportOptions.configDir, "Folder of the BitTorrent context files");
  x->add_flag("--dry-run", exportOptions.dryRun, "Say what would be written; write nothing");
  x->add_flag("--json", exportOptions.json, "One JSON object per download (JSON Lines)");
  x->add_flag("--link", exportOptions.link,
              "Hard links under the names the client wants instead of a mapping");
  x->add_option("--jobs", exportOptions.jobs, "Threads reading and hashing (default: cores, at most 8)")
      ->check(JobCount());
  x->footer(
      "Only proven progress is exported: a BitTorrent piece when it is claimed done and its "
      "SHA-1 holds on disk now. Nothing of a download's own is changed, and no file that "
      "is there is written over. Exit status 0: every claim exported; 1: a claim was left "
      "out or a download skipped; 2: bad arguments. See docs/export.md.");

  std::string backupDir;
  CLI::App* r = app.add_subcommand("rollback", "Undo a scan made with --backup.");
  r->add_option("BACKUP_DIR", backupDir, "The folder given to scan --backup")->required();
  r->footer(qvtool::kRollbackExitStatusHelp);

  // Looks at the first argument before CLI11 does, to name an unknown command plainly. An argument
  // starting with '-' is left to the parser, as is an empty command line, which fails there for
  // want of a command. An empty first argument counts as an unknown command.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    // With an empty filter get_subcommands lists every declared command; without an argument it
    // would list only those already parsed, and nothing is parsed yet.
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == argv[1];
    if (!known) {
      std::fprintf(stderr, "qvreimport: unknown command '%s' (see qvreimport --help)\n", argv[1]);
      return qvtool::kExitUsage;
    }
  }
  // CLI11 reports help and version requests as exceptions derived from ParseError, so their
  // handlers must stand before the general one. Otherwise asking for help would end as a usage
  // error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "qvreimport: %s\n", e.what());
    return qvtool::kExitUsage;
  }

  // The library's readers print to the standard output; the tool's records must not mix
  // with that.
  qvtool::StartOutput();
  // A destructor does this so that it happens on each return from here on. It runs after the
  // return value is computed, so library output reported this late no longer affects the status.
  struct Finish {
    ~Finish() { qvtool::FinishOutput(); }
  } finish;
  // Kept apart from main's own flow so that every outcome, an exception included, comes back as a
  // status and still passes the output check below.
  auto run = [&]() -> int {
    try {
      // A command converts to true when it was present on the command line.
      if (*m) return qvtool::RunMigrate(migrate);
      if (*s) return qvtool::RunScan(scan);
      if (*i) return qvtool::RunInspect(inspect);
      if (*sa) return qvtool::RunSample(sample);
      if (*r) return qvtool::RunRollback(backupDir);
      if (*v) return qvtool::RunVerify(verify);
      if (*x) return qvtool::RunExport(exportOptions);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qvreimport: %s\n", e.what());
      return qvtool::kExitUsage;
    }
    // Reached only if no command was parsed, which require_subcommand rules out.
    return qvtool::kExitUsage;
  };
  int status = run();
  // Output that did not arrive is a run that did not tell what it did.
  std::cout.flush();
  // The flush has to come first: text still in the buffer has not had its chance to fail. Only a
  // status of 0 is replaced, so a command's own failure status is kept.
  if (qvtool::OutputFailed()) {
    std::fprintf(stderr, "qvreimport: writing the standard output failed; what it lacks is lost\n");
    if (status == 0) status = qvtool::kExitFailures;
  }
  return status;
}
