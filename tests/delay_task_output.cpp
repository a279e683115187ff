/* Preloaded into the tasks of a job (LD_PRELOAD) by the tests of how runs
 * stop: it holds one task back, for a few seconds, just before the output
 * that carries a given text leaves the process, as a task on a busy node or
 * behind a stalled file system is held back.
 *
 *   PCX_DELAY_TASK     the task (its rank in the job) that is held back
 *   PCX_DELAY_TEXT     the text of the output that is held back
 *   PCX_DELAY_SECONDS  how long
 *
 * That task's standard output is fully buffered, as it is when it goes to a
 * file, so that a line leaves the process only when the program flushes:
 * the first flush whose pending output holds the text waits first, and
 * says so on standard error.  Every other task runs unchanged. */
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

bool armed = false;
const char *delay_task = nullptr;
const char *delay_text = nullptr;
double delay_seconds = 0;

/* stdout's pending output: what has been written to the buffer and not yet
 * to the file (glibc keeps it between these two pointers) */
std::string_view pending_output(void)
{
  if(!stdout->_IO_write_base || stdout->_IO_write_ptr <= stdout->_IO_write_base)
    return {};
  return std::string_view(stdout->_IO_write_base, (size_t) (stdout->_IO_write_ptr - stdout->_IO_write_base));
}

__attribute__((constructor)) void arm_delay(void)
{
  const char *rank = getenv("OMPI_COMM_WORLD_RANK");
  const char *task = getenv("PCX_DELAY_TASK");
  const char *text = getenv("PCX_DELAY_TEXT");
  const char *seconds = getenv("PCX_DELAY_SECONDS");
  if(!rank || !task || !text || !*text || !seconds || strcmp(rank, task) != 0)
    return;
  delay_task = task;
  delay_text = text;
  delay_seconds = atof(seconds);
  /* large enough that no start-up output fills it before the flush */
  static char buffer[1 << 20];
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  armed = true;
}

}  // namespace

extern "C" int fflush(FILE *stream)
{
  static auto real_fflush = (int (*)(FILE *)) dlsym(RTLD_NEXT, "fflush");
  if(armed && (stream == stdout || stream == nullptr) && pending_output().find(delay_text) != std::string_view::npos)
    {
      armed = false;
      fprintf(stderr, "task %s held back %g s before its output\n", delay_task, delay_seconds);
      struct timespec left = {(time_t) delay_seconds, (long) ((delay_seconds - (time_t) delay_seconds) * 1e9)};
      while(nanosleep(&left, &left) != 0 && errno == EINTR)
        ;
    }
  return real_fflush(stream);
}
