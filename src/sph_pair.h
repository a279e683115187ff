/* What the neighbour loops share: the separation of a pair in the nearest
 * periodic image, the kinematics of an SPH pair and the cosmological
 * factors of the pair terms. */
#ifndef PCX_SPH_PAIR_H
#define PCX_SPH_PAIR_H

#include <cmath>

#include "allvars.h"
#include "kernel.h"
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

/* the squared separation of two positions in the nearest image */
inline double nearest_distance2(const MyDouble *a, const MyDouble *b)
{
  double r2 = 0;
  for(int k = 0; k < 3; k++)
    {
      double d = sph_nearest_image(a[k] - b[k]);
      r2 += d * d;
    }
  return r2;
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

/* The kernel terms of a gather pair (density, viscosity and diffusion):
 * the target's kernel factors hinv, hinv3, hinv4 are set by the caller. */
struct kernel_density {
  double dx, dy, dz;
  double r;
  double dvx, dvy, dvz;
  double wk, dwk;
  double hinv, hinv3, hinv4;
  double mj_wk, mj_dwk_r;
};

/* Neighbour j of the target at pos with smoothing length h: fills k->dx,
 * dy, dz, k->r, the kernel k->wk, k->dwk and k->mj_wk = m_j W.  False when
 * j lies at h or beyond. */
inline bool sph_gather_weights(const MyDouble *pos, double h, int j, struct kernel_density *k)
{
  double r2 = sph_pair_separation(pos, j, &k->dx, &k->dy, &k->dz);
  if(r2 >= h * h)
    return false;
  k->r = sqrt(r2);
  kernel_main(k->r * k->hinv, k->hinv3, k->hinv4, &k->wk, &k->dwk, KERNEL_BOTH);
  k->mj_wk = P[j].Mass * k->wk;
  return true;
}

/* The geometry and kinematics of a pair of the symmetric searches (the
 * hydrodynamic force, the signal velocity): the target at pos with velocity
 * vel and smoothing length h_i, gas neighbour j.  Fills k->dx, dy, dz (the
 * separation in the nearest image), k->r, k->h_j, k->dvx, dvy, dvz (against
 * j's predicted velocity) and k->vdotr2, with the Hubble flow hubble_a2 r^2
 * between the pair in comoving integration.  False when the pair lies
 * outside both spheres or j is the target itself (a particle never acts on
 * itself). */
template <typename Kernel>
inline bool sph_pair_kinematics(const MyDouble *pos, const MyFloat *vel, double h_i, int j, double hubble_a2,
                                Kernel *k)
{
  double r2 = sph_pair_separation(pos, j, &k->dx, &k->dy, &k->dz);
  k->h_j = P[j].Hsml;
  if(!(r2 < h_i * h_i || r2 < k->h_j * k->h_j))
    return false;
  k->r = sqrt(r2);
  if(!(k->r > 0))
    return false;

  k->dvx = vel[0] - SphP[j].VelPred[0];
  k->dvy = vel[1] - SphP[j].VelPred[1];
  k->dvz = vel[2] - SphP[j].VelPred[2];
  k->vdotr2 = k->dx * k->dvx + k->dy * k->dvy + k->dz * k->dvz;
  if(All.ComovingIntegrationOn)
    k->vdotr2 += hubble_a2 * r2;
  return true;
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
