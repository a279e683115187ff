/* The output driver, its snipshot schedule, and binary records written and
 * read with a length check. */
#include <cerrno>
#include <cstdio>
#include <cstring>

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

/* Binary records either transfer whole or stop the run: a short restart or
 * table file must never be taken for a complete one. */
size_t my_fwrite(const void *ptr, size_t size, size_t nmemb, FILE *stream)
{
  if(size * nmemb == 0)
    return 0;

  if(fwrite(ptr, size, nmemb, stream) != nmemb)
    {
      printf("I/O error (fwrite) on task=%d has occured: %s\n", ThisTask, strerror(errno));
      fflush(stdout);
      endrun(777);
    }
  return nmemb;
}

size_t my_fread(void *ptr, size_t size, size_t nmemb, FILE *stream)
{
  if(size * nmemb == 0)
    return 0;

  if(fread(ptr, size, nmemb, stream) != nmemb)
    {
      if(feof(stream))
        printf("I/O error (fread) on task=%d has occured: end of file\n", ThisTask);
      else
        printf("I/O error (fread) on task=%d has occured: %s\n", ThisTask, strerror(errno));
      fflush(stdout);
      endrun(778);
    }
  return nmemb;
}
