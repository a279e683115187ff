/* Particle sets, settings and independent references for the gravity tests:
 * a brute-force short-range sum, the spline softening from the enclosed
 * mass of its density kernel, and the periodic force and potential by an
 * Ewald sum of its own. */
#ifndef PCX_GRAVITY_SUPPORT_H
#define PCX_GRAVITY_SUPPORT_H

#include <array>
#include <vector>

#include "tree_support.h"

/* The tree environment (once per process) plus the gravity settings: G = 1,
 * a static periodic box, the geometric criterion, softening tables that
 * match the tree tests' softenings, a roomy export buffer. */
void gravity_test_environment(void);

/* Split scales: mesh 0 for types 2, 3, 5 and mesh 1 for types 0, 1, 4. */
void set_split_scales(double asmth0, double rcut0, double asmth1, double rcut1);

/* Every local particle active, in index order; GlobNumForceUpdate set. */
void make_all_active(void);

/* gravity_tree with its retries, the tree built anew first */
void run_gravity_tree(void);

/* With a relative criterion and no previous accelerations every node is
 * opened: the walk is a direct sum. */
void open_every_node(void);

/* every task's particles in ID order with the gravity results */
struct GravityResult {
  MyIDType id;
  int type;
  double mass;
  double pos[3];
  double acc[3];   /* GravAccel */
  double pm[3];    /* GravPM */
  double pot;      /* Potential */
  double cost;     /* GravCost of one slot */
};
std::vector<GravityResult> gather_gravity_results(int cost_slot);

/* Spline-softened force factor f (acceleration = f d) and potential of a
 * unit mass at distance r with support h, obtained by integrating the
 * cubic-spline density numerically; Newtonian beyond h. */
void softened_reference(double r, double h, double *f, double *pot);

/* Short-range truncation factors at u = r / (2 r_s), computed directly. */
double shortrange_force_factor(double u);
double shortrange_potential_factor(double u);

/* Periodic acceleration and potential (G = 1, with the uniform background
 * subtracted) of point masses at the positions of targets, by an Ewald sum
 * with splitting parameter alpha (in units of 1/box), images |n| <= 1 and
 * wave vectors with components up to kmax.  The self term of a target that
 * is itself a source is left out of the potential (its images are kept). */
struct PointMass {
  double pos[3];
  double mass;
};
void ewald_reference(const std::vector<PointMass> &sources, const std::vector<std::array<double, 3>> &targets,
                     double box, double alpha, int kmax, std::vector<std::array<double, 3>> *acc,
                     std::vector<double> *pot);

/* the value below which a fraction q of the values lie */
double percentile(std::vector<double> v, double q);

#endif
