# Script errors reach R with Lua's chunk name dropped from their front, and
# only from there: the line number after it stays, and a message raised
# outside the script (no chunk name) is kept whole.

luajit <- function() {
  probe <- model(lua_model(body = "function f(x) return jit and 1 or 0 end"))
  identical(model_f(probe, var = 0), c(x = 1))
}

test_that("script errors keep their whole text, and the line where there is one", {
  # R shows a runtime error as the text alone, without the binding's prefix
  runtime <- function(text) text
  at_load <- function(text)
    paste0("inconsistent state\nThe script raised an error while it ran ",
           "for the first time: ", text)
  jit <- luajit()
  cases <- list(
    # level 2 from f points at the caller of f, which is no script line
    list(body = 'function f(x) error("x must stay below one", 2) end',
         want = runtime("x must stay below one")),
    # level 2 from a helper points at the line in f that called it
    list(body = c('local function check(x) if x > 0 then error("x must stay below one", 2) end end',
                  "function f(x) check(x) return x end"),
         want = runtime("7: x must stay below one")),
    list(body = 'function f(x) error("raised without a position", 0) end',
         want = runtime("raised without a position")),
    list(body = "function f(x) return x + nothing end",
         want = runtime("6: attempt to perform arithmetic on global 'nothing' (a nil value)")),
    # f calls itself away: the next call is a call of nil, from outside the script
    list(body = "function f(x) f = nil return x end", calls = 2,
         want = runtime("attempt to call a nil value")),
    # Lua 5.1 bounds recursion through C functions with its own message;
    # LuaJIT runs off the C stack and the model is lost
    list(body = c('local function r(s) return (string.gsub(s, ".", r)) end',
                  'function f(x) return r("a") end'),
         want = if (jit) paste("the script overflowed the C",
                               "stack (a recursion too deep through C functions such as",
                               "string.gsub or coroutines); its Lua state is lost and the model",
                               "cannot be used any more: load it again")
                else runtime("C stack overflow")),
    list(load = 'error("the model needs a table of sizes", 0)',
         want = at_load("the model needs a table of sizes")),
    list(load = 'error("the model needs a table of sizes")',
         want = at_load("6: the model needs a table of sizes"))
  )
  for (case in cases) {
    if (!is.null(case$load)) {
      got <- error_message(model(lua_model(body = case$load)))
      label <- case$load
    } else {
      m <- model(lua_model(body = case$body))
      for (i in seq_len(if (is.null(case$calls)) 0L else case$calls - 1L)) model_f(m, var = 1)
      got <- error_message(model_f(m, var = 1))
      label <- paste(case$body, collapse = "\n")
    }
    expect_identical(got, case$want, label = label)
  }
})
