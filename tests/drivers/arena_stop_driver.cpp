/* Drives the memory arena into one of its stops, named on the command line. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <mpi.h>

#include "allvars.h"
#include "proto.h"

int main(int argc, char **argv)
{
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &ThisTask);
  MPI_Comm_size(MPI_COMM_WORLD, &NTask);
  std::string what = argc > 1 ? argv[1] : "";

  All.MaxMemSize = what == "no_base" ? 2000000000 : 1;
  mymalloc_init();

  if(what == "too_large")
    {
      mymalloc("a_variable_with_a_name_longer_than_thirty_one", 104856);
      mymalloc("shown", 104864);
      mymalloc("too_large", 2 * 1048576);
    }
  else if(what == "no_blocks")
    {
      // MAXBLOCKS + 1 allocations, one more than the count of MAXBLOCKS, however small each is.
      for(int i = 0; i <= MAXBLOCKS; i++)
        mymalloc("tiny", 8);
    }
  else if(what == "free_not_top")
    {
      void *a = mymalloc("a", 8);
      mymalloc("b", 8);
      // Block a lies below b, which was allocated after it, so a is not the top block when it is
      // freed.
      myfree(a);
    }
  else if(what == "realloc_not_top")
    {
      void *a = mymalloc("a", 8);
      mymalloc("b", 8);
      // The realloc targets the lower block a while b still sits above it.
      myrealloc(a, 16);
    }
  else if(what == "realloc_too_large")
    {
      void *a = mymalloc("a", 524288);
      // The first block fits in the arena; only the grown size of 2 * 1048576 is too large.
      myrealloc(a, 2 * 1048576);
    }
  else if(what == "long_name")
    {
      void *a = mymalloc("a_variable_with_a_name_longer_than_thirty_one", 200000);
      mymalloc("b", 8);
      myfree(a);
    }
  else if(what == "free_empty")
    myfree(&what);
  else if(what == "realloc_empty")
    myrealloc(&what, 8);
  else if(what == "no_base")
    {
    }
  else
    {
      printf("unknown case '%s'\n", what.c_str());
      endrun(2);
    }

  // This line is reached only when no case above ended the run.
  printf("no stop\n");
  MPI_Finalize();
  return 0;
}
