/* Shared by the time-integration tests and their driver: settings of a
 * small run, a particle set that every task count splits the same way, and
 * the steps of the main loop that move the timeline from one
 * synchronisation point to the next. */
#ifndef PCX_KICKS_SUPPORT_H
#define PCX_KICKS_SUPPORT_H

#include <vector>

#include "allvars.h"

/* Settings in the usual internal units (kpc/h, 1e10 Msun/h, km/s): a
 * comoving timeline from a = 0.1 to 1, or a plain one from t = 0 to 1. */
void kicks_test_settings(bool comoving);

/* Takes the particle arrays once per process (capacity per task). */
void kicks_test_storage(int capacity);

/* The initial state of global particle g of a set; every task count gives
 * particle g the same state.  The gas (g % 6 == 0) comes in pairs, g and
 * g + 6 for g % 12 == 0, each inside the other's smoothing length and far
 * from all other gas: without expansion the two of a pair share their
 * criteria, so that the timestep limiter leaves them alone; in an expanding
 * background the second is a quiet neighbour with weak forces and slow
 * signals, whose long step the limiter must cut.  Sets of up to 2592. */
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
 * one at tick 0 in bin 0; every fourth particle has no force at all.  Then
 * decomposes the domain and builds the tree, as a run has them before its
 * first step: particle g need not stay on task g % NTask. */
void kicks_make_particles(int nglobal);

/* A new domain decomposition (which drifts every particle to Ti_Current and
 * makes the bin lists and the active chain anew) and the tree on it.  The
 * new nodes move with the particles' velocities and the build clears the
 * momentum dp still pending on the particles; it is booked as handed over
 * first. */
void kicks_decompose_and_build_tree(void);

/* Per global particle index (ID = 1000 + 3 g), summed over all tasks: the
 * momentum of the kicks that was handed to a tree since the set was made.
 * With P[].dp, what is still pending, it is the whole change of momentum. */
std::vector<double> kicks_handed_dp(int nglobal);

/* The start of a timeline: tick 0, every bin active, fresh bin lists and a
 * mesh step of length 0. */
void kicks_start_timeline(void);

/* Moves Ti_Current to the next synchronisation point, marks the active
 * bins, rebuilds the active chain and drifts the active particles, as the
 * main loop does between the two half kicks; then, also as there, a new
 * decomposition and tree when more than TreeDomainUpdateFrequency of the
 * particles are active, and otherwise force_update_tree, so that the next
 * step's neighbour searches see the particles where they are. */
void kicks_next_sync_point(void);

/* find_timesteps; returns the number of gas particles, over all tasks,
 * whose step the limiter restarted early in this call and that had no such
 * mark before. */
long long kicks_find_timesteps(void);

/* After the second half kick: the limiter's mark of the active gas belongs
 * to the step that has ended, and the galaxy-formation step clears it. */
void kicks_clear_limiter_marks(void);

/* Whole steps (timesteps, first kick, next point, second kick) until the
 * timeline has reached ti_stop at a point where every particle and the mesh
 * step are synchronised; returns the number of steps, and in *woken (when
 * given) the sum of what kicks_find_timesteps returned. */
int kicks_evolve_until(integertime ti_stop, long long *woken = nullptr);

#endif
