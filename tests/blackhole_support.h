/* Particle sets and settings for the tests of the black-hole step: the
 * model settings, loading with gas records ready for the kernel sums, the
 * logs as temporary files, and the gathered state of gas and black holes. */
#ifndef PCX_BLACKHOLE_SUPPORT_H
#define PCX_BLACKHOLE_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tree_support.h"

/* tree_test_environment, the periodic box and the export tables */
class BlackHoleEnvironment : public testing::Environment {
 public:
  void SetUp() override;
};

/* Units of kpc, 1e10 Msun and km/s with h = 0.7, a non-comoving run at
 * time 1, every bin active, and the black-hole parameters of the tests. */
void bh_test_settings(void);

/* Loads and decomposes the set; gas gets EntropyPred 1, EntropyVarPred 1,
 * WeightedDensity 1 and VelPred = Vel; init(i) runs for every particle;
 * then the tree is built and every local particle joins the active chain. */
void bh_load(const std::vector<Proto> &all, const std::function<void(int i)> &init);

/* fresh temporary files for the four black-hole logs */
void bh_open_logs(void);
std::string bh_read_log(FILE *f);

/* the lines of every task's text, in task order, on every task */
std::vector<std::string> gather_lines(const std::string &text);

struct GasState {
  MyIDType id;
  MyIDType swallow_id;
  double pos[3], vel[3], mass, potential, windflag, entropy;
  int bin, flag;
  integertime ti_begstep, sph_ti_begstep;
};
std::vector<GasState> gather_gas_state(void);

struct BHState {
  MyIDType id, swallow_id, progenitor;
  double pos[3], vel[3], mass, hsml, bh_mass, bh_mdot, energy, cuml_accr, density, csnd, time_last_merger;
  double numngb, ngbmass;
  int seeds;
};
std::vector<BHState> gather_black_holes(void);

double wendland_w(double r, double h);

#endif
