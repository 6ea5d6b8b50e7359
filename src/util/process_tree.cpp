#include "util/process_tree.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <random>

#include <signal.h>
#include <unistd.h>

#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/unique_fd.h"
#endif

namespace Halvorn::Client::Util::detail {

namespace {

std::string ProcessSecret() {
  std::uint64_t bits = 0;
  try {
    std::random_device device;
    bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // No entropy source: the pid and the counter still keep the tags of this process apart.
  }
  bits ^= reinterpret_cast<std::uintptr_t>(&bits);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
  return hex;
}

#ifdef __linux__

struct Entry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  unsigned long long start = 0;  // start time in clock ticks: tells a reused pid apart
  char state = 0;                // R, S, D, T (stopped), Z (zombie), ...
  bool dead = false;             // a zombie: nothing of it can still run
};

std::string Name(pid_t pid, const char* file) { return std::to_string(pid) + "/" + file; }

// Reads a /proc file of up to `cap` bytes (more is cut off); nothing when it cannot be opened.
// With `once`, a single read (a stat line comes whole in one).
std::optional<std::string> ReadProcFile(int procFd, const std::string& path, std::size_t cap, bool once = false) {
  UniqueFd fd(::openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[16 * 1024];
  while (text.size() < cap) {
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (once) break;
  }
  return text;
}

// pid, state, parent, group and start time from /proc/PID/stat; nothing for a process that is
// gone.
std::optional<Entry> ReadEntry(int procFd, pid_t pid) {
  auto stat = ReadProcFile(procFd, Name(pid, "stat"), 4096, true);
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold blanks and ')'; the fields follow the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* p = stat->data() + close + 1;
  const char* end = stat->data() + stat->size();
  // Fields 3 (state) to 22 (start time); 4 is the parent, 5 the group.
  Entry e;
  e.pid = pid;
  for (int field = 3; field <= 22; ++field) {
    while (p < end && *p == ' ') ++p;
    const char* q = p;
    while (q < end && *q != ' ') ++q;
    if (p == q) return std::nullopt;
    if (field == 3) {
      e.state = *p;
      e.dead = *p == 'Z' || *p == 'X' || *p == 'x';
    }
    long long value = 0;
    if (field == 4 || field == 5 || field == 22) {
      if (std::from_chars(p, q, value).ec != std::errc()) return std::nullopt;
      if (field == 4) e.ppid = static_cast<pid_t>(value);
      if (field == 5) e.pgid = static_cast<pid_t>(value);
      if (field == 22) e.start = static_cast<unsigned long long>(value);
    }
    p = q;
  }
  return e;
}

// Does the process's environment hold `tag` as one whole entry? Only our own processes are
// asked (another user's could not carry it but through a set-user-id program, whose
// environment is not ours to read anyway).
bool CarriesTag(int procFd, pid_t pid, std::string_view tag) {
  struct stat st {};
  if (::fstatat(procFd, std::to_string(pid).c_str(), &st, 0) != 0 || st.st_uid != ::geteuid()) return false;
  // Far more than any environment a tool gets; a longer one is read no further.
  constexpr std::size_t Cap = 8u << 20;
  auto env = ReadProcFile(procFd, Name(pid, "environ"), Cap);
  if (!env) return false;
  std::string_view text = *env;
  for (std::size_t at = text.find(tag); at != std::string_view::npos; at = text.find(tag, at + 1)) {
    const bool starts = at == 0 || text[at - 1] == '\0';
    const std::size_t after = at + tag.size();
    if (starts && (after == text.size() || text[after] == '\0')) return true;
  }
  return false;
}

// The last pid handed out in our pid namespace, when the kernel tells.
std::optional<pid_t> LastPid() {
  UniqueFd fd(::open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char text[32];
  ssize_t n = ::read(fd.Get(), text, sizeof text);
  if (n <= 0) return std::nullopt;
  int pid = 0;
  if (std::from_chars(text, text + n, pid).ec != std::errc() || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

unsigned long long TicksPerSecond() {
  const long hz = ::sysconf(_SC_CLK_TCK);
  return static_cast<unsigned long long>(hz > 0 ? hz : 100);
}

// The time since boot in clock ticks, as start times are counted.
unsigned long long TicksNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const unsigned long long hz = TicksPerSecond();
  return static_cast<unsigned long long>(now.tv_sec) * hz + static_cast<unsigned long long>(now.tv_nsec) * hz / 1000000000ull;
}

// Where the tool's descendants can be: pids are handed out in turn, so everything started
// after the tool has a pid after the tool's, up to the last one handed out (round the end of
// the range if the numbers wrapped). Every process is looked at only when the last pid is
// unknown or the tool has run long enough for the numbers to have gone all the way round.
struct PidWindow {
  bool all = true;
  pid_t after = 0;  // the tool
  pid_t upTo = 0;   // the last pid handed out

  bool Holds(pid_t pid) const {
    if (all) return true;
    if (after <= upTo) return pid > after && pid <= upTo;
    return pid > after || pid <= upTo;
  }
};

// Far too short for tens of thousands of processes to be started meanwhile.
constexpr unsigned long long RecentSeconds = 2;

PidWindow WindowSince(pid_t leader, const std::optional<Entry>& tool) {
  PidWindow w;
  const auto last = LastPid();
  if (!tool || !last || TicksNow() - tool->start > RecentSeconds * TicksPerSecond()) return w;
  w.all = false;
  w.after = leader;
  w.upTo = *last;
  return w;
}

// Beyond this many pids in the window, one pass over /proc is cheaper than a look at each.
constexpr pid_t MaxPidsTriedInTurn = 256;

std::vector<Entry> Snapshot(int procFd, DIR* dir, pid_t leader, PidWindow window) {
  if (!window.all)
    if (auto last = LastPid()) window.upTo = *last;  // new ones since the last round
  std::vector<Entry> out;
  auto add = [&](pid_t pid) {
    if (auto e = ReadEntry(procFd, pid); e && !e->dead) out.push_back(*e);
  };
  if (!window.all && window.after <= window.upTo && window.upTo - window.after <= MaxPidsTriedInTurn) {
    add(leader);
    for (pid_t pid = window.after + 1; pid <= window.upTo; ++pid) add(pid);
    return out;
  }
  ::rewinddir(dir);
  while (dirent* d = ::readdir(dir)) {
    int pid = 0;
    const char* name = d->d_name;
    const char* end = name + std::char_traits<char>::length(name);
    if (std::from_chars(name, end, pid).ptr != end || pid <= 0) continue;
    if (pid == leader || window.Holds(pid)) add(pid);
  }
  return out;
}

// The live processes of the tree: the tool, its group, whatever carries the tag, and everything
// below any of them. Never this process or the first one. Only processes that started no earlier
// than the tool can be its descendants, so only their environments are read.
std::vector<Entry> TreeMembers(int procFd, const std::vector<Entry>& all, pid_t leader, unsigned long long since,
                               std::string_view tag) {
  const pid_t self = ::getpid();
  std::unordered_map<pid_t, std::vector<const Entry*>> children;
  std::vector<const Entry*> queue;
  std::unordered_set<pid_t> member;
  for (const Entry& e : all) {
    if (e.pid == self || e.pid == 1) continue;
    children[e.ppid].push_back(&e);
    if (e.pid == leader || e.pgid == leader || (e.start >= since && CarriesTag(procFd, e.pid, tag))) {
      member.insert(e.pid);
      queue.push_back(&e);
    }
  }
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto it = children.find(queue[i]->pid);
    if (it == children.end()) continue;
    for (const Entry* child : it->second)
      if (member.insert(child->pid).second) queue.push_back(child);
  }
  std::vector<Entry> out;
  out.reserve(queue.size());
  for (const Entry* e : queue) out.push_back(*e);
  return out;
}

// `signal` to exactly the process that was seen: through a pidfd, checked against the start
// time after it was opened, so a pid that has been reused meanwhile is left alone. False only
// when the process is there and would not take it (another user's, through a set-user-id
// program).
bool SignalSeen(int procFd, const Entry& e, int signal) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, e.pid, 0)));
  if (pidfd) {
    auto now = ReadEntry(procFd, e.pid);
    if (now && !now->dead && now->start == e.start)
      return ::syscall(SYS_pidfd_send_signal, pidfd.Get(), signal, nullptr, 0) == 0 || errno != EPERM;
    return true;
  }
  // Gone, or a thread (the window of pids holds threads too; its process is a member of its own).
  if (errno == ESRCH || errno == EINVAL) return true;
#endif
  (void)procFd;
  return ::kill(e.pid, signal) == 0 || errno != EPERM;
}

// Can the process still fork or exit before the kill lands? Not once it is stopped, nor in an
// uninterruptible sleep: it takes the SIGKILL before it runs again.
bool Settled(const Entry& e) { return e.state == 'T' || e.state == 't' || e.state == 'D'; }

// Rounds of the search; after the first few, each waits a moment for stops to take effect. On
// a loaded machine a stop can take tens of milliseconds to land, and a member that is still
// running may fork meanwhile, so the search goes on until it settles, for at most this long.
constexpr int QuickRounds = 4;
constexpr std::chrono::seconds SearchLimit{1};

// First the tree is frozen: stopped processes neither fork nor exit, so no parent link breaks
// (an exiting parent would hand its children to the first process) and nothing new appears
// while we look. The search is repeated until a round finds nothing new and every member has
// stopped; then everything found is killed. False when /proc cannot be read.
bool KillTaggedTree(pid_t leader, std::string_view tag) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return false;
  const int procFd = ::dirfd(dir);
  ::kill(leader, SIGSTOP);
  ::kill(-leader, SIGSTOP);
  // The tool is unreaped, so its entry is there (a zombie's too).
  const auto tool = ReadEntry(procFd, leader);
  const unsigned long long since = tool ? tool->start : 0;
  const PidWindow window = WindowSince(leader, tool);
  struct Frozen {
    Entry entry;
    bool stopTaken = true;  // false: it refused the stop, so there is nothing to wait for
  };
  std::map<std::pair<pid_t, unsigned long long>, Frozen> frozen;
  const auto giveUpAt = std::chrono::steady_clock::now() + SearchLimit;
  for (int round = 0;; ++round) {
    bool settled = true;
    for (const Entry& e : TreeMembers(procFd, Snapshot(procFd, dir, leader, window), leader, since, tag)) {
      auto [it, isNew] = frozen.emplace(std::pair(e.pid, e.start), Frozen{e});
      if (isNew) {
        settled = false;
        it->second.stopTaken = SignalSeen(procFd, e, SIGSTOP);
      } else if (it->second.stopTaken && !Settled(e)) {
        settled = false;  // the stop has not taken effect yet
      }
    }
    if (settled || std::chrono::steady_clock::now() >= giveUpAt) break;
    if (round >= QuickRounds) ::usleep(1000);
  }
  for (const auto& [key, f] : frozen) SignalSeen(procFd, f.entry, SIGKILL);
  ::kill(-leader, SIGKILL);
  ::kill(leader, SIGKILL);
  ::closedir(dir);
  return true;
}

#endif  // __linux__

}  // namespace

std::string NewToolTag() {
  static const std::string secret = ProcessSecret();
  static std::atomic<unsigned long long> counter{0};
  return "ZELVRACHECK_TOOL_RUN_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "=" + secret;
}

void KillToolTree(pid_t leader, std::string_view tag) {
  if (leader <= 1) return;
#ifdef __linux__
  if (KillTaggedTree(leader, tag)) return;
#else
  (void)tag;
#endif
  ::kill(leader, SIGKILL);   // in case the tool moved to a group of its own
  ::kill(-leader, SIGKILL);  // its group
}

}  // namespace Halvorn::Client::Util::detail
