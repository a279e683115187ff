/* A particle store for the decomposition tests: generated particle sets that
 * are identical on every task, loaded into the particle arrays by an owner
 * rule, and fingerprints of what the arrays hold afterwards. */
#ifndef PCX_DOMAIN_DECOMP_STORE_H
#define PCX_DOMAIN_DECOMP_STORE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "allvars.h"

/* one particle of a generated set */
struct Proto {
  MyIDType id;
  int type;
  int grnr;
  int timebin;
  integertime ti_current;
  double pos[3];
  double vel[3];
  double mass;
  float cost[6];
};

/* What identifies a particle and everything that must travel with it: the
 * payload comes from its gas, star or black-hole record. */
struct Fingerprint {
  MyIDType id;
  int type;
  int grnr;
  int timebin;
  double mass;
  double pos[3];
  double vel[3];
  float cost[6];
  double payload[4];
};

bool operator==(const Fingerprint &a, const Fingerprint &b);

/* The arena and the settings every decomposition test needs; called once
 * per process. */
void setup_decomposition_environment(int maxmemsize_mb);

/* Gives the particle arrays these capacities (zeroed) and points the
 * globals at them; also the per-particle and per-task tables. */
void bind_capacities(int maxpart, int maxsph, int maxmet, int maxbh);

/* A clustered set: nspheres Plummer spheres plus a uniform background in
 * the box, types drawn with the given percentages of gas, stars and black
 * holes (the rest dark matter of types 1 to 3). */
std::vector<Proto> clustered_particles(uint64_t seed, int n, int nspheres, int gas_percent, int star_percent,
                                       int bh_percent);

/* Loads the particles that owner() gives to this task, gas first, and sets
 * the local counts and the totals in All.  Payloads are functions of the ID. */
void load_particles(const std::vector<Proto> &all, const std::function<int(size_t index, const Proto &)> &owner);

/* Writes particle i from q with its record: a gas record when i lies in the
 * gas block (N_gas already covers it), a star or black-hole record appended
 * behind the others. */
void put_particle(int i, const Proto &q);

/* the expected fingerprint of a particle that has not moved in time */
Fingerprint fingerprint_of(const Proto &p);

std::vector<Fingerprint> local_fingerprints(void);

/* every task's fingerprints, sorted by ID */
std::vector<Fingerprint> gather_fingerprints(const std::vector<Fingerprint> &local);

/* Empty when the layout rules hold: gas block, star and black-hole cross
 * indices, no exchange marks; otherwise a description of the first fault. */
std::string layout_fault(void);

/* the top leaf that holds a key, by descent through TopNodes */
int top_leaf_of_key(peanokey key);

/* a particle's key from its position and the key cube */
peanokey key_of_position(const double *pos);

/* Everything that describes the division (top-level tree, owners of the
 * leaves, pieces, key cube) as numbers. */
std::vector<long long> division_signature(void);

/* Runs f on task 0 with its standard output captured and returns the text
 * on every task (empty elsewhere); f runs on all tasks. */
std::string capture_task0_output(const std::function<void(void)> &f);

int count_lines_starting(const std::string &text, const std::string &prefix);

#endif
