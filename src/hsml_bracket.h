/* The iteration of a smoothing length towards a neighbour count, shared by
 * the density passes of gas, stars and black holes and by the finder's
 * densities.  Per particle the caller keeps a bracket [left, right] (0 for a
 * side not found yet): the largest h known to hold too few neighbours and
 * the smallest known to hold too many.  After each walk with h the caller
 * says whether the count is on target and, if not, on which side; the
 * iteration narrows the bracket and picks the next h. */
#ifndef PCX_HSML_BRACKET_H
#define PCX_HSML_BRACKET_H

#include <algorithm>
#include <cmath>

/* the fixed factor of a step while one side of the bracket is unknown */
constexpr double HSML_STEP = 1.26;
/* 1/1.26, rounded: the smallest Newton factor taken on the way down */
constexpr double HSML_STEP_INV = 0.7936507936507936;

/* from this iteration on every particle still iterating is reported */
constexpr int HSML_REPORT_ITER = 140;

/* What differs between the passes, besides the target count. */
struct hsml_rule {
  /* a bracket narrower than width * left is closed: bisecting it further
   * serves no purpose */
  double width;
  /* ... and so is one exactly that wide */
  bool closed_at_width;
  /* near the target, a Newton step on the count for the first iterations,
   * then doubling or halving (the SPH passes); otherwise the fixed factor */
  bool newton;
  /* a fixed step down multiplies by HSML_STEP_INV instead of dividing by
   * HSML_STEP (the two differ in the last bit) */
  bool step_down_by_inverse;
  /* the smallest h allowed, 0 for none */
  double h_min;
  /* a left side beyond this closes the bracket there (the black holes'
   * accretion radius), HUGE_VAL for none */
  double h_cap;
};

/* The SPH passes: bracket closed below 1e-3, Newton steps, h at least
 * h_min. */
inline hsml_rule hsml_rule_sph(double h_min, double h_cap = HUGE_VAL, bool step_down_by_inverse = false)
{
  return hsml_rule{1.0e-3, false, true, step_down_by_inverse, h_min, h_cap};
}

/* The finder's densities: fixed steps, no limits. */
inline hsml_rule hsml_rule_finder(double width)
{
  return hsml_rule{width, true, false, false, 0, HUGE_VAL};
}

inline bool hsml_bracket_closed(const hsml_rule &rule, double left, double right)
{
  if(!(left > 0 && right > 0))
    return false;
  return rule.closed_at_width ? right - left <= rule.width * left : right - left < rule.width * left;
}

/* h gave too few neighbours (a lower bound) or too many (an upper bound) */
inline void hsml_bracket_narrow(double *left, double *right, double h, bool too_few)
{
  if(too_few)
    *left = std::max(*left, h);
  else if(*right == 0)
    *right = h;
  else
    *right = std::min(*right, h);
}

/* the middle of a closed bracket in volume */
inline double hsml_bracket_bisect(double left, double right)
{
  return cbrt(0.5 * (left * left * left + right * right * right));
}

/* One particle's count after a walk with *h.
 *   on_target  the caller's test that the count needs no further step
 *   too_few    the count lies below the target (else above)
 *   n, ndes    the count and its target, for the Newton step
 *   dhsml      the density's logarithmic derivative factor of the Newton
 *              step (1 where the pass has none)
 *   iter       the pass's iteration number
 *   report(left, right)  prints the particle, called from HSML_REPORT_ITER
 *              on, after the bracket is narrowed
 *   lost()     called when h bounds neither side (no bracket at all); a
 *              pass that stops there does not return, the others go on
 *              stepping up
 * Returns 0 when the particle is done (on target or bracket closed), 1
 * with the next smoothing length in *h when it must be walked again. */
template <typename Report, typename Lost>
int hsml_iterate(const hsml_rule &rule, bool on_target, bool too_few, double n, double ndes, double dhsml, int iter,
                 double *left, double *right, double *h, Report report, Lost lost)
{
  if(on_target || hsml_bracket_closed(rule, *left, *right))
    return 0;

  hsml_bracket_narrow(left, right, *h, too_few);

  if(iter >= HSML_REPORT_ITER)
    report(*left, *right);

  if(*left == 0 && *right == 0)
    lost();

  double hnew = *h;
  if(*left > 0 && *right > 0)
    hnew = hsml_bracket_bisect(*left, *right);
  else if(!rule.newton)
    {
      if(*right == 0)
        hnew *= HSML_STEP;
      else
        hnew /= HSML_STEP;
    }
  else
    {
      bool near = fabs(n - ndes) < 0.5 * ndes;
      double fac = 1 - (n - ndes) / (3 * n) * dhsml;
      if(*right == 0) /* too few neighbours so far */
        {
          if(!near)
            hnew *= HSML_STEP;
          else if(iter > 3)
            hnew *= 2;
          else
            hnew *= fac < HSML_STEP ? fac : HSML_STEP;
        }
      else /* too many neighbours so far */
        {
          if(near && iter > 3)
            hnew *= 0.5;
          else if(near && fac > HSML_STEP_INV)
            hnew *= fac;
          else if(rule.step_down_by_inverse)
            hnew *= HSML_STEP_INV;
          else
            hnew /= HSML_STEP;
        }
    }

  if(hnew < rule.h_min)
    hnew = rule.h_min;

  if(*left > rule.h_cap)
    *left = *right = hnew = rule.h_cap;

  *h = hnew;
  return 1;
}

#endif
