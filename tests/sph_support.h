/* Gas sets for the SPH tests: lattices and clustered sets loaded and
 * decomposed over the tasks, the tree built and every particle active; a
 * gather of the gas state, and brute-force kernel sums over all pairs. */
#ifndef PCX_SPH_SUPPORT_H
#define PCX_SPH_SUPPORT_H

#include <functional>
#include <vector>

#include "tree_support.h"

/* tree_test_environment plus the SPH settings the tests share:
 * 48 +- 1 neighbours, a small minimum smoothing length, no comoving
 * integration, 16 MB of export buffer. */
void sph_test_environment(void);

/* n^3 gas particles of mass `mass` on a cubic lattice filling the box,
 * offset by `shift` spacings, IDs from id0 on. */
std::vector<Proto> sph_lattice(int n, double mass, double shift = 0.25, MyIDType id0 = 1);

/* Loads the set (gas first), decomposes it, sets every gas particle up with
 * init(i) (which may set VelPred, Entropy, Hsml and so on from ID and
 * position; EntropyPred and EntropyVarPred follow Entropy afterwards unless
 * it sets them), builds the tree, brings the tree's hmax up to date and
 * makes every particle active in the current step. */
void sph_load(const std::vector<Proto> &all, const std::function<void(int i)> &init);

/* the chain of every local particle */
void sph_all_active(void);

/* the gas state of every task, by ID */
struct GasState {
  MyIDType id;
  int task;
  int bin;
  double pos[3], vel[3], mass, hsml, numngb;
  double entropy, entropy_pred, y;
  double metals[BG_NELEMENTS], iron, metallicity;
  double density, dhsml, weighted, dhsml_pressure, divvel, olddivvel, curl, pressure;
  double metals_smoothed[BG_NELEMENTS], iron_smoothed, metallicity_smoothed;
  double r, div2u, alpha, diff;
  double accel[3], dtentropy, maxsigvel;
  int mintimebin;
};
std::vector<GasState> gather_gas(void);

/* the kernel and its radial derivative, written out */
double wendland_w(double r, double h);
double wendland_dw(double r, double h);

#endif
