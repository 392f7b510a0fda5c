#!/bin/sh
# Writes the C++ header $1 holding each Lua file named after it as a string
# constant of namespace tarn_lua named after the file (iterate_driver.lua:
# tarn_lua::iterate_driver), byte for byte.  Run by configure for the
# package and by the core suite's CMake build.
out=$1
shift
tmp="$out.tmp.$$"
{
  echo "/* Made by src/lua/embed.sh from the .lua files of src/lua: edit those. */"
  echo "#ifndef ROZUZ_LUA_SOURCES_H"
  echo "#define ROZUZ_LUA_SOURCES_H"
  echo "namespace tarn_lua {"
  for f in "$@"; do
    name=$(basename "$f" .lua | tr -c 'A-Za-z0-9_\n' '_')
    echo "inline constexpr char $name[] ="
    sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/^/    "/' -e 's/$/\\n"/' "$f"
    echo "    ;"
  done
  echo "} // namespace tarn_lua"
  echo "#endif"
} > "$tmp" && mv "$tmp" "$out"
