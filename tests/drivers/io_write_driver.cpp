/* Writes outputs of the known particles (tests/io_write_particles.h) for the
 * output tests, or drives the output routines into their stops; the action
 * is named on the command line:
 *
 *   output <mode> <num> <ntotal> <dead_every> <flag_ic_info>
 *       savepositions(num, mode) as in the conversion run mode, which writes
 *       snapshots without a group catalogue (the known particles stand at
 *       times no drift could reach, so no group-finding pass may run on
 *       them); then reports whether the particle arrays came back as they
 *       were, the decomposition flag and Ti_lastoutput
 *   bigtotal <fname>
 *       one snipshot file whose header carries totals beyond 32 bits
 *   next-snipshot <ti>
 *       find_next_smalloutputtime(ti)
 *   unknown-block
 *       asks the write buffer for the block past the last one */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <mpi.h>

#include "allvars.h"
#include "../io_write_particles.h"
#include "proto.h"

namespace {

int all_tasks_agree(int flag)
{
  int all;
  MPI_Allreduce(&flag, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  return all;
}

void output(int mode, int num, long long ntotal, int dead_every, int flag_ic_info)
{
  set_known_timeline();
  make_known_particles(ntotal, dead_every);
  header.flag_ic_info = flag_ic_info;
  RestartFlag = 4;

  particle_arrays_copy before = copy_particle_arrays();
  long long totnumpart_before = All.TotNumPart;
  savepositions(num, mode);
  particle_arrays_copy after = copy_particle_arrays();

  int restored = all_tasks_agree(same_particle_arrays(before, after));
  if(ThisTask == 0)
    {
      printf("arrays restored: %s\n", restored ? "yes" : "no");
      printf("ForceDomainDecompositionFlag=%d\n", ForceDomainDecompositionFlag);
      printf("Ti_lastoutput=%d Ti_Current=%d\n", All.Ti_lastoutput, All.Ti_Current);
      printf("TotNumPart before=%lld after=%lld\n", totnumpart_before, All.TotNumPart);
      fflush(stdout);
    }
}

/* 5e9 particles of type 1 and 2^32 + 7 of type 0 in the run, the few of
 * this task in the file */
void bigtotal(const char *fname)
{
  set_known_timeline();
  make_known_particles(200, 0);
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    n_type[type] = n_type_write[type] = 0;
  for(int i = 0; i < NumPart; i++)
    n_type[P[i].Type]++;
  for(int type = 0; type < PARTTYPE_COUNT; type++)
    {
      n_type_write[type] = n_type[type];
      ntot_type_all_write[type] = n_type[type];
    }
  ntot_type_all_write[PARTTYPE_DM] = 5000000000LL;
  ntot_type_all_write[PARTTYPE_GAS] = (1LL << 32) + 7;

  CommBuffer = mymalloc("CommBuffer", (size_t) (All.BufferSize * 1024 * 1024));
  write_file(fname, 0, NTask - 1, 1);
  myfree(CommBuffer);
}

}  // namespace

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  set_task_numbers();

  if(argc < 3)
    {
      if(ThisTask == 0)
        printf("usage: %s <paramfile> <action> [args]\n", argv[0]);
      MPI_Finalize();
      return 2;
    }

  known_startup(argv[1]);
  std::string action = argv[2];

  if(action == "output" && argc == 8)
    output(atoi(argv[3]), atoi(argv[4]), atoll(argv[5]), atoi(argv[6]), atoi(argv[7]));
  else if(action == "bigtotal" && argc == 4)
    bigtotal(argv[3]);
  else if(action == "next-snipshot" && argc == 4)
    {
      set_known_timeline();
      integertime ti = find_next_smalloutputtime(atoi(argv[3]));
      if(ThisTask == 0)
        printf("next snipshot tick %d\n", ti);
    }
  else if(action == "unknown-block" && argc == 3)
    {
      set_known_timeline();
      make_known_particles(10, 0);
      double buffer[16];
      CommBuffer = buffer;
      int start = 0;
      fill_write_buffer(IO_LASTENTRY, &start, 1, PARTTYPE_GAS);
    }
  else
    {
      if(ThisTask == 0)
        printf("unknown action or arguments\n");
      MPI_Finalize();
      return 2;
    }

  fflush(stdout);
  MPI_Finalize();
  return 0;
}
