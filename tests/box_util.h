/* Periodic-box geometry, the softened pair potential and the SPH kernel
 * that the tests compute their reference values with, written here once and apart from
 * the program's own macros so that the tests check those.  Every routine
 * takes the box side L it works in: callers pass their fixture's box (a
 * constant such as 100 or 12.5) or All.BoxSize where the test sets it. */
#ifndef PCX_BOX_UTIL_H
#define PCX_BOX_UTIL_H

#include <algorithm>
#include <cmath>

/* x moved by whole boxes into [0, L). */
inline double periodic_wrap(double x, double L)
{
  while(x < 0)
    x += L;
  while(x >= L)
    x -= L;
  return x;
}

/* The difference d of two coordinates in the box, taken to its nearest
 * image: one box is added or taken away where |d| exceeds half the box
 * (so d must lie within one and a half boxes; a difference of exactly half
 * a box keeps its sign). */
inline double nearest_image(double d, double L)
{
  if(d > 0.5 * L)
    d -= L;
  else if(d < -0.5 * L)
    d += L;
  return d;
}

/* The same, for any d, by rounding d / L to the nearest whole number of
 * boxes: it differs from nearest_image in the sign at exactly half a box
 * (rounded away from zero) and in the last bit where d / L is inexact
 * near the half, so the callers that were written with it keep it. */
inline double nearest_image_by_rounding(double d, double L)
{
  return d - L * std::round(d / L);
}

/* The squared distance of a and b at the nearest image, axis by axis. */
inline double periodic_distance2(const double *a, const double *b, double L)
{
  double s = 0;
  for(int k = 0; k < 3; k++)
    {
      double d = nearest_image(a[k] - b[k], L);
      s += d * d;
    }
  return s;
}

/* The squared distance of a and b at the nearest of the 27 images of b
 * shifted by -L, 0 or L along each axis, found by trying them all. */
inline double nearest_of_27_images_distance2(const double *a, const double *b, double L)
{
  double best = 1e300;
  for(int ix = -1; ix <= 1; ix++)
    for(int iy = -1; iy <= 1; iy++)
      for(int iz = -1; iz <= 1; iz++)
        {
          const int shift[3] = {ix, iy, iz};
          double d2 = 0;
          for(int k = 0; k < 3; k++)
            {
              double d = a[k] - b[k] + shift[k] * L;
              d2 += d * d;
            }
          best = std::min(best, d2);
        }
  return best;
}

/* The potential of a unit mass at distance r for the spline softening of
 * support h, from the kernel's polynomial pieces in u = r / h (Newtonian
 * beyond h); callers pass h = 2.8 times their softening length. */
inline double spline_kernel_potential(double r, double h)
{
  if(r >= h)
    return -1.0 / r;
  double u = r / h, u2 = u * u;
  if(u < 0.5)
    return (16.0 / 3.0 * u2 - 48.0 / 5.0 * u2 * u2 + 32.0 / 5.0 * u2 * u2 * u - 14.0 / 5.0) / h;
  return (1.0 / (15.0 * u) + 32.0 / 3.0 * u2 - 16.0 * u2 * u + 48.0 / 5.0 * u2 * u2 - 32.0 / 15.0 * u2 * u2 * u -
          16.0 / 5.0) /
         h;
}

/* The Wendland C2 kernel 21 / (2 pi h^3) (1 - q)^4 (1 + 4 q) at q = r / h,
 * with its normalisation divided once by 2 pi h^3; callers keep r < h (the
 * polynomial is not cut off here). */
inline double wendland_kernel(double r, double h)
{
  double q = r / h;
  return 21 / (2 * M_PI * h * h * h) * std::pow(1 - q, 4) * (1 + 4 * q);
}

#endif
