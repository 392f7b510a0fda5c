/*
 * The Lua side of the automatic Jacobian: dual numbers for a fixed number of
 * variables, the derivative-aware math library, the script's chunk run again
 * in an environment of its own that sees that library, and the driver that
 * seeds the variables, calls that environment's f and stores the values and
 * partial derivatives it returns.  Internal to autodiff.cpp.
 *
 * The Lua is src/lua/autodiff_kit.lua.  The operations are written once
 * there, as a template: $v(a) is the value of dual a, $d(a) its partial
 * derivative number #, @(...) the comma list of an
 * expression over every partial, @[...] the statements over every partial,
 * @+(...) the sum over every partial, $pick(a)(b) the expression a or,
 * where it is not a number, b, $bad(c) the test that the coefficients c
 * call for the careful rules (false in the usual world), $new{...} a new
 * dual from its value and partials, $isd(x) the test for a dual.  The kit
 * expands it for one of two representations: a flat table
 * {value, d1, ..., dn} with a shared metatable (Lua 5.1), or an FFI struct
 * of n + 1 doubles with a metatype (LuaJIT), whose comparison metamethods
 * also run when the other operand is a plain number.
 */
#ifndef ROZUZ_MODEL_AUTODIFF_KIT_H
#define ROZUZ_MODEL_AUTODIFF_KIT_H

#include "lua_sources.h"

namespace tarn_detail {

/* Arguments: number of variables, number of parameters, the script's chunk
 * compiled again, the globals table, the library's own type, select and
 * error, the ffi module or nil, the address the driver of a small model
 * writes to, the largest such model.  Returns the usual driver, the careful
 * one (exact zeros where a slope is infinite, see the template) and the
 * table they write: values in 1 .. n, then the n x n partials row by row.
 * A driver returns nothing when it succeeds, or the reason it could not
 * follow the script. */
inline constexpr const auto &AUTODIFF_KIT = tarn_lua::autodiff_kit;

} // namespace tarn_detail

#endif
