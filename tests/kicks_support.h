/* Shared by the time-integration tests and their driver: settings of a
 * small run, a particle set that every task count splits the same way, and
 * the steps of the main loop that move the timeline from one
 * synchronisation point to the next. */
#ifndef PCX_KICKS_SUPPORT_H
#define PCX_KICKS_SUPPORT_H

#include "allvars.h"

/* Settings in the usual internal units (kpc/h, 1e10 Msun/h, km/s): a
 * comoving timeline from a = 0.1 to 1, or a plain one from t = 0 to 1. */
void kicks_test_settings(bool comoving);

/* Takes the particle arrays once per process (capacity per task). */
void kicks_test_storage(int capacity);

/* The initial state of global particle g of a set; every task count gives
 * particle g the same state, and task g % NTask holds it. */
struct initial_particle {
  MyIDType id;
  int type;
  double pos[3], vel[3], mass;
  double grav[3], pm[3], hydro[3]; /* constant accelerations */
  double entropy, dtentropy, density, hsml, maxsignalvel;
  double bh_mass, bh_mdot;
};
initial_particle kicks_initial_particle(int g, bool zero_force);

/* Fills this task's share of nglobal particles (gas block first), every
 * one at tick 0 in bin 0; every fourth particle has no force at all. */
void kicks_make_particles(int nglobal);

/* The start of a timeline: tick 0, every bin active, fresh bin lists and a
 * mesh step of length 0. */
void kicks_start_timeline(void);

/* Moves Ti_Current to the next synchronisation point, marks the active
 * bins, rebuilds the active chain and drifts the active particles, as the
 * main loop does between the two half kicks. */
void kicks_next_sync_point(void);

/* Whole steps (timesteps, first kick, next point, second kick) until the
 * timeline has reached ti_stop at a point where every particle and the mesh
 * step are synchronised; returns the number of steps. */
int kicks_evolve_until(integertime ti_stop);

#endif
