/* Friends-of-friends groups and their output schedule. */
#include <cstdio>

#include "allvars.h"
#include "proto.h"

/* Group-catalogue times: numbers up to the first token that is not one. */
int read_fofoutputlist(const char *fname)
{
  FILE *fd = fopen(fname, "r");
  if(!fd)
    {
      printf("can't read output list in file '%s'\n", fname);
      return 1;
    }

  All.FoFOutputListLength = 0;
  while(All.FoFOutputListLength < MAXLEN_OUTPUTLIST &&
        fscanf(fd, "%lg", &All.FoFOutputListTimes[All.FoFOutputListLength]) == 1)
    All.FoFOutputListLength++;
  fclose(fd);

  printf("\nfound %d times in fof output-list.\n", All.FoFOutputListLength);
  return 0;
}
