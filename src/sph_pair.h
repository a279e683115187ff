/* What the SPH neighbour loops share: the separation of a pair in the
 * nearest periodic image and the cosmological factors of the pair terms. */
#ifndef PCX_SPH_PAIR_H
#define PCX_SPH_PAIR_H

#include <cmath>

#include "allvars.h"
#include "proto.h"

/* d wrapped into the nearest periodic image */
inline double sph_nearest_image(double d)
{
  if(d > boxHalf)
    d -= boxSize;
  if(d < -boxHalf)
    d += boxSize;
  return d;
}

/* The separation pos - P[j].Pos in the nearest image into dx, dy, dz;
 * returns its square. */
inline double sph_pair_separation(const MyDouble *pos, int j, double *dx, double *dy, double *dz)
{
  *dx = sph_nearest_image(pos[0] - P[j].Pos[0]);
  *dy = sph_nearest_image(pos[1] - P[j].Pos[1]);
  *dz = sph_nearest_image(pos[2] - P[j].Pos[2]);
  return *dx * *dx + *dy * *dy + *dz * *dz;
}

/* the factors of the current time, 1 without comoving integration */
inline void sph_time_factors(double *hubble_a, double *hubble_a2, double *fac_mu, double *fac_vsic_fix)
{
  if(All.ComovingIntegrationOn)
    {
      *hubble_a = hubble_function(All.Time);
      *hubble_a2 = All.Time * All.Time * *hubble_a;
      *fac_mu = pow(All.Time, 1.0) / All.Time;
      *fac_vsic_fix = *hubble_a * pow(All.Time, 2.0);
    }
  else
    *hubble_a = *hubble_a2 = *fac_mu = *fac_vsic_fix = 1;
}

#endif
