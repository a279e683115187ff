/* The output driver and its snipshot schedule. */
#include <cstdio>

#include "allvars.h"
#include "proto.h"

/* Snipshot times: a stream of numbers; the list needs no order. */
int read_smalloutputlist(const char *fname)
{
  FILE *fd = fopen(fname, "r");
  if(!fd)
    {
      printf("can't read output list in file '%s'\n", fname);
      return 1;
    }

  All.SmallOutputListLength = 0;
  while(All.SmallOutputListLength < MAXLEN_OUTPUTLIST &&
        fscanf(fd, " %lg ", &All.SmallOutputListTimes[All.SmallOutputListLength]) == 1)
    All.SmallOutputListLength++;
  fclose(fd);

  printf("\nfound %d times in small output-list.\n", All.SmallOutputListLength);
  return 0;
}
