#include "interrupt.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <stdexcept>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <R_ext/Utils.h>
#include <lua.hpp>

#include "../rozuz.h"
#include "handles.h"

namespace {

/* One running entry; they nest when R code runs inside an entry. */
struct Call {
  SEXP (*entry)(void *);
  void *args;
  SEXP result;
  bool failed;
  bool closed;
  bool interrupted;
  tarn_status status; /* of a failure: the status of its text */
  Call *outer;
  char message[600];
};

Call *current = nullptr;
int depth = 0;

struct sigaction previous_int;
struct sigaction our_int;
bool installed = false;

/* ---- where the interrupted thread stands ------------------------------- */

/* The executable ranges of the Lua library: code there holds no lock of the
 * C library, so a call stopped there can be abandoned. */
struct Range {
  unsigned long lo, hi;
};
Range lua_code[8];
int n_lua_code = 0;

unsigned long parse_hex(const char *&p)
{
  unsigned long v = 0;
  for (;; ++p) {
    const char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0)
      return v;
    v = v * 16 + static_cast<unsigned long>(d);
  }
}

/* Calls line(start, end, perms, path) for each line of /proc/self/maps,
 * with read(2) only, so that it can run in a signal handler; stops when
 * line returns true. */
template <class F>
void scan_maps(F line)
{
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  static char buf[8192];
  size_t have = 0;
  bool done = false;
  while (!done) {
    const ssize_t got = read(fd, buf + have, sizeof buf - 1 - have);
    if (got <= 0)
      break;
    have += static_cast<size_t>(got);
    buf[have] = '\0';
    char *start = buf;
    for (char *nl; !done && (nl = std::strchr(start, '\n')); start = nl + 1) {
      *nl = '\0';
      const char *p = start;
      const unsigned long lo = parse_hex(p);
      ++p;
      const unsigned long hi = parse_hex(p);
      ++p;
      const char *perms = p;
      /* path: after five fields */
      int fields = 0;
      while (*p && fields < 5) {
        while (*p && *p != ' ')
          ++p;
        while (*p == ' ')
          ++p;
        ++fields;
      }
      done = line(lo, hi, perms, p);
    }
    have = static_cast<size_t>(buf + have - start);
    std::memmove(buf, start, have);
    if (have >= sizeof buf - 1)
      have = 0; /* an overlong line: dropped */
  }
  close(fd);
}

/* Inside Lua's virtual machine, or in code LuaJIT compiled (anonymous
 * executable memory: no C library code lives there). */
bool stopped_in_lua(unsigned long pc)
{
  for (int i = 0; i < n_lua_code; ++i)
    if (pc >= lua_code[i].lo && pc < lua_code[i].hi)
      return true;
  bool in_jit = false;
  scan_maps([&](unsigned long lo, unsigned long hi, const char *perms, const char *path) {
    if (pc < lo || pc >= hi)
      return false;
    in_jit = perms[2] == 'x' && path[0] == '\0';
    return true;
  });
  return in_jit;
}

unsigned long interrupted_pc(void *context)
{
#if defined(__linux__) && defined(__x86_64__)
  return static_cast<unsigned long>(static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__linux__) && defined(__aarch64__)
  return static_cast<unsigned long>(static_cast<ucontext_t *>(context)->uc_mcontext.pc);
#else
  (void)context;
  return 0;
#endif
}

/* ---- the timer that looks again after a request ------------------------ */

volatile std::sig_atomic_t timer_armed = 0;

#if defined(__linux__) && defined(SIGEV_THREAD_ID)
timer_t timer;
pid_t timer_pid = 0; /* a forked child (parallel's mcfork) makes its own */

/* Made from the signal handler, on the thread the signal stopped: on Linux
 * timer_create with a signal to a thread is a bare system call. */
bool have_timer()
{
  const pid_t pid = getpid();
  if (timer_pid == pid)
    return true;
  struct sigevent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = SIGINT;
  ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0)
    return false;
  timer_pid = pid;
  return true;
}

void arm_timer(long ms)
{
  if (!have_timer())
    return;
  struct itimerspec t;
  std::memset(&t, 0, sizeof t);
  t.it_value.tv_sec = ms / 1000;
  t.it_value.tv_nsec = (ms % 1000) * 1000000L;
  timer_settime(timer, 0, &t, nullptr);
  timer_armed = ms > 0;
}
#else
void arm_timer(long) {}
#endif

/* A hook answers within microseconds; a call still running this long after
 * the request is in code that calls no hook. */
constexpr long FIRST_LOOK_MS = 300;
constexpr long NEXT_LOOK_MS = 20;

bool is_ours(const struct sigaction &sa);

void pass_on(int sig, siginfo_t *info, void *context)
{
  /* never ourselves: that would recurse until the stack ends */
  if (is_ours(previous_int))
    return;
  if (previous_int.sa_flags & SA_SIGINFO) {
    if (previous_int.sa_sigaction)
      previous_int.sa_sigaction(sig, info, context);
  } else if (previous_int.sa_handler == SIG_DFL) {
    /* the default action: end the process, as without us */
    sigaction(SIGINT, &previous_int, nullptr);
    installed = false;
    raise(SIGINT);
  } else if (previous_int.sa_handler != SIG_IGN) {
    previous_int.sa_handler(sig);
  }
}

/* Set while an entry runs: outside one, a Ctrl-C is R's alone. */
volatile std::sig_atomic_t in_call = 0;

/* Set in a cluster worker of a sweep: there a Ctrl-C (the master's second
 * one, or a terminal's) only stops the computation an entry is running, and
 * never reaches R.  R's interrupt could otherwise land in the worker's own
 * loop while it sends an answer, and the half-sent answer breaks the
 * connection for good. */
volatile std::sig_atomic_t worker_mode = 0;

/* Set in a worker once its master is gone: every entry from then on stops
 * at once, so the worker's loop meets the closed connection and ends. */
volatile std::sig_atomic_t orphaned = 0;

void on_interrupt(int sig, siginfo_t *info, void *context)
{
  const int saved_errno = errno;
  /* Installed again by signal() (R's select loop restores the handler it
   * found that way), the kernel fills in no siginfo: what info points at is
   * not to be read. */
  struct sigaction now;
  if (sigaction(SIGINT, nullptr, &now) != 0 || !(now.sa_flags & SA_SIGINFO))
    info = nullptr;
  if (info && info->si_code == SI_TIMER) {
    if (in_call && tarn_interrupt_pending() && tarn_interrupt_running()) {
      if (stopped_in_lua(interrupted_pc(context)))
        tarn_interrupt_escape(); /* does not return */
      arm_timer(NEXT_LOOK_MS);
    }
    errno = saved_errno;
    return;
  }
  if (worker_mode) {
    if (in_call) {
      tarn_interrupt_request();
      if (tarn_interrupt_running())
        arm_timer(FIRST_LOOK_MS);
    }
    errno = saved_errno;
    return;
  }
  if (in_call)
    tarn_interrupt_request();
  /* R's handler sets R's pending interrupt, and installs itself again */
  pass_on(sig, info, context);
  if (installed)
    sigaction(SIGINT, &our_int, nullptr);
  if (in_call && tarn_interrupt_running())
    arm_timer(FIRST_LOOK_MS);
  errno = saved_errno;
}

/* Our handler stays installed between entries, in front of R's: two
 * sigaction calls per entry would cost several times a short entry itself.
 * Whether it is still the one installed (R, or other code, may have put its
 * own there since) is asked again when the coarse clock has moved on since
 * the last look, that is at most once every few milliseconds: a loop of
 * short entries pays nothing, and code that sets another handler is not
 * followed by an entry within the same tick in practice. */
long last_look = -1;

long coarse_tick()
{
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<long>(t.tv_sec) * 1000L + t.tv_nsec / 1000000L;
}

/* By address alone: R's select loop (at the prompt, in Sys.sleep(), in
 * socket reads) puts back the handler it found with signal(), that is ours
 * without SA_SIGINFO. */
bool is_ours(const struct sigaction &sa)
{
  return reinterpret_cast<void *>(sa.sa_sigaction) == reinterpret_cast<void *>(on_interrupt);
}

bool ours_as_made(const struct sigaction &sa)
{
  return is_ours(sa) && (sa.sa_flags & SA_SIGINFO) && (sa.sa_flags & SA_NODEFER);
}

void ensure_installed()
{
  const long now = coarse_tick();
  if (now == last_look)
    return;
  last_look = now;
  struct sigaction cur;
  if (sigaction(SIGINT, nullptr, &cur) != 0)
    return;
  if (ours_as_made(cur)) {
    installed = true;
    return;
  }
  if (is_ours(cur)) {
    /* ours, put back by signal(): the one before it is still R's */
    installed = sigaction(SIGINT, &our_int, nullptr) == 0;
    return;
  }
  /* an ignored Ctrl-C stays ignored */
  if (!(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_IGN) {
    installed = false;
    return;
  }
  previous_int = cur;
  installed = sigaction(SIGINT, &our_int, nullptr) == 0;
}

void open_scope(Call *c)
{
  c->outer = current;
  current = c;
  if (depth++ > 0)
    return;
  ensure_installed();
  tarn_interrupt_begin();
  in_call = 1;
  if (orphaned)
    tarn_interrupt_request();
}

void close_scope(Call *c)
{
  if (c->closed)
    return;
  c->closed = true;
  current = c->outer;
  if (--depth > 0) {
    c->interrupted = tarn_interrupt_pending() != 0;
    return;
  }
  in_call = 0;
  if (timer_armed)
    arm_timer(0);
  c->interrupted = tarn_interrupt_end() != 0;
}

SEXP body(void *data)
{
  Call *c = static_cast<Call *>(data);
  try {
    c->result = c->entry(c->args);
  } catch (const std::bad_alloc &) {
    c->message[0] = '\0';
    c->status = TARN_E_MEMORY;
    c->failed = true;
  } catch (const std::length_error &e) {
    std::snprintf(c->message, sizeof c->message, "a size beyond what this machine can hold (%s)",
                  e.what());
    c->status = TARN_E_MEMORY;
    c->failed = true;
  } catch (const std::exception &e) {
    std::snprintf(c->message, sizeof c->message, "C++ exception: %s", e.what());
    c->status = TARN_E_INCONSISTENT_STATE;
    c->failed = true;
  }
  /* No catch (...): it would also catch the foreign exception by which
   * LuaJIT raises a Lua error, and a Lua error outside a protected call must
   * unwind to no handler at all, so that LuaJIT calls the panic handler. */
  return R_NilValue;
}

void cleanup(void *data) { close_scope(static_cast<Call *>(data)); }

[[noreturn]] void interrupt_now()
{
  R_CheckUserInterrupt();
  /* R had nothing pending (its handler was not the one before ours) */
  Failure f;
  f.kind = FailureKind::Interrupt;
  f.text = "interrupted";
  signal_failure(f);
}

} // namespace

SEXP run_entry(SEXP (*entry)(void *), void *args)
{
  Call c;
  c.entry = entry;
  c.args = args;
  c.result = R_NilValue;
  c.failed = c.closed = c.interrupted = false;
  c.message[0] = '\0';
  open_scope(&c);
  R_ExecWithCleanup(body, &c, cleanup, &c);
  if (c.failed) {
    /* a C++ exception caught here is no failure of the script */
    Failure f = status_failure(c.status, c.message, true);
    if (c.status != TARN_E_MEMORY)
      f.kind = FailureKind::Internal;
    signal_failure(f);
  }
  if (c.interrupted)
    interrupt_now();
  return c.result;
}

void raise_interrupt()
{
  if (current)
    close_scope(current);
  interrupt_now();
}

/* ---- a worker whose master is gone ------------------------------------ */

/* A worker talks to its master over connected stream sockets, and a forked
 * one is the master's child.  A thread of its own (it never calls R or Lua)
 * watches both: when the master ends, the kernel closes its end of each
 * socket, or the worker gets a new parent; the thread then stops the
 * running computation as a Ctrl-C would. */
constexpr int MAX_WATCHED = 16;
constexpr int WATCH_MS = 250;
int watched[MAX_WATCHED];
int n_watched = 0;
pid_t first_parent = 0;
pthread_t main_thread;
bool watching = false;

void find_master_sockets()
{
  n_watched = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d)
    return;
  for (struct dirent *e; (e = readdir(d)) && n_watched < MAX_WATCHED;) {
    char *end;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (*end || end == e->d_name || fd == dirfd(d))
      continue;
    struct stat st;
    int type = 0;
    socklen_t len = sizeof type;
    struct sockaddr_storage peer;
    socklen_t plen = sizeof peer;
    if (fstat(static_cast<int>(fd), &st) == 0 && S_ISSOCK(st.st_mode) &&
        getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
        type == SOCK_STREAM &&
        getpeername(static_cast<int>(fd), reinterpret_cast<struct sockaddr *>(&peer), &plen) == 0)
      watched[n_watched++] = static_cast<int>(fd);
  }
  closedir(d);
}

bool master_gone(struct pollfd *p, int n)
{
  if (first_parent > 1 && getppid() != first_parent)
    return true;
  for (int i = 0; i < n; ++i)
    if (p[i].fd >= 0 && (p[i].revents & (POLLRDHUP | POLLHUP | POLLERR)))
      return true;
  return false;
}

void *watch_master(void *)
{
  struct pollfd p[MAX_WATCHED];
  for (int i = 0; i < n_watched; ++i)
    p[i] = {watched[i], POLLRDHUP, 0};
  for (;;) {
    if (poll(p, static_cast<nfds_t>(n_watched), WATCH_MS) < 0 && errno != EINTR)
      sleep(1);
    for (int i = 0; i < n_watched; ++i)
      if (p[i].revents & POLLNVAL)
        p[i].fd = -1; /* closed by R: no longer a connection to watch */
    if (master_gone(p, n_watched))
      break;
  }
  orphaned = 1;
  pthread_kill(main_thread, SIGINT);
  return nullptr;
}

void start_watch()
{
  if (watching)
    return;
  find_master_sockets();
  first_parent = getppid();
  main_thread = pthread_self();
  /* the thread takes no signal: a terminal's Ctrl-C is the main thread's */
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_t t;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    watching = pthread_create(&t, &attr, watch_master, nullptr) == 0;
    pthread_attr_destroy(&attr);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void interrupt_worker_mode()
{
  worker_mode = 1;
  last_look = -1;
  ensure_installed();
  start_watch();
}

void interrupt_shutdown()
{
  if (!installed)
    return;
  struct sigaction cur;
  if (sigaction(SIGINT, nullptr, &cur) == 0 && is_ours(cur))
    sigaction(SIGINT, &previous_int, nullptr);
  installed = false;
}

void interrupt_init()
{
  std::memset(&our_int, 0, sizeof our_int);
  sigemptyset(&our_int.sa_mask);
  our_int.sa_sigaction = on_interrupt;
  /* NODEFER: the escape leaves the handler by a jump */
  our_int.sa_flags = SA_SIGINFO | SA_RESTART | SA_NODEFER;

  Dl_info info;
  if (!dladdr(reinterpret_cast<void *>(&lua_pcall), &info) || !info.dli_fname)
    return;
  char wanted[4096];
  if (!realpath(info.dli_fname, wanted))
    return;
  n_lua_code = 0;
  scan_maps([&](unsigned long lo, unsigned long hi, const char *perms, const char *path) {
    if (perms[2] == 'x' && std::strcmp(path, wanted) == 0 && n_lua_code < 8)
      lua_code[n_lua_code++] = {lo, hi};
    return false;
  });
}
