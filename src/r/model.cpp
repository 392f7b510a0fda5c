/* R entry points for model handles and model evaluation. */
#include <cmath>
#include <cstdint>
#include <cstring>

#include "handles.h"

namespace {

/* Clear first, so no later finalizer or free sees the model again. */
void release_model(SEXP handle, tarn_model *m)
{
  R_ClearExternalPtr(handle);
  tarn_model_free(m);
}

void finalize_model(SEXP handle)
{
  auto *m = static_cast<tarn_model *>(handle_address_or_null(handle, HandleKind::Model));
  if (m && !handle_is_borrowed(handle))
    release_model(handle, m);
}

SEXP new_model_handle(tarn_model *m) { return make_handle(m, HandleKind::Model, finalize_model, R_NilValue); }

struct Evaluation {
  tarn_model *model;
  const double *par;
  const double *var;
};

Evaluation read_evaluation(SEXP handle, SEXP par, SEXP var)
{
  tarn_model *m = model_from_handle(handle);
  const double *p = double_vector(par, m->par_len, "par", "parameter values");
  const double *v = double_vector(var, m->var_len, "var", "state values");
  return {m, p, v};
}

using VectorFn = tarn_status (*)(tarn_model *, const double *, const double *, double *);

SEXP evaluate(SEXP handle, SEXP par, SEXP var, VectorFn fn, bool matrix)
{
  Evaluation e = read_evaluation(handle, par, var);
  R_xlen_t n = e.model->var_len;
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, matrix ? n * n : n));
  tarn_status st = fn(e.model, e.par, e.var, REAL(out));
  Rf_unprotect(1);
  if (st != TARN_OK)
    raise_model_status(st, e.model->error_message);
  return out;
}

SEXP names_vector(char **names, int n)
{
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i)
    SET_STRING_ELT(out, i, Rf_mkChar(names[i]));
  return out;
}

/* ---- evaluation from R in one .Call -------------------------------------
 * model_f(), model_g() and model_jacobian() come here first with the model
 * object itself.  When everything is as it should be (a live handle, plain
 * finite double vectors named as the model's names or not at all) the
 * entry evaluates and names the result with the object's own names vector;
 * otherwise it returns NULL and the R code takes its longer way, which
 * reloads a restored model and gives every error.  A failed evaluation
 * returns its failure record, which the R code raises as its condition.  Names are compared as
 * R's cached strings, by address: an equal name in another encoding is
 * merely sent the longer way. */

SEXP cached_char(SEXP &slot, const char *text)
{
  if (!slot) {
    slot = Rf_mkChar(text);
    R_PreserveObject(slot);
  }
  return slot;
}

SEXP char_handle = nullptr, char_parameters = nullptr, char_variables = nullptr;
SEXP symbol_ptr = nullptr;

/* The element named `key`; `at` remembers where it was last time, as every
 * model object has the same layout. */
SEXP list_field(SEXP list, const SEXP *names, R_xlen_t n, SEXP key, R_xlen_t &at)
{
  if (at < n && names[at] == key)
    return VECTOR_ELT(list, at);
  for (R_xlen_t i = 0; i < n; ++i)
    if (names[i] == key) {
      at = i;
      return VECTOR_ELT(list, i);
    }
  return nullptr;
}

R_xlen_t at_handle = 0, at_parameters = 0, at_variables = 0;
SEXP char_class = nullptr;

bool is_model_object(SEXP object)
{
  if (TYPEOF(object) != VECSXP || !OBJECT(object))
    return false;
  SEXP cls = Rf_getAttrib(object, R_ClassSymbol);
  const SEXP want = cached_char(char_class, "rozuz_model");
  const R_xlen_t n = Rf_xlength(cls);
  const SEXP *c = STRING_PTR_RO(cls);
  for (R_xlen_t i = 0; i < n; ++i)
    if (c[i] == want)
      return true;
  /* an equal class name in another encoding */
  return Rf_inherits(object, "rozuz_model");
}

/* The values in the model's order, or null. */
const double *matched_values(SEXP x, SEXP names, int n, double *buffer)
{
  static const double none = 0;
  if (x == R_NilValue && n == 0)
    return &none;
  if (TYPEOF(x) != REALSXP || OBJECT(x) || Rf_xlength(x) != n)
    return nullptr;
  const double *v = REAL(x);
  SEXP key_vector = Rf_getAttrib(x, R_NamesSymbol);
  if (key_vector != R_NilValue) {
    const SEXP *keys = STRING_PTR_RO(key_vector);
    const SEXP *own = STRING_PTR_RO(names);
    int i = 0;
    while (i < n && keys[i] == own[i])
      ++i;
    if (i < n) {
      /* Another order: each of the model's (distinct) names found among
       * as many keys takes a key of its own, so this is a permutation. */
      for (i = 0; i < n; ++i) {
        const SEXP want = own[i];
        int j = 0;
        while (j < n && keys[j] != want)
          ++j;
        if (j == n)
          return nullptr;
        buffer[i] = v[j];
      }
      v = buffer;
    }
  }
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i]))
      return nullptr;
  return v;
}

double *scratch(int n, double *small, int small_size)
{
  if (n <= small_size)
    return small;
  return reinterpret_cast<double *>(R_alloc(static_cast<size_t>(n), sizeof(double)));
}

enum class Evaluate { F = 0, G = 1, Jf = 2, NumJf = 3 };

} // namespace

extern "C" {

SEXP rozuz_model_alloc(SEXP script)
{
  if (!Rf_isVectorAtomic(script) || Rf_xlength(script) < 1)
    Rf_error("'script' must be a character string holding a model script");
  SEXP text = Rf_protect(Rf_coerceVector(script, STRSXP));
  SEXP first = STRING_ELT(text, 0);
  if (first == NA_STRING) {
    Rf_unprotect(1);
    Rf_error("'script' must not be NA");
  }
  const char *buffer = R_CHAR(first);
  size_t len = std::strlen(buffer);
  /* The handle exists before the model, so no R allocation can fail while
   * a loaded model is held only by this frame. */
  SEXP handle = Rf_protect(new_model_handle(nullptr));
  if (len > static_cast<size_t>(INT32_MAX)) {
    Rf_unprotect(2);
    Rf_error("'script' is too long (%zu bytes)", len);
  }
  tarn_model *m = nullptr;
  char message[TARN_ERROR_MESSAGE_SIZE] = "";
  tarn_status st = tarn_model_load(buffer, static_cast<int>(len), &m, message, sizeof message);
  if (st == TARN_OK) {
    R_SetExternalPtrAddr(handle, m);
    Rf_unprotect(2);
    return handle;
  }
  if (st == TARN_E_LUA_SYNTAX && m)
    std::memcpy(message, m->error_message, TARN_ERROR_MESSAGE_SIZE);
  tarn_model_free(m);
  Rf_unprotect(2);
  if (st == TARN_E_LUA_SYNTAX)
    raise_model_status(st, message);
  /* the status line as always, then what the script did wrong */
  if (message[0])
    raise_status(st, message);
  raise_status(st);
}

SEXP rozuz_model_free(SEXP handle)
{
  /* A second explicit free is harmless. */
  if (is_released_handle(handle, HandleKind::Model))
    return R_NilValue;
  tarn_model *m = model_from_handle(handle);
  if (handle_is_borrowed(handle))
    Rf_error("'model' is borrowed from another object and is released with it");
  release_model(handle, m);
  return R_NilValue;
}

SEXP rozuz_model_clone(SEXP handle)
{
  tarn_model *m = model_from_handle(handle);
  SEXP out = Rf_protect(new_model_handle(nullptr));
  tarn_model *copy = nullptr;
  const tarn_status st = tarn_model_copy(m, &copy);
  Rf_unprotect(1);
  if (st != TARN_OK)
    raise_model_status(st, m->error_message);
  R_SetExternalPtrAddr(out, copy);
  return out;
}

SEXP rozuz_model_getInfos(SEXP handle)
{
  tarn_model *m = model_from_handle(handle);
  SEXP infos = Rf_protect(Rf_allocVector(VECSXP, 5));
  SEXP strings = Rf_protect(Rf_allocVector(STRSXP, 3));
  SEXP flags = Rf_protect(Rf_allocVector(INTSXP, 2));
  SEXP sizes = Rf_protect(Rf_allocVector(INTSXP, 2));
  SEXP pars = names_vector(m->par_names, m->par_len);
  SEXP vars = names_vector(m->var_names, m->var_len);
  SET_STRING_ELT(strings, 0, Rf_mkChar(m->name));
  SET_STRING_ELT(strings, 1, Rf_mkChar(m->desc));
  SET_STRING_ELT(strings, 2, Rf_mkChar(m->type));
  INTEGER(flags)[0] = m->has_g;
  INTEGER(flags)[1] = m->has_Jf;
  INTEGER(sizes)[0] = m->par_len;
  INTEGER(sizes)[1] = m->var_len;
  SET_VECTOR_ELT(infos, 0, strings);
  SET_VECTOR_ELT(infos, 1, flags);
  SET_VECTOR_ELT(infos, 2, sizes);
  SET_VECTOR_ELT(infos, 3, pars);
  SET_VECTOR_ELT(infos, 4, vars);
  Rf_unprotect(6);
  return infos;
}

SEXP rozuz_model_f(SEXP handle, SEXP par, SEXP var) { return evaluate(handle, par, var, tarn_model_f, false); }
SEXP rozuz_model_g(SEXP handle, SEXP par, SEXP var) { return evaluate(handle, par, var, tarn_model_g, false); }
SEXP rozuz_model_Jf(SEXP handle, SEXP par, SEXP var) { return evaluate(handle, par, var, tarn_model_Jf, true); }
SEXP rozuz_model_Jg(SEXP handle, SEXP par, SEXP var) { return evaluate(handle, par, var, tarn_model_Jg, true); }

SEXP rozuz_model_NumJf(SEXP handle, SEXP par, SEXP var)
{
  Evaluation e = read_evaluation(handle, par, var);
  R_xlen_t n = e.model->var_len;
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, n * n));
  double *work = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(3 * n > 0 ? 3 * n : 1), sizeof(double)));
  tarn_status st = tarn_model_NumJf(e.model, e.par, e.var, REAL(out), work, work + n, work + 2 * n);
  Rf_unprotect(1);
  if (st != TARN_OK)
    raise_model_status(st, e.model->error_message);
  return out;
}

SEXP rozuz_model_setGslRngSeed(SEXP handle, SEXP seed)
{
  tarn_model *m = model_from_handle(handle);
  int s = int_scalar(seed, "seed");
  tarn_status st = tarn_model_setGslRngSeed(m, s);
  if (st != TARN_OK)
    raise_model_status(st, m->error_message);
  return R_NilValue;
}

SEXP rozuz_model_evaluate(SEXP object, SEXP par, SEXP var, SEXP what)
{
  if (!is_model_object(object))
    return R_NilValue;
  SEXP field_vector = Rf_getAttrib(object, R_NamesSymbol);
  if (TYPEOF(field_vector) != STRSXP || Rf_xlength(field_vector) != Rf_xlength(object))
    return R_NilValue;
  const SEXP *fields = STRING_PTR_RO(field_vector);
  const R_xlen_t nf = Rf_xlength(object);
  SEXP env = list_field(object, fields, nf, cached_char(char_handle, "handle"), at_handle);
  SEXP par_names = list_field(object, fields, nf, cached_char(char_parameters, "parameters"), at_parameters);
  SEXP var_names = list_field(object, fields, nf, cached_char(char_variables, "variables"), at_variables);
  if (!env || TYPEOF(env) != ENVSXP || !par_names || TYPEOF(par_names) != STRSXP || !var_names ||
      TYPEOF(var_names) != STRSXP)
    return R_NilValue;
  if (!symbol_ptr)
    symbol_ptr = Rf_install("ptr");
  SEXP handle = Rf_findVarInFrame(env, symbol_ptr);
  auto *m = static_cast<tarn_model *>(handle_address_or_null(handle, HandleKind::Model));
  const int n = m ? m->var_len : 0;
  if (!m || n == 0 || Rf_xlength(par_names) != m->par_len || Rf_xlength(var_names) != n)
    return R_NilValue;

  if (TYPEOF(what) != INTSXP || Rf_xlength(what) != 1 || INTEGER(what)[0] < 0 ||
      INTEGER(what)[0] > 3)
    return R_NilValue;
  const Evaluate kind = static_cast<Evaluate>(INTEGER(what)[0]);
  if (kind == Evaluate::G && !m->has_g)
    return R_NilValue;
  if (kind == Evaluate::Jf && !m->has_Jf)
    return R_NilValue;

  double par_small[8], var_small[8];
  const double *p = matched_values(par, par_names, m->par_len,
                                   scratch(m->par_len, par_small, 8));
  const double *v = p ? matched_values(var, var_names, n, scratch(n, var_small, 8)) : nullptr;
  if (!v)
    return R_NilValue;

  if (kind == Evaluate::F || kind == Evaluate::G) {
    SEXP out = Rf_protect(Rf_allocVector(REALSXP, n));
    const tarn_status st = (kind == Evaluate::F ? tarn_model_f : tarn_model_g)(m, p, v, REAL(out));
    if (st != TARN_OK) {
      Rf_unprotect(1);
      return model_status_record(st, m->error_message);
    }
    Rf_setAttrib(out, R_NamesSymbol, var_names);
    Rf_unprotect(1);
    return out;
  }

  /* the core gives the Jacobian row by row; R's matrix is column-major */
  const R_xlen_t nn = static_cast<R_xlen_t>(n) * n;
  double *rows = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(kind == Evaluate::NumJf ? nn + 3 * n : nn), sizeof(double)));
  const tarn_status st = kind == Evaluate::Jf
                             ? tarn_model_Jf(m, p, v, rows)
                             : tarn_model_NumJf(m, p, v, rows, rows + nn, rows + nn + n, rows + nn + 2 * n);
  if (st != TARN_OK)
    return model_status_record(st, m->error_message);
  SEXP out = Rf_protect(Rf_allocMatrix(REALSXP, n, n));
  double *col = REAL(out);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      col[r + static_cast<R_xlen_t>(c) * n] = rows[static_cast<R_xlen_t>(r) * n + c];
  SEXP dimnames = Rf_protect(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(dimnames, 0, var_names);
  SET_VECTOR_ELT(dimnames, 1, var_names);
  Rf_setAttrib(out, R_DimNamesSymbol, dimnames);
  Rf_unprotect(2);
  return out;
}

/* The Jacobian by dual numbers; a refusal is an error with its reason. */
SEXP rozuz_model_AutoJf(SEXP handle, SEXP par, SEXP var)
{
  Evaluation e = read_evaluation(handle, par, var);
  R_xlen_t n = e.model->var_len;
  SEXP out = Rf_protect(Rf_allocVector(REALSXP, n * n));
  double *f_base = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(double)));
  tarn_status st = tarn_model_AutoJf(e.model, e.par, e.var, REAL(out), f_base);
  Rf_unprotect(1);
  if (st != TARN_OK)
    raise_model_status(st, e.model->error_message);
  return out;
}

/* list(c(automatic, numeric) counts since the last reset, why the automatic
 * Jacobian was refused or "", the Jacobian the model takes by default:
 * "script", "auto" or "numeric"). */
SEXP rozuz_model_jacobianUsage(SEXP handle, SEXP reset)
{
  tarn_model *m = model_from_handle(handle);
  const int again = int_scalar(reset, "reset");
  int64_t counts[2] = {0, 0};
  char why[TARN_ERROR_MESSAGE_SIZE] = "";
  const tarn_status st = tarn_model_jacobian_usage(m, counts, why, sizeof why, again);
  if (st != TARN_OK)
    raise_model_status(st, m->error_message);
  const int method = tarn_model_jacobian_method(m);
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 3));
  SEXP n = Rf_allocVector(REALSXP, 2);
  SET_VECTOR_ELT(out, 0, n);
  REAL(n)[0] = static_cast<double>(counts[0]);
  REAL(n)[1] = static_cast<double>(counts[1]);
  SET_VECTOR_ELT(out, 1, Rf_mkString(why));
  SET_VECTOR_ELT(out, 2, Rf_mkString(method == TARN_JACOBIAN_SCRIPT ? "script"
                                     : method == TARN_JACOBIAN_AUTO ? "auto"
                                                                    : "numeric"));
  Rf_unprotect(1);
  return out;
}

} // extern "C"
