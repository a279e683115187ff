/* Known particles for the output tests.  Every stored field of particle g
 * (its global number) is a simple function of g that tests/io_write_readback.py
 * recomputes on its own, so a file can be checked value by value whatever
 * the number of tasks and files that wrote it. */
#ifndef PCX_IO_WRITE_PARTICLES_H
#define PCX_IO_WRITE_PARTICLES_H

#include <string>
#include <vector>

#include "allvars.h"

/* the fixed point of the timeline of the known particles */
constexpr integertime KNOWN_TI_CURRENT = 3 << 26;
constexpr integertime KNOWN_PM_BEGSTEP = KNOWN_TI_CURRENT - 3000;
constexpr integertime KNOWN_PM_ENDSTEP = KNOWN_TI_CURRENT + 1000;
constexpr integertime KNOWN_TI_CURRENT_PLAIN = 1 << 28; /* Time 2 for TimeBegin 1.5, TimeMax 2.5 */
constexpr int KNOWN_TOTNGROUPS = 3;

double known_value(long long g, int j);
int known_type(long long g);
int known_task(long long g, int ntask);
MyIDType known_id(long long g);

/* Reads the parameter file and sets up arena, units and element names:
 * once per process. */
void known_startup(const std::string &paramfile);

/* Fills P, SphP, MetP and BHP of this task with its share of ntotal known
 * particles (allocating the arrays on the first call).  Particle g is dead
 * (zero mass) when dead_every > 0 and g % dead_every == 3.  Accelerations
 * are left 0 in comoving runs, whose kick factors come from integrals. */
void make_known_particles(long long ntotal, int dead_every);

/* Current time, timeline and mesh step of the known particles. */
void set_known_timeline(void);

/* Raw copies of the particle arrays, for byte comparisons. */
struct particle_arrays_copy {
  std::vector<char> p, sph, met, bh;
  int numpart, ngas, nstars, nbhs;
};
particle_arrays_copy copy_particle_arrays(void);
bool same_particle_arrays(const particle_arrays_copy &a, const particle_arrays_copy &b);

#endif
