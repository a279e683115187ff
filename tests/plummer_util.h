/* Drawing the particles of a Plummer sphere in equilibrium (G = 1), as the
 * subhalo-finder tests plant their haloes and satellites. */
#ifndef PCX_PLUMMER_UTIL_H
#define PCX_PLUMMER_UTIL_H

#include <cmath>
#include <random>

/* The offset dx from the centre and the velocity dv relative to the
 * sphere's bulk of one particle of a Plummer sphere of mass mtot and scale
 * radius a, drawn from rng: the radius from the cumulative mass (its
 * fraction kept within 0.001 and 0.991), the speed in units of the escape
 * speed by rejection from the distribution function, and two isotropic
 * directions.  The caller adds the centre (wrapping into its box) and the
 * bulk velocity. */
inline void plummer_draw(std::mt19937_64 &rng, double mtot, double a, double *dx, double *dv)
{
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  double x = 0.001 + 0.99 * uni(rng);
  double r = a / std::sqrt(std::pow(x, -2.0 / 3.0) - 1);
  double q, g;
  do
    {
      q = uni(rng);
      g = 0.1 * uni(rng);
    }
  while(g > q * q * std::pow(1 - q * q, 3.5));
  double v = q * std::sqrt(2 * mtot / std::sqrt(r * r + a * a));
  double dir[3], vdir[3];
  for(double *d : {dir, vdir})
    {
      double ct = 2 * uni(rng) - 1, phi = 2 * M_PI * uni(rng), st = std::sqrt(1 - ct * ct);
      d[0] = st * std::cos(phi);
      d[1] = st * std::sin(phi);
      d[2] = ct;
    }
  for(int k = 0; k < 3; k++)
    {
      dx[k] = r * dir[k];
      dv[k] = v * vdir[k];
    }
}

#endif
