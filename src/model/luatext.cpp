#include "luatext.h"

#include <cstring>

namespace tarn_detail {

namespace {

bool name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

} // namespace

std::string lua_fill(const char *text, std::initializer_list<lua_value> values)
{
  std::string out;
  const char *c = text;
  while (*c) {
    const char *at = std::strchr(c, '@');
    if (!at) {
      out += c;
      break;
    }
    out.append(c, at);
    const char *end = at + 1;
    while (name_char(*end))
      ++end;
    const lua_value *hit = nullptr;
    if (*end == '@' && end > at + 1)
      for (const lua_value &v : values)
        if (std::strlen(v.first) == static_cast<size_t>(end - at - 1) &&
            std::strncmp(v.first, at + 1, end - at - 1) == 0)
          hit = &v;
    if (hit) {
      out += hit->second;
      c = end + 1;
    } else {
      out += '@';
      c = at + 1;
    }
  }
  return out;
}

std::string lua_elements(const char *array, int n)
{
  std::string out;
  for (int i = 0; i < n; ++i)
    out += (i ? ", " : "") + std::string(array) + "[" + std::to_string(i) + "]";
  return out;
}

} // namespace tarn_detail
