/* Drives the stellar model into its stops.
 *
 *   stars_driver <ParameterFile> <case>
 *
 * runs the start-up of the stellar model (units, elements, IMF, yield
 * tables) from the parameter file, then the case: "startup" (nothing more),
 * "imf_mode" (an integral of an invalid mode), "not_flat" (the closed-form
 * elapsed time of an open universe), "lifetime_mode" (a lifetime under an
 * invalid model code), "snia_mode", "dying_order" (an interval that ends
 * before it starts), "get_type" and "set_type" (the metal content of a gas
 * particle), "too_much" (a release larger than the star).  Prints "no stop"
 * when the case passes. */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"
#include "velta/velta_vars.h"
#include "velta/velta_yields.h"

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  if(argc < 3)
    {
      printf("usage: stars_driver <ParameterFile> <case>\n");
      endrun(2);
    }
  std::string what = argv[2];

  read_parameter_file(argv[1]);
  mymalloc_init();
  set_units();
  set_velta_units();
  velta_init_chemistry();
  All.SNIa_Mode = 2;
  velta_init_imf();
  velta_init_yields();

  std::vector<particle_data> p(1);
  std::vector<met_particle_data> met(1);
  P = p.data();
  MetP = met.data();
  memset(P, 0, sizeof(particle_data));
  memset(MetP, 0, sizeof(met_particle_data));
  P[0].Type = 4;
  P[0].ID = 4711;
  P[0].Mass = 1e-9;
  MetP[0].InitialMass = 1e-3;
  MetP[0].MetallicitySmoothed = 0.01;
  MetP[0].MetalsSmoothed[0] = 0.75e-3;
  MetP[0].MetalsSmoothed[1] = 0.25e-3;
  double initial[BG_NELEMENTS] = {0.75, 0.25};
  double out[BG_NELEMENTS], a, b, c, d, e, f, g, h, n, n2;

  if(what == "startup")
    ;
  else if(what == "imf_mode")
    integrate_imf(0, 1, 0, 4);
  else if(what == "not_flat")
    {
      All.Omega0 = 0.3;
      All.OmegaLambda = 0.6;
      velta_get_elapsed_time(0.5, 1, 1);
    }
  else if(what == "lifetime_mode")
    {
      All.IMF_LifetimeMode = 3;
      lifetime_in_Gyr(2, 0.01);
    }
  else if(what == "snia_mode")
    {
      All.SNIa_Mode = 1;
      velta_do_stellar_evolution(0, 1, 0.01, initial, out, &a, &b, &c, &d, &e, &f, &g, &h, &n, &n2);
    }
  else if(what == "dying_order")
    velta_do_stellar_evolution(1, -0.5, 0.01, initial, out, &a, &b, &c, &d, &e, &f, &g, &h, &n, &n2);
  else if(what == "get_type" || what == "set_type")
    {
      P[0].Type = 0;
      if(what == "get_type")
        get_particle_metal_content(0, initial);
      else
        set_particle_metal_content(0, 0);
    }
  else if(what == "too_much")
    velta_stellar_evolution(0, 1, 0, out, &a, &b, &c, &d, &e, &f, &g, &h, &n);
  else
    {
      printf("unknown case '%s'\n", what.c_str());
      endrun(2);
    }

  printf("no stop\n");
  fflush(stdout);
  MPI_Finalize();
  return 0;
}
