/*
 * Runs one call against a prepared folder tree and checks what it left on disk. CheckInvariant
 * collects the paths the downloads own, snapshots the tree and the data contents, has RunGuarded
 * make the call, snapshots again and compares the two maps. On POSIX the call runs in a forked
 * child, so a kill or dropped rights stay out of the test process and the result returns through a
 * pipe; on Windows it runs on a detached thread with shared state. Both snapshots and the download
 * paths must use the same relative keys, or an owned file would count as foreign.
 */
#include "support/invariant_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "support/shared_lib.h"
#include "support/temp_dir.h"

#if !defined(_WIN32)
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qv::test {
namespace fs = std::filesystem;

namespace {

// 64 MiB (67,108,864 bytes). Files up to this size are compared byte for byte, larger ones by size
// and write time, so a snapshot never loads a huge file.
constexpr uintmax_t kReadLimit = 64u << 20;
// The names of the library's own short-lived files beside a target start so.
constexpr const char* kOurTemporaryPrefix = ".qvtmp-";

// Gives the key a path has in a FullTree: relative to root, with forward slashes, in UTF-8. It
// works on the text alone, so the file need not exist: "/t/a/x/../b/f" under "/t/a" gives "b/f".
std::string Rel(const fs::path& p, const fs::path& root) {
  // The "\\?\" prefix, which a layout may give its paths, is no folder of the tree.
  auto plain = [](const fs::path& q) {
    // The widened copy only serves to find and cut the prefix; a path without it is returned as it
    // came.
    const std::wstring w(q.native().begin(), q.native().end());
    return w.rfind(L"\\\\?\\", 0) == 0 ? fs::path(w.substr(4)) : q;
  };
  const std::u8string u = plain(p).lexically_normal()
                              .lexically_relative(plain(root).lexically_normal())
                              .generic_u8string();
  return std::string(u.begin(), u.end());
}

// The folder of a relative path, "" for the root itself.
std::string FolderOf(const std::string& rel) {
  // "a/b/f" gives "a/b", and "f" gives "".
  const size_t cut = rel.rfind('/');
  return cut == std::string::npos ? std::string() : rel.substr(0, cut);
}

// Reduces an entry to kind, permissions and bytes, so that two snapshots can be compared by value.
// Only regular files are opened: reading a FIFO would block until a writer came.
Node NodeOf(const fs::directory_entry& e) {
  Node n;
  std::error_code ec;
  // The status is that of the link itself, not of its target; otherwise a file replaced by a link
  // to an equal file would look unchanged.
  const fs::file_status st = e.symlink_status(ec);
  n.permissions = static_cast<uint32_t>(st.permissions());
  switch (st.type()) {
    case fs::file_type::regular: {
      n.kind = Node::Kind::kFile;
      const uintmax_t size = e.file_size(ec);
      if (size <= kReadLimit) {
        n.bytes = ReadFile(e.path());
      } else {
        const std::string stamp = "size " + std::to_string(size) + " time " +
                                  std::to_string(e.last_write_time().time_since_epoch().count());
        n.bytes.assign(stamp.begin(), stamp.end());
      }
      break;
    }
    case fs::file_type::directory:
      n.kind = Node::Kind::kFolder;
      break;
    case fs::file_type::symlink: {
      n.kind = Node::Kind::kLink;
      // The target's text is the content, so a link pointed elsewhere shows up as a change.
      const std::u8string t = fs::read_symlink(e.path(), ec).u8string();
      n.bytes.assign(t.begin(), t.end());
      break;
    }
    case fs::file_type::fifo:
      n.kind = Node::Kind::kFifo;
      break;
    case fs::file_type::socket:
      n.kind = Node::Kind::kSocket;
      break;
    default:
      n.kind = Node::Kind::kOther;
  }
  return n;
}

const char* KindName(Node::Kind k) {
  switch (k) {
    case Node::Kind::kFile:
      return "file";
    case Node::Kind::kFolder:
      return "folder";
    case Node::Kind::kLink:
      return "link";
    case Node::Kind::kFifo:
      return "fifo";
    case Node::Kind::kSocket:
      return "socket";
    default:
      return "other";
  }
}

// The byte count is that of the snapshot: for a link the length of its target's text, for a file
// above kReadLimit the length of its stamp.
std::string Describe(const std::optional<Node>& n) {
  if (!n) return "nothing";
  return std::string(KindName(n->kind)) + " of " + std::to_string(n->bytes.size()) + " bytes";
}

std::optional<Node> Find(const FullTree& t, const std::string& rel) {
  auto it = t.find(rel);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// The defaults describe a call that neither returned nor was killed. RunGuarded sets at most one
// of the two flags, and code means something only with returned.
struct RawOutcome {
  bool returned = false;
  bool killed = false;
  int32_t code = -1;
  uint64_t peakGrowthKiB = 0;
};

#if !defined(_WIN32)

// Resident set now and its peak since the last reset, in KiB (0 when unknown).
void ReadMemory(uint64_t& rssKiB, uint64_t& peakKiB) {
  rssKiB = peakKiB = 0;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // From "VmHWM:   5120 kB" this takes 5120: strtoull skips the blanks and stops at the unit.
    const uint64_t value = std::strtoull(line.c_str() + line.find_first_of(" \t"), nullptr, 10);
    if (line.rfind("VmRSS:", 0) == 0) rssKiB = value;
    if (line.rfind("VmHWM:", 0) == 0) peakKiB = value;
  }
}

// The order matters: once setuid has given up root, the process may no longer change its groups. A
// missing account or a refused step gives false.
bool DropToNobody() {
  const struct passwd* pw = ::getpwnam("nobody");
  if (!pw) return false;
  return ::setgroups(0, nullptr) == 0 && ::setgid(pw->pw_gid) == 0 && ::setuid(pw->pw_uid) == 0;
}

// Crosses the pipe as raw bytes, so it must stay free of pointers and owning members. The parent
// reads only after the child has ended, so it must also fit in the pipe's buffer.
struct ChildReport {
  int32_t code;
  uint64_t growthKiB;
};

RawOutcome RunGuarded(const InvariantLayout& l, const InvariantCall& call) {
  RawOutcome out;
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "no pipe";
    return out;
  }
  // Output still buffered here would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "no fork";
    return out;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Any exit code but 0 makes the parent report an abnormal end.
    if (call.asNobody && !DropToNobody()) ::_exit(3);
    {
      // The peak from here on is the call's own.
      std::ofstream clear("/proc/self/clear_refs");
      // On Linux, writing 5 resets VmHWM to the present resident size. The block closes the
      // stream, so the reset is done before ReadMemory runs.
      clear << "5";
    }
    uint64_t rss = 0, peak = 0;
    ReadMemory(rss, peak);
    qv::platform::fault::Reset();
    if (call.failAt) qv::platform::fault::FailAt(call.failAt);
    // The thread polls, so the kill lands at or shortly after the wanted count. If the call ends
    // before that count, it is reported as returned.
    if (call.killAfter) {
      std::thread([n = call.killAfter] {
        while (qv::platform::fault::Count() < n) std::this_thread::yield();
        ::kill(::getpid(), SIGKILL);
      }).detach();
    }
    ChildReport report{call.run(l.setup.tempPath, l.setup.configDir), 0};
    uint64_t rssAfter = 0, peakAfter = 0;
    ReadMemory(rssAfter, peakAfter);
    // A resident size of 8000 and a later peak of 9500 give 1500. The test keeps the unsigned
    // subtraction from wrapping when the peak is unknown and reads 0.
    report.growthKiB = peakAfter > rss ? peakAfter - rss : 0;
    const ssize_t n = ::write(fds[1], &report, sizeof report);
    ::_exit(n == sizeof report ? 0 : 4);
  }
  ::close(fds[1]);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(call.deadlineSeconds);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // The second waitpid blocks until the killed child is reaped. No failure is added here, since
    // CheckInvariant reports a call that did not return.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ::close(fds[0]);
      return out;  // not returned
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ChildReport report{};
  // The parent has closed its own write end, so a child that wrote nothing gives 0 bytes here
  // instead of a wait.
  const ssize_t got = ::read(fds[0], &report, sizeof report);
  ::close(fds[0]);
  // SIGKILL is an expected end only when killAfter asked for it; otherwise the next check reports
  // it.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && call.killAfter) {
    out.killed = true;
    return out;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != sizeof report) {
    ADD_FAILURE() << "the call's process ended abnormally (status " << status << ")";
    return out;
  }
  out.returned = true;
  out.code = report.code;
  out.peakGrowthKiB = report.growthKiB;
  return out;
}

#else

// Runs the call inside the test process. Memory growth is not measured here and stays 0.
RawOutcome RunGuarded(const InvariantLayout& l, const InvariantCall& call) {
  RawOutcome out;
  if (call.asNobody || call.killAfter) {
    ADD_FAILURE() << "asNobody and killAfter need a POSIX child process";
    return out;
  }
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int32_t code = -1;
  };
  // Owned by both the thread and this function, so the state lives until the last of them is
  // finished with it.
  auto shared = std::make_shared<Shared>();
  qv::platform::fault::Reset();
  if (call.failAt) qv::platform::fault::FailAt(call.failAt);
  std::thread([shared, run = call.run, temp = l.setup.tempPath, dir = l.setup.configDir] {
    const int32_t code = run(temp, dir);
    std::lock_guard<std::mutex> lock(shared->m);
    shared->code = code;
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->m);
  // The predicate covers a call that finished before the wait began, as well as spurious wakeups.
  if (!shared->cv.wait_for(lock, std::chrono::seconds(call.deadlineSeconds),
                           [&] { return shared->done; })) {
    // A blocked thread cannot be stopped: end the test program rather than hang CTest.
    std::fprintf(stderr, "FATAL: the call did not return within %d s\n", call.deadlineSeconds);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // The fault state belongs to this process, so a point left set would reach the next test.
  qv::platform::fault::Reset();
  out.returned = true;
  out.code = shared->code;
  return out;
}

#endif

}  // namespace

// On Windows gives the "\\?\" form, which lifts the usual path length limit: "C:/t" becomes
// "\\?\C:\t". The prefix also turns off path normalisation, so the path must first be absolute
// with backslashes.
fs::path WalkableRoot(const fs::path& root) {
  fs::path base = root;
#if defined(_WIN32)
  if (root.native().rfind(L"\\\\?\\", 0) == 0) return root;
  base = fs::absolute(root);
  base.make_preferred();
  base = fs::path(L"\\\\?\\" + base.native());
#endif
  return base;
}

// Maps each entry the walk reaches to its Node; the root itself has no entry. Links to folders are
// recorded but not entered, and a folder that may not be read appears without its contents.
FullTree SnapshotAll(const fs::path& root) {
  FullTree tree;
  const fs::path base = WalkableRoot(root);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec),
       end;
       it != end; it.increment(ec)) {
    if (ec) break;
    // Cuts the root and one separator: "/t/a/b/f" under "/t/a" leaves "b/f". The root must
    // therefore not end in a separator.
    const std::u8string name =
        fs::path(it->path().native().substr(base.native().size() + 1)).generic_u8string();
    tree[std::string(name.begin(), name.end())] = NodeOf(*it);
  }
  return tree;
}

int32_t RunThroughExports(const std::u16string& tempPath, const std::u16string& configDir) {
  return CallV2(tempPath, configDir).code;
}

// Checks use EXPECT, so one run reports every broken rule and the outcome still reaches the
// caller.
InvariantOutcome CheckInvariant(const InvariantLayout& l, const InvariantCall& call) {
  std::set<std::string> own;
  std::set<std::string> ownFolders;
  auto addOwn = [&](const fs::path& p) {
    own.insert(Rel(p, l.root));
    ownFolders.insert(FolderOf(Rel(p, l.root)));
  };
  for (const DownloadFiles& d : l.setup.downloads) {
    addOwn(d.legacyConfig);
    addOwn(d.contextFile);
    for (const auto& [legacy, current] : d.dataFiles) {
      addOwn(legacy);
      addOwn(current);
    }
  }
  for (const fs::path& p : l.alsoOwn) addOwn(p);

  const FullTree before = SnapshotAll(l.root);
  // Holds one slot per pair of data file names, in the order of the downloads. The loops below
  // walk it with k and must advance k even for pairs they skip.
  DataContents data = ReadDataContents(l.setup);
  // A layout may start without a complete download (a hostile context file): only what
  // the call loses counts.
  const bool keptBefore = DescribeLostDownloads(l.setup, data).empty();
  const auto start = std::chrono::steady_clock::now();
  const RawOutcome raw = RunGuarded(l, call);
  InvariantOutcome o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.returned = raw.returned;
  o.killed = raw.killed;
  o.code = raw.code;
  o.peakGrowthKiB = raw.peakGrowthKiB;
  const FullTree after = SnapshotAll(l.root);
  // What another writer appended during the call belongs to the data file from then on.
  for (const Growth& g : l.grows) {
    if (!Exists(g.mark)) continue;
    size_t k = 0;
    for (const DownloadFiles& d : l.setup.downloads) {
      for (const auto& names : d.dataFiles) {
        std::optional<std::vector<uint8_t>>& want = data[k++];
        if (names.first != g.file || !want) continue;
        want->insert(want->end(), g.appended.begin(), g.appended.end());
      }
    }
  }

  // 3 and 4.
  if (!o.killed) {
    EXPECT_TRUE(o.returned) << "the call did not return within " << call.deadlineSeconds << " s";
  }
  if (o.returned) {
    EXPECT_GE(o.code, 0);
    EXPECT_LE(o.code, 5);
    EXPECT_LT(o.peakGrowthKiB, call.peakGrowthLimitKiB) << "peak memory growth";
  }

  // 1: everything that is not the download's own is as it was.
  std::ostringstream outside;
  std::set<std::string> paths;
  for (const auto& [p, n] : before) paths.insert(p);
  for (const auto& [p, n] : after) paths.insert(p);
  // Temporary names are ignored only in a folder that holds one of the download's own files; the
  // same name elsewhere is reported.
  auto ours = [&](const std::string& p) {
    const std::string folder = FolderOf(p);
    const std::string name = folder.empty() ? p : p.substr(folder.size() + 1);
    return ownFolders.count(folder) && name.rfind(kOurTemporaryPrefix, 0) == 0;
  };
  for (const std::string& p : paths) {
    if (own.count(p) || ours(p)) continue;
    const std::optional<Node> was = Find(before, p), is = Find(after, p);
    if (was == is) continue;
    // A crash may leave a new file of ours beside the download's own files.
    if (o.killed && !was && is && is->kind == Node::Kind::kFile && ownFolders.count(FolderOf(p))) {
      std::printf("crash leftover: %s\n", p.c_str());
      continue;
    }
    outside << p << ": " << Describe(was) << " became " << Describe(is) << "\n";
  }
  EXPECT_EQ(outside.str(), "") << "entries that are not the download's own changed";

  // 2: data files whole under one of their names, never a partial copy under either.
  std::ostringstream partial;
  size_t k = 0;
  for (const DownloadFiles& d : l.setup.downloads) {
    for (const auto& [legacy, current] : d.dataFiles) {
      const std::optional<std::vector<uint8_t>>& want = data[k++];
      if (!want) continue;
      bool whole = false;
      for (const fs::path& name : {legacy, current}) {
        const std::string rel = Rel(name, l.root);
        const std::optional<Node> was = Find(before, rel), is = Find(after, rel);
        if (!is) continue;
        const bool original = is->kind == Node::Kind::kFile && is->bytes == *want;
        whole = whole || original;
        // Other content that stood at the name before the call and is unchanged passes; content
        // that is new or altered there does not.
        if (!original && is != was) partial << "partial or foreign content under " << rel << "\n";
      }
      if (!whole) partial << "data file under neither name: " << Rel(legacy, l.root) << "\n";
    }
  }
  EXPECT_EQ(partial.str(), "");
  if (keptBefore) {
    EXPECT_EQ(DescribeLostDownloads(l.setup, data), "");
  }

  // Code 0 claims a finished move, so it alone demands the final state: old names gone, new ones
  // present and the context file complete.
  if (o.returned && o.code == 0) {
    for (const DownloadFiles& d : l.setup.downloads) {
      EXPECT_FALSE(Exists(d.legacyConfig)) << d.legacyConfig;
      std::string why;
      EXPECT_TRUE(Exists(d.contextFile) && IsCompleteContextFile(ReadFile(d.contextFile), &why))
          << d.contextFile << " " << why;
      for (const auto& [legacy, current] : d.dataFiles) {
        EXPECT_FALSE(Exists(legacy)) << "legacy name still present: " << legacy;
        EXPECT_TRUE(Exists(current)) << "current name missing: " << current;
      }
    }
  }
  return o;
}

bool MakeFifo(const fs::path& p) {
#if defined(_WIN32)
  (void)p;
  return false;
#else
  fs::create_directories(p.parent_path());
  return ::mkfifo(p.c_str(), 0666) == 0;
#endif
}

// Returns false where no socket could be put in place, so a caller can tell that the layout lacks
// it.
bool MakeSocket(const fs::path& p) {
#if defined(_WIN32)
  (void)p;
  return false;
#else
  fs::create_directories(p.parent_path());
  // A socket's own path is limited to about a hundred bytes: it is bound at a short name
  // and then renamed into place.
  TempDir shortDir;
  const fs::path bound = shortDir / "s";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminator: with a 108-byte sun_path, 107 bytes still fit.
  if (bound.native().size() >= sizeof addr.sun_path) return false;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", bound.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Binding creates the name on disk, and it stays there after the descriptor is closed.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  std::error_code ec;
  if (ok) fs::rename(bound, p, ec);
  return ok && !ec;
#endif
}

// Needs root, since only root may give files away. lchown changes a link itself, not the file it
// points to.
bool GiveToNobody(const fs::path& root) {
#if defined(_WIN32)
  (void)root;
  return false;
#else
  if (::geteuid() != 0) return false;
  const struct passwd* pw = ::getpwnam("nobody");
  if (!pw) return false;
  auto give = [&](const fs::path& p) { return ::lchown(p.c_str(), pw->pw_uid, pw->pw_gid) == 0; };
  bool ok = give(root);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    // give comes first, so an earlier failure does not stop the remaining entries from being
    // handed over.
    ok = give(it->path()) && ok;
  }
  return ok && !ec;
#endif
}

}  // namespace qv::test
