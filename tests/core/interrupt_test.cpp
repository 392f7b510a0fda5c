/* Interrupt requests: flags, the hook on a running script, the escape from
 * loops that call no hook, and the model afterwards. */
#include <csignal>
#include <cstring>
#include <string>

#include <sys/time.h>

#include "support.h"

/* A call abandoned by tarn_interrupt_escape() leaves its Lua state behind,
 * unreclaimed by design; the leak checker is told so. */
#if defined(__SANITIZE_ADDRESS__)
#define ROZUZ_HAS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROZUZ_HAS_LSAN 1
#endif
#endif
#ifdef ROZUZ_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#define STATES_MAY_BE_ABANDONED __lsan::ScopedDisabler abandoned_states_are_kept
#else
#define STATES_MAY_BE_ABANDONED
#endif

using rozuz_test::Model;
using rozuz_test::load_ok;
using rozuz_test::with_info;

namespace {

const char *const HALVE = "parameters = {} variables = {'x'}\n"
                          "calls = 0\n"
                          "function f(x) calls = calls + 1 return x / 2 end\n";

TEST(Interrupt, RequestFlagsEveryModelUntilTheCallEnds)
{
  Model a = load_ok(with_info(HALVE)), b = load_ok(with_info(HALVE));
  ASSERT_TRUE(a && b);
  const double x = 3;
  double out = 0;
  tarn_interrupt_begin();
  tarn_interrupt_request();
  EXPECT_EQ(a->interrupt, 1);
  EXPECT_EQ(b->interrupt, 1);
  // nothing more runs in Lua: evaluations and loads fail at once
  EXPECT_EQ(tarn_model_f(a.get(), nullptr, &x, &out), TARN_E_INTERRUPTED);
  EXPECT_STREQ(a->error_message, "interrupted");
  tarn_model *c = nullptr;
  const std::string script = with_info(HALVE);
  EXPECT_EQ(tarn_model_alloc(script.data(), static_cast<int>(script.size()), &c), TARN_E_INTERRUPTED);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(tarn_interrupt_end(), 1);
  EXPECT_EQ(a->interrupt, 0);
  EXPECT_EQ(b->interrupt, 0);
  ASSERT_EQ(tarn_model_f(a.get(), nullptr, &x, &out), TARN_OK);
  EXPECT_EQ(out, 1.5);
  // a call without a request reports none
  tarn_interrupt_begin();
  EXPECT_EQ(tarn_interrupt_end(), 0);
}

volatile std::sig_atomic_t ticks = 0;

/* The first tick asks to stop; later ones abandon a call that is still
 * running (a loop compiled by LuaJIT never calls the hook). */
void on_tick(int)
{
  if (++ticks == 1)
    tarn_interrupt_request();
  else if (ticks >= 4)
    tarn_interrupt_escape();
}

struct Ticker {
  struct sigaction old_action;
  explicit Ticker()
  {
    ticks = 0;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_tick;
    sa.sa_flags = SA_NODEFER;
    sigaction(SIGALRM, &sa, &old_action);
    struct itimerval t = {{0, 50000}, {0, 50000}};
    setitimer(ITIMER_REAL, &t, nullptr);
  }
  ~Ticker()
  {
    struct itimerval t = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &t, nullptr);
    sigaction(SIGALRM, &old_action, nullptr);
  }
};

TEST(Interrupt, ScriptLoopIsStoppedAndTheModelComputesAfterwards)
{
  const char *const loops[] = {
    "while true do end",
    // errors caught by the script do not keep it going
    "while true do pcall(function() while true do end end) end",
    "local co = coroutine.wrap(function() while true do end end) co()",
  };
  STATES_MAY_BE_ABANDONED;
  for (const char *loop : loops) {
    SCOPED_TRACE(loop);
    Model m = load_ok(with_info(std::string("parameters = {} variables = {'x'}\n"
                                            "function f(x) if x > 0 then ") +
                                loop + " end return x / 2 end\n"));
    ASSERT_TRUE(m);
    const double x = 1, y = -3;
    double out = 0;
    tarn_status st;
    tarn_interrupt_begin();
    {
      Ticker ticker;
      st = tarn_model_f(m.get(), nullptr, &x, &out);
    }
    EXPECT_EQ(tarn_interrupt_end(), 1);
    EXPECT_EQ(st, TARN_E_INTERRUPTED);
    EXPECT_STREQ(m->error_message, "interrupted");
    ASSERT_EQ(tarn_model_f(m.get(), nullptr, &y, &out), TARN_OK);
    EXPECT_EQ(out, -1.5);
  }
}

TEST(Interrupt, LoopInTheMainChunkStopsTheLoad)
{
  STATES_MAY_BE_ABANDONED;
  const std::string script = with_info("parameters = {} variables = {'x'}\n"
                                       "while true do end\n");
  tarn_model *m = nullptr;
  tarn_status st;
  tarn_interrupt_begin();
  {
    Ticker ticker;
    st = tarn_model_alloc(script.data(), static_cast<int>(script.size()), &m);
  }
  tarn_interrupt_end();
  EXPECT_EQ(st, TARN_E_INTERRUPTED);
  EXPECT_EQ(m, nullptr);
}

} // namespace
