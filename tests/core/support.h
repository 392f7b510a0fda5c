/* Shared helpers of the core tests: owning model handles and script text. */
#ifndef ROZUZ_TESTS_CORE_SUPPORT_H
#define ROZUZ_TESTS_CORE_SUPPORT_H

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "rozuz.h"

namespace rozuz_test {

struct ModelFree {
  void operator()(tarn_model *m) const { tarn_model_free(m); }
};
using Model = std::unique_ptr<tarn_model, ModelFree>;

/* Whatever tarn_model_alloc hands back, owned; its status in *st. */
inline Model load(const std::string &script, tarn_status *st)
{
  tarn_model *m = nullptr;
  *st = tarn_model_alloc(script.data(), static_cast<int>(script.size()), &m);
  return Model(m);
}

/* A model that must load; null (with a recorded failure) when it does not. */
inline Model load_ok(const std::string &script)
{
  tarn_status st = TARN_OK;
  Model m = load(script, &st);
  if (st != TARN_OK) {
    ADD_FAILURE() << "load failed with status " << st << ": "
                  << (m ? m->error_message : "(no model)") << "\n--- script ---\n" << script;
    return nullptr;
  }
  return m;
}

/* The three descriptive globals every model needs, ahead of body. */
inline std::string with_info(const std::string &body)
{
  return "name = 'test'\ndescription = 'a test model'\ntype = 'D'\n" + body;
}

inline std::vector<std::string> names(char **array, int32_t count)
{
  return std::vector<std::string>(array, array + count);
}

inline int stack_height(const tarn_model *m) { return lua_gettop(m->L); }

} // namespace rozuz_test

#endif
