/* The bracket [left, right] of a smoothing length being iterated towards
 * a neighbour count, 0 for a side not found yet. */
#ifndef PCX_HSML_BRACKET_H
#define PCX_HSML_BRACKET_H

#include <algorithm>
#include <cmath>

/* a bracket this narrow cannot be bisected further to any purpose */
inline bool hsml_bracket_closed(double left, double right)
{
  return left > 0 && right > 0 && right - left < 1.0e-3 * left;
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

#endif
