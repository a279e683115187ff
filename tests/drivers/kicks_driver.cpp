/* Drives the time integration, named on the command line: "evolve-static"
 * and "evolve-comoving" run a particle set through many steps and print
 * every particle's final state, gathered and ordered by ID on task 0, so
 * that runs on different task counts can be compared (the set is
 * decomposed and the tree kept current as in a run, so the limiter acts on
 * the gas pairs of the comoving set); the "stop-..." modes
 * drive the integration into its stops. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <mpi.h>

#include "allvars.h"
#include "../kicks_support.h"
#include "proto.h"

namespace {

/* dp is the whole momentum change: what the trees were handed and what is
 * still pending on the particle */
void print_particles_in_id_order(int nglobal)
{
  std::vector<double> handed = kicks_handed_dp(nglobal);
  std::string mine;
  for(int i = 0; i < NumPart; i++)
    {
      size_t g = (size_t) ((P[i].ID - 1000) / 3);
      double dp[3];
      for(int k = 0; k < 3; k++)
        dp[k] = P[i].dp[k] + handed[3 * g + k];
      char line[600];
      snprintf(line, sizeof line, "particle %llu type=%d bin=%d begstep=%d pos=%a %a %a vel=%a %a %a dp=%a %a %a",
               (unsigned long long) P[i].ID, (int) P[i].Type, (int) P[i].TimeBin, P[i].Ti_begstep, P[i].Pos[0],
               P[i].Pos[1], P[i].Pos[2], P[i].Vel[0], P[i].Vel[1], P[i].Vel[2], dp[0], dp[1], dp[2]);
      mine += line;
      if(P[i].Type == PARTTYPE_GAS)
        {
          snprintf(line, sizeof line, " entropy=%a", SphP[i].Entropy);
          mine += line;
        }
      mine += "\n";
    }

  int len = (int) mine.size();
  std::vector<int> lens(NTask), offsets(NTask);
  MPI_Gather(&len, 1, MPI_INT, lens.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
  int total = 0;
  for(int t = 0; t < NTask; t++)
    {
      offsets[t] = total;
      total += lens[t];
    }
  std::vector<char> all(ThisTask == 0 ? total + 1 : 1);
  MPI_Gatherv(mine.data(), len, MPI_CHAR, all.data(), lens.data(), offsets.data(), MPI_CHAR, 0, MPI_COMM_WORLD);

  if(ThisTask == 0)
    {
      std::vector<std::pair<unsigned long long, std::string>> lines;
      size_t start = 0;
      std::string text(all.data(), total);
      while(start < text.size())
        {
          size_t end = text.find('\n', start);
          std::string line = text.substr(start, end - start);
          lines.push_back({std::stoull(line.substr(9)), line});
          start = end + 1;
        }
      std::sort(lines.begin(), lines.end());
      for(auto &l : lines)
        printf("%s\n", l.second.c_str());
      fflush(stdout);
    }
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();
  std::string what = argc > 1 ? argv[1] : "";

  kicks_test_storage(2000);

  if(what == "evolve-static" || what == "evolve-comoving")
    {
      bool comoving = what == "evolve-comoving";
      kicks_test_settings(comoving);
      kicks_make_particles(600);
      kicks_start_timeline();
      long long woken = 0;
      int steps = kicks_evolve_until(comoving ? TIMELINE_TICKS : 3 << 22, &woken);
      print_particles_in_id_order(600);
      if(ThisTask == 0)
        printf("finished after %d steps at tick %d, mesh step %d to %d, %lld steps restarted by the limiter\n", steps,
               All.Ti_Current, All.PM_Ti_begstep, All.PM_Ti_endstep, woken);
      MPI_Finalize();
      return 0;
    }

  /* the stops: one particle per task */
  kicks_test_settings(false);
  NumPart = N_gas = 1;
  P[0] = particle_data{};
  P[0].Type = PARTTYPE_GAS;
  P[0].ID = 77 + ThisTask;
  P[0].Hsml = 0.05;
  P[0].Mass = 1;
  SphP[0] = sph_particle_data{};
  SphP[0].MaxSignalVel = 1e-6;
  SphP[0].MinTimeBin = 1000;
  SphP[0].Density = 3;
  kicks_start_timeline();

  if(what == "stop-tistep1")
    get_timestep_bin(1);
  else if(what == "stop-zero-step")
    {
      P[0].GravAccel[0] = 1e30;
      find_timesteps();
    }
  else if(what == "stop-nan")
    {
      P[0].GravAccel[1] = NAN;
      find_timesteps();
    }
  else if(what == "stop-criterion")
    {
      All.TypeOfTimestepCriterion = 1;
      find_timesteps();
    }
  else if(what == "stop-past")
    {
      P[0].Ti_current = 100;
      drift_particle(0, 50);
    }
  else if(what == "stop-nonfinite")
    {
      All.BoxSize = 10;
      P[0].Pos[0] = P[0].Pos[1] = P[0].Pos[2] = 5;
      if(ThisTask == NTask - 1)
        P[0].Pos[1] = INFINITY;
      do_box_wrapping();
    }
  else if(what == "stop-nan-position")
    {
      All.BoxSize = 10;
      P[0].Pos[2] = NAN;
      do_box_wrapping();
    }
  else if(what == "stop-beyond-end")
    {
      All.Ti_Current = TIMELINE_TICKS - 512;
      find_new_timebin(0, 2000);
    }
  else if(what == "stop-pm-one")
    {
      All.Ti_Current = 1;
      All.PM_Ti_begstep = 0;
      All.PM_Ti_endstep = 1;
      FirstActiveParticle = -1;
      find_timesteps();
    }

  /* a task that passed waits here for the others, so that only a run in
   * which no task stopped prints the line */
  MPI_Barrier(MPI_COMM_WORLD);
  printf("no stop\n");
  MPI_Finalize();
  return 0;
}
