/* The clumpy box of the subhalo-finder run tests: dark matter in clumps
 * with substructure, stars, two black holes, low-resolution particles
 * around one group and far from all, and one hot clump that binds
 * nothing, as the input of tools/make_ics (its text description) at the
 * expansion factor a_snap.  Velocities scale with a_snap so that the
 * clumps are as bound at any a; drift adds the same velocity to every
 * particle, drift times a third of the clumps' circular velocity, so that
 * also the background gas moves fast. */
#pragma once

#include <string>

std::string clumpy_box_description(double a_snap, double drift = 0);

/* Its type-1 particles differ in mass: massDMpart stands for them in the
 * black-hole seeding of the runs (the value the runs were made with). */
constexpr const char *CLUMPY_BOX_MASSDMPART = "0.1";
