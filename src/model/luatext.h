/*
 * The one expander of the Lua templates of src/lua/ (embedded at build time
 * as the constants of lua_sources.h): "@NAME@", NAME in capitals, digits and
 * underscores, stands for the text given for it.  Anything else, a NAME
 * without a value included, is copied as it is, so a template that misses a
 * value does not compile as Lua (the core suite loads them all).
 */
#ifndef ROZUZ_MODEL_LUATEXT_H
#define ROZUZ_MODEL_LUATEXT_H

#include <initializer_list>
#include <string>
#include <utility>

namespace tarn_detail {

using lua_value = std::pair<const char *, std::string>;

std::string lua_fill(const char *text, std::initializer_list<lua_value> values = {});

/* "A[0], A[1], ..., A[n - 1]" for the generated code: the first n elements
 * of the array named `array`. */
std::string lua_elements(const char *array, int n);

} // namespace tarn_detail

#endif
