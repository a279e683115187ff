/* The entry points through which run control reaches the two long-range
 * meshes: their start-up, the placement of the high-resolution region with
 * its kernel, and the long-range force of a mesh step. */
#include <cstdio>

#include "allvars.h"
#include "proto.h"

namespace {

/* the isolated mesh still misses particles of the region after re-placing it */
constexpr int STOP_REGION_LEFT_TWICE = 68686;

}  // namespace

/* Plans and slab layouts of both meshes; the periodic mesh first, because
 * the isolated one needs its split scale. */
void long_range_init(void)
{
  pm_init_periodic();
  pm_init_nonperiodic();
}

/* A run resumed from restart files keeps the region stored in All; the
 * kernel lives in memory only and is built anew at every start. */
void long_range_init_regionsize(void)
{
  if(RestartFlag != 1)
    pm_init_regionsize();
  pm_setup_nonperiodic_kernel();
}

/* GravPM and PM_Potential of every local particle from both meshes.  When
 * particles of the region have left the isolated mesh since the last mesh
 * step, the region is placed anew around the current positions and the
 * isolated force repeated once. */
void long_range_force(void)
{
  for(int i = 0; i < NumPart; i++)
    {
      P[i].GravPM[0] = P[i].GravPM[1] = P[i].GravPM[2] = 0;
      P[i].PM_Potential = 0;
    }

  pmforce_periodic(0, nullptr);

  if(pmforce_nonperiodic(1))
    {
      pm_init_regionsize();
      pm_setup_nonperiodic_kernel();
      if(pmforce_nonperiodic(1))
        endrun(STOP_REGION_LEFT_TWICE);
    }
}
