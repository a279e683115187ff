/* Particle sets, decomposition and tree build for the tree tests, on top of
 * the particle store of the decomposition tests. */
#ifndef PCX_TREE_SUPPORT_H
#define PCX_TREE_SUPPORT_H

#include <string>
#include <vector>

#include "domain_decomp_store.h"

enum class TreeSet { Random, Clustered, Coincident };

/* The arena, the decomposition settings, softenings that differ between
 * some types and equal between others, and a random table that is the same
 * on every task; once per process. */
void tree_test_environment(void);

/* tree_test_environment with the settings of the fixture's parameter file
 * read first (written into the scratch directory `name`), the units set and
 * the fixture's cooling tables loaded for expansion factor 0.5, so that gas
 * temperatures can be computed; once per process. */
void tree_test_environment_with_cooling(const std::string &name);

/* A particle set identical on every task: n particles uniform or clustered;
 * Coincident adds 1000 particles at one point (types mixed) to n uniform
 * ones.  Masses are multiples of 1/4, so sums of them are exact. */
std::vector<Proto> tree_particle_set(TreeSet kind, int n, unsigned seed);

/* Loads the set round-robin, with room for all of it on one task, gives gas
 * a smoothing length and velocity divergence that depend on the ID, and
 * decomposes the domain; the tree arrays are allocated afterwards. */
void tree_load_and_decompose(const std::vector<Proto> &all);

/* every task's particles in ID order: ID, mass, position */
struct GlobalParticle {
  MyIDType id;
  double mass;
  double pos[3];
};
std::vector<GlobalParticle> gather_particles(void);

/* the element type of a tree index */
inline bool tree_is_node(int no)
{
  return no >= All.MaxPart && no < All.MaxPart + MaxNodes;
}
inline bool tree_is_pseudo(int no)
{
  return no >= All.MaxPart + MaxNodes;
}

#endif
