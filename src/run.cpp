/* The main loop and its output-time schedule. */
#include <cstdio>

#include "allvars.h"
#include "proto.h"

/* The main output-time list: one time and an optional output flag per line;
 * lines that do not start with a number are skipped. */
int read_outputlist(const char *fname)
{
  FILE *fd = fopen(fname, "r");
  if(!fd)
    {
      printf("can't read output list in file '%s'\n", fname);
      return 1;
    }

  All.OutputListLength = 0;
  char buf[500];
  while(fgets(buf, sizeof buf, fd))
    {
      double t;
      int flag;
      int count = sscanf(buf, " %lg %d", &t, &flag);
      if(count < 1)
        continue;
      if(count == 1)
        flag = 1;

      if(All.OutputListLength >= MAXLEN_OUTPUTLIST)
        {
          if(ThisTask == 0)
            printf("\ntoo many entries in output-list. You should increase MAXLEN_OUTPUTLIST=%d.\n",
                   (int) MAXLEN_OUTPUTLIST);
          endrun(13);
        }
      All.OutputListTimes[All.OutputListLength] = t;
      All.OutputListFlag[All.OutputListLength] = (char) flag;
      All.OutputListLength++;
    }
  fclose(fd);

  printf("\nfound %d times in output-list.\n", All.OutputListLength);
  return 0;
}
